/*
 * Runs tables of Windows program and library names through the translation functions and compares
 * the results with the names used on Linux.
 */
#include "platform/executable_names.h"

#include <gtest/gtest.h>

#include <vector>

using namespace scribolant::platform;

TEST(ExecutableNames, TranslatesTheWindowsForms)
{
    struct Case {
        const char* windows;
        const char* native;
    };
    // The ending is dropped whatever its case, and a name without one comes back unchanged.
    const std::vector<Case> executables = {
        {"whisper-cli.exe", "whisper-cli"}, {"llama-server.EXE", "llama-server"}, {"nvidia-smi", "nvidia-smi"}};
    for (const auto& c : executables) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(native_executable_name(c.windows), c.native);
    }
    // For the CUDA libraries the version moves behind the ending: cudart64_12.dll loses its 64 and
    // becomes libcudart.so.12. A name that is already native gets no second lib prefix.
    const std::vector<Case> libraries = {
        {"ggml.dll", "libggml.so"},
        {"ggml-cuda.dll", "libggml-cuda.so"},
        {"cudart64_12.dll", "libcudart.so.12"},
        {"cublas64_12.dll", "libcublas.so.12"},
        {"cublasLt64_12.dll", "libcublasLt.so.12"},
        {"nvcuda.dll", "libcuda.so.1"},
        {"libfoo.so", "libfoo.so"},
    };
    for (const auto& c : libraries) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(native_library_name(c.windows), c.native);
        EXPECT_TRUE(is_shared_library_name(native_library_name(c.windows)));
    }
    EXPECT_FALSE(is_shared_library_name("model.gguf"));
    EXPECT_FALSE(is_shared_library_name("whisper-cli"));
}
