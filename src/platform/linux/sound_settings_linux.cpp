#include "platform/sound_settings.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

struct Panel {
    const char* program;
    std::vector<std::string> args;
};

// In order of preference: the desktop's settings on its sound page, then the
// mixer that works under any desktop.
const std::array<Panel, 2>& panels()
{
    static const std::array<Panel, 2> list = {{
        {"gnome-control-center", {"sound"}},
        {"pavucontrol", {}},
    }};
    return list;
}

std::optional<fs::path> find_program(const std::string& search_path, const char* name)
{
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos)
            end = search_path.size();
        std::string folder = search_path.substr(start, end - start);
        // Only absolute folders: an empty or relative entry would mean the
        // working folder, which nobody chose for this.
        if (!folder.empty() && folder.front() == '/') {
            fs::path candidate = fs::path(folder) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

Result<Child, std::string> launch_sound_settings(const std::string& search_path, const Environment& environment)
{
    std::string reasons;
    for (const Panel& panel : panels()) {
        std::optional<fs::path> program = find_program(search_path, panel.program);
        if (!program)
            continue;
        LaunchOptions options;
        options.program = *program;
        options.args = panel.args;
        options.environment = environment;
        auto child = spawn(options);
        if (child)
            return std::move(child).value();
        reasons += "; " + child.error();
    }
    return Err("No sound settings program could be started (gnome-control-center or pavucontrol)" + reasons);
}

std::string sound_settings_search_path(const Environment& environment)
{
    auto path = environment.find("PATH");
    if (path != environment.end() && !path->second.empty())
        return path->second;
    return "/usr/local/bin:/usr/bin:/bin";
}

Status<std::string> open_sound_settings()
{
    Environment environment = current_environment();
    Child child = TRY(launch_sound_settings(sound_settings_search_path(environment), environment));
    // The panel runs as long as the user keeps it open; its exit is collected
    // here so it never lingers as a zombie.
    std::thread([child = std::move(child)]() mutable {
        while (!child.wait_for(std::chrono::hours(24)))
            std::this_thread::sleep_for(std::chrono::seconds(1));  // a failed wait never spins
    }).detach();
    return Ok{};
}

} // namespace scribolant::platform
