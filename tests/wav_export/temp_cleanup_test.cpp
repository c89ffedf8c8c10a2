/*
 * Checks the two temp-file cleanups and the choice of the default export folder on real files in
 * temporary folders. The stale cleanup goes by age and descends into subfolders; the legacy
 * cleanup goes by name and stays in one folder. Both return the number of files removed and log
 * it, and both leave symbolic links alone. The export folder test works through HOME,
 * XDG_CONFIG_HOME and a user-dirs.dirs file that it rewrites between calls.
 */
#include "common/diag.h"
#include "support/sandbox.h"
#include "wav_export/temp_cleanup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace diag = scribolant::diag;
namespace wav_export = scribolant::wav_export;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

// Read once and used both for setting the ages and as the cleanup's clock, so a slow run cannot
// push the 59-minute file over the limit.
const auto now = std::chrono::system_clock::now();

// A negative age puts the file in the future. The time is set after the write, since writing would
// reset it, and is converted because the file clock may have another epoch than the system clock.
void file_aged(const fs::path& path, std::chrono::seconds age)
{
    fs::create_directories(path.parent_path());
    write_file(path, "x");
    fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
}

} // namespace

TEST(StaleTempFiles, OnlyFilesOlderThanAnHourGoAndEmptiedFoldersWithThem)
{
    using std::chrono::minutes;
    const fs::path root = make_temp_dir("temp");
    const fs::path outside = make_temp_dir("outside");
    file_aged(root / "old.wav", minutes(61));
    file_aged(root / "young.wav", minutes(59));
    file_aged(root / "future.wav", -minutes(120));
    file_aged(root / "ingest" / "a" / "old.pcm", minutes(300));
    file_aged(root / "sessions" / "s1" / "audio.wav", minutes(300));
    file_aged(root / "sessions" / "s2" / "audio.wav", minutes(300));
    file_aged(root / "sessions" / "s2" / "new.json", minutes(1));
    // These folders never held a file, yet they are expected to go as well: being empty is enough,
    // and their own recent time does not protect them.
    fs::create_directories(root / "empty" / "nested");
    file_aged(outside / "old.wav", minutes(300));
    // The link is new but its target is 300 minutes old. A cleanup that followed links would count
    // the target as stale, or reach the outside folder through the linked one.
    fs::create_symlink(outside / "old.wav", root / "link.wav");
    fs::create_directory_symlink(outside, root / "linked-folder");

    diag::Capture capture;
    // The four are old.wav, ingest/a/old.pcm and the audio.wav of s1 and s2. Removed folders are
    // not part of the count.
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(root, now), 4u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WP-1] Stale temp cleanup: removed 4 file(s) older than 1 hour"});

    // Checking "ingest" covers the nested case: once "a" is empty and gone, its parent is empty
    // too and must follow.
    for (const char* gone : {"old.wav", "ingest", "empty", "sessions/s1"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;
    // The limits lie close on both sides: 61 minutes goes, 59 stays. A time in the future counts
    // as young. The folder s2 survives because new.json is still in it.
    for (const char* kept : {"young.wav", "future.wav", "sessions/s2/new.json"})
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    EXPECT_FALSE(fs::exists(root / "sessions" / "s2" / "audio.wav"));
    EXPECT_TRUE(fs::exists(outside / "old.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "link.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "linked-folder"));
    // The root itself stays, whatever was removed below it.
    EXPECT_TRUE(fs::exists(root));
}

TEST(StaleTempFiles, ALinkedRootIsRefusedAndAMissingOneIsSilent)
{
    const fs::path target = make_temp_dir("target");
    // Five hours is well past the limit, so this file would be gone if the cleanup went through
    // the link.
    file_aged(target / "old.wav", std::chrono::hours(5));
    const fs::path holder = make_temp_dir("holder");
    const fs::path link = holder / "scribolant";
    fs::create_directory_symlink(target, link);
    write_file(holder / "plain", "x");

    diag::Capture capture;
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(link, now), 0u);
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(holder / "plain", now), 0u);
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(holder / "missing", now), 0u);
    const std::string tail = " is not a plain directory (symlink/reparse point?)";
    // Three calls but two lines: a link and a plain file in place of the root are reported, a
    // missing root is not. All three return 0.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[WP-1] Refusing cleanup: " + link.string() + tail,
                                                         "[WP-1] Refusing cleanup: " + (holder / "plain").string() + tail}));
    EXPECT_EQ(capture.lines().at(0).stream, diag::Stream::Err);
    EXPECT_TRUE(fs::exists(target / "old.wav"));
}

TEST(LegacyTempWavs, OnlyPlainScribolantWavsInTheFolderItself)
{
    const fs::path folder = make_temp_dir("temp");
    const fs::path outside = make_temp_dir("outside");
    // Something must stand between "scribolant_" and ".wav", and the match is case-sensitive at
    // both ends. Age plays no part here: these files were written a moment ago and still go.
    const char* removed[] = {"scribolant_a.wav", "scribolant_1.wav", "scribolant_abc-def.wav"};
    const char* kept[] = {"scribolant_.wav", "scribolant.wav", "scribolant_1.wav.bak", "Scribolant_a.wav",
                          "scribolant_a.WAV"};
    for (const char* name : removed)
        write_file(folder / name, "x");
    for (const char* name : kept)
        write_file(folder / name, "x");
    // A folder, a file one level down and a link, each with a matching name; none of them may be
    // removed or counted.
    fs::create_directories(folder / "scribolant_dir.wav");
    write_file(folder / "sub" / "scribolant_2.wav", "x");
    write_file(outside / "target.wav", "x");
    fs::create_symlink(outside / "target.wav", folder / "scribolant_link.wav");

    diag::Capture capture;
    EXPECT_EQ(wav_export::cleanup_legacy_temp_wavs(folder), 3u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[TEMP-WAV] Legacy temp WAV cleanup: removed 3 file(s)"});
    for (const char* name : removed)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : kept)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "scribolant_dir.wav"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "scribolant_2.wav"));
    EXPECT_TRUE(fs::is_symlink(folder / "scribolant_link.wav"));
    EXPECT_TRUE(fs::exists(outside / "target.wav"));
}

TEST(DefaultExportPath, DocumentsFolderFromUserDirsElseHome)
{
    const fs::path home = make_temp_dir("home");
    const fs::path config = make_temp_dir("config");
    // Both variables are set so that the lookup stays inside the temporary folders and off the
    // real home. They apply to the whole process.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    auto path = wav_export::default_export_dir();
    ASSERT_TRUE(path) << path.error();
    // Without a user-dirs.dirs file the folder is "Documents" under HOME. The call also creates
    // the whole path, and a second call on the existing folder gives the same answer.
    EXPECT_EQ(*path, (home / "Documents" / "Scribolant" / "Exports").string());
    EXPECT_TRUE(fs::is_directory(*path));
    EXPECT_EQ(wav_export::default_export_dir().value(), *path);

    write_file(config / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureaublad\"\n"
                                          "XDG_DOCUMENTS_DIR=\"$HOME/Documenten\"\n");
    // The comment line and the desktop entry are passed over, and $HOME in the value is replaced
    // by the variable's content.
    EXPECT_EQ(wav_export::default_export_dir().value(), (home / "Documenten" / "Scribolant" / "Exports").string());
    // An absolute path without $HOME is used as written.
    write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (home / "Elders").string() + "\"\n");
    EXPECT_EQ(wav_export::default_export_dir().value(), (home / "Elders" / "Scribolant" / "Exports").string());
    EXPECT_TRUE(fs::is_directory(home / "Elders" / "Scribolant" / "Exports"));

    // Without HOME the account's home from the password database serves;
    // the folder user-dirs.dirs names still wins.
    unsetenv("HOME");
    // XDG_CONFIG_HOME still points at the file, and the path in it is absolute, so the result does
    // not depend on the account that runs the test.
    auto without_home = wav_export::default_export_dir();
    ASSERT_TRUE(without_home) << without_home.error();
    EXPECT_EQ(*without_home, (home / "Elders" / "Scribolant" / "Exports").string());
}
