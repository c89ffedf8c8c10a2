/*
 * Follows an upload from its first piece to its removal: pieces are appended to a source file in a
 * folder named by the cleaned id, a finish step turns that file into `decoded.pcm`, and slices are
 * then read from it. The tests use real files, for the most part under the one root that `root()`
 * returns, so what one test leaves there is visible to the next. Several therefore use their own
 * ids or remove their folder, and the first piece test needs a root that does not exist yet. The
 * sweeps and the exit path take their folder as an argument and run on temporary folders instead.
 */
#include "audio_ingest/ingest_folder.h"
#include "audio_ingest/upload_commands.h"
#include "media.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace scribolant::audio_ingest {
namespace {

namespace fs = std::filesystem;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

// The common start of the decode errors. Some cases add a suffix naming the extension or the
// stage, so the comparisons below are on the whole text.
const std::string unreadable = "Dit audiobestand kon niet worden gelezen of heeft een niet-ondersteund formaat.";

fs::path root() { return ingest_root_dir().value(); }

// An empty optional stands for a header that was not sent, and a null `body` for a request without
// raw bytes. Both differ from an empty value: an empty `ext` is an invalid extension, and an empty
// body is a valid piece.
Status<std::string> add(std::optional<std::string_view> id, std::optional<std::string_view> ext,
                        const std::string* body)
{
    return ingest_decode_add_chunk(RawPiece{id, ext, body});
}

// Characters other than ASCII letters and digits are dropped before the cut to five. "mpeg-4"
// shows the order: dropping first gives "mpeg4", while cutting first would give "mpeg-" and then
// "mpeg". The two bytes of the accented letter go the same way.
TEST(IngestExtension, NormalisesToFiveLowerCaseLettersOrDigits)
{
    struct Case {
        const char* in;
        const char* out;
        // Being well formed is not enough to be accepted: "webm" comes through unchanged and is
        // still refused, as is the cut "flacf".
        bool accepted;
    } cases[] = {{".MP3", "mp3", true},   {"M4A", "m4a", true},     {"ogg?", "ogg", true},  {"wave", "wave", true},
                 {"mpeg-4", "mpeg4", false}, {"-", "", false},       {"", "", false},        {"webm", "webm", false},
                 {"FLAC!!", "flac", true}, {"\xC3\xA9mp3", "mp3", true}, {"flacflac", "flacf", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_ingest_ext(c.in), c.out) << c.in;
        EXPECT_EQ(is_accepted_ingest_ext(normalize_ingest_ext(c.in)), c.accepted) << c.in;
    }
}

// Rows with two faults fix the order. A missing extension is reported although the body is null
// too, and an unsupported extension also wins over a null body. The id "../.." has nothing left
// after cleaning, so it is invalid rather than a path.
TEST(IngestAddChunk, RefusesInTheOrderOfItsChecksAndTouchesNothing)
{
    const std::string body = "abc";
    struct Case {
        std::optional<std::string_view> id;
        std::optional<std::string_view> ext;
        const std::string* body;
        std::string text;
    } cases[] = {
        {std::nullopt, "mp3", &body, "Ontbrekende 'ingest-id' header"},
        {"s1", std::nullopt, nullptr, "Ontbrekende 'ext' header"},
        {"../..", "mp3", &body, "Ongeldige ingest-id"},
        {"s1", ".", &body, "Ongeldige bestandsextensie"},
        {"s1", "", &body, "Ongeldige bestandsextensie"},
        {"s1", "webm", &body, unreadable + " (ext:webm)"},
        // The headers are looked at before the body.
        {"s1", "webm", nullptr, unreadable + " (ext:webm)"},
        {"s1", "mp3", nullptr, "Verwacht raw binary body, geen JSON"},
    };
    for (const Case& c : cases) {
        auto added = add(c.id, c.ext, c.body);
        ASSERT_FALSE(added) << c.text;
        EXPECT_EQ(added.error(), c.text);
    }
    // A refused piece must not even create the root. This holds only if no earlier test in the
    // same root has stored anything.
    EXPECT_FALSE(fs::exists(root()));
}

// Both the id and the extension are cleaned before the path is built, so "../../x" with ".Mp3" and
// "x" with "mp3" name the same file, `x/source.mp3`. Different letters in the two large pieces
// make a swap or an overwrite visible; the total is 2 * 8388608 + 3 = 16777219 bytes.
TEST(IngestAddChunk, AppendsPiecesInArrivalOrderUnderTheSafeId)
{
    const std::string big(8 * 1024 * 1024, 'a');
    const std::string second(8 * 1024 * 1024, 'b');
    const std::string last = "xyz";
    ASSERT_TRUE(add("../../x", ".Mp3", &big));
    ASSERT_TRUE(add("../../x", "MP3", &second));
    ASSERT_TRUE(add("x", "mp3", &last));
    const std::string stored = read_file(root() / "x" / "source.mp3");
    EXPECT_EQ(stored.size(), big.size() + second.size() + 3);
    EXPECT_EQ(stored, big + second + last);

    // A body of no bytes is still a body: the piece succeeds and creates the file, where a null
    // body is refused.
    const std::string empty;
    ASSERT_TRUE(add("y", "wave", &empty));
    EXPECT_TRUE(fs::exists(root() / "y" / "source.wave"));

    // Clean-up passes its id through the same cleaning, so "?y?" removes folder `y`.
    ingest_cleanup("?y?");
    EXPECT_FALSE(fs::exists(root() / "y"));
    // An id that has no folder is ignored. An id that cleans to nothing must be ignored as well:
    // joined to the root it would name the root itself and take `x` along, which the last check
    // rules out.
    ingest_cleanup("never-used");
    ingest_cleanup("../");
    EXPECT_TRUE(fs::exists(root() / "x" / "source.mp3"));
}

// A full upload through the commands: pieces, decode, slices, clean-up.
TEST(IngestDecodeFinish, DecodesTheUploadAndLeavesOnlyThePcm)
{
    const std::string flac = read_file(test::media_dir() / "stereo44k.flac");
    // The cut falls at half the byte count, whatever the audio frames are, so the decode works
    // only if the pieces were joined without a gap. With an odd size the second piece is one byte
    // longer.
    const std::string first = flac.substr(0, flac.size() / 2);
    const std::string second = flac.substr(flac.size() / 2);
    ASSERT_TRUE(add("imp-1", "flac", &first));
    ASSERT_TRUE(add("imp-1", "flac", &second));

    // The extension is normalised here too; ".FLAC" has to lead to the `source.flac` that the
    // pieces were stored in.
    auto status = ingest_decode_finish("imp-1", ".FLAC");
    ASSERT_TRUE(status) << status.error();
    // Conversion to 16 kHz may gain or lose a few samples at the edges, so 31872 to 32002 are
    // accepted around the nominal 32000, which is two seconds.
    EXPECT_GE(status->sample_count, 32000u - 128);
    EXPECT_LE(status->sample_count, 32000u + 2);
    // At 16 kHz a millisecond is 16 samples, and the division rounds down: 32002 samples still
    // give 2000 ms.
    EXPECT_EQ(status->duration_ms, status->sample_count / 16);
    EXPECT_FALSE(fs::exists(root() / "imp-1" / "source.flac"));
    // Each sample takes two bytes, and the file holds samples alone, with no header.
    EXPECT_EQ(fs::file_size(root() / "imp-1" / "decoded.pcm"), status->sample_count * 2);

    // A second finish finds no source: the folder goes, the PCM with it.
    auto again = ingest_decode_finish("imp-1", "flac");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), unreadable);
    EXPECT_FALSE(fs::exists(root() / "imp-1"));
}

// A failed finish takes the whole folder with it, even when the upload itself was sound: in the
// first row a good WAV is lost because the finish names an unsupported extension.
TEST(IngestDecodeFinish, FailuresRemoveTheWorkFolder)
{
    const std::string wav = read_file(test::media_dir() / "mono16k.wav");
    struct Case {
        const char* id;
        const char* upload_ext;
        // Null selects the `junk` buffer, which is filled after this table is built.
        const std::string* bytes;
        const char* finish_ext;
        std::string text;
    } cases[] = {
        {"a", "wav", &wav, "webm", unreadable + " (ext:webm)"},
        {"b", "wav", &wav, "mp3", unreadable},  // no source.mp3 was uploaded
        {"c", "mp3", nullptr, "mp3", unreadable + " (container)"},
    };
    std::string junk(50000, '\0');
    // The bytes follow from the index alone, so each run uploads the same noise and fails at the
    // same stage.
    for (std::size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>((i * 7919u) ^ (i >> 3));
    for (const Case& c : cases) {
        ASSERT_TRUE(add(c.id, c.upload_ext, c.bytes ? c.bytes : &junk));
        auto finished = ingest_decode_finish(c.id, c.finish_ext);
        ASSERT_FALSE(finished) << c.id;
        EXPECT_EQ(finished.error(), c.text);
        EXPECT_FALSE(fs::exists(root() / c.id)) << c.id;
    }
    // The exception to the rule above: an invalid id names no folder, so nothing may be removed,
    // and the upload of `d` has to survive.
    ASSERT_TRUE(add("d", "wav", &wav));
    EXPECT_EQ(ingest_decode_finish("../", "wav").error(), "Ongeldige ingest-id");
    EXPECT_TRUE(fs::exists(root() / "d" / "source.wav"));
}

// The import decodes a WAV to the real end of its data and stores its own
// PCM: a header whose size the file definitely falls short of is refused
// before decoding, as at the hand-off, while a streaming writer's
// open-ended size and a data chunk beyond the first 4 MiB decode whole.
TEST(IngestDecodeFinish, WavHeaderFormsAtTheImport)
{
    const std::string tone = read_file(test::media_dir() / "mono16k.wav");  // 2 s at 16 kHz
    const std::string streamed = read_file(test::media_dir() / "streamed16k.wav");
    // Bytes 4 to 7 hold the RIFF size, and all ones mark it as open-ended. Without this check a
    // fixture with a real size would pass the first case without testing it.
    ASSERT_EQ(streamed.substr(4, 4), "\xff\xff\xff\xff") << "ffmpeg left a size in the piped WAV";
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t samples;  // 0: refused with `error`
        bool tone;              // the 440 Hz tone, else silence
        std::string error;
    };
    // The claims are data bytes at 32000 per second: 10 s are 320000 bytes or 160000 samples, and
    // 2304000000 bytes are 72000 s, the 20:00:00 in the message.
    const std::vector<Case> cases = {
        {"streamed by ffmpeg to a pipe", streamed, 32000, true, ""},
        {"open-ended size over 10 s", test::wav_claiming(0xFFFFFFFFu, 10), 160000, false, ""},
        {"data chunk after the first 4 MiB", test::with_padding_before_data(tone, 4u << 20), 32000, true, ""},
        {"claim matches", test::wav_claiming(320'000u, 10), 160000, false, ""},
        {"20 h claimed over 10 s", test::wav_claiming(2'304'000'000u, 10), 0, false,
         "Het WAV-bestand is onvolledig of beschadigd: volgens de kop bevat het 20:00:00 audio, maar er is maar "
         "0:00:10 aanwezig. Kies het volledige bestand of neem opnieuw op."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces are appended and a successful round leaves its PCM behind, so each case has to
        // start without the folder.
        remove_ingest_dir("form");
        ASSERT_TRUE(add("form", "wav", &c.bytes));
        auto finished = ingest_decode_finish("form", "wav");
        if (c.samples == 0) {
            ASSERT_FALSE(finished);
            EXPECT_EQ(finished.error(), c.error);
            EXPECT_FALSE(fs::exists(root() / "form"));
            continue;
        }
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(finished->sample_count, c.samples);
        const auto pcm = test::pcm_samples(read_file(root() / "form" / "decoded.pcm"));
        ASSERT_EQ(pcm.size(), c.samples);
        if (c.tone) {
            // A tone crosses zero upwards once per period. Over 16000 samples, one second, the
            // count is therefore the frequency in hertz, which would show audio decoded at a wrong
            // rate even if the length were right.
            EXPECT_NEAR(static_cast<double>(test::rising_crossings(pcm, 0, 16000)), 440.0, 2.0);
        }
    }
    remove_ingest_dir("form");
}

// Offset and length count samples while the result counts bytes. The file has 1000000 samples, so
// offset 999999 with length 5 gives the one sample left, 2 bytes. Starting at or past the end is a
// success with an empty slice, not an error.
TEST(PcmSlice, ServesTheFileInSlicesUpToTheEnd)
{
    std::string pcm(2'000'000, '\0');
    // A period of 251 does not divide the offsets used, so a slice read from the wrong place
    // differs: byte 800000 is 63, not 0.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<char>(i % 251);
    write_file(root() / "s" / "decoded.pcm", pcm);

    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t bytes;
    } cases[] = {{0, 400000, 800000},      {400000, 400000, 800000}, {800000, 200000, 400000},
                 {800000, 400000, 400000}, {999999, 5, 2},           {1000000, 10, 0},
                 {5000000, 10, 0},         {7, 0, 0}};
    for (const Case& c : cases) {
        auto slice = read_pcm_slice("s", c.offset, c.length);
        ASSERT_TRUE(slice) << slice.error();
        EXPECT_EQ(slice->size(), c.bytes) << c.offset;
        // `substr` throws when its start lies beyond the string, as 2 * 5000000 would, so the
        // start is held at the size.
        EXPECT_EQ(*slice, pcm.substr(std::min<std::size_t>(2 * c.offset, pcm.size()), c.bytes));
    }
}

// The id is judged first, then the length, then the file is opened, and only then is the position
// set. The folder "none" shows this: 400001 samples are refused as too many before anyone notices
// that the file is missing. The limit itself, 400000, is served in the test above.
TEST(PcmSlice, RefusalsComeInTheirOrder)
{
    write_file(root() / "s" / "decoded.pcm", "abcd");
    // A pipe in the work folder must not hold the command.
    fs::create_directories(root() / "fifo");
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so a reader that waits would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root() / "fifo" / "decoded.pcm").c_str(), 0600), 0);
    // The seek errors come from offsets whose byte position does not fit: 2^62 samples are 2^63
    // bytes, one more than a signed 64-bit offset can hold, and doubling the largest value
    // overflows even 64 unsigned bits.
    struct Case {
        const char* id;
        std::uint64_t offset;
        std::uint64_t length;
        const char* text;
    } cases[] = {
        {"..", 0, 400001, "Ongeldige ingest-id"},
        {"none", 0, 400001, "Slice te groot"},
        {"s", 0, 400001, "Slice te groot"},
        {"none", 0, 10, "Kan gedecodeerde audio niet openen"},
        {"fifo", 0, 10, "Kan gedecodeerde audio niet openen"},
        {"s", 1ull << 62, 10, "Seek-fout"},
        {"s", ~0ull, 10, "Seek-fout"},
    };
    for (const Case& c : cases) {
        auto slice = read_pcm_slice(c.id, c.offset, c.length);
        ASSERT_FALSE(slice) << c.text;
        EXPECT_EQ(slice.error(), c.text);
    }
}

// The age of a folder is that of the newest time found, its own or its file's, so either one being
// recent keeps it. A time ahead of `now` counts as recent, and a plain file in the root stays
// however old it is.
TEST(IngestSweep, RemovesOnlyFoldersWhoseNewestTimeIsOverAnHourOld)
{
    const fs::path dir = make_temp_dir("ingest");
    const auto now = std::chrono::system_clock::now();
    auto at = [&](std::chrono::seconds age) {
        return std::chrono::file_clock::from_sys(now - age);
    };
    auto folder = [&](const char* name, std::chrono::seconds folder_age, std::chrono::seconds file_age) {
        write_file(dir / name / "source.mp3", "x");
        fs::last_write_time(dir / name / "source.mp3", at(file_age));
        // The folder's time is set last because creating a file inside it sets that time to the
        // present.
        fs::last_write_time(dir / name, at(folder_age));
    };
    using std::chrono::minutes;
    folder("old", minutes(61), minutes(61));
    folder("recent-file", minutes(120), minutes(59));
    folder("recent-folder", minutes(59), minutes(120));
    folder("future", -minutes(30), -minutes(30));
    write_file(dir / "plain-file", "x");
    fs::last_write_time(dir / "plain-file", at(minutes(300)));

    cleanup_stale_ingest_dirs_in(dir, now);
    EXPECT_FALSE(fs::exists(dir / "old"));
    for (const char* kept : {"recent-file", "recent-folder", "future", "plain-file"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    // A root that does not exist is nothing to sweep and must not throw.
    cleanup_stale_ingest_dirs_in(dir / "missing", now);
}

// A link in the root's place leads both start-up sweeps nowhere: the
// folders of its target, however old, stay.
TEST(IngestSweep, ALinkInTheRootsPlaceIsNotFollowed)
{
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing. It gives both sweeps
        // one signature; the second ignores the time.
        void (*sweep)(const fs::path& root, std::chrono::system_clock::time_point now);
    } cases[] = {
        {"stale folders", [](const fs::path& root, auto when) { cleanup_stale_ingest_dirs_in(root, when); }},
        {"abandoned folders", [](const fs::path& root, auto) { remove_abandoned_ingest_dirs_in(root); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = make_temp_dir("elsewhere");
        write_file(target / "someone-else" / "keep.txt", "x");
        // Five hours is well over the limit, so age cannot be what saves the folder; only the link
        // can.
        fs::last_write_time(target / "someone-else" / "keep.txt", std::chrono::file_clock::from_sys(now - std::chrono::hours(5)));
        fs::last_write_time(target / "someone-else", std::chrono::file_clock::from_sys(now - std::chrono::hours(5)));
        const fs::path root = make_temp_dir("temp") / "ingest";
        fs::create_directory_symlink(target, root);

        c.sweep(root, now);
        EXPECT_TRUE(fs::exists(target / "someone-else" / "keep.txt"));
        EXPECT_TRUE(fs::is_symlink(root));

        // The same folder as the root itself is swept.
        const fs::path plain = make_temp_dir("temp") / "ingest";
        fs::copy(target, plain, fs::copy_options::recursive);
        // Copying gives the new files the present time. Without setting both times back, the stale
        // sweep would keep the folder for being recent.
        fs::last_write_time(plain / "someone-else" / "keep.txt", std::chrono::file_clock::from_sys(now - std::chrono::hours(5)));
        fs::last_write_time(plain / "someone-else", std::chrono::file_clock::from_sys(now - std::chrono::hours(5)));
        c.sweep(plain, now);
        // The counterpart to the link: the same content is removed here, which shows that the
        // sweep really would have deleted it.
        EXPECT_FALSE(fs::exists(plain / "someone-else"));
    }
}

TEST(IngestExit, SetsTheFlagAndRemovesTheRoot)
{
    test::ClearAbortFlagAtEnd clear;
    const fs::path dir = make_temp_dir("ingest") / "ingest";
    write_file(dir / "a" / "decoded.pcm", "x");
    std::vector<std::chrono::milliseconds> pauses;
    // A lambda without captures can use a static variable but not a local one, so the pauses are
    // recorded through this pointer. It is valid only while the test runs.
    static std::vector<std::chrono::milliseconds>* seen = nullptr;
    seen = &pauses;
    abort_ingests_and_remove_root_at(dir, [](std::chrono::milliseconds p) { seen->push_back(p); });
    EXPECT_TRUE(ingest_abort_flag().load());
    EXPECT_FALSE(fs::exists(dir));
    // When the folder can be removed at once, the exit path must not ask for a single pause.
    EXPECT_TRUE(pauses.empty());
}

} // namespace
} // namespace scribolant::audio_ingest
