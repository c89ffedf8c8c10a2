/*
 * Checks the verdict on the libraries an engine process has loaded. In a CPU mode no CUDA library
 * may appear except the driver from a system folder; in a CUDA mode the required libraries must be
 * present and come from the cuda folder. The table test feeds hand-written module lists to
 * verify_loaded_modules, so it needs neither a process nor a GPU. The last test starts a stub
 * engine, reads its real module list and sends that through the same function. An empty result
 * means the run is accepted.
 */
#include "engines_layout/module_check.h"

#include "platform/process.h"
#include "platform/system_info.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::engines_layout;
namespace fs = std::filesystem;

namespace {

using Kind = ModuleCheckFailure::Kind;

// Has no trailing slash because the cases append to it: kCuda + "/" + name lies inside the folder,
// while kCuda + "2/" + name is a neighbour whose path merely begins with the same text.
const std::string kCuda = "/opt/app/bin/engines/cuda";
// A fixed list keeps the table independent of the machine it runs on; the stub engine test uses
// the platform's own list.
const std::vector<fs::path> kSystem = {"/usr/lib/x86_64-linux-gnu", "/usr/lib"};

// Fills only the cuda folder and the declaration. The parse result is dereferenced unchecked, so
// the built-in declaration has to parse for these tests to run.
ModuleExpectations expectations(EngineRunMode mode)
{
    ResolvedEngines engines;
    engines.llama_cuda_dir = kCuda;
    engines.declaration = *parse_engine_layout(builtin_engines_declaration());
    return engine_module_expectations(mode, engines, kSystem);
}

LoadedModule in_cuda(const std::string& name) { return {name, kCuda + "/" + name}; }

std::vector<LoadedModule> llama_cuda_set()
{
    // The last entry is the driver in a system folder. Every case that starts from this set
    // therefore also checks that a CUDA mode tolerates the driver outside the cuda folder.
    return {{"llama-server", "/opt/app/bin/engines/llama-server"},
            in_cuda("libggml-cuda.so"),
            in_cuda("libcudart.so.12"),
            in_cuda("libcublas.so.12"),
            in_cuda("libcublasLt.so.12"),
            {"libcuda.so.535.104.05", "/usr/lib/x86_64-linux-gnu/libcuda.so.535.104.05"}};
}

// Appends without replacing. Added to the full set, a second libcublas.so.12 stands beside the
// correct one, and the verdict must still name the stray copy.
std::vector<LoadedModule> with(std::vector<LoadedModule> modules, const LoadedModule& extra)
{
    modules.push_back(extra);
    return modules;
}

std::vector<LoadedModule> without(std::vector<LoadedModule> modules, const std::string& name)
{
    // Compares names exactly, letter case included; a name that is not in the list leaves it
    // unchanged.
    std::erase_if(modules, [&](const LoadedModule& m) { return m.name == name; });
    return modules;
}

} // namespace

TEST(ModuleCheck, ExpectationsPerMode)
{
    // The back end comes first, then the runtime libraries in the declaration's order. That order
    // shows in the verdicts: with nothing loaded, libggml-cuda.so is the one reported missing.
    EXPECT_EQ(expectations(EngineRunMode::LlamaCuda).required_modules,
              (std::vector<std::string>{"libggml-cuda.so", "libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12"}));
    EXPECT_TRUE(expectations(EngineRunMode::LlamaCuda).guard_cross_engine);
    EXPECT_EQ(expectations(EngineRunMode::WhisperCuda).required_modules,
              (std::vector<std::string>{"libwhisper-ggml-cuda.so", "libcudart.so.12", "libcublas.so.12",
                                        "libcublasLt.so.12"}));
    EXPECT_FALSE(expectations(EngineRunMode::WhisperCuda).guard_cross_engine);
    EXPECT_TRUE(expectations(EngineRunMode::LlamaCpu).required_modules.empty());
    EXPECT_EQ(expectations(EngineRunMode::WhisperCpu).cuda_dir, kCuda);
}

TEST(ModuleCheck, SnapshotsAgainstTheRules)
{
    using M = EngineRunMode;
    struct Case {
        std::string name;
        ModuleSnapshot snapshot;
        M mode;
        std::optional<ModuleCheckFailure> expected;
    };
    const std::vector<LoadedModule> none;
    // The upper case name and the nvidia subfolder show that the driver's name is matched without
    // regard to case and that a system folder covers what lies below it.
    const LoadedModule system_driver{"LIBCUDA.so.1", "/usr/lib/x86_64-linux-gnu/nvidia/LIBCUDA.so.1"};
    // The paths are chosen at the edges of the rules. /usr/lib-x begins with the text /usr/lib but
    // is another folder, so a driver there is refused. The runtime libcudart.so.12 is refused in
    // CPU mode even from /usr/lib, as the exception holds for the driver alone. A longer version
    // such as libcudart.so.12.2.140 satisfies the demand for libcudart.so.12.
    const std::vector<Case> cases = {
        {"cpu, nothing loaded", none, M::LlamaCpu, std::nullopt},
        {"cpu, driver from the system folders", std::vector{system_driver}, M::LlamaCpu, std::nullopt},
        {"cpu, driver from the cuda folder", std::vector{in_cuda("libcuda.so.1")}, M::LlamaCpu,
         ModuleCheckFailure{Kind::UnexpectedCudaInCpuMode, "libcuda.so.1"}},
        {"cpu, driver from the system folder's name but another path",
         std::vector<LoadedModule>{{"libcuda.so.1", "/usr/lib-x/libcuda.so.1"}}, M::WhisperCpu,
         ModuleCheckFailure{Kind::UnexpectedCudaInCpuMode, "libcuda.so.1"}},
        {"cpu, runtime anywhere", std::vector<LoadedModule>{{"libcudart.so.12", "/usr/lib/libcudart.so.12"}},
         M::LlamaCpu, ModuleCheckFailure{Kind::UnexpectedCudaInCpuMode, "libcudart.so.12"}},
        {"cpu, a text file about cuda", std::vector<LoadedModule>{{"cuda.txt", "/tmp/cuda.txt"}}, M::LlamaCpu,
         std::nullopt},
        {"cuda, complete", llama_cuda_set(), M::LlamaCuda, std::nullopt},
        {"cuda, versioned files behind the sonames",
         std::vector<LoadedModule>{in_cuda("libggml-cuda.so"), in_cuda("libcudart.so.12.2.140"),
                                   in_cuda("libcublas.so.12.2.5.6"), in_cuda("libcublasLt.so.12.2.5.6")},
         M::LlamaCuda, std::nullopt},
        {"cuda, cublas from another folder",
         with(without(llama_cuda_set(), "libcublas.so.12"), {"libcublas.so.12", "/usr/local/cuda/lib64/libcublas.so.12"}),
         M::LlamaCuda, ModuleCheckFailure{Kind::CudaOutsideCudaDir, "libcublas.so.12"}},
        {"cuda, cublas from beside the folder", with(llama_cuda_set(), {"libcublas.so.12", kCuda + "2/libcublas.so.12"}),
         M::LlamaCuda, ModuleCheckFailure{Kind::CudaOutsideCudaDir, "libcublas.so.12"}},
        {"cuda, module path is the folder itself", with(llama_cuda_set(), {"libcublas.so.12", kCuda + "/"}),
         M::LlamaCuda, ModuleCheckFailure{Kind::CudaOutsideCudaDir, "libcublas.so.12"}},
        {"cuda, cublasLt missing", without(llama_cuda_set(), "libcublasLt.so.12"), M::LlamaCuda,
         ModuleCheckFailure{Kind::RequiredCudaMissing, "libcublasLt.so.12"}},
        {"cuda, names in upper case satisfy",
         with(without(llama_cuda_set(), "libcublasLt.so.12"), in_cuda("LIBCUBLASLT.SO.12")), M::LlamaCuda,
         std::nullopt},
        {"cuda, nothing loaded", none, M::LlamaCuda, ModuleCheckFailure{Kind::RequiredCudaMissing, "libggml-cuda.so"}},
        {"llama cuda with whisper's back end", with(llama_cuda_set(), in_cuda("libwhisper-ggml-cuda.so")),
         M::LlamaCuda, ModuleCheckFailure{Kind::CrossEngineCudaLoaded, "libwhisper-ggml-cuda.so"}},
        {"whisper cuda with whisper's back end",
         with(without(llama_cuda_set(), "libggml-cuda.so"), in_cuda("libwhisper-ggml-cuda.so")), M::WhisperCuda,
         std::nullopt},
        {"deadline passed", SnapshotDeadlinePassed{}, M::LlamaCpu, ModuleCheckFailure{Kind::ReadinessTimeout, ""}},
        {"capture failed", SnapshotCaptureFailed{}, M::WhisperCuda,
         ModuleCheckFailure{Kind::SnapshotCaptureFailed, ""}},
        {"process gone", SnapshotProcessGone{}, M::LlamaCuda, ModuleCheckFailure{Kind::ProcessGoneBeforeReady, ""}},
    };
    for (const Case& c : cases) {
        // The comparison covers kind and module name, and the name is empty when the snapshot
        // itself failed.
        EXPECT_EQ(verify_loaded_modules(c.snapshot, c.mode, expectations(c.mode)), c.expected) << c.name;
    }
}

TEST(ModuleCheck, Predicates)
{
    EXPECT_TRUE(is_cuda_runtime_module("libcublasLt.so.12"));
    EXPECT_TRUE(is_cuda_runtime_module("LIBGGML-CUDA.SO"));
    EXPECT_TRUE(is_cuda_runtime_module("libcuda.so.1"));
    EXPECT_FALSE(is_cuda_runtime_module("cuda.txt"));
    EXPECT_FALSE(is_cuda_runtime_module("libggml.so"));
    // Trailing slashes do not count, so "/a/b///" acts as "/a/b". The lines below add that a
    // folder is not within itself, that "/a/bc" is not below "/a/b", that case matters in paths,
    // and that a folder of slashes alone contains nothing.
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b///"));
    EXPECT_FALSE(path_is_within("/a/b", "/a/b"));
    EXPECT_FALSE(path_is_within("/a/bc/x", "/a/b"));
    EXPECT_FALSE(path_is_within("/A/b/x", "/a/b"));
    EXPECT_FALSE(path_is_within("/x", "///"));
    EXPECT_TRUE(is_system_nvcuda("libcuda.so", "/usr/lib/libcuda.so", kSystem));
    EXPECT_FALSE(is_system_nvcuda("libcudart.so.12", "/usr/lib/libcudart.so.12", kSystem));
}

// A real process: its module list comes from /proc/<pid>/maps.
TEST(ModuleCheck, StubEngineLoadingTheCudaStubsVerifies)
{
    // The stubs are copied into the test's own tree, so that the process maps them from there.
    // Links would not do, since the maps file shows the resolved path of a library.
    const fs::path stubs = scribolant::testing::build_dir() / "standins/engines/cuda";
    const fs::path cuda = scribolant::testing::make_temp_dir("tree") / "bin/engines/cuda";
    fs::create_directories(cuda);
    for (const char* name : {"libggml-cuda.so", "libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12"})
        fs::copy_file(stubs / name, cuda / name);

    ResolvedEngines engines;
    engines.llama_cuda_dir = cuda;
    engines.declaration = *parse_engine_layout(builtin_engines_declaration());

    // Runs the stub with the given libraries and returns the verdict on what it really loaded.
    auto check = [&](const std::vector<std::string>& libs, EngineRunMode mode) {
        platform::LaunchOptions options;
        options.program = STUB_ENGINE_PATH;
        for (const std::string& lib : libs)
            options.args.push_back((cuda / lib).string());
        options.stdin_mode = platform::Stdio::Pipe;
        options.stdout_mode = platform::Stdio::Pipe;
        auto child = platform::spawn(options);
        EXPECT_TRUE(child);
        char buffer[16] = {};
        // The stub prints this line after its last dlopen, so the read makes the test wait until
        // the module list is complete. If a library can't be loaded, the stub exits without it and
        // the check below fails.
        auto got = child->stdout_pipe->read_some(buffer, sizeof buffer);
        EXPECT_TRUE(got && std::string(buffer, *got) == "ready\n");
        // Has to happen while the child is still waiting on its standard input; once it has ended,
        // its maps can no longer be read.
        auto modules = platform::list_process_modules(child->pid());
        // Closing the pipe gives the stub the end of input that ends its loop. Without it, the
        // wait below would run into its limit.
        child->stdin_pipe.reset();
        child->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(modules);
        std::vector<LoadedModule> loaded;
        for (const auto& m : *modules)
            loaded.push_back({m.name, m.path});
        return verify_loaded_modules(loaded, mode,
                                     engine_module_expectations(mode, engines, platform::system_library_dirs()));
    };

    const std::vector<std::string> all = {"libggml-cuda.so", "libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12"};
    EXPECT_EQ(check(all, EngineRunMode::LlamaCuda), std::nullopt);
    EXPECT_EQ(check({"libggml-cuda.so", "libcudart.so.12", "libcublas.so.12"}, EngineRunMode::LlamaCuda),
              (ModuleCheckFailure{Kind::RequiredCudaMissing, "libcublasLt.so.12"}));
    auto cpu = check(all, EngineRunMode::LlamaCpu);
    ASSERT_TRUE(cpu);
    // Only the kind is compared, because each of the four loaded libraries breaks the CPU rule and
    // could be the one named.
    EXPECT_EQ(cpu->kind, Kind::UnexpectedCudaInCpuMode);
}
