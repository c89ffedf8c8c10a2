/*
 * Checks the staged write and the sweep of leftover staging files against real folders made fresh
 * for each test. A write goes to a staging file beside its target, named from the target, the
 * process id and a counter, and a rename then puts it in place. The tests read staging names from
 * inside the filler of a streamed write, the moment at which such a file exists. That counter is
 * shared by the whole process, so expectations are built relative to a value just observed, not to
 * a fixed number. The sweep tests plant names of their own and judge the result by what is left on
 * disk.
 */
#include "atomic_file/atomic_file.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scribolant::Err;
using scribolant::Ok;
using scribolant::Status;
using scribolant::atomic_file::atomic_write;
using scribolant::atomic_file::atomic_write_streamed;
using scribolant::atomic_file::cleanup_stale_staging_files;
using scribolant::platform::current_pid;
using scribolant::platform::File;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

// Looks at one level: subfolders count by their own name and what lies inside them does not show.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The staging counter value the next write will take, learned from a
// streamed write's own staging file.
std::uint64_t staging_counter_of_next_write(const fs::path& dir)
{
    std::string staging_name;
    // The filler is the one place where the staging name can be seen, since the file is renamed
    // once it returns. A name ending in "-5" gives 6 here, as this write has used 5 itself. The
    // target "probe" stays behind in the folder.
    auto ok = atomic_write_streamed(dir / "probe", [&](File& file) -> Status<std::string> {
        staging_name = file.path().filename().string();
        return Ok{};
    });
    EXPECT_TRUE(ok);
    return std::stoull(staging_name.substr(staging_name.rfind('-') + 1)) + 1;
}

} // namespace

TEST(AtomicWrite, ReplacesContentsAndLeavesOnlyTheTarget)
{
    fs::path dir = make_temp_dir();
    fs::path target = dir / "auth_store.json";
    write_file(target, "old contents");

    ASSERT_TRUE(atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");

    // Empty contents are a valid write: the target must exist with size 0, not be removed or keep
    // "new".
    ASSERT_TRUE(atomic_write(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"auth_store.json"});
}

TEST(AtomicWrite, CreatesMissingFolders)
{
    fs::path target = make_temp_dir() / "a" / "b" / "c.json";
    ASSERT_TRUE(atomic_write(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
}

TEST(AtomicWrite, StagingNamesCarryPidAndOneSharedCounter)
{
    fs::path dir = make_temp_dir();
    std::vector<std::string> seen;
    // Writes nothing, which is enough: the test is about names, so both targets end up empty.
    auto capture = [&](File& file) -> Status<std::string> {
        seen.push_back(file.path().filename().string());
        return Ok{};
    };
    ASSERT_TRUE(atomic_write_streamed(dir / "one.json", capture));
    ASSERT_TRUE(atomic_write_streamed(dir / "two.json", capture));
    ASSERT_EQ(seen.size(), 2u);
    const std::string prefix = ".tmp-" + std::to_string(current_pid()) + "-";
    // rfind with position 0 matches at the start of the string only, so this is a "begins with"
    // test.
    ASSERT_EQ(seen[0].rfind("one.json" + prefix, 0), 0u) << seen[0];
    ASSERT_EQ(seen[1].rfind("two.json" + prefix, 0), 0u) << seen[1];
    auto counter = [](const std::string& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
    // Two different targets draw consecutive numbers, which shows that the counter is not kept per
    // target.
    EXPECT_EQ(counter(seen[1]), counter(seen[0]) + 1);
}

TEST(AtomicWrite, GivesUpAfterSixtyFourTakenNames)
{
    fs::path dir = make_temp_dir();
    std::uint64_t next = staging_counter_of_next_write(dir);
    // Blocks all the names the next write can try: with next at 6 these are 6 to 69. A gap in the
    // range would let the write succeed.
    for (std::uint64_t i = 0; i < 64; ++i)
        write_file(dir / ("t.json.tmp-" + std::to_string(current_pid()) + "-" + std::to_string(next + i)), "x");
    // Holds "probe" and the 64 taken names. The same set after the failure means that no taken
    // file was removed and no new one was left.
    auto before = names_in(dir);

    auto result = atomic_write(dir / "t.json", "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "atomic_file: no unique staging name available");
    EXPECT_EQ(names_in(dir), before);

    // The counter moved past the taken names, so the next write succeeds.
    EXPECT_TRUE(atomic_write(dir / "t.json", "data"));
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoStagingFile)
{
    struct Case {
        const char* name;
        bool streamed;
        std::string expected_error_prefix;
    };
    // Prefixes are compared because the rename message goes on with text from the system; the
    // filler's message must come back without anything put before it.
    const std::vector<Case> cases = {
        {"rename over a folder fails", false, "atomic_file: rename failed: "},
        {"filler error is returned as worded", true, "Bronbestand voor versleuteling openen mislukt: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = make_temp_dir();
        fs::path target = dir / "target";
        Status<std::string> result = Ok{};
        if (c.streamed) {
            write_file(target, "old");
            result = atomic_write_streamed(target, [](File& file) -> Status<std::string> {
                // Data reaches the staging file before the filler fails, so there is a
                // half-written file that the write must remove while the target keeps "old".
                EXPECT_TRUE(file.write_all("partial data"));
                return Err(std::string("Bronbestand voor versleuteling openen mislukt: boom"));
            });
            EXPECT_EQ(read_file(target), "old");
        } else {
            // A non-empty folder in the target's place cannot be replaced.
            fs::create_directories(target / "inside");
            result = atomic_write(target, "new");
            EXPECT_TRUE(fs::is_directory(target / "inside"));
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(c.expected_error_prefix, 0), 0u) << result.error();
        // One check serves both cases: "target" is a file in one and a folder in the other, and
        // any leftover staging file would be a second name.
        EXPECT_EQ(names_in(dir), std::set<std::string>{"target"});
    }
}

TEST(AtomicWrite, RefusesPathsWithoutFileName)
{
    fs::path dir = make_temp_dir();
    // The third path needs a case of its own: std::filesystem gives ".." as its file name, not an
    // empty one, so a test for an empty name would let it through.
    for (std::string path : {std::string(""), std::string("/"), (dir / "some/dir/..").string(), (dir / "some/dir/").string()}) {
        SCOPED_TRACE(path);
        auto result = atomic_write(path, "x");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "atomic_file: path has no file name");
    }
    // Nothing is created on the way to the refusal.
    EXPECT_FALSE(fs::exists(dir / "some"));
}

TEST(AtomicWrite, DirCreateFailureIsReported)
{
    fs::path dir = make_temp_dir();
    // A regular file stands where a parent folder is needed, so creating "file/sub" must fail
    // whatever the rights of the user.
    write_file(dir / "file", "x");
    auto result = atomic_write(dir / "file" / "sub" / "target", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("atomic_file: dir create failed: ", 0), 0u) << result.error();
}

TEST(StagingSweep, DeletesStagingFilesOfGoneWritersAndOldOnes)
{
    struct Case {
        std::string name;
        std::chrono::seconds age;  // negative: last write in the future
        bool deleted;
    };
    // Pid 1 is always running; no pid reaches 2^22; our own is running.
    const std::string own = std::to_string(scribolant::platform::current_pid());
    // Three rules meet here. A well-formed name with a running writer goes once it is at least
    // 3600 s old, our own files included. One whose writer is gone goes at any age, even with a
    // time in the future. A malformed name stays although it is two hours old. The last ".tmp-"
    // decides: "a.tmp-1-2.tmp-3-4" is a staging file of "a.tmp-1-2", while "a.tmp-1-2.tmp-x" is
    // none. ".tmp-1-2" has no target name before the suffix.
    const std::vector<Case> cases = {
        {"auth_store.json.tmp-1-7", 2h, true},
        {"young.json.tmp-1-7", 10min, false},
        {"crashed.json.tmp-4194304-7", 0s, true},
        {"crashed-long-ago.json.tmp-99999999999-7", 0s, true},
        {"future-of-a-gone-writer.json.tmp-4194304-1", -1h, true},
        {"ours.json.tmp-" + own + "-3", 0s, false},
        {"ours-old.json.tmp-" + own + "-3", 2h, true},
        {"exact.json.tmp-1-2", 3600s, true},
        {"future.json.tmp-1-2", -1h, false},
        {"a.tmp-12-34-56", 2h, false},
        {"a.tmp-12-", 2h, false},
        {"a.tmp--3", 2h, false},
        {"a.tmp-1a-2", 2h, false},
        {"a.tmp-1-2.bak", 2h, false},
        {"auth_store.json.tmp", 2h, false},
        {".tmp-1-2", 2h, false},
        {"a.tmp-1-2.tmp-3-4", 2h, true},
        {"a.tmp-1-2.tmp-x", 2h, false},
        {"a.tmp-1", 2h, false},
    };
    fs::path dir = make_temp_dir();
    // All times are set relative to one instant taken just before the sweep,
    // so "exactly 3600 s" stays at least 3600 s when the sweep reads the clock.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        // A negative age moves the time forward: now - (-1h) lies one hour ahead.
        fs::last_write_time(dir / c.name, now - c.age);
    }
    // Both entries have a name and an age that would condemn a plain file in this folder. They
    // must survive because one is a folder and the other lies a level deeper.
    fs::create_directories(dir / "x.tmp-1-2");
    fs::last_write_time(dir / "x.tmp-1-2", now - 2h);
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "deep.tmp-1-2", "x");
    fs::last_write_time(dir / "sub" / "deep.tmp-1-2", now - 2h);

    cleanup_stale_staging_files(dir, 3600s);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!fs::exists(dir / c.name), c.deleted);
    }
    EXPECT_TRUE(fs::is_directory(dir / "x.tmp-1-2"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "deep.tmp-1-2"));
}

TEST(StagingSweep, MissingFolderIsNoError)
{
    // Passes by returning: an exception from the missing folder would fail the test.
    cleanup_stale_staging_files(make_temp_dir() / "absent", 3600s);
}
