#pragma once
// A reference tool run through the shell for a benchmark: its standard
// output and the wall-clock seconds it took (starting the shell included).

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace scribolant::bench {

struct CommandRun {
    std::string out;
    double seconds = 0;
};

// Nothing when the command cannot start or exits with a status other than 0.
inline std::optional<CommandRun> run_command(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    CommandRun run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.out += buffer;
    const int status = ::pclose(pipe);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0)
        return std::nullopt;
    return run;
}

} // namespace scribolant::bench
