/*
 * Judges whether the libraries loaded in an engine process fit the mode it was started in.
 * engine_module_expectations first derives the CUDA folder and the required library names from the
 * resolved tree; verify_loaded_modules then holds a snapshot of the process against them. It
 * returns the first mismatch, or nothing when the snapshot fits. No state is kept between calls.
 */
#include "engines_layout/module_check.h"

#include "common/utf8.h"
#include "platform/executable_names.h"

#include <system_error>

namespace scribolant::engines_layout {

namespace fs = std::filesystem;

namespace {

using Kind = ModuleCheckFailure::Kind;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b)
{
    // Equal lengths are also what keeps b[i] within range below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_ascii(a[i]) != fold_ascii(b[i]))
            return false;
    return true;
}

// The loaded file behind a soname link carries more of the version
// ("libcudart.so.12" -> "libcudart.so.12.2.140"); a process list reports
// the file itself.
bool satisfies(std::string_view loaded, std::string_view required)
{
    // The dot after the required name marks a version boundary: "libcudart.so.12" has 15
    // characters, so "libcudart.so.12.2.140" passes with '.' at index 15, while "libcudart.so.120"
    // has '0' there and fails. It works one way only: a loaded "libcudart.so" does not satisfy the
    // longer name.
    if (equal_ascii_ci(loaded, required))
        return true;
    return loaded.size() > required.size() + 1 && loaded[required.size()] == '.' &&
           equal_ascii_ci(loaded.substr(0, required.size()), required);
}

// Looks at names alone; where a library was loaded from is judged separately in
// verify_loaded_modules.
bool any_loaded(const std::vector<LoadedModule>& modules, std::string_view required)
{
    for (const LoadedModule& module : modules)
        if (satisfies(module.name, required))
            return true;
    return false;
}

} // namespace

std::string_view ModuleCheckFailure::name() const
{
    switch (kind) {
    case Kind::ReadinessTimeout:
        return "ReadinessTimeout";
    case Kind::SnapshotCaptureFailed:
        return "SnapshotCaptureFailed";
    case Kind::ProcessGoneBeforeReady:
        return "ProcessGoneBeforeReady";
    case Kind::UnexpectedCudaInCpuMode:
        return "UnexpectedCudaInCpuMode";
    case Kind::CudaOutsideCudaDir:
        return "CudaOutsideCudaDir";
    case Kind::RequiredCudaMissing:
        return "RequiredCudaMissing";
    case Kind::CrossEngineCudaLoaded:
        return "CrossEngineCudaLoaded";
    }
    return {};
}

ModuleExpectations engine_module_expectations(EngineRunMode mode, const ResolvedEngines& engines,
                                              const std::vector<fs::path>& system_dirs)
{
    ModuleExpectations out;
    std::error_code ec;
    // Links are resolved because path_is_within compares plain text. If that fails, the unresolved
    // path is used instead.
    out.cuda_dir = fs::canonical(engines.llama_cuda_dir, ec);
    if (ec)
        out.cuda_dir = engines.llama_cuda_dir;
    out.system_dirs = system_dirs;
    const EngineLayout& decl = engines.declaration;
    auto add = [&out](const std::vector<std::string>& names) {
        for (const std::string& name : names)
            out.required_modules.push_back(platform::native_library_name(name));
    };
    // The CPU modes leave the required list empty. The cross-engine guard is set for llama alone.
    if (mode == EngineRunMode::LlamaCuda) {
        add(decl.llama.cuda_backend_modules);
        add(decl.llama.runtime_trio);
        out.guard_cross_engine = true;
    } else if (mode == EngineRunMode::WhisperCuda) {
        add(decl.whisper.cuda_backend_modules);
        add(decl.whisper.runtime_trio);
    }
    return out;
}

// Also matches the driver library libcuda, which is why verify_loaded_modules pairs it with
// is_system_nvcuda.
bool is_cuda_runtime_module(std::string_view name)
{
    const std::string lower = utf8::to_lower(name);
    return platform::is_shared_library_name(lower) && (contains(lower, "cuda") || contains(lower, "cublas"));
}

// A comparison of text that does not touch the disk. For the folder "/a/cuda", "/a/cuda/x.so" is
// within, but "/a/cuda2/x.so" is not, because the next character must be a slash. The folder
// itself is not within, and an empty folder or "/" contains nothing.
bool path_is_within(std::string_view path, std::string_view folder)
{
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    if (folder.empty())
        return false;
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

bool is_system_nvcuda(std::string_view name, std::string_view path, const std::vector<fs::path>& system_dirs)
{
    const std::string lower = utf8::to_lower(name);
    // "libcuda.so.1" -> the unversioned "libcuda.so" and its versioned files.
    const std::string driver = platform::native_library_name("nvcuda.dll");
    // The view points into driver, which must stay alive. In "libcuda.so.1" the ".so" is at index
    // 7, so the first 10 characters are kept; the dot required next keeps "libcudart.so.12" out.
    const std::string_view base = std::string_view(driver).substr(0, driver.find(".so") + 3);
    if (lower != base && !lower.starts_with(std::string(base) + "."))
        return false;
    for (const fs::path& dir : system_dirs)
        if (path_is_within(path, dir.native()))
            return true;
    return false;
}

std::optional<ModuleCheckFailure> verify_loaded_modules(const ModuleSnapshot& snapshot, EngineRunMode mode,
                                                        const ModuleExpectations& expectations)
{
    if (std::holds_alternative<SnapshotDeadlinePassed>(snapshot))
        return ModuleCheckFailure{Kind::ReadinessTimeout, {}};
    if (std::holds_alternative<SnapshotCaptureFailed>(snapshot))
        return ModuleCheckFailure{Kind::SnapshotCaptureFailed, {}};
    if (std::holds_alternative<SnapshotProcessGone>(snapshot))
        return ModuleCheckFailure{Kind::ProcessGoneBeforeReady, {}};
    // std::get throws when another alternative is held, so the failed snapshots have to be
    // returned before this.
    const auto& modules = std::get<std::vector<LoadedModule>>(snapshot);

    auto foreign_cuda = [&](const LoadedModule& m) {
        return is_cuda_runtime_module(m.name) && !is_system_nvcuda(m.name, m.path, expectations.system_dirs);
    };

    // In a CPU mode the folder does not matter: even a library from the engines' own CUDA folder
    // is refused, and only the driver from a system folder is let through.
    if (mode == EngineRunMode::LlamaCpu || mode == EngineRunMode::WhisperCpu) {
        for (const LoadedModule& m : modules)
            if (foreign_cuda(m))
                return ModuleCheckFailure{Kind::UnexpectedCudaInCpuMode, m.name};
        return std::nullopt;
    }

    // Runs before the search for required names, which ignores paths. A libcudart loaded from a
    // system folder is thus reported as outside the folder and cannot satisfy the requirement.
    for (const LoadedModule& m : modules)
        if (foreign_cuda(m) && !path_is_within(m.path, expectations.cuda_dir.native()))
            return ModuleCheckFailure{Kind::CudaOutsideCudaDir, m.name};
    for (const std::string& required : expectations.required_modules)
        if (!any_loaded(modules, required))
            return ModuleCheckFailure{Kind::RequiredCudaMissing, required};
    // Both CUDA back ends share one folder, so the folder test above cannot notice whisper's
    // library in a llama process.
    if (expectations.guard_cross_engine) {
        const std::string whisper_cuda = platform::native_library_name("whisper-ggml-cuda.dll");
        for (const LoadedModule& m : modules)
            if (equal_ascii_ci(m.name, whisper_cuda))
                return ModuleCheckFailure{Kind::CrossEngineCudaLoaded, whisper_cuda};
    }
    return std::nullopt;
}

} // namespace scribolant::engines_layout
