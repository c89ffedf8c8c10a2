/*
 * Builds small WAV files byte by byte in memory and hands them to the reader, so malformed and
 * unusual layouts need no fixture files. The helpers nest: integers and tags form chunk bodies,
 * chunks get a declared size that may differ from their real one, and a RIFF header goes in front.
 * Writer tests go the other way, through a temporary folder, and read the result back. The final
 * tests look at the header alone and compare the length it claims with the size of the file.
 */
#include "common/wav/wav.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::wav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Numbers in a WAV file are little-endian: 16000 is 0x3E80 and is stored as 80 3E. Shifting the
// value keeps this independent of the host's byte order.
void add16(Bytes& b, std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
void add32(Bytes& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }
// Copies exactly four characters and no terminator, so shorter tags need their padding, as in "fmt
// ".
void add_tag(Bytes& b, const char* tag) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i])); }

// The declared size is separate from the body so that a test can claim more or less than is there.
// No pad byte is added; a caller with an odd size puts it in the body.
void add_chunk(Bytes& b, const char* tag, const Bytes& body, std::uint32_t declared)
{
    add_tag(b, tag);
    add32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
}

// The sixteen-byte basic format body. Byte rate and block size are derived from the other fields,
// multiplying before dividing: 4-bit mono at 16000 Hz gives 8000 bytes per second and a block size
// rounded down to 0.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    Bytes f;
    add16(f, tag);
    add16(f, channels);
    add32(f, rate);
    add32(f, rate * channels * bits / 8);
    add16(f, static_cast<std::uint16_t>(channels * bits / 8));
    add16(f, bits);
    return f;
}

// Forty bytes in all. The leading tag only announces the extension, and the real sample format is
// in sub_tag. The 22 counts what follows it: two bytes of valid bits, four of channel mask, and a
// sixteen-byte identifier whose first two bytes are sub_tag.
Bytes extensible_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
{
    Bytes f = fmt_body(0xFFFE, channels, rate, bits);
    add16(f, 22);
    add16(f, bits);
    add32(f, 0);
    add16(f, sub_tag);
    const std::uint8_t guid_rest[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), guid_rest, guid_rest + 14);
    return f;
}

// RIFF + WAVE + the given chunks (RIFF size not checked by the reader).
Bytes riff(const Bytes& chunks)
{
    Bytes b;
    add_tag(b, "RIFF");
    add32(b, static_cast<std::uint32_t>(4 + chunks.size()));
    add_tag(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// The well-formed case: format first, then data, both with their true sizes.
Bytes simple(const Bytes& fmt, const Bytes& data)
{
    Bytes c;
    add_chunk(c, "fmt ", fmt, static_cast<std::uint32_t>(fmt.size()));
    add_chunk(c, "data", data, static_cast<std::uint32_t>(data.size()));
    return riff(c);
}

TEST(Wav, HeaderIsTheCanonicalFortyFourBytes)
{
    // The third argument is the size of the data in bytes. 64000 is 0xFA00 in the data chunk, and
    // the RIFF size is 36 more, 0xFA24, since it leaves out its own first eight bytes. The byte
    // rate is 32000, or 0x7D00.
    const auto h = pcm16_header(16000, 1, 64000);
    const Bytes expected = {'R', 'I', 'F', 'F', 0x24, 0xFA, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                            0x10, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                            2, 0, 16, 0, 'd', 'a', 't', 'a', 0x00, 0xFA, 0x00, 0x00};
    EXPECT_EQ(Bytes(h.begin(), h.end()), expected);
}

TEST(Wav, WrittenFileReadsBackSampleForSample)
{
    const auto path = testing::make_temp_dir() / "a.wav";
    // Includes both ends of the 16-bit range, where a wrong sign or a clamp would show.
    std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234, -4321};
    ASSERT_TRUE(write_pcm16(path, 22050, 1, samples));
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 2 * samples.size());
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->spec(), (WavSpec{22050, 1, 16, SampleFormat::Int}));
    EXPECT_EQ(*reader->pcm16_samples(), samples);
    // Widening keeps the values as they are; 32767 is not scaled up to the 32-bit range.
    const auto wide = *reader->int_samples();
    EXPECT_EQ(wide, std::vector<std::int32_t>(samples.begin(), samples.end()));
}

TEST(Wav, StreamingWriterPutsTheSizesInAtFinalize)
{
    const auto path = testing::make_temp_dir() / "s.wav";
    auto writer = WavWriter::create(path, 16000, 2);
    ASSERT_TRUE(writer);
    // More than one internal buffer's worth.
    for (int i = 0; i < 70000; ++i)
        ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i % 1000 - 500)));
    // Must come before the file is read back, since the header has no final sizes until then.
    ASSERT_TRUE(writer->finalize());
    auto reader = WavReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->spec().channels, 2);
    // Counts samples over both channels, while the duration counts frames: 70000 samples are 35000
    // stereo frames, or 2.1875 seconds.
    EXPECT_EQ(reader->sample_count(), 70000u);
    EXPECT_DOUBLE_EQ(reader->duration_seconds(), 35000.0 / 16000.0);
    EXPECT_EQ((*reader->int_samples())[69999], 69999 % 1000 - 500);
}

TEST(Wav, WriterReportsAFolderThatDoesNotExist)
{
    // The temporary folder exists but "missing" inside it does not. The writer does not create it,
    // and the failure appears at creation instead of at the first sample.
    auto writer = WavWriter::create(testing::make_temp_dir() / "missing" / "x.wav", 16000, 1);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind, WavErrorKind::Io);
    EXPECT_FALSE(writer.error().display().empty());
}

TEST(Wav, ReaderReportsAMissingFile)
{
    auto reader = WavReader::open(testing::make_temp_dir() / "none.wav");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, WavErrorKind::Io);
}

// The sample format in spec decides which of the two lists is compared; the other stays empty.
struct DecodeCase {
    const char* name;
    Bytes file;
    WavSpec spec;
    std::vector<std::int32_t> ints;  // when Int
    std::vector<float> floats;       // when Float
};

Bytes f32_bytes(std::initializer_list<float> values)
{
    Bytes b;
    for (float v : values) {
        // Copies the bit pattern, since a pointer cast would break the aliasing rules. 0.5f is
        // 0x3F000000 and is stored as 00 00 00 3F.
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        add32(b, u);
    }
    return b;
}

TEST(Wav, DecodesEverySupportedLayout)
{
    // Chunks start at even offsets, so a reader has to skip four bytes for a declared size of 3.
    // Skipping only three would make it read the next tag one byte too early.
    Bytes list_first;
    add_chunk(list_first, "LIST", {'a', 'b', 'c', 0}, 3);  // odd size, one pad byte
    add_chunk(list_first, "fmt ", fmt_body(1, 1, 8000, 16), 16);
    add_chunk(list_first, "data", {0x01, 0x00, 0xFF, 0xFF}, 4);

    // The reader has to limit the size to the five bytes present and then drop the incomplete
    // sample, leaving 0x10 and 0x20, which are 16 and 32.
    Bytes streaming;  // data size left at its placeholder, one stray byte
    add_chunk(streaming, "fmt ", fmt_body(1, 1, 16000, 16), 16);
    add_chunk(streaming, "data", {0x10, 0x00, 0x20, 0x00, 0x30}, 0xFFFFFFFF);

    // Eight-bit samples are unsigned around 128, so 0 becomes -128 and 255 becomes 127. Wider ones
    // are signed: the 24-bit bytes 00 00 80 must be sign-extended to -8388608. Floats beyond 1.0
    // are not clamped, and an empty data chunk is a valid file without samples.
    const std::vector<DecodeCase> cases = {
        {"pcm8 centred", simple(fmt_body(1, 1, 8000, 8), {0, 128, 255}), {8000, 1, 8, SampleFormat::Int}, {-128, 0, 127}, {}},
        {"pcm24 sign", simple(fmt_body(1, 2, 48000, 24), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80}),
         {48000, 2, 24, SampleFormat::Int}, {-1, -8388608}, {}},
        {"pcm32", simple(fmt_body(1, 1, 16000, 32), {0, 0, 0, 0x80, 1, 0, 0, 0}),
         {16000, 1, 32, SampleFormat::Int}, {INT32_MIN, 1}, {}},
        {"float", simple(fmt_body(3, 2, 44100, 32), f32_bytes({0.5f, -1.5f})), {44100, 2, 32, SampleFormat::Float}, {}, {0.5f, -1.5f}},
        {"extensible float", simple(extensible_body(3, 1, 16000, 32), f32_bytes({0.25f})),
         {16000, 1, 32, SampleFormat::Float}, {}, {0.25f}},
        {"extensible pcm", simple(extensible_body(1, 1, 16000, 16), {0x02, 0x00}), {16000, 1, 16, SampleFormat::Int}, {2}, {}},
        {"chunk before fmt", riff(list_first), {8000, 1, 16, SampleFormat::Int}, {1, -1}, {}},
        {"size past the end", riff(streaming), {16000, 1, 16, SampleFormat::Int}, {16, 32}, {}},
        {"empty data", simple(fmt_body(1, 1, 16000, 16), {}), {16000, 1, 16, SampleFormat::Int}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = WavReader::from_bytes(c.file);
        ASSERT_TRUE(reader) << reader.error().display();
        EXPECT_EQ(reader->spec(), c.spec);
        if (c.spec.sample_format == SampleFormat::Int) {
            EXPECT_EQ(*reader->int_samples(), c.ints);
            // Asking for the other sample format is an error; the reader does not convert.
            EXPECT_EQ(reader->float_samples().error().kind, WavErrorKind::WrongSampleFormat);
        } else {
            EXPECT_EQ(*reader->float_samples(), c.floats);
            EXPECT_EQ(reader->int_samples().error().kind, WavErrorKind::WrongSampleFormat);
        }
    }
}

TEST(Wav, RefusesWhatItCannotDecode)
{
    Bytes data_first;
    add_chunk(data_first, "data", {0, 0}, 2);
    add_chunk(data_first, "fmt ", fmt_body(1, 1, 16000, 16), 16);
    Bytes fmt_only;
    add_chunk(fmt_only, "fmt ", fmt_body(1, 1, 16000, 16), 16);
    Bytes short_fmt;
    add_chunk(short_fmt, "fmt ", {1, 0, 1, 0}, 4);
    Bytes not_wave = simple(fmt_body(1, 1, 16000, 16), {});
    // Overwrites the form type after the RIFF tag and size, leaving a valid RIFF container of
    // another kind.
    std::memcpy(not_wave.data() + 8, "AVI ", 4);

    // Unsupported means a readable format block that describes samples the reader does not decode;
    // BadFormat means the block is absent, too short, impossible, or placed after the data. A file
    // with no chunks at all is BadFormat, so the missing format is reported ahead of the missing
    // data.
    const struct {
        const char* name;
        Bytes file;
        WavErrorKind kind;
    } cases[] = {
        {"too short", {'R', 'I', 'F', 'F'}, WavErrorKind::NotWave},
        {"not wave", not_wave, WavErrorKind::NotWave},
        {"adpcm", simple(fmt_body(2, 1, 16000, 4), {0}), WavErrorKind::Unsupported},
        {"float64", simple(fmt_body(3, 1, 16000, 64), {}), WavErrorKind::Unsupported},
        {"pcm12", simple(fmt_body(1, 1, 16000, 12), {}), WavErrorKind::Unsupported},
        {"no channels", simple(fmt_body(1, 0, 16000, 16), {}), WavErrorKind::BadFormat},
        {"short fmt", riff(short_fmt), WavErrorKind::BadFormat},
        {"no fmt", riff({}), WavErrorKind::BadFormat},
        {"data before fmt", riff(data_first), WavErrorKind::BadFormat},
        {"no data", riff(fmt_only), WavErrorKind::NoData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = WavReader::from_bytes(c.file);
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind, c.kind);
    }
}

// The header view keeps what the decoding reader refuses or cuts: any sample
// width, and the data size as declared.
TEST(Wav, HeaderViewKeepsWidthAndDeclaredSize)
{
    // Ten bytes of data against 1000 declared, in a 64-bit float format that WavReader refuses.
    Bytes cut;
    add_chunk(cut, "fmt ", fmt_body(3, 2, 48000, 64), 16);
    add_chunk(cut, "data", Bytes(10, 0), 1000);
    auto header = parse_wav_header(riff(cut));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->spec, (WavSpec{48000, 2, 64, SampleFormat::Float}));
    // The first audio byte follows the 12-byte RIFF header, the format chunk's 8-byte header and
    // 16-byte body, and the data chunk's own 8-byte header.
    EXPECT_EQ(header->data_offset, 12u + 8u + 16u + 8u);
    EXPECT_EQ(header->declared_data_bytes, 1000u);

    // The relaxed view accepts any width but not any encoding: this tag is refused here as well.
    auto adpcm = parse_wav_header(simple(fmt_body(2, 1, 16000, 4), {0}));
    ASSERT_FALSE(adpcm);
    EXPECT_EQ(adpcm.error().kind, WavErrorKind::Unsupported);
}

// A file's start and size against what its header claims: the audio
// present (never more than the file holds) and whether the claim is refused.
TEST(Wav, ClaimedLengthAgainstTheFile)
{
    // Produces only the first 44 bytes of a file. The size is passed separately, so no audio has
    // to be built; in this format 32000 bytes last one second.
    const auto head = [](std::uint32_t declared) {
        Bytes chunks;
        add_chunk(chunks, "fmt ", fmt_body(1, 1, 16000, 16), 16);
        add_chunk(chunks, "data", {}, declared);
        return riff(chunks);
    };
    // Only 100 of the 5,000,000 bytes are present, so the data chunk cannot be reached from this
    // head. Whether that is refused depends on the file size: at 6,000,000 there is more to come,
    // while a file that ends with the head has no data to reach.
    Bytes late;  // a chunk too large for the window before the data chunk
    add_chunk(late, "fmt ", fmt_body(1, 1, 16000, 16), 16);
    add_chunk(late, "JUNK", Bytes(100, 0), 5'000'000);
    const std::string shortfall = "Het WAV-bestand is onvolledig of beschadigd: volgens de kop bevat het ";
    const std::string beyond = "Het WAV-bestand is onvolledig of beschadigd: de audio begint pas na de eerste 4 MB";
    // Present seconds follow the smaller of the declared size and the bytes after the header.
    // 0xFFFFFFFF bytes would last 134217 seconds, or 37:16:57. A reader that goes on to the end
    // accepts that value as a placeholder, but 0xFFFFFFFE is taken as a real claim and refused by
    // both.
    const struct {
        const char* name;
        Bytes head;
        std::uint64_t file_size;
        std::optional<double> present_seconds;
        std::string refusal;          // its start; empty: none
        std::string decoder_refusal;  // the same for a reader that reads to the end
    } cases[] = {
        {"the claim matches", head(32000), 44 + 32000, 1.0, "", ""},
        {"less claimed than the file holds", head(16000), 44 + 32000, 0.5, "", ""},
        {"one second more claimed", head(64000), 44 + 32000, 1.0, shortfall + "0:00:02 audio, maar er is maar 0:00:01",
         shortfall + "0:00:02 audio, maar er is maar 0:00:01"},
        {"0xFFFFFFFF claimed", head(0xFFFFFFFF), 44 + 32000, 1.0, shortfall + "37:16:57 audio, maar er is maar 0:00:01",
         ""},
        {"0xFFFFFFFE claimed", head(0xFFFFFFFE), 44 + 32000, 1.0, shortfall + "37:16:57 audio, maar er is maar 0:00:01",
         shortfall + "37:16:57 audio, maar er is maar 0:00:01"},
        {"data chunk beyond the window", riff(late), 6'000'000, std::nullopt, beyond, ""},
        {"data chunk beyond a file that ends there", riff(late), riff(late).size(), std::nullopt, "", ""},
        {"no WAV", Bytes{'h', 'a', 'l', 'l', 'o'}, 5, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wav_present_seconds(WavFileHead{c.head, c.file_size}), c.present_seconds);
        // The same head is judged for both kinds of reader, because a wrong size harms one that
        // trusts it but not always one that reads to the end.
        for (const auto& [reader, expected] : {std::pair{HeaderReader::TakesSizeAsDeclared, c.refusal},
                                               std::pair{HeaderReader::ReadsToTheEnd, c.decoder_refusal}}) {
            const auto refusal = wav_claim_refusal(c.head, c.file_size, reader);
            EXPECT_EQ(refusal.has_value(), !expected.empty()) << static_cast<int>(reader);
            if (refusal) {
                // Only the start of the message is fixed, so the wording after it may change.
                EXPECT_TRUE(refusal->starts_with(expected)) << *refusal;
            }
        }
    }
}

} // namespace
} // namespace scribolant::wav
