/*
 * Drives a WAV export through its life: start asks for a path and opens a part file, numbered
 * blocks are appended, and finish writes the header and puts the file at the target. All calls
 * share one WavExportState, whose slot holds a single export, and later calls name it by the id
 * that start returned. The fixture replaces the dialog, the free-space query and the part file, so
 * tests can fail a step or call back in the middle of one. Failures are expected to leave the slot
 * idle and no part file behind.
 */
#include "common/diag.h"
#include "support/run_program.h"
#include "support/sandbox.h"
#include "wav_export/wav_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace scribolant::wav_export {
namespace {

namespace fs = std::filesystem;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;
using State = WavExportSlot::State;

std::string text(WavExportError e) { return wav_export_error_message(e); }

// Part files left in a folder.
std::vector<std::string> part_files(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Tests use the number of names found, so the unspecified order of a directory listing
        // does not matter.
        if (entry.path().extension() == ".scribolant-part")
            found.push_back(entry.path().filename().string());
    }
    return found;
}

// A part file on disk whose writes can be made to fail like a full disk,
// and whose sync runs a hook (to act while the finish step is under way).
class SeamFile final : public PartFile {
public:
    // The room is copied, so each part file starts with the full amount and one export does not
    // use up the space of the next. An empty room means no limit.
    SeamFile(std::unique_ptr<PartFile> real, std::optional<std::uint64_t> room, std::function<void()> on_sync)
        : m_real(std::move(real)), m_room(room), m_on_sync(std::move(on_sync))
    {
    }
    Status<std::error_code> write(std::string_view bytes) override
    {
        // A write larger than what is left is refused whole: nothing reaches the disk and the room
        // stays as it was.
        if (m_room && bytes.size() > *m_room)
            return Err(std::make_error_code(std::errc::no_space_on_device));
        if (m_room)
            *m_room -= bytes.size();
        return m_real->write(bytes);
    }
    Status<std::error_code> rewind() override { return m_real->rewind(); }
    Status<std::error_code> sync() override
    {
        // The hook runs before the real sync, while the finish call has not returned and the
        // target is not yet in place.
        if (m_on_sync)
            m_on_sync();
        return m_real->sync();
    }
    Status<std::error_code> close() override { return m_real->close(); }

private:
    std::unique_ptr<PartFile> m_real;
    std::optional<std::uint64_t> m_room;
    std::function<void()> m_on_sync;
};

// Supplies an environment in which every step succeeds, and a test then spoils one part of it. The
// callbacks in env point back at the fixture, so changing target or during_dialog takes effect at
// the next dialog. room and during_sync are copied when the part file is made and must be set
// before start().
struct ExportTest : ::testing::Test {
    fs::path folder = make_temp_dir("exports");
    fs::path target = folder / "opname.wav";
    WavExportState state;
    ExportEnvironment env;
    std::vector<platform::SaveFileDialog> dialogs;
    std::function<void()> during_dialog;
    std::optional<std::uint64_t> room;         // bytes a part file takes before the disk is full
    std::function<void()> during_sync;
    diag::Capture capture;

    void SetUp() override
    {
        env.ask_save_path = [this](const platform::SaveFileDialog& d) -> platform::DialogAnswer {
            // The request is copied, so the tests can look at it after the dialog call has ended.
            dialogs.push_back(d);
            if (during_dialog)
                during_dialog();
            return std::optional<fs::path>(target);
        };
        env.disk_free = [](const fs::path&) -> Result<platform::DiskFree, std::string> {
            return platform::DiskFree{1000.0, "/"};
        };
        env.create_part = [this](const fs::path& path) -> Result<std::unique_ptr<PartFile>, std::error_code> {
            // The real part file is made first and then wrapped; if that fails, TRY passes the
            // error on unchanged.
            auto real = TRY(create_part_file_on_disk(path));
            return std::unique_ptr<PartFile>(std::make_unique<SeamFile>(std::move(real), room, during_sync));
        };
    }

    // Two layers are checked: an empty result is an error, and a result holding an empty optional
    // means that the user cancelled. Either one records a failure and returns 0, but does not stop
    // the calling test.
    std::uint64_t start(std::uint64_t expected = 1000)
    {
        auto started = export_wav_start(state, "Overleg 12:00 / team", expected, env);
        EXPECT_TRUE(started && *started) << (started ? "cancelled" : started.error());
        return started && *started ? (*started)->export_id : 0;
    }
};

TEST_F(ExportTest, ThreeBlocksMakeAWavThatSoxReadsAndNoPartFileStays)
{
    // The target exists beforehand with its own permissions, owner read and write plus group read,
    // so the test can see that the finished file replaces the content and keeps the mode.
    write_file(target, "an older file at the chosen name");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::uint64_t id = start();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Audio exporteren");
    // The colon and the slash are dropped without a substitute, which leaves the two spaces around
    // the slash side by side.
    EXPECT_EQ(dialogs[0].suggested_name, "Overleg 1200  team");
    EXPECT_EQ(dialogs[0].filter.name, "Audio");
    EXPECT_EQ(dialogs[0].filter.extensions, std::vector<std::string>{"wav"});
    EXPECT_FALSE(dialogs[0].start_folder);
    // The part file is there as soon as start returns, before the first block.
    EXPECT_EQ(part_files(folder).size(), 1u);

    // Builds 12000 samples of two bytes, low byte first. The mask 0x7F clears the sign bit, so no
    // sample is negative. Cut in three, this gives blocks of 8000 bytes, each a whole number of
    // samples.
    std::string pcm;
    for (int i = 0; i < 3 * 4000; ++i)
        pcm += std::string{static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0x7F)};
    const std::size_t third = pcm.size() / 3;
    for (std::uint64_t seq = 0; seq < 3; ++seq)
        ASSERT_TRUE(wav_export_append_block(state, id, seq, std::string_view(pcm).substr(seq * third, third)));
    auto finished = wav_export_finish_session(state, id, 3, 22050);
    ASSERT_TRUE(finished) << text(finished.error());
    EXPECT_EQ(*finished, target.string());
    EXPECT_EQ(state.slot.state, State::Idle);
    EXPECT_TRUE(part_files(folder).empty());
    EXPECT_TRUE(capture.contains("[WavExport] Klaar: 24000 databytes (0.0 MB)"));

    const std::string file = read_file(target);
    // 44 header bytes and 24000 data bytes make 24044. Comparing the rest with pcm shows that the
    // blocks were joined in order with nothing between them.
    ASSERT_EQ(file.size(), 44 + pcm.size());
    EXPECT_EQ(file.substr(44), pcm);
    // An independent program reads the header, so a mistake shared by the writer and this test
    // cannot hide. It must be installed where the tests run.
    auto soxi = [&](const char* flag) {
        auto r = scribolant::testing::run_program({"soxi", flag, target.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(soxi("-c"), "1\n");
    EXPECT_EQ(soxi("-b"), "16\n");
    EXPECT_EQ(soxi("-r"), "22050\n");
    // 24000 bytes at two bytes per sample and one channel give 12000 samples.
    EXPECT_EQ(soxi("-s"), "12000\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Cancelling a finished export changes nothing.
    wav_export_cancel_slot(state, id);
    EXPECT_EQ(read_file(target), file);
}

TEST_F(ExportTest, StartRefusals)
{
    auto too_long = export_wav_start(state, "x", max_export_data_bytes + 1, env);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), text(WavExportError::TooLong));
    // The size is judged first, so a user is not asked for a name for an export that cannot
    // happen.
    EXPECT_TRUE(dialogs.empty());

    // A refused size takes no id.
    const std::uint64_t first = start(max_export_data_bytes);
    wav_export_cancel_slot(state, first);
    ASSERT_FALSE(export_wav_start(state, "x", max_export_data_bytes + 1, env));
    // Start is called three times around this point and the middle one is refused; the ids still
    // follow each other directly.
    EXPECT_EQ(start(), first + 1);
    wav_export_cancel_slot(state, first + 1);

    // Too little room: 1.05 × (expected + 44) bytes must be free.
    env.disk_free = [](const fs::path&) -> Result<platform::DiskFree, std::string> {
        return platform::DiskFree{1.0, "/"};
    };
    // 1.05 × 1,100,000,044 is about 1,155,000,046 bytes, more than a gigabyte in either the
    // decimal or the binary sense, so the reported 1.0 is too little.
    auto full = export_wav_start(state, "x", 1'100'000'000, env);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), text(WavExportError::DiskFull));
    EXPECT_EQ(state.slot.state, State::Idle);
    // A free-space query that fails skips the check.
    env.disk_free = [](const fs::path&) -> Result<platform::DiskFree, std::string> { return Err_text("no"); };
    // The same size that was refused above now gets through. start() itself reports a failure if
    // it does not.
    wav_export_cancel_slot(state, start(1'100'000'000));

    // A folder where no part file can be made.
    for (auto [error, kind] : {std::pair{std::errc::read_only_file_system, WavExportError::WriteFailed},
                               std::pair{std::errc::no_space_on_device, WavExportError::DiskFull}}) {
        env.create_part = [error = error](const fs::path&) -> Result<std::unique_ptr<PartFile>, std::error_code> {
            return Err(std::make_error_code(error));
        };
        auto refused = export_wav_start(state, "x", 10, env);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), text(kind));
        EXPECT_EQ(state.slot.state, State::Idle);
    }
    int tries = 0;
    env.create_part = [&](const fs::path&) -> Result<std::unique_ptr<PartFile>, std::error_code> {
        ++tries;
        return Err(std::make_error_code(std::errc::file_exists));
    };
    EXPECT_EQ(export_wav_start(state, "x", 10, env).error(), text(WavExportError::WriteFailed));
    // A name that is already taken leads to another attempt, up to 64 in all. The limit keeps a
    // folder in which every attempt collides from holding the start forever.
    EXPECT_EQ(tries, 64);
    EXPECT_TRUE(part_files(folder).empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ExportTest, TheDialogWindow)
{
    // Cancelled: null, and the next export can start at once.
    env.ask_save_path = [](const platform::SaveFileDialog&) -> platform::DialogAnswer {
        return std::optional<fs::path>();
    };
    auto cancelled = export_wav_start(state, "x", 10, env);
    ASSERT_TRUE(cancelled);
    // Cancelling is not an error: the result is a success that holds an empty optional.
    EXPECT_FALSE(*cancelled);
    // No dialog on this transport: its text, and the slot is free again.
    env.ask_save_path = nullptr;
    auto no_window = export_wav_start(state, "x", 10, env);
    ASSERT_FALSE(no_window);
    EXPECT_EQ(no_window.error(), platform::dialog_unavailable_text);
    EXPECT_EQ(state.slot.state, State::Idle);
    // Puts the working callbacks back after the two replacements above.
    SetUp();

    // A second start while the dialog is open.
    std::optional<Result<std::optional<ExportStartResult>, std::string>> second;
    // The nested start runs on the same thread while the first waits for its dialog. The slot must
    // be taken before the dialog opens: a second start that got as far as asking for a path would
    // call this hook again without end.
    during_dialog = [&] { second = export_wav_start(state, "y", 10, env); };
    const std::uint64_t id = start();
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error(), text(WavExportError::AlreadyExporting));
    wav_export_cancel_slot(state, id);

    // Cancelled while the dialog is open: the start makes and deletes its part file.
    during_dialog = [&] { wav_export_cancel_slot(state, state.slot.export_id); };
    auto gone = export_wav_start(state, "x", 10, env);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), text(WavExportError::NoActiveExport));
    EXPECT_EQ(state.slot.state, State::Idle);
    EXPECT_TRUE(part_files(folder).empty());
    // Cleared so that the next start is not cancelled from within its own dialog.
    during_dialog = nullptr;

    // The dialog opens in the user's export folder when the page names one.
    dialogs.clear();
    env.start_folder = folder;
    wav_export_cancel_slot(state, start());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].start_folder, folder);
}

TEST_F(ExportTest, BlockRefusalsAbortTheExportAndDeleteThePartFile)
{
    // Blocks must be numbered from 0 without gaps or repeats. The third row shows that an empty
    // block is accepted and uses up number 0, while 3 bytes are refused because they end halfway
    // through a 16-bit sample. In the last row 4 + 20000 bytes exceed the room of 8192.
    struct Case {
        std::vector<std::pair<std::uint64_t, std::size_t>> blocks;  // seq, bytes; the last one fails
        WavExportError error;
    } cases[] = {
        {{{1, 2}}, WavExportError::OutOfSync},
        {{{0, 2}, {0, 2}}, WavExportError::OutOfSync},
        {{{0, 0}, {1, 3}}, WavExportError::IncompleteData},
        {{{0, 4}, {1, 20000}}, WavExportError::DiskFull},  // room for 8192 bytes only
    };
    room = 8192;
    for (const Case& c : cases) {
        const std::uint64_t id = start();
        for (std::size_t i = 0; i + 1 < c.blocks.size(); ++i)
            ASSERT_TRUE(wav_export_append_block(state, id, c.blocks[i].first, std::string(c.blocks[i].second, 'a')));
        // The blocks before the last one must succeed, so the refusal can be put down to the last
        // one alone.
        auto refused = wav_export_append_block(state, id, c.blocks.back().first, std::string(c.blocks.back().second, 'a'));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(state.slot.state, State::Idle);
        EXPECT_TRUE(part_files(folder).empty());
        // The refusal ended the export, so its id is dead: even a correct block 0 no longer
        // counts, and the page has to start again.
        EXPECT_EQ(wav_export_append_block(state, id, 0, "ab").error(), WavExportError::NoActiveExport);
    }
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ExportTest, FinishRefusals)
{
    // append_count is the caller's own count of blocks. In the first row two were appended and
    // three are claimed, which means one got lost on the way. The rates 7999 and 384001 lie one
    // step outside the accepted range.
    struct Case {
        std::uint64_t blocks;
        std::uint64_t append_count;
        std::uint32_t rate;
        WavExportError error;
    } cases[] = {
        {2, 3, 16000, WavExportError::OutOfSync},
        {2, 2, 7999, WavExportError::BadSampleRate},
        {2, 2, 384001, WavExportError::BadSampleRate},
        {0, 0, 16000, WavExportError::NoData},
    };
    write_file(target, "keep me");
    for (const Case& c : cases) {
        const std::uint64_t id = start();
        for (std::uint64_t seq = 0; seq < c.blocks; ++seq)
            ASSERT_TRUE(wav_export_append_block(state, id, seq, "abcd"));
        auto refused = wav_export_finish_session(state, id, c.append_count, c.rate);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(state.slot.state, State::Idle);
        EXPECT_TRUE(part_files(folder).empty());
        // A refused finish leaves an older file at the target as it was.
        EXPECT_EQ(read_file(target), "keep me");
    }
    // These two errors share one text, so the user cannot tell them apart; code that needs the
    // difference must compare the enum.
    EXPECT_EQ(text(WavExportError::BadSampleRate), text(WavExportError::NoData));
    EXPECT_EQ(wav_export_finish_session(state, 999, 0, 16000).error(), WavExportError::NoActiveExport);

    // The edges of the rate range are fine, and so is a full disk until the header.
    for (std::uint32_t rate : {8000u, 384000u}) {
        const std::uint64_t id = start();
        ASSERT_TRUE(wav_export_append_block(state, id, 0, "abcd"));
        EXPECT_TRUE(wav_export_finish_session(state, id, 1, rate));
    }
    // The header's 44 bytes and the 4 data bytes need 48, four more than the room. The shortage
    // shows up at the finish and not at the append, and it must clean up there just the same.
    room = 44;
    const std::uint64_t id = start();
    ASSERT_TRUE(wav_export_append_block(state, id, 0, "abcd"));
    EXPECT_EQ(wav_export_finish_session(state, id, 1, 16000).error(), WavExportError::DiskFull);
    EXPECT_TRUE(part_files(folder).empty());
}

TEST_F(ExportTest, WhileFinishingOthersSeeTheExportAsBusy)
{
    std::uint64_t id = 0;
    std::vector<std::string> seen;
    // The hook is copied into the part file at start, but it holds id by reference and so sees the
    // value assigned below.
    during_sync = [&] {
        seen.push_back(wav_export_append_block(state, id, 1, "ab") ? "appended" : text(WavExportError::NoActiveExport));
        // A cancel during the finish has no effect: the slot stays in Finishing and the finish
        // still succeeds.
        wav_export_cancel_slot(state, id);
        auto second = export_wav_start(state, "x", 10, env);
        seen.push_back(second ? "started" : second.error());
        seen.push_back(state.slot.state == State::Finishing ? "finishing" : "other");
    };
    id = start();
    ASSERT_TRUE(wav_export_append_block(state, id, 0, "abcd"));
    ASSERT_TRUE(wav_export_finish_session(state, id, 1, 16000));
    EXPECT_EQ(seen, (std::vector<std::string>{text(WavExportError::NoActiveExport),
                                              text(WavExportError::AlreadyExporting), "finishing"}));
    // 44 header bytes and the 4 bytes of block 0: nothing of the refused "ab" got into the file.
    EXPECT_EQ(read_file(target).size(), 48u);
}

TEST_F(ExportTest, ExitEndsARunningExportAndDeletesItsPartFile)
{
    // With no export running, the exit step does nothing and logs nothing.
    abort_wav_export_on_exit(state);
    EXPECT_TRUE(capture.texts().empty());

    const std::uint64_t id = start();
    ASSERT_TRUE(wav_export_append_block(state, id, 0, "abcd"));
    abort_wav_export_on_exit(state);
    EXPECT_EQ(state.slot.state, State::Idle);
    EXPECT_TRUE(part_files(folder).empty());
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WavExport] Lopende export afgebroken bij afsluiten"});

    // During the finish: the part file goes, the finish fails, the target never appears.
    std::uint64_t second = 0;
    // Unlike a cancel, an exit does break into a finish that is under way; the finish then reports
    // a failed write instead of putting a file at the target.
    during_sync = [&] { abort_wav_export_on_exit(state); };
    second = start();
    ASSERT_TRUE(wav_export_append_block(state, second, 0, "abcd"));
    EXPECT_EQ(wav_export_finish_session(state, second, 1, 16000).error(), WavExportError::WriteFailed);
    EXPECT_TRUE(part_files(folder).empty());
    EXPECT_FALSE(fs::exists(target));
}

TEST(ExportFilename, ForbiddenCharactersGoAndTheRestIsTrimmed)
{
    // Spaces and dots are trimmed at both ends, and a name with nothing left becomes "opname.wav".
    // Control characters go too, including DEL and U+0085, which is written here as its two UTF-8
    // bytes C2 85. The limit of 120 counts characters and not bytes: "é" and 119 letters stay,
    // which is 121 bytes.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"vergadering.wav", "vergadering.wav"},
        {"a\"*/:<>?\\|b", "ab"},
        {"\"*?", "opname.wav"},
        {" . .. ", "opname.wav"},
        {"  ..naam..  ", "naam"},
        {"tab\there\x7F\xC2\x85x", "tabherex"},
        {"é" + std::string(130, 'a'), "é" + std::string(119, 'a')},
        {std::string(200, 'b'), std::string(120, 'b')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitize_export_filename(c.in), c.out) << c.in;
}

TEST(ExportHeaders, DecimalNumbersWithAnOptionalPlus)
{
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more is refused instead
    // of wrapping to 0. A sign without digits, white space and trailing letters are refused as
    // well, and an absent header gives the same empty result as a malformed one.
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::uint64_t> out;
    } cases[] = {{"7", 7},
                 {"+7", 7},
                 {"0", 0},
                 {"18446744073709551615", 18446744073709551615ull},
                 {"18446744073709551616", std::nullopt},
                 {"123456789012345678901", std::nullopt},
                 {"-7", std::nullopt},
                 {"7x", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {" 7", std::nullopt},
                 {std::nullopt, std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(parse_u64_header(c.in), c.out) << (c.in ? *c.in : "absent");
}

TEST(ExportErrors, FullDevicesAreDiskFull)
{
    EXPECT_EQ(classify_io_error(std::make_error_code(std::errc::no_space_on_device)), WavExportError::DiskFull);
    // A used-up quota counts as a full disk. std::errc has no name for it, so the code is built
    // from the errno value.
    EXPECT_EQ(classify_io_error(std::error_code(EDQUOT, std::generic_category())), WavExportError::DiskFull);
    EXPECT_EQ(classify_io_error(std::make_error_code(std::errc::permission_denied)), WavExportError::WriteFailed);
}

} // namespace
} // namespace scribolant::wav_export
