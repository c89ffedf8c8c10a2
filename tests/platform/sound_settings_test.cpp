// The sound settings stand-ins: which program starts, with which arguments,
// found through which PATH. Stand-in scripts record their argument list.

#include "platform/sound_settings.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant::platform;
using namespace std::chrono_literals;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

// A stand-in that writes "<its name>" and one line per argument to `log`;
// `works` false: a file that is there but cannot be run.
void stand_in(const fs::path& folder, const std::string& name, const fs::path& log, bool works = true)
{
    fs::create_directories(folder);
    fs::path script = folder / name;
    write_file(script, works ? "#!/bin/sh\necho " + name + " > '" + log.string() + "'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                                   log.string() + "'; done\n"
                             : std::string("#!/nonexistent/interpreter\n"));
    ::chmod(script.c_str(), 0755);
}

} // namespace

TEST(SoundSettings, FirstAvailablePanelStartsWithItsFixedArguments)
{
    struct Case {
        const char* name;
        std::vector<std::string> present;  // stand-ins in folder a
        std::vector<std::string> broken;   // present in folder a but not runnable
        std::string expected;              // the log, or "" for a failure
    };
    const std::vector<Case> cases = {
        {"both: the desktop settings on the sound page", {"gnome-control-center", "pavucontrol"}, {}, "gnome-control-center\nsound\n"},
        {"only the mixer", {"pavucontrol"}, {}, "pavucontrol\n"},
        {"desktop settings present but broken: the mixer", {"pavucontrol"}, {"gnome-control-center"}, "pavucontrol\n"},
        {"neither", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = make_temp_dir("sound");
        fs::path log = root / "args.txt";
        fs::create_directories(root / "a");
        for (const auto& name : c.present)
            stand_in(root / "a", name, log);
        for (const auto& name : c.broken)
            stand_in(root / "a", name, log, false);
        // An empty and a relative entry are skipped; an earlier folder without the programs does not matter.
        std::string path = ":relative:" + (root / "empty").string() + ":" + (root / "a").string();
        auto child = launch_sound_settings(path, {{"PATH", "/usr/bin:/bin"}});
        if (c.expected.empty()) {
            ASSERT_FALSE(child);
            EXPECT_NE(child.error().find("gnome-control-center or pavucontrol"), std::string::npos) << child.error();
            continue;
        }
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait_for(60s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
        EXPECT_EQ(read_file(log), c.expected);
    }
}

TEST(SoundSettings, ProgramInTheWorkingFolderIsNeverUsed)
{
    fs::path root = make_temp_dir("sound");
    stand_in(root, "pavucontrol", root / "args.txt");
    fs::path before = fs::current_path();
    fs::current_path(root);
    auto child = launch_sound_settings(".:", {});
    fs::current_path(before);
    EXPECT_FALSE(child);
    EXPECT_FALSE(fs::exists(root / "args.txt"));
}

TEST(SoundSettings, SearchPathIsTheEnvironmentsOrTheSystemDefault)
{
    struct Case {
        const char* name;
        Environment environment;
        std::string expected;
    };
    const Case cases[] = {
        {"PATH given", {{"PATH", "/opt/bin:/usr/bin"}}, "/opt/bin:/usr/bin"},
        {"no PATH at all", {{"HOME", "/home/an"}}, "/usr/local/bin:/usr/bin:/bin"},
        {"an empty PATH", {{"PATH", ""}}, "/usr/local/bin:/usr/bin:/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sound_settings_search_path(c.environment), c.expected);
    }
}
