/*
 * Checks two behaviours of the logger: the removal of old debug.log files from two folders, and
 * log_line calls that leave no trace. The removal tests plant files in fresh temporary folders,
 * run the cleanup, then compare its count, the folder contents and the diagnostic text caught by
 * diag::Capture. The last test swaps the process-wide working directory, so it must put it back
 * before it ends.
 */
#include "logger/logger.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

const std::string legacy_header = "--- SESSION START: 2024-05-01 10:00:00 ---\nline\n";

struct Case {
    const char* name;
    // Sets up exe_dir/debug.log; returns whether it is expected to be removed.
    bool (*plant)(const fs::path& dir);
};

} // namespace

TEST(LegacyDebugLog, RemovesOnlyLegacyFilesAndCountsThem)
{
    // The look-ahead limit is 64 bytes. With 40 filler bytes, 24 bytes of the header fall inside
    // it, up to "--- SESSION START: 2024-", and the file goes. With 50, just 14 fit, "--- SESSION
    // ST", so the marker is incomplete and the file stays.
    const std::vector<Case> cases = {
        {"legacy header at the start", [](const fs::path& d) { write_file(d / "debug.log", legacy_header); return true; }},
        {"marker within the first 64 bytes",
         [](const fs::path& d) { write_file(d / "debug.log", std::string(40, 'x') + legacy_header); return true; }},
        {"marker after the first 64 bytes",
         [](const fs::path& d) { write_file(d / "debug.log", std::string(64, 'x') + legacy_header); return false; }},
        {"marker cut by the 64-byte limit",
         [](const fs::path& d) { write_file(d / "debug.log", std::string(50, 'x') + legacy_header); return false; }},
        {"invalid UTF-8 before the marker",
         [](const fs::path& d) { write_file(d / "debug.log", "\xff\xfe" + legacy_header); return true; }},
        {"no marker", [](const fs::path& d) { write_file(d / "debug.log", "ordinary log\n"); return false; }},
        {"empty file", [](const fs::path& d) { write_file(d / "debug.log", ""); return false; }},
        {"folder named debug.log", [](const fs::path& d) { fs::create_directory(d / "debug.log"); return false; }},
        {"link to a legacy file",
         [](const fs::path& d) {
             // The link must survive as well as its target, although reading through it would show
             // a legacy header.
             write_file(d / "target.log", legacy_header);
             fs::create_symlink(d / "target.log", d / "debug.log");
             return false;
         }},
        {"no file at all", [](const fs::path&) { return false; }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path exe = make_temp_dir("exe");
        fs::path cwd = make_temp_dir("cwd");
        bool expect_removed = c.plant(exe);
        // symlink_status looks at the link itself, so a planted link counts as present whatever it
        // points to.
        bool existed = fs::exists(fs::symlink_status(exe / "debug.log"));

        diag::Capture capture;
        std::size_t removed = logger::cleanup_legacy_debug_log(exe, cwd);

        EXPECT_EQ(removed, expect_removed ? 1u : 0u);
        // Including existed keeps the "no file at all" case right: nothing was there, so nothing
        // may be there afterwards.
        EXPECT_EQ(fs::exists(fs::symlink_status(exe / "debug.log")), existed && !expect_removed);
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"[Logger] Legacy debug.log cleanup: removed " +
                                           std::to_string(removed)});
        if (fs::exists(exe / "target.log")) {
            EXPECT_EQ(scribolant::testing::read_file(exe / "target.log"), legacy_header);
        }
    }
}

TEST(LegacyDebugLog, ExaminesBothFoldersAndTheSameFolderOnce)
{
    fs::path exe = make_temp_dir("exe");
    fs::path cwd = make_temp_dir("cwd");
    write_file(exe / "debug.log", legacy_header);
    write_file(cwd / "debug.log", legacy_header);
    diag::Capture capture;
    EXPECT_EQ(logger::cleanup_legacy_debug_log(exe, cwd), 2u);

    fs::path same = make_temp_dir("same");
    write_file(same / "debug.log", legacy_header);
    // The second path spells the same folder differently, so its one file must count once.
    EXPECT_EQ(logger::cleanup_legacy_debug_log(same, same / "." / ""), 1u);
    // The capture spans both cleanup calls, hence a search for one line rather than an exact
    // match.
    EXPECT_TRUE(capture.contains("[Logger] Legacy debug.log cleanup: removed 1"));
}

TEST(LogLine, DropsLinesFromManyThreadsWithoutOutput)
{
    fs::path cwd = fs::current_path();
    // A stray log file with a relative name would land in this empty folder and show up in the
    // is_empty check.
    fs::current_path(make_temp_dir("cwd"));
    diag::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                logger::log_line("[Diarization] detail line");
        });
    for (auto& t : threads)
        t.join();
    // Closing comes after the joins, so the single late line below is the one that tests logging
    // after close.
    logger::logger_close();
    logger::log_line("after close");
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
    fs::current_path(cwd);
}
