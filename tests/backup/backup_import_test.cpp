/*
 * Drives a restore through its phases: begin a pick, complete it with a file, start it with a
 * password, read audio by chunk id, then finish or abandon. One state object holds the current
 * import, and most steps name it by the id that the pick gave, so a stale or foreign id is
 * refused. Refused starts must fall back to the picked phase and leave nothing in the restore
 * folder. The last test covers the sweeps that clear leftover decrypted archives by age and by
 * owning process.
 */
#include "backup/backup_import.h"

#include "backup/backup_export.h"
#include "backup_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;
using namespace scribolant::backup;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

const std::string kPassword = test::kBackupPassword;
const std::string kWrong = "Het wachtwoord is onjuist. Controleer het wachtwoord en probeer het opnieuw.";
using test::write_zip;

fs::path encrypted(const fs::path& dir, const std::string& name, const test::Members& members)
{
    return test::encrypted_backup(dir, name, members);
}

// Grows an empty file without writing data, so a size of several gigabytes takes next to no disk
// space where the file system supports holes.
fs::path sparse_file(const fs::path& file, std::uintmax_t size)
{
    std::ofstream(file).close();
    fs::resize_file(file, size);
    return file;
}

// A process id no process can have.
std::uint64_t beyond_any_pid()
{
    // Used when pid_max cannot be read; it is the highest value Linux allows for that setting on
    // 64-bit systems.
    std::uint64_t max = 4'194'304;
    if (auto text = scribolant::testing::read_file("/proc/sys/kernel/pid_max"); !text.empty())
        max = std::stoull(text);
    return max + 1;
}

// Members are initialised in the order declared, so `dir` must stay above `env`, whose folder is
// built from it. The callback holds `this`, so a Fixture must not be copied or moved.
struct Fixture {
    fs::path dir = make_temp_dir("import");
    BackupImportState state;
    std::vector<std::string> restored;
    bool store_exists = false;
    // Stands for the word list store: false means a store was already there and was kept, true
    // that the JSON was taken. The answer ends up in `word_lists_restored`.
    ImportEnvironment env{dir / "restore", [this](std::string_view json) -> Result<bool, std::string> {
                              if (store_exists)
                                  return false;
                              restored.emplace_back(json);
                              return true;
                          }};

    std::uint64_t pick(const fs::path& file)
    {
        auto id = import_pick_begin(state);
        EXPECT_TRUE(id);
        // Completing a pick answers its id as long as that pick is still the current one.
        EXPECT_EQ(import_pick_complete(state, *id, file), *id);
        return *id;
    }
    // A folder that does not exist counts as empty, since it may not have been made yet.
    bool restore_folder_empty() { return !fs::exists(dir / "restore") || fs::is_empty(dir / "restore"); }
};

} // namespace

TEST(BackupImport, PickWrongThenRightPasswordReadFinish)
{
    Fixture f;
    const std::string pcm = "\x01\x02\x03\x04";
    // Includes awkward members: a session that is not JSON and still comes back as text, and
    // `audio/.pcm`, whose chunk id would be empty and which is missing from the chunks expected
    // below.
    auto file = encrypted(f.dir, "b", {{"manifest.json", R"({"version":1,"session_count":2})"},
                                       {"sessions/s1.json", R"({"sessionId":"s1"})"},
                                       {"sessions/a/b.json", "tweede"},
                                       {"audio/x.pcm", pcm},
                                       {"audio/a/b.pcm", "yy"},
                                       {"audio/.pcm", "z"},
                                       {"word_lists.json", R"({"lists":[]})"},
                                       {"chunks_metadata.json", "[1]"}});
    auto id = f.pick(file);
    EXPECT_EQ(import_start(f.state, f.env, id, "").error(), "Voer het wachtwoord in waarmee de back-up is versleuteld.");
    // A wrong password keeps the pick, so the user can try again with the same id without choosing
    // the file anew.
    EXPECT_EQ(import_start(f.state, f.env, id, "Fout wachtwoord 1").error(), kWrong);
    EXPECT_EQ(f.state.import->phase, ImportPhase::Picked);
    EXPECT_TRUE(f.restore_folder_empty());
    EXPECT_EQ(import_start(f.state, f.env, id + 1, kPassword).error(), "Er is al een herstelbewerking bezig.");

    auto result = import_start(f.state, f.env, id, kPassword);
    ASSERT_TRUE(result) << result.error();
    // Sessions and chunk metadata come back as strings holding the members' text, hence the
    // escaped quotes, while the manifest is a parsed object.
    EXPECT_EQ(json::write(*result, json::Style::Compact),
              R"({"manifest":{"version":1,"session_count":2},"sessions":["{\"sessionId\":\"s1\"}","tweede"],)"
              R"("audio_chunks":[{"chunk_id":"x","byte_len":4},{"chunk_id":"a/b","byte_len":2}],)"
              R"("chunks_metadata":"[1]","word_lists_restored":true})");
    EXPECT_EQ(f.restored, std::vector<std::string>{R"({"lists":[]})"});

    EXPECT_EQ(*import_read_audio(f.state, id, "x"), pcm);
    // Listed above, yet not found on reading. The export drops the slash from a chunk id, storing
    // `a/b` as `audio/ab.pcm`, so its own files hold no such name.
    EXPECT_EQ(import_read_audio(f.state, id, "a/b").error(), "Audiochunk niet gevonden");
    EXPECT_EQ(import_read_audio(f.state, id + 1, "x").error(), "Geen actieve herstelbewerking");
    EXPECT_EQ(import_pick_begin(f.state).error(),
              "Er is al een herstelbewerking bezig. Rond die eerst af of annuleer.");
    // Cancelling does nothing once the import is Ready; from there it ends through finish or
    // abandon.
    import_cancel(f.state, id);
    EXPECT_EQ(f.state.import->phase, ImportPhase::Ready);
    // The decrypted archive has no name: a kill now would leave nothing.
    EXPECT_TRUE(f.restore_folder_empty());
    // Audio is still readable although the folder is empty, because the reading does not go
    // through a file name.
    EXPECT_EQ(*import_read_audio(f.state, id, "x"), pcm);
    import_finish(f.state, id);
    EXPECT_EQ(f.state.import, nullptr);
    EXPECT_TRUE(f.restore_folder_empty());

    // A second import where a store exists keeps it.
    f.store_exists = true;
    auto again = f.pick(file);
    auto kept = import_start(f.state, f.env, again, kPassword);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["word_lists_restored"], false);
    // Still one entry, from the first import: the callback refused the second list.
    EXPECT_EQ(f.restored.size(), 1u);
    EXPECT_FALSE(import_start(f.state, f.env, again, kPassword));  // already Ready
    // Abandon takes no id and drops whatever import there is.
    import_abandon(f.state);
    EXPECT_TRUE(f.restore_folder_empty());
}

TEST(BackupImport, RefusedArchivesLeaveThePickAndNoTemporaryFile)
{
    Fixture f;
    write_zip(f.dir / "plain.zip", {{"manifest.json", R"({"version":1})"}});
    // The limit is 32 * 1024 * 1024 = 33554432 bytes. The cases below try one byte more, which is
    // refused, and exactly the limit, which is accepted.
    const std::string too_big = "Entry 'audio/big.pcm' overschrijdt limiet (33554432 bytes max)";
    struct Case {
        const char* name;
        fs::path file;
        std::string error;  // empty: accepted
    };
    // All files are made here, before the loop starts. The sparse one has 9126805504 bytes, which
    // is 8.5 * 1024^3 and so reads as "8,5 GB".
    const Case cases[] = {
        {"plain zip", f.dir / "plain.zip", "Dit bestand is geen geldige Scribolant-back-up."},
        {"version 2", encrypted(f.dir, "v2", {{"manifest.json", R"({"version":2})"}}),
         "Niet-ondersteunde back-upversie: 2. Deze app ondersteunt versie 1."},
        {"no version", encrypted(f.dir, "v0", {{"manifest.json", "{}"}}),
         "Niet-ondersteunde back-upversie: 0. Deze app ondersteunt versie 1."},
        {"no manifest", encrypted(f.dir, "nm", {{"sessions/a.json", "{}"}}),
         "Geen manifest.json gevonden — ongeldig back-upbestand"},
        {"audio over the limit",
         encrypted(f.dir, "big",
                   {{"manifest.json", R"({"version":1})"}, {"audio/big.pcm", std::string(33'554'433, '\0')}}),
         too_big},
        // The archive reader's and the system's own words never reach the user.
        {"no archive inside", test::encrypted_bytes(f.dir, "geen-zip", std::string(5000, 'x')),
         "Ongeldig zip-bestand: het archief in de back-up is beschadigd of onleesbaar."},
        {"picked, then gone", f.dir / "weg.sbbackup",
         "Kan bestandsgrootte niet lezen: er ging iets mis met een bestand op de schijf. Probeer het opnieuw; de "
         "details staan in het diagnoselogboek."},
        {"audio at the limit",
         encrypted(f.dir, "max",
                   {{"manifest.json", R"({"version":1})"}, {"audio/big.pcm", std::string(33'554'432, '\0')}}),
         ""},
        // A sparse file: its size is all the check reads. The user reads a decimal comma.
        {"file over 8 GB", sparse_file(f.dir / "huge.sbbackup", 9'126'805'504),
         "Back-upbestand te groot: 8,5 GB (max 8 GB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = f.pick(c.file);
        auto r = import_start(f.state, f.env, id, kPassword);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
        // After a refusal the file stays picked, and a partly decrypted archive must be gone.
        if (!r) {
            EXPECT_EQ(f.state.import->phase, ImportPhase::Picked);
            EXPECT_TRUE(f.restore_folder_empty());
        }
        // The cases share one state, so the import must be dropped, refused or accepted, or the
        // next pick could not begin.
        import_abandon(f.state);
    }
}

TEST(BackupImport, StateTableOutsideAnImport)
{
    Fixture f;
    EXPECT_EQ(import_start(f.state, f.env, 1, kPassword).error(),
              "Geen back-upbestand gekozen. Kies eerst een back-upbestand.");
    EXPECT_EQ(import_read_audio(f.state, 1, "x").error(), "Geen actieve herstelbewerking");
    // The chunk id is checked before the state: an unusable id gets its own message even with no
    // import running.
    EXPECT_EQ(import_read_audio(f.state, 1, "///").error(), "Ongeldige chunk-id");
    auto id = *import_pick_begin(f.state);
    // The pick has begun but has no file yet, so starting is refused as busy and not as nothing
    // chosen.
    EXPECT_EQ(import_start(f.state, f.env, id, kPassword).error(), "Er is al een herstelbewerking bezig.");
    import_cancel(f.state, id);
    // The dialog answers after the cancel: nothing changes.
    EXPECT_EQ(import_pick_complete(f.state, id, f.dir / "x"), std::nullopt);
    EXPECT_EQ(f.state.import, nullptr);
    auto next = *import_pick_begin(f.state);
    // Ids grow and are not reused after a cancel, so a late answer from an old dialog cannot match
    // a newer pick.
    EXPECT_GT(next, id);
    // No path means the dialog was closed without a choice, which clears the import.
    EXPECT_EQ(import_pick_complete(f.state, next, std::nullopt), std::nullopt);
    EXPECT_EQ(f.state.import, nullptr);
}

TEST(BackupImport, SweepsByAgeAndByOwner)
{
    auto dir = make_temp_dir("sweep");
    // One fixed `now` both stamps the files and goes to the sweep, so the one-second boundary
    // below does not depend on how long the test runs.
    auto now = std::chrono::system_clock::now();
    auto stamp = [&](const std::string& name, std::chrono::seconds age) {
        write_file(dir / name, "x");
        // File times use their own clock, so the system time is converted before it is set.
        auto at = std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            now - age));
        fs::last_write_time(dir / name, at);
    };
    // Exactly an hour old stays and one second more goes, so the limit is strict. A negative age
    // sets a time ten minutes ahead, and such a file stays as well.
    stamp("hour", std::chrono::seconds(3600));
    stamp("older", std::chrono::seconds(3601));
    stamp("future", std::chrono::seconds(-600));
    // Decrypted archives whose process is gone go whatever their age; those
    // of a running process wait for the hour.
    const std::string gone = "restore-" + std::to_string(beyond_any_pid()) + "-0.zip.tmp";
    // The parent serves as a process that is running but is not this one.
    const std::string running = "restore-" + std::to_string(::getppid()) + "-0.zip.tmp";
    stamp(gone, std::chrono::seconds(0));
    // Dated in the future, which would spare it by age; the missing owner decides.
    stamp("restore-" + std::to_string(beyond_any_pid()) + "-1.zip.tmp", std::chrono::seconds(-600));
    stamp(running, std::chrono::seconds(0));
    cleanup_stale_restore_files(dir, now);
    EXPECT_TRUE(fs::exists(dir / "hour"));
    EXPECT_FALSE(fs::exists(dir / "older"));
    EXPECT_TRUE(fs::exists(dir / "future"));
    EXPECT_FALSE(fs::exists(dir / gone));
    EXPECT_FALSE(fs::exists(dir / ("restore-" + std::to_string(beyond_any_pid()) + "-1.zip.tmp")));
    EXPECT_TRUE(fs::exists(dir / running));

    std::string own = "restore-" + std::to_string(::getpid()) + "-3.zip.tmp";
    write_file(dir / own, "x");
    write_file(dir / "restore-1-3.zip.tmp", "x");
    // This sweep goes by process id alone: the test's own file goes although it is new, and the
    // one of process 1 stays.
    cleanup_own_restore_files(dir);
    EXPECT_FALSE(fs::exists(dir / own));
    EXPECT_TRUE(fs::exists(dir / "restore-1-3.zip.tmp"));
}
