/*
 * Reads RIFF/WAVE images and writes 16-bit PCM files. One walk over the chunk list yields the
 * format, the place of the samples and the data size as declared. WavReader cuts that size to the
 * bytes present and decodes from a copy of the whole file in memory, while the claim check
 * compares declared with present and words the refusal. WavWriter works in a fixed order: create
 * lays a header with data size 0, write collects samples in a buffer that is flushed when full,
 * and finalize flushes the rest, rewrites the header and closes the file.
 */
#include "common/wav/wav.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

namespace scribolant::wav {

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
// With this tag the real coding stands further on in the fmt chunk, in the sub-format.
constexpr std::uint16_t format_extensible = 0xFFFE;
// 65536 samples, so a full buffer goes out as one block of 131072 bytes.
constexpr std::size_t writer_buffer_samples = 1 << 16;

// Built byte by byte, so the result depends on neither the host's byte order nor alignment. The
// caller must have checked that the bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Compares exactly four bytes, case and spaces included, which is why the format tag is passed as
// "fmt " with its trailing space.
bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

WavError error(WavErrorKind kind, std::string detail = {}) { return WavError{kind, std::move(detail)}; }

WavError io_error(int err) { return error(WavErrorKind::Io, std::generic_category().message(err)); }

// Decodable limits the sample width to those the sample getters can unpack. Any lets every width
// through, even 0, so its callers must guard their divisions by the frame size.
enum class WidthCheck { Decodable, Any };

Result<WavSpec, WavError> parse_fmt(const std::uint8_t* p, std::size_t size, WidthCheck width_check)
{
    // The fields read below end at byte 16, so a shorter chunk is refused before any of them is
    // touched.
    if (size < 16)
        return Err(error(WavErrorKind::BadFormat, "fmt " + std::to_string(size) + " bytes"));
    std::uint16_t tag = le16(p);
    WavSpec spec;
    // Byte rate and block align, at offsets 8 to 13, are skipped and not compared with the other
    // fields.
    spec.channels = le16(p + 2);
    spec.sample_rate = le32(p + 4);
    spec.bits_per_sample = le16(p + 14);
    if (tag == format_extensible) {
        // cbSize, valid bits, channel mask, then the sub-format GUID whose
        // first two bytes are the plain format tag.
        if (size < 40)
            return Err(error(WavErrorKind::BadFormat, "extensible fmt " + std::to_string(size) + " bytes"));
        // From here on the sub-format's tag decides, so extensible PCM and plain PCM take the same
        // path.
        tag = le16(p + 24);
    }
    if (tag == format_pcm)
        spec.sample_format = SampleFormat::Int;
    else if (tag == format_float)
        spec.sample_format = SampleFormat::Float;
    else
        return Err(error(WavErrorKind::Unsupported, "format " + std::to_string(tag)));
    // Refused under both width checks, because duration_seconds divides by the channel count.
    if (spec.channels == 0)
        return Err(error(WavErrorKind::BadFormat, "0 channels"));
    if (width_check == WidthCheck::Any)
        return spec;
    const auto bits = spec.bits_per_sample;
    // Integers may be 8, 16, 24 or 32 bits wide, floats only 32. WavReader relies on this when it
    // divides by the bytes per sample and picks a decoding loop.
    const bool ok = spec.sample_format == SampleFormat::Int ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                                            : bits == 32;
    if (!ok)
        return Err(error(WavErrorKind::Unsupported, std::to_string(bits) + " bits"));
    return spec;
}

} // namespace

// Joins the text for the kind and the detail, if there is one: Unsupported with "format 2" reads
// "niet-ondersteund WAV-formaat: format 2".
std::string WavError::display() const
{
    std::string text;
    switch (kind) {
    case WavErrorKind::Io: text = "bestandsfout"; break;
    case WavErrorKind::NotWave: text = "geen RIFF/WAVE-bestand"; break;
    case WavErrorKind::BadFormat: text = "ongeldig fmt-blok"; break;
    case WavErrorKind::Unsupported: text = "niet-ondersteund WAV-formaat"; break;
    case WavErrorKind::NoData: text = "geen data-blok"; break;
    case WavErrorKind::WrongSampleFormat: text = "verkeerd sampleformaat"; break;
    case WavErrorKind::TooLarge: text = "te veel audio voor één WAV-bestand"; break;
    }
    if (!detail.empty())
        text += ": " + detail;
    return text;
}

namespace {

// Walks the chunk list up to the data chunk's header.
Result<WavHeader, WavError> walk_chunks(std::span<const std::uint8_t> bytes, WidthCheck width_check)
{
    // The signature takes 12 bytes: "RIFF", a size and "WAVE". The size is not used; the walk is
    // bounded by the bytes actually given.
    if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE"))
        return Err(error(WavErrorKind::NotWave));
    std::optional<WavSpec> spec;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* head = bytes.data() + at;
        // Held in 64 bits so that adding a declared size near 4 GiB to an offset below cannot wrap
        // around.
        const std::uint64_t size = le32(head + 4);
        const std::size_t body = at + 8;
        const std::size_t present = bytes.size() - body;
        if (tag_is(head, "fmt ")) {
            // Unlike a data chunk, a fmt chunk must be present in full, since its fields are read
            // at once.
            if (size > present)
                return Err(error(WavErrorKind::BadFormat, "fmt past the end"));
            spec = TRY(parse_fmt(head + 8, static_cast<std::size_t>(size), width_check));
        } else if (tag_is(head, "data")) {
            // The walk ends at the first data chunk, so the format must be known by then; a fmt
            // chunk that comes later is not looked for.
            if (!spec)
                return Err(error(WavErrorKind::BadFormat, "data before fmt"));
            // The size goes out as declared, even past the end of the bytes. Cutting it is left to
            // the callers.
            return WavHeader{*spec, body, size};
        }
        // Chunks are padded to an even length.
        const std::uint64_t next = body + size + (size & 1);
        // A chunk of 5 bytes at offset 12 puts the next one at 12 + 8 + 5 + 1 = 26. If that lies
        // past the end, no further header can be read and the walk stops.
        if (next > bytes.size())
            break;
        at = static_cast<std::size_t>(next);
    }
    if (!spec)
        return Err(error(WavErrorKind::BadFormat, "no fmt chunk"));
    return Err(error(WavErrorKind::NoData));
}

} // namespace

Result<WavLayout, WavError> parse_wav_layout(std::span<const std::uint8_t> bytes)
{
    const WavHeader header = TRY(walk_chunks(bytes, WidthCheck::Decodable));
    WavLayout layout;
    layout.spec = header.spec;
    layout.data_offset = header.data_offset;
    // The walk only returns a data offset within the bytes, so this subtraction cannot wrap.
    const std::size_t present = bytes.size() - header.data_offset;
    const std::size_t sample_bytes = header.spec.bits_per_sample / 8u;
    const std::size_t available =
        header.declared_data_bytes < present ? static_cast<std::size_t>(header.declared_data_bytes) : present;
    // Cuts to whole samples, not whole frames: 100 bytes of 24-bit data keep 99. In stereo the
    // last frame may therefore still lack a channel.
    layout.data_bytes = available - available % sample_bytes;
    return layout;
}

Result<WavHeader, WavError> parse_wav_header(std::span<const std::uint8_t> bytes)
{
    return walk_chunks(bytes, WidthCheck::Any);
}

Result<WavFileHead, WavError> read_wav_head(const std::filesystem::path& path, std::size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Err(io_error(errno ? errno : ENOENT));
    std::error_code ec;
    WavFileHead head;
    head.file_size = std::filesystem::file_size(path, ec);
    if (ec)
        return Err(error(WavErrorKind::Io, ec.message()));
    // The minimum is taken in 64 bits before narrowing, so a huge file size cannot be truncated to
    // a small one first.
    head.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(head.file_size, limit)));
    in.read(reinterpret_cast<char*>(head.bytes.data()), static_cast<std::streamsize>(head.bytes.size()));
    // Keeps only what was really read, in case the file became shorter after its size was taken.
    head.bytes.resize(static_cast<std::size_t>(in.gcount()));
    // A read that meets the end early sets the eof and fail bits but not bad, so only a real read
    // error is reported here.
    if (in.bad())
        return Err(error(WavErrorKind::Io, "read failed"));
    return head;
}

std::optional<double> wav_present_seconds(const WavFileHead& head)
{
    auto header = parse_wav_header(head.bytes);
    if (!header)
        return std::nullopt;
    // Widths below 8 bits give 0 here, which the next check turns into "no answer" instead of a
    // division by zero.
    const std::uint64_t frame_bytes = std::uint64_t{header->spec.channels} * (header->spec.bits_per_sample / 8u);
    if (frame_bytes == 0 || header->spec.sample_rate == 0)
        return std::nullopt;
    // Measured against the size of the whole file, as the head may hold only its first part.
    const std::uint64_t present = head.file_size > header->data_offset ? head.file_size - header->data_offset : 0;
    const std::uint64_t bytes = std::min(present, header->declared_data_bytes);
    // The integer division drops a partial frame. With 16 kHz mono 16-bit data at offset 44, a
    // file of 32044 bytes gives 32000 / 2 / 16000 = 1 second.
    return static_cast<double>(bytes / frame_bytes) / header->spec.sample_rate;
}

namespace {

std::string clock_text(double seconds)
{
    // Fractions are cut, not rounded: 3725.9 seconds becomes 1:02:05.
    const auto whole = static_cast<std::uint64_t>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
    return text;
}

// The data size a writer that cannot seek back leaves: "until the end".
constexpr std::uint64_t open_ended_data_size = 0xFFFFFFFF;

std::string unreliable_wav_text(const std::string& why)
{
    return "Het WAV-bestand is onvolledig of beschadigd: " + why +
           ". Kies het volledige bestand of neem opnieuw op.";
}

// True when `head` is a RIFF/WAVE start whose chunk list runs past its end
// before a data chunk's header.
bool data_chunk_beyond(std::span<const std::uint8_t> head)
{
    if (head.size() < 12 || !tag_is(head.data(), "RIFF") || !tag_is(head.data() + 8, "WAVE"))
        return false;
    // Each step moves at least 8 bytes on, so the loop ends even on chunks of size 0.
    std::uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const std::uint8_t* chunk = head.data() + at;
        if (tag_is(chunk, "data"))
            return false;
        const std::uint64_t size = le32(chunk + 4);
        at += 8 + size + (size & 1);
    }
    // Only the given bytes ran out; whether a data chunk follows at all is not known here.
    return true;
}

} // namespace

std::optional<std::string> wav_claim_refusal(std::span<const std::uint8_t> head, std::uint64_t file_size,
                                             HeaderReader reader)
{
    const bool as_declared = reader == HeaderReader::TakesSizeAsDeclared;
    auto header = parse_wav_header(head);
    if (!header) {
        // If the head is already the whole file, nothing can lie beyond it, and the broken file is
        // left for the decoder to report.
        if (as_declared && file_size > head.size() && data_chunk_beyond(head))
            return unreliable_wav_text(
                "de audio begint pas na de eerste 4 MB, zodat niet te controleren is hoeveel audio het bevat");
        return std::nullopt;
    }
    // Only a reader that goes on to the real end can use an open-ended size. For the other kind it
    // counts as an ordinary length and is compared below.
    if (!as_declared && header->declared_data_bytes == open_ended_data_size)
        return std::nullopt;
    const std::uint64_t present = file_size > header->data_offset ? file_size - header->data_offset : 0;
    // Declared and present sizes are compared in these units. With 2-byte frames, 1001 declared
    // against 1000 present is 500 frames on both sides and passes; 1002 makes 501 and is refused.
    const std::uint64_t frame_bytes = std::uint64_t{header->spec.channels} * (header->spec.bits_per_sample / 8u);
    const double bytes_per_second = static_cast<double>(header->spec.sample_rate) * static_cast<double>(frame_bytes);
    // Whole frames: a trailing partial sample is dropped by every reader.
    if (frame_bytes == 0 || bytes_per_second <= 0 || header->declared_data_bytes / frame_bytes <= present / frame_bytes)
        return std::nullopt;
    // At 32000 bytes per second, 115200000 declared and 57600000 present bytes are reported as
    // 1:00:00 and 0:30:00.
    return unreliable_wav_text("volgens de kop bevat het " +
                               clock_text(static_cast<double>(header->declared_data_bytes) / bytes_per_second) +
                               " audio, maar er is maar " + clock_text(static_cast<double>(present) / bytes_per_second) +
                               " aanwezig");
}

Result<WavReader, WavError> WavReader::open(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Err(io_error(errno ? errno : ENOENT));
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return Err(error(WavErrorKind::Io, ec.message()));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        return Err(error(WavErrorKind::Io, "read failed"));
    return from_bytes(std::move(bytes));
}

Result<WavReader, WavError> WavReader::from_bytes(std::vector<std::uint8_t> bytes)
{
    WavReader reader;
    // Parsing comes before the move, which would leave nothing to parse. The layout holds offsets,
    // not pointers, so it stays valid for the moved bytes.
    reader.m_layout = TRY(parse_wav_layout(bytes));
    reader.m_bytes = std::move(bytes);
    return reader;
}

std::size_t WavReader::sample_count() const { return m_layout.data_bytes / (spec().bits_per_sample / 8u); }

double WavReader::duration_seconds() const
{
    if (spec().sample_rate == 0)
        return 0.0;
    // Dividing as integers first drops an incomplete last frame: 5 stereo samples count as 2
    // frames.
    return static_cast<double>(sample_count() / spec().channels) / spec().sample_rate;
}

std::span<const std::uint8_t> WavReader::data() const
{
    // The span borrows m_bytes and must not outlive the reader.
    return std::span(m_bytes).subspan(m_layout.data_offset, m_layout.data_bytes);
}

Result<std::vector<std::int32_t>, WavError> WavReader::int_samples() const
{
    if (spec().sample_format != SampleFormat::Int)
        return Err(error(WavErrorKind::WrongSampleFormat, "float data"));
    const auto bytes = data();
    const std::size_t n = sample_count();
    std::vector<std::int32_t> out(n);
    const std::uint8_t* p = bytes.data();
    switch (spec().bits_per_sample) {
    // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -128 and 255 becomes 127.
    case 8:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::int32_t>(p[i]) - 128;
        break;
    case 16:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::int16_t>(le16(p + 2 * i));
        break;
    case 24:
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t u = static_cast<std::uint32_t>(p[3 * i]) | (static_cast<std::uint32_t>(p[3 * i + 1]) << 8) |
                                    (static_cast<std::uint32_t>(p[3 * i + 2]) << 16);
            // Moves the 24-bit sign to bit 31 and shifts back arithmetically to spread it:
            // 0x800000 becomes -8388608 and 0xFFFFFF becomes -1.
            out[i] = static_cast<std::int32_t>(u << 8) >> 8;
        }
        break;
    // Only 32 bits can arrive here, as parsing refused every other width.
    default:
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::int32_t>(le32(p + 4 * i));
        break;
    }
    return out;
}

Result<std::vector<float>, WavError> WavReader::float_samples() const
{
    if (spec().sample_format != SampleFormat::Float)
        return Err(error(WavErrorKind::WrongSampleFormat, "integer data"));
    const auto bytes = data();
    std::vector<float> out(sample_count());
    // The bits are taken over unchanged; values outside -1 to 1 are not clamped.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::bit_cast<float>(le32(bytes.data() + 4 * i));
    return out;
}

Result<std::vector<std::int16_t>, WavError> WavReader::pcm16_samples() const
{
    if (spec().sample_format != SampleFormat::Int || spec().bits_per_sample != 16)
        return Err(error(WavErrorKind::WrongSampleFormat, std::to_string(spec().bits_per_sample) + " bits"));
    const auto bytes = data();
    std::vector<std::int16_t> out(sample_count());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(le16(bytes.data() + 2 * i));
    return out;
}

std::array<std::uint8_t, 44> pcm16_header(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t data_bytes)
{
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
    put32(h.data() + 4, 36 + data_bytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 16);
    put16(h.data() + 20, format_pcm);
    put16(h.data() + 22, channels);
    put32(h.data() + 24, sample_rate);
    // For 16000 Hz mono this is 32000 bytes per second, with 2 bytes per frame in the next field.
    put32(h.data() + 28, sample_rate * 2u * channels);
    put16(h.data() + 32, static_cast<std::uint16_t>(2u * channels));
    put16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(h.data() + 40, data_bytes);
    return h;
}

Status<WavError> write_pcm16(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                             std::span<const std::int16_t> samples)
{
    auto writer = TRY(WavWriter::create(path, sample_rate, channels));
    // On an error the function returns without finalizing, so the file stays behind with the data
    // size 0 in its header.
    TRY(writer.write(samples));
    return writer.finalize();
}

Result<WavWriter, WavError> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                              std::uint16_t channels)
{
    // Checked before the file is opened, because opening empties an existing file.
    if (channels == 0)
        return Err(error(WavErrorKind::BadFormat, "0 channels"));
    WavWriter writer;
    writer.m_path = path;
    writer.m_sample_rate = sample_rate;
    writer.m_channels = channels;
    // Cleared so that an older error is not reported as the cause; if the stream sets none, EIO
    // stands in.
    errno = 0;
    writer.m_out.open(path, std::ios::binary | std::ios::trunc);
    if (!writer.m_out)
        return Err(io_error(errno ? errno : EIO));
    const auto header = pcm16_header(sample_rate, channels, 0);
    writer.m_out.write(reinterpret_cast<const char*>(header.data()), header.size());
    if (!writer.m_out)
        return Err(io_error(errno ? errno : EIO));
    writer.m_buffer.reserve(writer_buffer_samples);
    return writer;
}

Status<WavError> WavWriter::flush_buffer()
{
    if (m_buffer.empty())
        return Ok{};
    std::vector<std::uint8_t> bytes(m_buffer.size() * 2);
    for (std::size_t i = 0; i < m_buffer.size(); ++i)
        put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(m_buffer[i]));
    m_buffer.clear();
    errno = 0;
    m_out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!m_out)
        return Err(io_error(errno ? errno : EIO));
    return Ok{};
}

Status<WavError> WavWriter::write(std::span<const std::int16_t> samples)
{
    if (!m_out.is_open())
        return Err(error(WavErrorKind::Io, "writer closed"));
    // The whole span is refused before any of it is buffered, so the samples accepted earlier can
    // still be finalized.
    if (m_data_bytes + 2 * samples.size() > max_pcm16_data_bytes)
        return Err(error(WavErrorKind::TooLarge));
    m_data_bytes += 2 * samples.size();
    for (std::int16_t s : samples) {
        m_buffer.push_back(s);
        if (m_buffer.size() == writer_buffer_samples)
            TRY(flush_buffer());
    }
    return Ok{};
}

Status<WavError> WavWriter::finalize()
{
    if (!m_out.is_open())
        return Err(error(WavErrorKind::Io, "writer closed"));
    // Must come before the seek: writes go to the current position, so samples flushed afterwards
    // would not land at the end of the data.
    TRY(flush_buffer());
    // The limit in write keeps the count within 32 bits.
    const auto header = pcm16_header(m_sample_rate, m_channels, static_cast<std::uint32_t>(m_data_bytes));
    errno = 0;
    m_out.seekp(0);
    m_out.write(reinterpret_cast<const char*>(header.data()), header.size());
    // Closing pushes out what the stream still holds, so the state is tested only afterwards. From
    // then on write and finalize answer "writer closed".
    m_out.close();
    if (m_out.fail())
        return Err(io_error(errno ? errno : EIO));
    return Ok{};
}

} // namespace scribolant::wav
