#include "common/version.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace scribolant::testing;

namespace {
std::string exe() { return (build_dir() / "scribolant").string(); }
}

TEST(Startup, VersionIsPrinted)
{
    ProgramResult r = run_program({exe(), "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(scribolant::app_version) + "\n");
    EXPECT_EQ(std::string(scribolant::app_version), "1.0.0");
}

TEST(Startup, PlantedLinkAtTheTemporaryRootStopsStartUp)
{
    fs::path tmp = make_temp_dir("tmproot");
    fs::path elsewhere = make_temp_dir("elsewhere");
    fs::path root = tmp / ("scribolant-" + std::to_string(::geteuid()));
    fs::create_directory_symlink(elsewhere, root);

    ProgramResult r = run_program({exe()}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[Startup] Cannot use the temporary folder: the private folder " + root.string() +
                         " is a symbolic link; refusing to use it"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Startup, StartsWithAFreshTemporaryRoot)
{
    fs::path tmp = make_temp_dir("tmproot");
    ProgramResult r = run_program({exe()}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("[Logger] Legacy debug.log cleanup: removed 0"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(tmp / ("scribolant-" + std::to_string(::geteuid()))));
}
