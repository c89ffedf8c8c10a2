#pragma once
// One ONNX Runtime inference session on the CPU, through the runtime library
// that ships in bin/diarization beside the executable (loaded once per
// process, by absolute path). Errors are the runtime's own texts.
//
// A session is movable, not copyable; run() may be called from any thread but
// callers serialise it (the pool keeps one lock per session).

#include "common/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scribolant::diarization {

struct OnnxTensorDescription {
    std::string name;
    std::string type;  // e.g. "tensor(float) [-1, -1, 80]"
};

// Output 0 of a run, read as floats.
struct OnnxFloatOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // the product of `shape` (0 when a dimension is negative)
};

enum class OnnxRunErrorKind {
    Runtime,    // the input tensor could not be made, or the run failed
    Extraction, // output 0 is not a float tensor
};

struct OnnxRunError {
    OnnxRunErrorKind kind = OnnxRunErrorKind::Runtime;
    std::string message;
};

class OnnxSession {
public:
    // Graph optimisation "all", `intra_op_threads` threads, nothing else set.
    static Result<OnnxSession, std::string> open(const std::string& model_path, int intra_op_threads);

    OnnxSession(OnnxSession&&) noexcept;
    OnnxSession& operator=(OnnxSession&&) noexcept;
    ~OnnxSession();

    const std::vector<OnnxTensorDescription>& inputs() const;
    const std::vector<OnnxTensorDescription>& outputs() const;

    // Runs the model with one float input and reads output 0.
    Result<OnnxFloatOutput, OnnxRunError> run(const std::string& input_name, std::span<const float> values,
                                              std::span<const std::int64_t> shape);

private:
    struct State;
    explicit OnnxSession(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Loads the runtime (once) and reports its version, or why it cannot load.
Result<std::string, std::string> onnx_runtime_version();

} // namespace scribolant::diarization
