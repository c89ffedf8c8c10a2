#include "support/served_core.h"

#include "support/sandbox.h"

#include <regex>
#include <thread>

namespace scribolant::testing {

namespace fs = std::filesystem;

fs::path private_executable()
{
    const fs::path target = make_temp_dir("exe") / "scribolant";
    std::error_code error;
    fs::create_hard_link(build_dir() / "scribolant", target, error);
    if (error)
        fs::copy_file(build_dir() / "scribolant", target);
    return target;
}

ServedCore start_served_core(const fs::path& exe, const platform::Environment& extra)
{
    platform::LaunchOptions options;
    options.program = exe;
    options.args = {"--serve"};
    options.environment = platform::current_environment();
    for (const auto& [name, value] : extra)
        options.environment[name] = value;
    options.stdout_mode = platform::Stdio::Pipe;
    ServedCore served;
    auto child = platform::spawn(options);
    if (!child)
        return served;
    served.child = std::move(child).value();
    char buffer[4096];
    const std::regex line(R"(Serving on http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
    std::smatch match;
    while (!std::regex_search(served.output, match, line)) {
        auto n = served.child.stdout_pipe->read_some(buffer, sizeof buffer);
        if (!n || *n == 0)
            break;
        served.output.append(buffer, *n);
    }
    if (!match.empty()) {
        served.port = std::stoi(match[1]);
        served.token = match[2];
    }
    std::thread([pipe = std::move(served.child.stdout_pipe)]() mutable {
        char sink[4096];
        while (pipe) {
            auto n = pipe->read_some(sink, sizeof sink);
            if (!n || *n == 0)
                break;
        }
    }).detach();
    return served;
}

} // namespace scribolant::testing
