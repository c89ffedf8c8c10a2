#include "common/diag.h"
#include "support/sandbox.h"
#include "wav_export/temp_cleanup.h"
#include "wav_export/wav_export_state.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace diag = scribolant::diag;
namespace wav_export = scribolant::wav_export;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

const fs::file_time_type now = fs::file_time_type::clock::now();

void file_aged(const fs::path& path, std::chrono::seconds age)
{
    fs::create_directories(path.parent_path());
    write_file(path, "x");
    fs::last_write_time(path, now - age);
}

} // namespace

TEST(StaleTempFiles, OnlyFilesOlderThanAnHourGoAndEmptiedFoldersWithThem)
{
    const fs::path root = make_temp_dir("temp");
    const fs::path outside = make_temp_dir("outside");
    file_aged(root / "old.wav", std::chrono::seconds(3601));
    file_aged(root / "young.wav", std::chrono::seconds(3599));
    file_aged(root / "ingest" / "a" / "old.pcm", std::chrono::hours(5));
    file_aged(root / "session" / "old.json", std::chrono::hours(5));
    file_aged(root / "session" / "new.json", std::chrono::seconds(10));
    fs::create_directories(root / "empty");
    file_aged(outside / "old.wav", std::chrono::hours(5));
    fs::create_symlink(outside / "old.wav", root / "link.wav");
    fs::create_directory_symlink(outside, root / "linked-folder");

    diag::Capture capture;
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(root, now), 3u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WP-1] Stale temp cleanup: removed 3 file(s) older than 1 hour"});

    EXPECT_FALSE(fs::exists(root / "old.wav"));
    EXPECT_TRUE(fs::exists(root / "young.wav"));
    EXPECT_FALSE(fs::exists(root / "ingest"));
    EXPECT_FALSE(fs::exists(root / "empty"));
    EXPECT_FALSE(fs::exists(root / "session" / "old.json"));
    EXPECT_TRUE(fs::exists(root / "session" / "new.json"));
    EXPECT_TRUE(fs::exists(outside / "old.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "link.wav"));
    EXPECT_TRUE(fs::is_symlink(root / "linked-folder"));
    EXPECT_TRUE(fs::exists(root));
}

TEST(StaleTempFiles, ARootThatIsALinkIsRefused)
{
    const fs::path target = make_temp_dir("target");
    file_aged(target / "old.wav", std::chrono::hours(5));
    const fs::path link = make_temp_dir("holder") / "scribolant";
    fs::create_directory_symlink(target, link);

    diag::Capture capture;
    EXPECT_EQ(wav_export::cleanup_stale_temp_files(link, now), 0u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WP-1] Refusing cleanup: " + link.string() +
                                                        " is not a plain directory (symlink/reparse point?)"});
    EXPECT_EQ(capture.lines().at(0).stream, diag::Stream::Err);
    EXPECT_TRUE(fs::exists(target / "old.wav"));
}

TEST(LegacyTempWavs, OnlyPlainScribolantWavsInTheFolderItself)
{
    const fs::path folder = make_temp_dir("temp");
    const fs::path outside = make_temp_dir("outside");
    const char* removed[] = {"scribolant_1.wav", "scribolant_.wav", "scribolant_abc-def.wav"};
    const char* kept[] = {"scribolant.wav", "scribolant_1.wav.bak", "other_1.wav", "Scribolant_1.wav", "scribolant_1.WAV"};
    for (const char* name : removed)
        write_file(folder / name, "x");
    for (const char* name : kept)
        write_file(folder / name, "x");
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
    EXPECT_TRUE(fs::exists(folder / "sub" / "scribolant_2.wav"));
    EXPECT_TRUE(fs::exists(outside / "target.wav"));
}

TEST(WavExportOnExit, DropsARunningExportOnlyWhenThereIsOne)
{
    struct Export : wav_export::RunningWavExport {
        explicit Export(bool* dropped) : dropped(dropped) {}
        ~Export() override { *dropped = true; }
        bool* dropped;
    };
    wav_export::WavExportState state;
    {
        diag::Capture capture;
        wav_export::abort_wav_export_on_exit(state);
        EXPECT_TRUE(capture.texts().empty());
    }
    bool dropped = false;
    state.slot->running = std::make_unique<Export>(&dropped);
    diag::Capture capture;
    wav_export::abort_wav_export_on_exit(state);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(state.slot->running, nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WavExport] Lopende export afgebroken bij afsluiten"});
}
