#include "support/served_core.h"

#include "support/sandbox.h"

#include <regex>
#include <sstream>
#include <thread>

namespace scribolant::testing {

namespace fs = std::filesystem;

fs::path private_executable()
{
    const fs::path target = make_temp_dir("exe") / "scribolant";
    std::error_code error;
    fs::create_hard_link(build_dir() / "scribolant", target, error);
    // A hard link cannot cross file systems, so a copy takes its place then.
    if (error)
        fs::copy_file(build_dir() / "scribolant", target);
    return target;
}

ServedCore start_served_core(const fs::path& exe, const platform::Environment& extra,
                             const std::vector<std::string>& extra_args)
{
    platform::LaunchOptions options;
    options.program = exe;
    options.args = {"--serve"};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    options.environment = platform::current_environment();
    // Applied last, so a name in `extra` replaces the test's own value.
    for (const auto& [name, value] : extra)
        options.environment[name] = value;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    ServedCore served;
    auto child = platform::spawn(options);
    // A failed launch looks like a missing line to the caller: port 0 and an empty token.
    if (!child)
        return served;
    served.child = std::move(child).value();
    char buffer[4096];
    const std::regex line(R"(Serving on http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
    std::smatch match;
    // A read may end in the middle of the line, so the whole text so far is searched again each
    // time. The closing newline in the pattern keeps a half-read line from matching. The match
    // points into `output`, which must not change before the port and token are copied.
    while (!std::regex_search(served.output, match, line)) {
        auto n = served.child.stdout_pipe->read_some(buffer, sizeof buffer);
        if (!n || *n == 0)
            break;
        served.output.append(buffer, *n);
    }
    if (!match.empty()) {
        served.port = std::stoi(match[1]);
        served.token = match[2];
        // The last read may have gone past the line. Those bytes go into the log before the reader
        // thread starts, which keeps the order.
        served.later->append(served.output.data() + match.position(0) + match.length(0),
                             served.output.size() - match.position(0) - match.length(0));
    }
    drain_in_background(std::move(served.child.stdout_pipe), served.later);
    drain_in_background(std::move(served.child.stderr_pipe), served.errors);
    return served;
}

void drain_in_background(std::optional<platform::File> pipe, std::shared_ptr<OutputLog> into)
{
    // The thread owns the pipe and shares the log, so it may outlive the ServedCore. It ends when
    // the pipe ends or a read fails.
    std::thread([pipe = std::move(pipe), into = std::move(into)]() mutable {
        char sink[4096];
        while (pipe) {
            auto n = pipe->read_some(sink, sizeof sink);
            if (!n || *n == 0)
                break;
            into->append(sink, *n);
        }
    }).detach();
}

std::filesystem::path executable_with_standins()
{
    namespace fs = std::filesystem;
    const fs::path exe = private_executable();
    fs::copy(build_dir() / "bin", exe.parent_path() / "bin",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(build_dir() / "standins/engines", exe.parent_path() / "bin/engines",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return exe;
}

platform::Environment home_environment(const std::filesystem::path& home)
{
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

std::vector<LiveChild> live_children_of(int pid)
{
    std::vector<LiveChild> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_file(entry.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are counted from the last one: "12 (a) b) S 7" leaves "S 7", state S and parent
        // 7.
        const auto close = stat.rfind(')');
        // A process that ended since the folder was listed gives an empty text and is passed over.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != pid || state == "Z")
            continue;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        found.push_back({std::stoi(name), error ? std::string() : exe.filename().string()});
    }
    return found;
}

} // namespace scribolant::testing
