/*
 * Runs the session log code against a throwaway data folder and checks what is left on disk.
 * Deleting a session adds its hash to a registry file in that folder, deleting everything adds a
 * generation number, and a later write consults both that file and an in-process task registry
 * before it creates a log. The start-up pass repairs the registry and removes the files it lists,
 * while retention and the legacy clean-up delete by age and by name. Tests that need another clean
 * folder call SetUp again by hand.
 */
#include "session_logs/session_logs.h"

#include "common/diag.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "session_logs/deletion_registry.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace scribolant::session_logs {
namespace {

namespace fs = std::filesystem;

class SessionLogsTest : public ::testing::Test {
protected:
    // The variable has to be set before folder() is used, because the log folder is looked up from
    // it. The task registry belongs to the process, so without the reset a task begun in one test
    // would affect the next.
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", testing::make_temp_dir("data").c_str(), 1);
        detail::task_registry_reset_for_tests();
    }
    void TearDown() override { detail::task_registry_reset_for_tests(); }
    fs::path folder() { return *session_log_dir(); }
    std::string registry_text() { return testing::read_file(folder() / ".log_deletions"); }
    void write_registry(const std::string& text) { testing::write_file(folder() / ".log_deletions", text); }
    void plant(const std::string& name) { testing::write_file(folder() / name, "x"); }
    // The path written, "skip", or the error.
    std::string write(const std::string& session, const SessionLogKind& kind = pipeline_log,
                      const std::string& timestamp = "2026-01-14T10-00-00")
    {
        auto written = write_session_log_file(session, kind, timestamp, "data");
        // Three outcomes fold into one string: a failed result gives its error text, a success
        // holding no path gives skip, and a success with a path gives the file name.
        if (!written)
            return written.error();
        return *written ? (*written)->filename().string() : "skip";
    }
};

const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // printf abc | sha256sum

TEST(SessionLogNames, ReadBackTable)
{
    struct Case {
        std::string name;
        std::optional<std::string> session;
    };
    // Prefix and extension must match in case, and both an id and a timestamp must be present. The
    // id may hold underscores, since the last one separates the timestamp:
    // pipeline_a_b_2025-01-01T10-00-00.log gives a_b. A dev_ after diagnostics_ is not part of the
    // id, so diagnostics_dev_1.json has no id left and is rejected.
    const std::vector<Case> cases = {
        {"error_x_1.log", "x"},
        {"pipeline_a_b_2025-01-01T10-00-00.log", "a_b"},
        {"diagnostics_dev_s_1.json", "s"},
        {"diagnostics_s_1.json", "s"},
        {"diarization_diagnostics_m-bl6-chunk-2_2026-01-01T10-00-00.123.json", "m-bl6-chunk-2"},
        {"diagnostics_dev_1.json", std::nullopt},
        {"pipeline_x_2025-01-01 10-00-00.log", std::nullopt},
        {"pipeline_x_.log", std::nullopt},
        {"pipeline__2025.log", std::nullopt},
        {"Pipeline_x_1.log", std::nullopt},
        {"pipeline_x_1.LOG", std::nullopt},
        {"pipeline_x.log", std::nullopt},
        {".log_deletions", std::nullopt},
        {".log_deletions.lock", std::nullopt},
        {".sanitized_v1", std::nullopt},
        {"pipeline_\xff_1.log", std::nullopt},
    };
    for (const Case& c : cases) {
        auto file = parse_session_log_file_name(fs::path("/logs") / c.name);
        EXPECT_EQ(file ? std::optional<std::string>(file->session_id) : std::nullopt, c.session) << c.name;
    }
    EXPECT_EQ(session_log_file_name(pipeline_log, "abc-123", "2025-03-01T14-05-09"), "pipeline_abc-123_2025-03-01T14-05-09.log");
}

TEST(SessionLogNames, Hashes)
{
    EXPECT_EQ(session_log_hash("abc"), abc_hash);
    // The chunk marker and what follows it are cut, so a chunk shares the hash of its parent
    // session and is deleted with it.
    EXPECT_EQ(session_log_hash("abc-bl6-chunk-3"), abc_hash);
    EXPECT_EQ(session_log_hash("a/b c"), session_log_hash("abc"));
    EXPECT_EQ(session_log_hash("-bl6-chunk"), sha256_hex(""));
    // Cut to 64 kept characters before the marker is searched.
    const std::string long_id = std::string(60, 'a') + "-bl6-chunk";
    // The id has 70 characters; the first 64 end in -bl6, which is no longer the whole marker, so
    // nothing more is cut.
    EXPECT_EQ(session_log_hash(long_id), sha256_hex(std::string(60, 'a') + "-bl6"));
    EXPECT_TRUE(is_session_hash(abc_hash));
    EXPECT_FALSE(is_session_hash("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(is_session_hash(abc_hash.substr(1)));
}

TEST_F(SessionLogsTest, RegistryReadingTable)
{
    struct Case {
        std::string name, text;
        std::size_t hashes;
        std::uint64_t generation, invalid;
    };
    const std::string h = R"({"h":")" + abc_hash + R"(","k":"s"})";
    // A bad line is counted and skipped without spoiling the good ones around it, and a blank line
    // counts as neither. Generation 3 followed by 1 reads as 3, so a later smaller number does not
    // lower it. The key order inside a line does not matter.
    const std::vector<Case> cases = {
        {"hash, blank, generations 3 and 1", h + "\n  \n{\"k\":\"g\",\"n\":3}\n{\"n\":1,\"k\":\"g\"}\n", 1, 3, 0},
        {"crlf", h + "\r\n", 1, 0, 0},
        {"upper-case hash", R"({"h":")" + std::string(64, 'A') + R"(","k":"s"})", 0, 0, 1},
        {"63 characters", R"({"h":")" + std::string(63, 'a') + R"(","k":"s"})", 0, 0, 1},
        {"capital S", R"({"h":")" + abc_hash + R"(","k":"S"})", 0, 0, 1},
        {"negative generation", R"({"k":"g","n":-1})", 0, 0, 1},
        {"fractional generation", R"({"k":"g","n":2.5})", 0, 0, 1},
        {"plain text", "geen json", 0, 0, 1},
        {"an array", "[1]", 0, 0, 1},
        {"torn last line", h + "\n{\"h\":\"ab", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_registry(c.text);
        auto registry = detail::read_deletion_registry(folder());
        ASSERT_TRUE(registry);
        EXPECT_EQ(registry->hashes.size(), c.hashes);
        EXPECT_EQ(registry->generation, c.generation);
        EXPECT_EQ(registry->invalid_lines, c.invalid);
    }
    // Bytes that are not UTF-8 fail the whole read instead of counting as one invalid line.
    write_registry("\xff\xfe");
    EXPECT_EQ(detail::read_deletion_registry(folder()).error(), "registry unreadable");
}

TEST_F(SessionLogsTest, AppendingMendsATornLineAndNothingIsNoChange)
{
    ASSERT_TRUE(detail::append_registry_lines(folder(), {}));
    EXPECT_FALSE(fs::exists(folder() / ".log_deletions"));
    // The existing line has no newline at its end, so the append has to put one first; otherwise
    // the two objects would share a line and neither would parse.
    write_registry("{\"k\":\"g\",\"n\":1}");
    ASSERT_TRUE(detail::append_registry_lines(folder(), {detail::registry_hash_line(abc_hash)}));
    EXPECT_EQ(registry_text(), "{\"k\":\"g\",\"n\":1}\n{\"h\":\"" + abc_hash + "\",\"k\":\"s\"}\n");
    EXPECT_EQ(detail::read_deletion_registry(folder())->invalid_lines, 0u);
}

TEST_F(SessionLogsTest, WritesAreSkippedOnceASessionIsDeleted)
{
    EXPECT_EQ(write("///"), "invalid session id");
    EXPECT_EQ(write("abc"), "pipeline_abc_2026-01-14T10-00-00.log");
    // The file keeps the chunk's own id, yet its hash is that of abc, which is why the deletion
    // below counts two files.
    EXPECT_EQ(write("abc-bl6-chunk-2", error_log), "error_abc-bl6-chunk-2_2026-01-14T10-00-00.log");

    auto deleted = delete_logs_for_hash(folder(), session_log_hash("abc"));
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, (LogDeletionResult{2, 0}));
    ASSERT_TRUE(delete_logs_for_hash(folder(), session_log_hash("abc")));
    EXPECT_EQ(registry_text(), "{\"h\":\"" + abc_hash + "\",\"k\":\"s\"}\n");

    EXPECT_EQ(write("abc"), "skip");
    EXPECT_EQ(write("abc-bl6-chunk-9"), "skip");
    detail::task_registry_reset_for_tests();  // a later run of the application
    EXPECT_EQ(write("abc"), "skip");
    EXPECT_EQ(write("other"), "pipeline_other_2026-01-14T10-00-00.log");

    EXPECT_EQ(delete_logs_for_hash(folder(), std::string(64, 'A')).error(), "invalid session hash");
}

TEST_F(SessionLogsTest, DeleteAllSilencesTasksBegunBeforeIt)
{
    // The task is begun under generation 0. Deleting everything raises the generation to 1, so its
    // later writes are skipped, while a task begun afterwards belongs to generation 1 and may
    // write.
    begin_session_log_task("early");
    EXPECT_EQ(write("early"), "pipeline_early_2026-01-14T10-00-00.log");
    auto all = delete_all_session_log_files(folder());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, (LogDeletionResult{1, 0}));
    EXPECT_TRUE(registry_text().ends_with("{\"k\":\"g\",\"n\":1}\n"));
    EXPECT_EQ(write("early"), "skip");
    begin_session_log_task("late");
    EXPECT_EQ(write("late"), "pipeline_late_2026-01-14T10-00-00.log");

    // Empty folder, no task: one generation line only.
    SetUp();
    ASSERT_TRUE(delete_all_session_log_files(folder()));
    EXPECT_EQ(registry_text(), "{\"k\":\"g\",\"n\":1}\n");
}

TEST_F(SessionLogsTest, ATornRegistryBlocksWritesUntilTheStartUpPass)
{
    write_registry("{\"h\":\"ab");
    EXPECT_EQ(write("abc"), "registry corrupt");
    begin_session_log_task("abc");  // not allowed for the life of the process
    diag::Capture quiet;
    session_logs_startup_pass();
    EXPECT_EQ(registry_text(), "");
    EXPECT_EQ(write("xyz"), "pipeline_xyz_2026-01-14T10-00-00.log");
    // The repaired registry does not help abc: its task was begun while the registry was corrupt
    // and stays refused, whereas xyz, never begun, may write.
    EXPECT_EQ(write("abc"), "skip");
    detail::task_registry_break_for_tests();
    EXPECT_EQ(write("xyz"), "task registry unavailable");
}

TEST_F(SessionLogsTest, StartUpPassTable)
{
    const std::string h = R"({"h":")" + abc_hash + R"(","k":"s"})";
    const std::string h2 = R"({"h":")" + session_log_hash("b") + R"(","k":"s"})";
    const std::string h3 = R"({"h":")" + session_log_hash("c") + R"(","k":"s"})";
    struct Case {
        std::string name, before, after;
        bool staged;
    };
    // Compaction removes repeated hashes and generation 0, which says no more than having no
    // generation line. The tidy case lists its hashes as c, abc, b, so a pass that reordered them
    // would fail.
    const std::vector<Case> cases = {
        {"duplicates compacted", h + "\n" + h + "\n", h + "\n", true},
        {"generation 0 dropped", h + "\n{\"k\":\"g\",\"n\":0}\n", h + "\n", true},
        {"tidy registry untouched", h3 + "\n" + h + "\n" + h2 + "\n{\"k\":\"g\",\"n\":2}\n",
         h3 + "\n" + h + "\n" + h2 + "\n{\"k\":\"g\",\"n\":2}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_registry(c.before);
        // A log of a session already listed as deleted, as a deletion cut short would leave it;
        // the pass must finish the job and leave the unlisted session alone.
        plant("pipeline_abc_1.log");
        plant("pipeline_keep_1.log");
        diag::Capture out;
        session_logs_startup_pass();
        EXPECT_EQ(registry_text(), c.after);
        EXPECT_FALSE(fs::exists(folder() / ".log_deletions.tmp"));
        EXPECT_FALSE(fs::exists(folder() / "pipeline_abc_1.log"));
        EXPECT_TRUE(fs::exists(folder() / "pipeline_keep_1.log"));
        EXPECT_TRUE(out.contains("[SessionLogs] Startup pass: deleted=1 failed=0"));
        (void)c.staged;
    }
    SetUp();
    diag::Capture out;
    session_logs_startup_pass();
    EXPECT_EQ(out.texts(), std::vector<std::string>{"[SessionLogs] Startup pass: deleted=0 failed=0"});
    EXPECT_FALSE(fs::exists(folder() / ".log_deletions.lock"));
}

TEST_F(SessionLogsTest, RetentionKeepsAFileAtExactlyTheCutoff)
{
    plant("pipeline_a_1.log");
    plant("pipeline_b_1.log");
    plant("foreign.log");
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(folder() / "pipeline_a_1.log", cutoff);
    fs::last_write_time(folder() / "pipeline_b_1.log", cutoff - std::chrono::microseconds(1));
    // Older than the cutoff by an hour, but its name does not read back as a session log, so its
    // age does not matter.
    fs::last_write_time(folder() / "foreign.log", cutoff - std::chrono::hours(1));
    auto result = delete_expired_session_logs(folder(), cutoff);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (LogDeletionResult{1, 0}));
    EXPECT_TRUE(fs::exists(folder() / "pipeline_a_1.log"));
    EXPECT_TRUE(fs::exists(folder() / "foreign.log"));
}

TEST_F(SessionLogsTest, LegacyCleanUpRunsOnceAndMarksFirst)
{
    // Three of these go: the extension may be in either case and a timestamp is not required. The
    // dev_ file, the one with a capital D and the pipeline log stay.
    for (const char* name : {"diagnostics_a_1.json", "diagnostics_b.JSON", "diarization_diagnostics_c.json",
                             "diagnostics_dev_d_1.json", "Diagnostics_e.json", "pipeline_f_1.log"})
        plant(name);
    {
        diag::Capture out;
        legacy_diagnostics_cleanup();
        EXPECT_EQ(out.texts(), std::vector<std::string>{"[WP-2a cleanup] Legacy diagnostics cleanup: deleted=3 failed=0"});
    }
    EXPECT_EQ(testing::read_file(folder() / ".sanitized_v1"), "wp-2a cleanup complete\n");
    for (const char* kept : {"diagnostics_dev_d_1.json", "Diagnostics_e.json", "pipeline_f_1.log"})
        EXPECT_TRUE(fs::exists(folder() / kept)) << kept;
    plant("diagnostics_new_1.json");
    {
        diag::Capture out;
        legacy_diagnostics_cleanup();
        EXPECT_TRUE(out.texts().empty());
    }
    EXPECT_TRUE(fs::exists(folder() / "diagnostics_new_1.json"));

    // A marker that cannot be written: nothing is deleted.
    SetUp();
    plant("diagnostics_x_1.json");
    fs::create_directory(folder() / ".sanitized_v1.blocker");
    // Without write permission no file can be created in the folder, so writing the marker fails.
    // Root is not held by permission bits, hence the check of the user id below.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        diag::Capture out;
        legacy_diagnostics_cleanup();
        EXPECT_TRUE(fs::exists(folder() / "diagnostics_x_1.json"));
        EXPECT_TRUE(out.contains("[WP-2a cleanup] Failed to write marker file: "));
    }
    fs::permissions(folder(), fs::perms::owner_all);
}

TEST_F(SessionLogsTest, TheLockOfAnotherProcessHoldsAWriteBack)
{
    const fs::path lock = folder() / ".log_deletions.lock";
    testing::write_file(lock, "");
    // flock(1) says "held" once it has the lock, then keeps it until its
    // standard input closes.
    platform::LaunchOptions options;
    options.program = "/usr/bin/flock";
    options.args = {"-x", lock.string(), "sh", "-c", "echo held; read _"};
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto holder = platform::spawn(options);
    ASSERT_TRUE(holder) << holder.error();
    char buffer[16];
    auto n = holder->stdout_pipe->read_some(buffer, sizeof buffer);
    // Output appears only after flock has the lock, so a successful read means it is held. These
    // assertions return early and therefore come before the thread starts, since destroying a
    // std::thread that was not joined ends the process.
    ASSERT_TRUE(n && *n > 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(write("held"), "pipeline_held_2026-01-14T10-00-00.log");
        written = true;
    });
    // Time enough for a writer that ignores the lock to finish. The flag is sampled before the
    // lock is released, or it would say nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool written_while_held = written;
    holder->stdin_pipe.reset();  // flock's shell reads end-of-file and lets go
    writer.join();
    (void)holder->wait_for(std::chrono::seconds(30));
    EXPECT_FALSE(written_while_held);
    EXPECT_TRUE(written);
}

} // namespace
} // namespace scribolant::session_logs
