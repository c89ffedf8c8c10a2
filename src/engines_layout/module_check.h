#pragma once
// After a child engine has started: which libraries did it really load?
//
// A process meant for the CPU may hold no CUDA library except the NVIDIA
// driver from the system library folders. A process meant for CUDA must hold
// its CUDA libraries from the CUDA engine folder only and must have loaded
// its CUDA back end and the CUDA runtime; a llama process on CUDA must not
// hold whisper's CUDA back end. The language-model runtime runs the check on
// every server start, once the server answers its health check.
//
// Both operations are pure functions of their inputs (any thread). Library
// names are in this platform's form: the declaration's "cudart64_12.dll" is
// "libcudart.so.12" here, the driver "nvcuda.dll" is "libcuda.so.1".

#include "engines_layout/engines_layout.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scribolant::engines_layout {

enum class EngineRunMode { LlamaCpu, LlamaCuda, WhisperCpu, WhisperCuda };

struct ModuleExpectations {
    std::filesystem::path cuda_dir;
    // Local library names, back ends first, then the runtime trio; empty in
    // the CPU modes.
    std::vector<std::string> required_modules;
    std::vector<std::filesystem::path> system_dirs;
    bool guard_cross_engine = false;  // LlamaCuda only
};

// `cuda_dir` is the resolved CUDA folder with links resolved (a module list
// reports real paths), or as given when that fails.
ModuleExpectations engine_module_expectations(EngineRunMode mode, const ResolvedEngines& engines,
                                              const std::vector<std::filesystem::path>& system_dirs);

struct LoadedModule {
    std::string name;  // file name as the system reports it
    std::string path;  // full path as the system reports it
};

// The states of a module snapshot besides a list.
struct SnapshotDeadlinePassed {};  // no listing held every required module in time
struct SnapshotCaptureFailed {};   // the time passed and the last listing failed
struct SnapshotProcessGone {};     // the child had ended before the check began
using ModuleSnapshot =
    std::variant<std::vector<LoadedModule>, SnapshotDeadlinePassed, SnapshotCaptureFailed, SnapshotProcessGone>;

// Why a started engine is refused. The language-model runtime's start-failure
// kind carries these seven, in this order, then its own.
struct ModuleCheckFailure {
    enum class Kind {
        ReadinessTimeout,
        SnapshotCaptureFailed,
        ProcessGoneBeforeReady,
        UnexpectedCudaInCpuMode,
        CudaOutsideCudaDir,
        RequiredCudaMissing,
        CrossEngineCudaLoaded,
    };
    Kind kind;
    std::string module;  // the last four only: the module's name

    // The kind's name as printed ("RequiredCudaMissing").
    std::string_view name() const;
    bool operator==(const ModuleCheckFailure&) const = default;
};

// Nothing: verified.
std::optional<ModuleCheckFailure> verify_loaded_modules(const ModuleSnapshot& snapshot, EngineRunMode mode,
                                                        const ModuleExpectations& expectations);

// A shared library whose lower-cased name contains "cuda" or "cublas" (the
// runtime, cuBLAS, both CUDA back ends and the driver).
bool is_cuda_runtime_module(std::string_view name);
// The driver (libcuda.so, libcuda.so.*) loaded from below one of the folders.
bool is_system_nvcuda(std::string_view name, std::string_view path,
                      const std::vector<std::filesystem::path>& system_dirs);
// `path` lies below `folder` (trailing "/" of the folder ignored; a folder
// never contains itself; an empty folder contains nothing). Exact bytes.
bool path_is_within(std::string_view path, std::string_view folder);

} // namespace scribolant::engines_layout
