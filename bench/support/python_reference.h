#pragma once
// Running a Python reference in the same benchmark run: the script prints the
// seconds its own work took on its first line of output.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace scribolant::bench {

// Seconds printed by `command`, or a negative value when it cannot run (no
// Python, a missing package, a failing script).
inline double reference_seconds(const std::string& command)
{
    double seconds = -1.0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr)
            seconds = std::strtod(line, nullptr);
        if (pclose(pipe) != 0)
            seconds = -1.0;
    }
    return seconds;
}

// The rows as consecutive float32 values in a file of the temporary folder.
inline std::filesystem::path write_f32_rows(const std::vector<std::vector<float>>& rows, const std::string& name)
{
    const auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream out(path, std::ios::binary);
    for (const auto& row : rows)
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
    return path;
}

} // namespace scribolant::bench
