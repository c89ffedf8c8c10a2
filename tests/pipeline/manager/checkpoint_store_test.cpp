/*
 * Tests how pipeline checkpoints are kept on disk: one protected JSON file per session, named
 * after the sanitised session id. The fixture gives each test a private data folder and a clock
 * that moves only on request, so whole records and timestamps can be compared exactly. The tests
 * follow a checkpoint through saving, loading, migration from plain text, recovery of a staging
 * file and removal. The last group covers the restart scan, which marks runs that were still
 * active as interrupted. Failures are provoked through the file system or the master key, and most
 * of these tests also check that the old bytes survive.
 */
#include "pipeline/manager/checkpoint_store.h"

#include "common/diag.h"
#include "platform/folders.h"
#include "platform/protected_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace scribolant::pipeline {
namespace {

namespace fs = std::filesystem;
using scribolant::testing::read_file;
using scribolant::testing::write_file;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The day of the timestamps in make(), so a record saved at the fixture's first time equals one
// built by hand.
constexpr std::chrono::year_month_day kMarch4{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{4}};

// Takes the time since midnight UTC: at(9h + 40min + 11s) is 2025-03-04T09:40:11Z.
std::chrono::system_clock::time_point at(std::chrono::seconds time_of_day)
{
    return sys_days{kMarch4} + time_of_day;
}

// Each test gets its own local data folder (and so its own master key).
class CheckpointStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer refers to the environment itself, which the setenv below changes, so the
        // value is copied first.
        const char* saved = std::getenv("XDG_DATA_HOME");
        m_saved_data_home = saved ? saved : "";
        ::setenv("XDG_DATA_HOME", scribolant::testing::make_temp_dir("data").c_str(), 1);
    }
    // The immutable flag has to go before the variable is restored, because data_dir() must still
    // lead to this test's folder. Left in place, the flag would keep the folder from being cleaned
    // up.
    void TearDown() override
    {
        if (m_frozen)
            set_immutable(platform::data_dir(), false);
        ::setenv("XDG_DATA_HOME", m_saved_data_home.c_str(), 1);
    }

    // Worked out on each call and not created here, so tests can check that the store makes the
    // folder itself.
    static fs::path dir() { return platform::data_dir() / "checkpoints"; }

    // A clock that stands still until the test moves it.
    UtcClock clock()
    {
        // Reads m_now on each call, so a later set_now also moves clocks already handed out. It
        // holds a pointer to the fixture and must not outlive the test.
        return [this] { return m_now; };
    }
    void set_now(std::chrono::system_clock::time_point now) { m_now = now; }

    // Builds the record that a save at the fixture's starting time would write. Tests change
    // single fields of it to state what they expect.
    static PipelineCheckpoint make(std::string id, PipelineStage stage,
                                   ProcessingPriority priority = ProcessingPriority::Background)
    {
        PipelineCheckpoint checkpoint;
        checkpoint.session_id = std::move(id);
        checkpoint.stage = std::move(stage);
        checkpoint.priority = priority;
        checkpoint.created_at = "2025-03-04T09:15:02Z";
        checkpoint.updated_at = "2025-03-04T09:15:02Z";
        checkpoint.app_version = "1.0.0";
        return checkpoint;
    }

    // Writes the record as given, without the fresh timestamps of checkpoint_save. A failed
    // assertion leaves only this helper; the test itself goes on with the failure recorded.
    static void store(const PipelineCheckpoint& checkpoint)
    {
        auto stored = checkpoint_store(checkpoint);
        ASSERT_TRUE(stored) << stored.error();
    }

    // Puts an unprotected record on disk, the legacy form that a load has to migrate.
    static void write_plain(const std::string& file_name, const PipelineCheckpoint& checkpoint)
    {
        // Needed because this goes around the store, which would otherwise make the folder.
        fs::create_directories(dir());
        write_file(dir() / file_name, checkpoint_write(checkpoint, json::Style::Pretty));
    }

    // What the file holds, read the way the store reads it.
    static std::optional<platform::StoreLoad<PipelineCheckpoint>> stored(const std::string& file_name)
    {
        auto loaded = platform::dpapi_store_load<PipelineCheckpoint>(dir() / file_name, checkpoint_store_label,
                                                                     read_checkpoint);
        // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        // A load error and a missing file both come back empty, but the error has already failed
        // the test above.
        return loaded ? *loaded : std::nullopt;
    }

    // Returned as a set because a directory listing has no fixed order. The folder must exist, or
    // the iterator throws.
    static std::set<std::string> names()
    {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir()))
            out.insert(entry.path().filename().string());
        return out;
    }

    // Protection fails from here on: the master key file is too short to use.
    static void break_master_key()
    {
        // The key's folder may not exist yet if nothing has been protected before.
        fs::create_directories(platform::data_protection_key_path().parent_path());
        write_file(platform::data_protection_key_path(), "short");
    }

    // Protection fails while no key exists and none can be made: nothing
    // new may appear in the data folder (its checkpoints folder stays
    // writable). A plain legacy file is still taken then, as no key exists.
    // False where the immutable flag cannot be set (it needs privileges).
    bool make_key_impossible()
    {
        // Must come before the freeze, as no new entry can be made in the data folder afterwards.
        fs::create_directories(dir());
        // Remembered so that TearDown lifts the flag again.
        m_frozen = set_immutable(platform::data_dir(), true);
        return m_frozen;
    }

private:
    // Reads the folder's flags, changes the one bit and writes them back, so other flags stay as
    // they are. Returns false when the file system does not support the flag or the process may
    // not set it.
    static bool set_immutable(const fs::path& folder, bool on)
    {
        // The ioctl calls need an open descriptor; O_DIRECTORY makes the open fail on anything but
        // a folder.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Skipped when the read failed, because flags would then not hold the folder's real value.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    bool m_frozen = false;
    std::string m_saved_data_home;
    // 09:15:02, the same time that make() writes as text.
    std::chrono::system_clock::time_point m_now = at(9h + 15min + 2s);
};

// ---- folder, paths, ids ------------------------------------------------------

TEST_F(CheckpointStoreTest, FolderLivesInTheLocalDataFolderAndIsMadeOnFirstUse)
{
    // Asking for the path must not create the folder; checkpoints_dir does.
    EXPECT_FALSE(fs::exists(dir()));
    auto made = checkpoints_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir());
    EXPECT_TRUE(fs::is_directory(dir()));

    struct Case {
        std::string id;
        std::string file;
    };
    // ASCII letters, digits, "-" and "_" stay, the rest is dropped, and the result is cut at 64
    // characters. "../../etc/passwd" loses its dots and slashes and becomes "etcpasswd", so an id
    // cannot lead out of the folder.
    const std::vector<Case> cases = {
        {"5f0c2a", "5f0c2a.json"},
        {"sessie 5f0c/2a!", "sessie5f0c2a.json"},
        {"../../etc/passwd", "etcpasswd.json"},
        {"été-_1", "t-_1.json"},
        {std::string(70, 'a'), std::string(64, 'a') + ".json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto path = checkpoint_path(c.id);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, dir() / c.file);
    }
}

// checkpoints_dir only asks whether something exists at the path. A plain file there passes and is
// not overwritten; the error appears once the folder has to be listed.
TEST_F(CheckpointStoreTest, AnythingAlreadyAtTheFolderPathIsAccepted)
{
    fs::create_directories(dir().parent_path());
    write_file(dir(), "not a folder");
    auto made = checkpoints_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(read_file(dir()), "not a folder");

    // ... and then the scan cannot list it.
    auto scan = find_interrupted_pipelines(std::nullopt);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().rfind("Failed to read checkpoints directory: ", 0), 0u) << scan.error();
    // Error 20 is ENOTDIR on Linux: the path exists but is not a directory.
    EXPECT_NE(scan.error().find("(os error 20)"), std::string::npos) << scan.error();
    EXPECT_EQ(read_file(dir()), "not a folder");
}

TEST_F(CheckpointStoreTest, FolderThatCannotBeCreatedIsReported)
{
    // The local data folder is a file, so nothing can be made below it.
    fs::create_directories(platform::data_dir().parent_path());
    write_file(platform::data_dir(), "in the way");
    auto made = checkpoints_dir();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().rfind("Failed to create checkpoints directory: ", 0), 0u) << made.error();
    // The number is left open, as it depends on which step of the creation fails.
    EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();

    auto scan = find_interrupted_checkpoints(std::nullopt);
    ASSERT_FALSE(scan);
    // The scan hands on the folder error unchanged, without a prefix of its own.
    EXPECT_EQ(scan.error(), made.error());
}

TEST_F(CheckpointStoreTest, IdWithoutAUsableCharacterIsRefusedEverywhere)
{
    const std::string expected = "Session ID is empty after sanitization";
    // Covers no characters at all, punctuation, non-ASCII letters with a space, and path
    // characters; sanitising leaves nothing of any of them.
    for (const std::string id : {"", "!!!", "é€ ", "/."}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(checkpoint_path(id).error(), expected);
        EXPECT_EQ(checkpoint_load(id).error(), expected);
        EXPECT_EQ(checkpoint_store(make(id, stage::Diarizing{})).error(), expected);
        EXPECT_EQ(checkpoint_remove(id).error(), expected);
        EXPECT_EQ(get_pipeline_status(id).error(), expected);
        EXPECT_EQ(clear_pipeline_checkpoint(id).error(), expected);

        diag::Capture capture;
        checkpoint_save(id, stage::Diarizing{}, ProcessingPriority::Background, clock());
        // checkpoint_save returns no result, so a single line on the error stream is how the
        // failure shows.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].stream, diag::Stream::Err);
        EXPECT_EQ(capture.lines()[0].text, "[Pipeline] Failed to save checkpoint: " + expected);
    }
    // None of the refused calls may leave a file behind, such as one named just ".json".
    EXPECT_TRUE(names().empty());
}

TEST(CheckpointTimestamp, UtcWholeSecondsWithALiteralZ)
{
    using namespace std::chrono;
    struct Case {
        system_clock::time_point at;
        std::string text;
    };
    // The 999 ms are cut off, not rounded up, so 09:15:02.999 stays at second 02. The other rows
    // cover the epoch, a leap day and a date far ahead.
    const std::vector<Case> cases = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {sys_days{year{2025} / 3 / 4} + 9h + 15min + 2s + 999ms, "2025-03-04T09:15:02Z"},
        {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
        {sys_days{year{2100} / 12 / 31} + 0s, "2100-12-31T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utc_timestamp(c.at), c.text);
    }
}

// ---- save, load, legacy, recovery --------------------------------------------

TEST_F(CheckpointStoreTest, SaveStampsAFreshProtectedRecord)
{
    checkpoint_save("sessie 5f0c/2a", stage::Diarizing{}, ProcessingPriority::Foreground, clock());
    const fs::path file = dir() / "sessie5f0c2a.json";
    ASSERT_TRUE(fs::exists(file));

    // The record keeps the id as it was given; only the file name uses the sanitised form.
    const PipelineCheckpoint expected = make("sessie 5f0c/2a", stage::Diarizing{}, ProcessingPriority::Foreground);
    const std::string raw = read_file(file);
    // The stage name would be readable in plain JSON, so its absence shows that the content was
    // protected.
    EXPECT_EQ(raw.find("Diarizing"), std::string::npos);
    // Undoing the protection by hand checks the exact text inside, apart from what the loader
    // makes of it.
    auto plain = platform::dpapi_unprotect(raw, checkpoint_store_label);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, checkpoint_write(expected, json::Style::Pretty));

    auto loaded = checkpoint_load("sessie 5f0c/2a");
    ASSERT_TRUE(loaded) << loaded.error();
    // Two layers: the outer result says the load worked, the inner one that there was a
    // checkpoint.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, expected);

    // Every save is a fresh record: createdAt follows the latest save.
    set_now(at(10h + 2min + 47s));
    checkpoint_save("sessie 5f0c/2a", stage::Summarizing{}, ProcessingPriority::Background, clock());
    auto again = checkpoint_load("sessie 5f0c/2a");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->created_at, "2025-03-04T10:02:47Z");
    EXPECT_EQ((*again)->updated_at, "2025-03-04T10:02:47Z");
    EXPECT_EQ((*again)->stage, PipelineStage(stage::Summarizing{}));
}

// Dropping the dot turns "a.b" into "ab", so the second save replaces the first. Loading by either
// id then gives the later record, with the id "ab" inside.
TEST_F(CheckpointStoreTest, IdsThatSanitiseAlikeShareOneFile)
{
    checkpoint_save("a.b", stage::Diarizing{}, ProcessingPriority::Background, clock());
    checkpoint_save("ab", stage::Completed{}, ProcessingPriority::Background, clock());
    EXPECT_EQ(names(), (std::set<std::string>{"ab.json"}));
    auto loaded = checkpoint_load("a.b");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->session_id, "ab");
    EXPECT_EQ((*loaded)->stage, PipelineStage(stage::Completed{}));
}

// A session without a checkpoint is a normal outcome: the load succeeds with nothing in it, and
// the status command turns that into JSON null.
TEST_F(CheckpointStoreTest, NoFileGivesNothingAndNull)
{
    auto loaded = checkpoint_load("nobody");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded);
    auto status = get_pipeline_status("nobody");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->is_null());
    // Even a load that finds nothing creates the folder.
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_TRUE(names().empty());
}

TEST_F(CheckpointStoreTest, LegacyPlainFileIsReturnedAndLeftProtected)
{
    const PipelineCheckpoint legacy = make("oud-1", stage::AwaitingSpeakerReview{});
    write_plain("oud-1.json", legacy);

    diag::Capture capture;
    auto status = get_pipeline_status("oud-1");
    ASSERT_TRUE(status) << status.error();
    // The caller gets the legacy record itself, in the same JSON form the file used.
    EXPECT_EQ(json::write(*status, json::Style::Compact), checkpoint_write(legacy, json::Style::Compact));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].stream, diag::Stream::Out);
    EXPECT_EQ(capture.lines()[0].text, "[Pipeline] Migrated checkpoint oud-1 to DPAPI-encrypted format");

    auto now_stored = stored("oud-1.json");
    ASSERT_TRUE(now_stored);
    // The legacy flag tells how the file was read, so false means the migration has rewritten it
    // in protected form.
    EXPECT_FALSE(now_stored->legacy);
    EXPECT_EQ(now_stored->value, legacy);
    EXPECT_EQ(read_file(dir() / "oud-1.json").find("AwaitingSpeakerReview"), std::string::npos);

    // Migrated once: the next load says nothing.
    auto again = get_pipeline_status("oud-1");
    ASSERT_TRUE(again);
    // Still the one line from the first load.
    EXPECT_EQ(capture.lines().size(), 1u);
}

// Migration is a side effect of loading: if the protected rewrite fails, the record is still
// returned and the plain file stays byte for byte the same.
TEST_F(CheckpointStoreTest, LegacyFileThatCannotBeRewrittenIsStillReturned)
{
    const PipelineCheckpoint legacy = make("oud-2", stage::Completed{});
    write_plain("oud-2.json", legacy);
    // Read before the freeze, to compare with at the end.
    const std::string before = read_file(dir() / "oud-2.json");
    if (!make_key_impossible())
        GTEST_SKIP() << "the data folder cannot be made immutable here";

    diag::Capture capture;
    auto loaded = checkpoint_load("oud-2");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, legacy);
    EXPECT_TRUE(capture.contains("[Pipeline] Failed to migrate legacy checkpoint for oud-2: DPAPI CryptProtectData mislukt"));
    EXPECT_EQ(read_file(dir() / "oud-2.json"), before);
}

// An unreadable file is an error that carries the store's own text, and it is neither deleted nor
// replaced. The first and last rows hold the same bytes, "minutes", but fail differently: plain
// JSON is tried only as long as no key exists.
TEST_F(CheckpointStoreTest, UnreadableFilesGiveTheStoreTextAndStayUntouched)
{
    ASSERT_TRUE(checkpoints_dir());
    struct Case {
        std::string file;
        std::string bytes;
        std::string error;
    };
    // The plain ones while no key exists yet; the sealed one makes the key,
    // after which whatever does not unprotect is refused outright.
    const auto sealed = [](const char* document) { return *platform::dpapi_protect(document, checkpoint_store_label); };
    // Functions rather than finished values, because building the sealed row creates the key. Made
    // up front, that key would change the errors expected from the two plain rows. The order of
    // the rows matters for the same reason.
    const std::vector<std::function<Case()>> cases = {
        [] { return Case{"kapot.json", "minutes",
                         "DPAPI unprotect failed AND legacy JSON parse failed: expected value at line 1 column 1"}; },
        [] {
            return Case{"half.json", R"({"sessionId":"half","stage":{"stage":"Completed"}})",
                        "DPAPI unprotect failed AND legacy JSON parse failed: missing field `priority` at line 1 column 50"};
        },
        [&] {
            return Case{"binnen.json", sealed(R"({"sessionId":"binnen"})"),
                        "DPAPI store JSON parse failed: missing field `stage` at line 1 column 22"};
        },
        [] { return Case{"kapot.json", "minutes", "DPAPI CryptUnprotectData mislukt"}; },
    };
    for (const auto& make_case : cases) {
        const Case c = make_case();
        SCOPED_TRACE(c.file);
        write_file(dir() / c.file, c.bytes);
        // Cuts the five characters of ".json", so "kapot.json" gives the id "kapot".
        const std::string id = c.file.substr(0, c.file.size() - 5);
        auto status = get_pipeline_status(id);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(read_file(dir() / c.file), c.bytes);
    }
}

TEST_F(CheckpointStoreTest, LoneRecoveryFileIsPutInPlace)
{
    store(make("abc", stage::Diarizing{}));
    // Leaves the state of a save that was stopped before its last rename: a complete recovery file
    // and no checkpoint.
    fs::rename(dir() / "abc.json", dir() / "abc.json.tmp");

    auto loaded = checkpoint_load("abc");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, make("abc", stage::Diarizing{}));
    // The recovery file was moved, not copied, so no second name remains.
    EXPECT_EQ(names(), (std::set<std::string>{"abc.json"}));
}

TEST_F(CheckpointStoreTest, SaveThatFailsKeepsThePreviousFileWhole)
{
    store(make("s1", stage::Diarizing{}));
    const std::string before = read_file(dir() / "s1.json");
    // The first save needed a working key, so it is spoilt only now.
    break_master_key();

    diag::Capture capture;
    checkpoint_save("s1", stage::Completed{}, ProcessingPriority::Background, clock());
    // The prefix appears twice because the store's error already has it and checkpoint_save puts
    // its own in front.
    EXPECT_TRUE(capture.contains(
        "[Pipeline] Failed to save checkpoint: Failed to save checkpoint: DPAPI CryptProtectData mislukt"));
    EXPECT_EQ(read_file(dir() / "s1.json"), before);
    // The failed save must not leave a staging file either.
    EXPECT_EQ(names(), (std::set<std::string>{"s1.json"}));
}

// ---- removal ------------------------------------------------------------------

TEST_F(CheckpointStoreTest, RemoveTakesTheFileAndTheLeftoversOfInterruptedSaves)
{
    store(make("abc", stage::Diarizing{}));
    // Its name starts with "abc" too, so a removal that matched by that prefix alone would take
    // this session with it.
    store(make("abcd", stage::Diarizing{}));
    for (const char* name : {"abc.json.tmp", "abc.json.tmp-100-3", "abc.json.tmp-4312-0", "abc.jsonx", "notes.txt"})
        write_file(dir() / name, "x");

    auto removed = clear_pipeline_checkpoint("abc");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->is_null());
    // What stays is the other session, a name that merely resembles a checkpoint and an unrelated
    // file.
    EXPECT_EQ(names(), (std::set<std::string>{"abcd.json", "abc.jsonx", "notes.txt"}));
}

TEST_F(CheckpointStoreTest, RemoveWithoutAFileStillClearsLeftovers)
{
    ASSERT_TRUE(checkpoints_dir());
    write_file(dir() / "abc.json.tmp-100-3", "x");
    // A missing checkpoint counts as removed, and the cleanup of staging files still runs.
    ASSERT_TRUE(checkpoint_remove("abc"));
    EXPECT_TRUE(names().empty());

    auto cleared = clear_pipeline_checkpoint("nobody");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(cleared->is_null());
}

TEST_F(CheckpointStoreTest, RemoveThatFailsTouchesNoLeftover)
{
    // A non-empty folder in the file's place cannot be deleted as a file.
    fs::create_directories(dir() / "abc.json" / "inside");
    write_file(dir() / "abc.json.tmp", "x");
    auto removed = checkpoint_remove("abc");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().rfind("Failed to remove checkpoint file: ", 0), 0u) << removed.error();
    // The checkpoint goes first and the leftovers after it, so an error at the first step leaves
    // the recovery file in place.
    EXPECT_EQ(names(), (std::set<std::string>{"abc.json", "abc.json.tmp"}));
}

// ---- the restart scan ----------------------------------------------------------

std::vector<PipelineCheckpoint> by_id(std::vector<PipelineCheckpoint> list)
{
    std::sort(list.begin(), list.end(),
              [](const PipelineCheckpoint& a, const PipelineCheckpoint& b) { return a.session_id < b.session_id; });
    return list;
}

// Runs one scan over four kinds of record. Active stages are wrapped in Interrupted and saved with
// a new updated_at; a failed run is listed as it is; one awaiting review is neither listed nor
// changed; a lone recovery file is put in place and then treated as active.
TEST_F(CheckpointStoreTest, ScanRewritesActiveRunsAndListsInterruptedOnes)
{
    store(make("diar", stage::Diarizing{}));
    store(make("review", stage::AwaitingSpeakerReview{}));
    store(make("kapot", stage::Failed{"Diarizing", "geen model"}));
    store(make("lone", stage::Transcribing{}));
    fs::rename(dir() / "lone.json", dir() / "lone.json.tmp");
    const std::string review_before = read_file(dir() / "review.json");
    const std::string failed_before = read_file(dir() / "kapot.json");

    // Later than the stored 09:15:02, so a renewed time can be told from a kept one.
    set_now(at(9h + 40min + 11s));
    auto first = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(first) << first.error();

    PipelineCheckpoint diar = make("diar", stage::Interrupted(stage::Diarizing{}));
    diar.updated_at = "2025-03-04T09:40:11Z";
    PipelineCheckpoint lone = make("lone", stage::Interrupted(stage::Transcribing{}));
    lone.updated_at = "2025-03-04T09:40:11Z";
    const PipelineCheckpoint failed = make("kapot", stage::Failed{"Diarizing", "geen model"});
    const std::vector<PipelineCheckpoint> expected = {diar, failed, lone};
    EXPECT_EQ(by_id(*first), by_id(expected));

    // The rewrites are on disk; the settled and failed files are untouched.
    ASSERT_TRUE(stored("diar.json"));
    EXPECT_EQ(stored("diar.json")->value, diar);
    EXPECT_EQ(stored("lone.json")->value, lone);
    // Raw bytes are compared, so even a rewrite with the same content would be noticed if the
    // protected form came out different.
    EXPECT_EQ(read_file(dir() / "review.json"), review_before);
    EXPECT_EQ(read_file(dir() / "kapot.json"), failed_before);
    EXPECT_EQ(names(), (std::set<std::string>{"diar.json", "review.json", "kapot.json", "lone.json"}));

    // A later scan lists the same records without renewing their time.
    set_now(at(11h));
    auto second = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(by_id(*second), by_id(expected));

    auto command = find_interrupted_pipelines(std::nullopt, clock());
    ASSERT_TRUE(command) << command.error();
    ASSERT_TRUE(command->is_array());
    // The two interrupted runs and the failed one; the run awaiting review stays out.
    EXPECT_EQ(command->size(), 3u);
}

TEST_F(CheckpointStoreTest, ScanKeepsTheWholeOldStageInsideInterrupted)
{
    // Uses a stage with data of its own, so that losing its progress or partial texts would show
    // in the comparison.
    const PipelineStage summarizing = stage::Summarizing{2, 5, {"deel 1", "deel 2"}};
    store(make("sum", summarizing, ProcessingPriority::Foreground));
    store(make("red", stage::Reducing{}));
    set_now(at(12h));
    auto found = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u);
    const auto sorted = by_id(*found);
    // After sorting, "red" comes before "sum".
    EXPECT_EQ(sorted[0].stage, PipelineStage(stage::Interrupted(stage::Reducing{})));
    EXPECT_EQ(sorted[1].stage, PipelineStage(stage::Interrupted(summarizing)));
    EXPECT_EQ(sorted[1].priority, ProcessingPriority::Foreground);
    // Unlike a normal save, the scan keeps the creation time and renews only updated_at.
    EXPECT_EQ(sorted[1].created_at, "2025-03-04T09:15:02Z");
    EXPECT_EQ(sorted[1].updated_at, "2025-03-04T12:00:00Z");
}

TEST_F(CheckpointStoreTest, ScanOnAMissingFolderCreatesItAndFindsNothing)
{
    auto found = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
    EXPECT_TRUE(fs::is_directory(dir()));
}

// Sets up names that look like checkpoints but must not add a session: a staging file, a recovery
// file beside its checkpoint, a name with an empty id and an unrelated file.
TEST_F(CheckpointStoreTest, ScanTakesIdsOnlyFromCheckpointAndRecoveryNames)
{
    store(make("abc", stage::Diarizing{}));
    store(make("abc.json.tmp-100-3", stage::Diarizing{}));  // a file named like a staging file
    // The store dropped the dots from the id, so the file was written as "abcjsontmp-100-3.json";
    // the rename gives it the staging name. Its content is a valid active record, so it would be
    // listed if the scan read it.
    fs::rename(dir() / "abcjsontmp-100-3.json", dir() / "abc.json.tmp-100-3");
    // Both names lead to the id "abc", which must still be listed once.
    fs::copy_file(dir() / "abc.json", dir() / "abc.json.tmp");
    fs::copy_file(dir() / "abc.json", dir() / ".json");
    write_file(dir() / "notes.txt", "x");

    auto found = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].session_id, "abc");
}

TEST_F(CheckpointStoreTest, ScanPassesOverUnreadableCheckpoints)
{
    store(make("goed", stage::Diarizing{}));
    // The save above has made the key, so this plain content fails at unprotecting and is not
    // tried as legacy JSON.
    write_file(dir() / "kapot.json", "minutes");

    diag::Capture capture;
    auto found = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(found) << found.error();
    // One bad file is reported and passed over; it does not end the scan or hide the other
    // sessions.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].session_id, "goed");
    EXPECT_TRUE(capture.contains("[Pipeline] Skipping unreadable checkpoint kapot: DPAPI CryptUnprotectData mislukt"));
    EXPECT_EQ(read_file(dir() / "kapot.json"), "minutes");
}

// The running session's file is being used by the pipeline, so the scan must neither list it nor
// mark it interrupted. The ids are compared in sanitised form: "sess 1/b!" becomes "sess1b", and
// 70 characters are cut to 64, just as in the file names.
TEST_F(CheckpointStoreTest, ScanNeverTouchesTheRunningSession)
{
    struct Case {
        std::string name;
        std::string running;
        std::string stored_id;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"same id", "sess-1", "sess-1", false},
        {"id that sanitising changes", "sess 1/b!", "sess1b", false},
        {"long id cut at 64 characters", std::string(70, 'r'), std::string(70, 'r'), false},
        {"another session is running", "other", "sess-2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(checkpoint_remove(c.stored_id));
        store(make(c.stored_id, stage::Diarizing{}));
        auto path = checkpoint_path(c.stored_id);
        ASSERT_TRUE(path);
        // Any rewrite would change the stage and the time, so equal bytes show that the file was
        // left alone.
        const std::string before = read_file(*path);

        auto found = find_interrupted_checkpoints(c.running, clock());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->size(), c.listed ? 1u : 0u);
        if (!c.listed) {
            EXPECT_EQ(read_file(*path), before);
        }
        // Clears the folder for the next row, which counts the records the scan finds.
        ASSERT_TRUE(checkpoint_remove(c.stored_id));
    }
}

TEST_F(CheckpointStoreTest, ScanThatCannotRewriteStillListsTheRecord)
{
    // A legacy file in an active stage, with protection failing: neither the
    // migration nor the rewrite can be written.
    write_plain("legacy.json", make("legacy", stage::Diarizing{}));
    const std::string before = read_file(dir() / "legacy.json");
    if (!make_key_impossible())
        GTEST_SKIP() << "the data folder cannot be made immutable here";

    diag::Capture capture;
    set_now(at(13h));
    auto found = find_interrupted_checkpoints(std::nullopt, clock());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    // The result shows the interrupted stage and the new time even though the disk still holds the
    // old record.
    EXPECT_EQ((*found)[0].stage, PipelineStage(stage::Interrupted(stage::Diarizing{})));
    EXPECT_EQ((*found)[0].updated_at, "2025-03-04T13:00:00Z");
    EXPECT_TRUE(capture.contains("[Pipeline] Failed to migrate legacy checkpoint for legacy: DPAPI CryptProtectData mislukt"));
    // Both writes fail on their own, first the migration during the load and then the scan's
    // update, and each leaves its own line.
    EXPECT_TRUE(capture.contains("[Pipeline] Failed to update interrupted checkpoint legacy: Failed to save checkpoint: "
                                 "DPAPI CryptProtectData mislukt"));
    EXPECT_EQ(read_file(dir() / "legacy.json"), before);
}

} // namespace
} // namespace scribolant::pipeline
