#pragma once
// The file names of child programs and shared libraries on this platform.
// Rules written for "x.exe" and "x.dll" ask here for the local form: an
// executable drops ".exe"; a library x.dll becomes libx.so, except the CUDA
// libraries, whose sonames carry their major version.

#include <string>
#include <string_view>

namespace scribolant::platform {

// "whisper-cli.exe" -> "whisper-cli"; a name without ".exe" stays.
std::string native_executable_name(std::string_view windows_name);
// "ggml-cuda.dll" -> "libggml-cuda.so", "cudart64_12.dll" -> "libcudart.so.12".
std::string native_library_name(std::string_view windows_name);
// The start of the local names of libraries whose Windows names start with
// `windows_prefix`: "ggml-cpu" -> "libggml-cpu".
std::string native_library_prefix(std::string_view windows_prefix);
// Whether a file name is a shared library here ("libx.so", "libx.so.12").
bool is_shared_library_name(std::string_view file_name);

} // namespace scribolant::platform
