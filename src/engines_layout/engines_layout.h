#pragma once
// Where the child programs live: the engines-v1 tree below the folder "bin"
// beside the executable.
//
//   bin/engines          llama-server, llama-completion, their CPU back ends
//   bin/engines/whisper  the CPU build of whisper-cli and its back ends
//   bin/engines/cuda     the CUDA build of whisper-cli, both CUDA back ends
//                        and the CUDA 12 runtime (cudart, cublas, cublasLt)
//
// The tree is described by a declaration built into the executable; nothing
// on disk can change it. The declaration names files in their Windows form
// ("llama-server.exe", "cudart64_12.dll"); every look at the disk goes through
// platform/executable_names.h, so on this platform the files are
// "llama-server" and "libcudart.so.12".
//
// resolve_engines_layout() inspects the disk on every call and either hands
// out the paths or fails with a Dutch sentence ready to show. It never falls
// back to another layout or a default path: a missing, partial, redirected or
// polluted tree is an error, with or without a GPU. Stateless, lock-free and
// blocking (a few folder listings and attribute queries): callers may call it
// from any thread, and do so each time they locate or start a child.

#include "common/result.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::engines_layout {

struct LlamaLayout {
    std::string exe_dir;
    std::string server_exe;
    std::string completion_exe;
    std::string cpu_backend_dir;
    std::string cuda_dir;
    std::vector<std::string> cuda_backend_modules;
    std::vector<std::string> runtime_trio;
};

struct WhisperLayout {
    std::string cpu_exe_dir;
    std::string cuda_exe_dir;
    std::string exe;
    std::vector<std::string> cuda_backend_modules;
    std::vector<std::string> runtime_trio;
};

struct HygieneRules {
    std::vector<std::string> cpu_safe_dirs;
    std::string cuda_dir;
    std::map<std::string, std::string> namespaces;  // folder -> library-name prefix
};

// The declaration as written; paths use "/" and are relative to the bin root.
struct EngineLayout {
    std::string schema;
    std::string layout;
    std::string note;
    std::string root_subdir;
    LlamaLayout llama;
    WhisperLayout whisper;
    HygieneRules hygiene;
};

// The resolved, checked paths (absolute; file names in this platform's form).
struct ResolvedEngines {
    std::filesystem::path bin_root;
    EngineLayout declaration;
    std::filesystem::path llama_exe_dir;
    std::filesystem::path llama_cuda_dir;
    std::filesystem::path llama_server_exe;
    std::filesystem::path llama_completion_exe;
    std::filesystem::path whisper_cpu_exe;
    std::filesystem::path whisper_cuda_exe;
};

struct EnginesLayoutError {
    enum class Kind {
        DeclarationUnparsable,
        UnknownLayoutId,
        UnsafeDeclaredPath,
        TreeMismatch,
        HygieneViolation,
        DirRedirectRefused,
        FsInventoryFailed,
    };
    Kind kind;
    std::string detail;  // the declared text or the detail sentence; empty for the first two

    // The Dutch sentence callers show, e.g.
    // "engines-v1 tree-mismatch: geen bin-root gevonden — engines-v1-tree afwezig".
    std::string display() const;
    bool operator==(const EnginesLayoutError&) const = default;
};

std::string engines_layout_error_display(const EnginesLayoutError& error);

// The built-in engines-v1 declaration.
std::string_view builtin_engines_declaration();

// Reads a declaration: undeclared keys skipped; a missing required key, a
// key given twice, a wrong type or trailing text fail (DeclarationUnparsable).
Result<EngineLayout, EnginesLayoutError> parse_engine_layout(std::string_view text);

struct ResolveOptions {
    // Empty: the built-in declaration.
    std::string_view declaration;
    // The executable's folder; empty: the running executable's. The bin root
    // is always this folder joined with "bin".
    std::filesystem::path exe_dir;
};

Result<ResolvedEngines, EnginesLayoutError> resolve_engines_layout(const ResolveOptions& options = {});

} // namespace scribolant::engines_layout
