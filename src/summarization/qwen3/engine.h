#pragma once
// The Qwen3 minutes engine: which catalogue model it serves, the model
// file, the backend (the long-running server, or the one-shot completion
// program) and the context size. Created once from the user's settings and
// never changed afterwards, so it may be shared between threads.

#include "common/result.h"
#include "model_manifest/model_manifest.h"
#include "summarization/settings/settings.h"
#include "summarization/types/types.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace scribolant::summarization {

struct LlamaServerHandle;  // the language-model server's shared handle
struct SummarizeRequest;   // summarization/qwen3/run.h

enum class Qwen3Variant { Instruct4B, Instruct1_7B };

// "Instruct4B" / "Instruct1_7B", as log lines name them.
std::string_view qwen3_variant_name(Qwen3Variant variant);
// "qwen3-4b-instruct" / "qwen3-1.7b-instruct".
std::string_view qwen3_catalogue_id(Qwen3Variant variant);
// The variant's catalogue entry and its language-model parts; a catalogue
// without them is a build defect and stops the program.
const model_manifest::ModelEntry& qwen3_entry(Qwen3Variant variant);
const model_manifest::InferenceConfig& qwen3_inference(Qwen3Variant variant);
const model_manifest::TokenBudgets& qwen3_budgets(Qwen3Variant variant);

// A catalogue id or alias (the catalogue's matching) of one of the two
// Qwen3 entries; nullopt for any other id.
std::optional<Qwen3Variant> qwen3_variant_from_model_id(std::string_view model_id);

struct ServerBackend {
    std::shared_ptr<LlamaServerHandle> server;
};
struct ProgramBackend {
    std::filesystem::path completion_exe;
};

struct Qwen3Engine {
    std::string model_path;
    std::variant<ServerBackend, ProgramBackend> backend;
    std::uint64_t context_size = 0;  // tokens
    Qwen3Variant variant = Qwen3Variant::Instruct4B;
};

// The engine interface handed to callers.
class SummarizationEngine {
public:
    virtual ~SummarizationEngine() = default;
    // One summarization run: qwen3_summarize (run.h) with this engine.
    virtual Result<MeetingSummary, SummarizationError> summarize(
        const SummarizeRequest& request, std::stop_token stop,
        const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) const = 0;
    virtual std::string engine_id() const = 0;         // "instruct"
    virtual std::string technical_model() const = 0;   // the catalogue's technical_id
    virtual std::uint64_t context_size() const = 0;
    virtual const Qwen3Engine& qwen3() const = 0;
};

struct EngineEnvironment {
    // Locates llama-completion when no server handle is given.
    std::function<Result<std::filesystem::path, SummarizationError>()> completion_exe;
};
// Locates llama-completion through the engines layout beside the executable.
EngineEnvironment default_engine_environment();

// Accepts exactly "qwen3-4b", "qwen3-4b-q4_k_m", "qwen3-4b-instruct",
// "qwen3-1.7b" and "qwen3-1.7b-instruct" (byte for byte); anything else is
// UnsupportedEngine carrying the text.
Result<std::unique_ptr<SummarizationEngine>, SummarizationError> create_qwen3_engine(
    const SummarizationConfig& config, std::shared_ptr<LlamaServerHandle> server,
    const EngineEnvironment& environment = default_engine_environment());

// The engine record; prints its "[Qwen3]" creation lines.
Result<Qwen3Engine, SummarizationError> qwen3_engine_new(const SummarizationConfig& config,
                                                         std::shared_ptr<LlamaServerHandle> server,
                                                         const EngineEnvironment& environment);

// Threads for transcription (the meeting run's whisper-cli): all processors
// with `all_cores` (foreground), else half of them above 5 and 2 at or
// below; from 4 when the count is unknown.
std::uint32_t recommended_thread_count(bool all_cores);
std::uint32_t recommended_thread_count_for(std::optional<std::uint32_t> processors, bool all_cores);

} // namespace scribolant::summarization
