/*
 * Turns Windows program and library names into their Linux forms by editing the string alone,
 * without looking at the disk. For libraries an exact table match wins over the general suffix
 * rule, and a program or library name without the expected suffix comes back unchanged.
 */
#include "platform/executable_names.h"

#include <array>
#include <utility>

namespace scribolant::platform {

namespace {

// Only text is lowered, and only for ASCII letters, so callers must pass suffix in lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = text[text.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != suffix[i])
            return false;
    }
    return true;
}

// Libraries whose names do not follow the plain x.dll -> libx.so rule.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLibraryNames = {{
    {"cudart64_12.dll", "libcudart.so.12"},
    {"cublas64_12.dll", "libcublas.so.12"},
    {"cublasLt64_12.dll", "libcublasLt.so.12"},
    {"nvcuda.dll", "libcuda.so.1"},
}};

} // namespace

std::string native_executable_name(std::string_view windows_name)
{
    if (ends_with_ci(windows_name, ".exe"))
        windows_name.remove_suffix(4);
    return std::string(windows_name);
}

std::string native_library_name(std::string_view windows_name)
{
    // This match is case-sensitive on the whole name: "NVCUDA.dll" misses the table and becomes
    // "libNVCUDA.so".
    for (const auto& [windows, native] : kLibraryNames)
        if (windows == windows_name)
            return std::string(native);
    if (!ends_with_ci(windows_name, ".dll"))
        return std::string(windows_name);
    windows_name.remove_suffix(4);
    return "lib" + std::string(windows_name) + ".so";
}

std::string native_library_prefix(std::string_view windows_prefix) { return "lib" + std::string(windows_prefix); }

bool is_shared_library_name(std::string_view file_name)
{
    // The second test catches versioned names such as "libcudart.so.12", which do not end in
    // ".so".
    return ends_with_ci(file_name, ".so") || file_name.find(".so.") != std::string_view::npos;
}

} // namespace scribolant::platform
