/*
 * Reads an audio file through FFmpeg and writes it out as 16 kHz mono PCM. decode_upload_to_pcm
 * runs the whole job: packets come in through callbacks over our file handle, drain_frames hands
 * the decoded frames to Decode, and Decode mixes them to mono, converts the rate chunk by chunk
 * and passes the result to write_pcm16_samples. Decode must be started before the first frame and
 * finished after the last, because samples short of a chunk wait inside it. Nothing here deletes
 * the output after a failure, so part of a recording can remain there.
 */
#include "audio_ingest/decode.h"

#include "audio_ingest/ingest_folder.h"
#include "common/resample/resample.h"
#include "platform/file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace scribolant::audio_ingest {

namespace {

using Kind = IngestDecodeError::Kind;

constexpr int read_ahead_bytes = 64 * 1024;
constexpr std::size_t write_buffer_bytes = 8192;
// Besides the target rate this is Decode's batch size when no conversion is needed: one second of
// samples.
constexpr int output_rate = 16000;

// The demuxers of the accepted formats; a nested or playlist demuxer could
// open other files or protocols and is never used.
constexpr const char* allowed_demuxers = "wav,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,flac,ogg,matroska,webm";

IngestDecodeError failure(Kind kind, std::string detail = {}) { return IngestDecodeError{kind, std::move(detail)}; }

// Gives the number of the codec id, not its name: MP3 comes out as "codec(86017)".
std::string codec_text(AVCodecID id) { return "codec(" + std::to_string(static_cast<int>(id)) + ")"; }

// ---- the byte source over our own file handle --------------------------

int read_packet(void* opaque, std::uint8_t* buffer, int size)
{
    // The pointer is the platform::File given to avio_alloc_context, which must stay at its
    // address as long as the context lives.
    auto* file = static_cast<platform::File*>(opaque);
    auto n = file->read_some(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size));
    if (!n)
        return AVERROR(EIO);
    // FFmpeg expects an explicit end marker from a read callback; a plain 0 is not a valid way to
    // report the end.
    if (*n == 0)
        return AVERROR_EOF;
    return static_cast<int>(*n);
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence)
{
    auto* file = static_cast<platform::File*>(opaque);
    // With this flag FFmpeg asks for the file's size and wants the position left alone, so it is
    // handled before any seek.
    if (whence & AVSEEK_SIZE) {
        auto size = file->size();
        return size ? static_cast<std::int64_t>(*size) : AVERROR(EIO);
    }
    using From = platform::File::From;
    // The mask drops FFmpeg's extra flag bits, such as AVSEEK_FORCE, and leaves the SEEK_ value.
    const From from = (whence & 3) == SEEK_CUR ? From::Current : (whence & 3) == SEEK_END ? From::End : From::Start;
    auto at = file->seek(offset, from);
    return at ? static_cast<std::int64_t>(*at) : AVERROR(EIO);
}

// Nested opens (external references, playlists) are refused outright.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IoContextDeleter {
    void operator()(AVIOContext* io) const
    {
        if (!io)
            return;
        // avio_context_free leaves the buffer alone, so it is freed first. It is taken from the
        // context because FFmpeg may have replaced the one we allocated.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    // FFmpeg's free functions take the pointer's address and null it; here and in the deleters
    // below that is the parameter's own copy.
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// ---- samples -----------------------------------------------------------

// The decoder's standard conversions of its sample formats to floats.
float to_float(std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; }
float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Divided as a double, which holds every 32-bit value exactly, so rounding happens once, in the
// cast to float.
float to_float(std::int32_t v) { return static_cast<float>(v / 2147483648.0); }
float to_float(std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }
float to_float(float v) { return v; }
float to_float(double v) { return static_cast<float>(v); }

// Channel by channel into `mono`, so each frame's sum still adds its
// samples in channel order (the same floats as a frame-by-frame loop), while
// the format is looked at once per frame of audio rather than per sample.
template <typename Sample>
void mix_into(const AVFrame& frame, bool planar, int channels, float* mono)
{
    const auto n = static_cast<std::size_t>(frame.nb_samples);
    // One channel has the same layout in planar and packed formats, so it needs neither a stride
    // nor a division.
    if (channels == 1) {
        const auto* in = reinterpret_cast<const Sample*>(frame.extended_data[0]);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] = to_float(in[i]);
        return;
    }
    std::fill(mono, mono + n, 0.0f);
    for (int c = 0; c < channels; ++c) {
        // Planar audio has one plane per channel; packed audio has all channels in plane 0.
        // extended_data also reaches the planes beyond the eight that data can hold.
        const auto* in = reinterpret_cast<const Sample*>(frame.extended_data[planar ? c : 0]);
        const std::size_t first = planar ? 0 : static_cast<std::size_t>(c);
        // For packed stereo, channel 1 has first = 1 and stride = 2, so it reads in[1], in[3],
        // in[5] and so on.
        const std::size_t stride = planar ? 1 : static_cast<std::size_t>(channels);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] += to_float(in[first + i * stride]);
    }
    // Dividing by the channel count keeps the mix within the range of its inputs: 0.5 and -0.25
    // become 0.125.
    const float divisor = static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i)
        mono[i] /= divisor;
}

// Each frame of c samples becomes their sum in channel order divided by c.
void append_mono(const AVFrame& frame, std::vector<float>& out)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    // At least 1, so that an empty channel layout cannot lead to a division by zero in the mix.
    const int channels = std::max(1, frame.ch_layout.nb_channels);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(std::max(0, frame.nb_samples)));
    // Taken after the resize, which may move the vector's storage.
    float* mono = out.data() + at;
    // The packed form of the format lets S16 and S16P share one case; `planar` already holds the
    // difference.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return mix_into<std::uint8_t>(frame, planar, channels, mono);
    case AV_SAMPLE_FMT_S16:
        return mix_into<std::int16_t>(frame, planar, channels, mono);
    case AV_SAMPLE_FMT_S32:
        return mix_into<std::int32_t>(frame, planar, channels, mono);
    case AV_SAMPLE_FMT_S64:
        return mix_into<std::int64_t>(frame, planar, channels, mono);
    case AV_SAMPLE_FMT_FLT:
        return mix_into<float>(frame, planar, channels, mono);
    case AV_SAMPLE_FMT_DBL:
        return mix_into<double>(frame, planar, channels, mono);
    default:
        return;  // formats without a conversion stay silent (the resize left zeros)
    }
}

// ---- the decode --------------------------------------------------------

class Decode {
public:
    // The writer is kept by reference and must outlive this object. `most` counts samples at the
    // output rate, and `past_most` is the error given when a write would exceed it.
    Decode(BufferedWriter& writer, std::string codec, std::uint64_t most, Kind past_most)
        : m_writer(writer), m_codec(std::move(codec)), m_most(most), m_past_most(past_most)
    {
    }

    // input_rate must be above zero, as the ratio divides by it; decode_upload_to_pcm refuses
    // other rates beforehand.
    Status<IngestDecodeError> start(int input_rate)
    {
        if (input_rate == output_rate) {
            m_chunk = output_rate;
        } else {
            // The ratio is output over input, so 48000 Hz gives 1/3. The last argument asks for
            // chunks of one second of input.
            auto converter = resample::SincResampler::create(static_cast<double>(output_rate) / input_rate, 2.0, {},
                                                             static_cast<std::size_t>(std::max(1, input_rate)));
            if (!converter)
                return Err(failure(Kind::Decode, m_codec));
            m_converter.emplace(std::move(converter).value());
            m_chunk = m_converter->chunk_size();
        }
        // Less than one chunk stays behind between calls, so a frame of up to a chunk fits without
        // reallocation.
        m_pending.reserve(2 * m_chunk);
        return Ok{};
    }

    // Takes decoded mono samples; writes every whole chunk (or, without a
    // converter, everything once a chunk's worth has gathered).
    Status<IngestDecodeError> take(const AVFrame& frame)
    {
        append_mono(frame, m_pending);
        if (!m_converter) {
            if (m_pending.size() >= m_chunk)
                TRY(write_pending());
            return Ok{};
        }
        // Counts what the converter has consumed, so the vector is shifted once at the end and not
        // per chunk. With chunks of 48000 and 100000 samples pending, two chunks go out and 4000
        // samples stay.
        std::size_t used = 0;
        while (m_pending.size() - used >= m_chunk) {
            // Emptied first, so that write gets this chunk's output and nothing from the one
            // before.
            m_out.clear();
            if (!m_converter->process(std::span(m_pending).subspan(used, m_chunk), m_out))
                return Err(failure(Kind::Decode, m_codec));
            used += m_chunk;
            TRY(write(m_out));
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
        return Ok{};
    }

    Status<IngestDecodeError> finish()
    {
        // Also the way out when no frame gave any samples; the caller finds that case by written()
        // being 0.
        if (m_pending.empty())
            return Ok{};
        if (!m_converter)
            return write_pending();
        m_out.clear();
        // What remains is shorter than a chunk, since take has used up the whole ones, hence the
        // separate call for a partial chunk.
        if (!m_converter->process_partial(m_pending, m_out))
            return Err(failure(Kind::Decode, m_codec));
        m_pending.clear();
        return write(m_out);
    }

    std::uint64_t written() const { return m_written; }

private:
    Status<IngestDecodeError> write_pending()
    {
        TRY(write(m_pending));
        m_pending.clear();
        return Ok{};
    }

    // Nothing past the bound reaches the file: the decode ends there.
    Status<IngestDecodeError> write(std::span<const float> samples)
    {
        // m_written never exceeds m_most, so the subtraction cannot wrap. A block that does not
        // fit is refused whole: with 100 allowed and 90 written, 10 more pass and 11 fail without
        // any being written.
        if (samples.size() > m_most - m_written)
            return Err(failure(m_past_most));
        m_written += TRY(write_pcm16_samples(m_writer, samples));
        return Ok{};
    }

    BufferedWriter& m_writer;
    std::string m_codec;
    std::optional<resample::SincResampler> m_converter;
    std::size_t m_chunk = output_rate;
    std::vector<float> m_pending;  // mono input not yet converted
    std::vector<float> m_out;
    // Samples handed to the writer, some of which may still sit in its buffer until the flush.
    std::uint64_t m_written = 0;
    std::uint64_t m_most;
    Kind m_past_most;
};

// Every frame the decoder has ready after the last packet it was given.
Status<IngestDecodeError> drain_frames(AVCodecContext& codec, AVFrame& frame, Decode& decode)
{
    // Any non-zero answer ends the loop: the decoder wants more input, is at its end, or failed on
    // this data. None of these stops the decode.
    while (avcodec_receive_frame(&codec, &frame) == 0) {
        auto taken = decode.take(frame);
        // Released before the result is checked, so the frame's buffers are given back on the
        // error path too.
        av_frame_unref(&frame);
        TRY(std::move(taken));
    }
    return Ok{};
}

} // namespace

std::string IngestDecodeError::display() const
{
    if (kind == Kind::TooLong)
        return std::string(too_long_text);
    if (kind == Kind::NoRoom)
        return std::string(no_room_text);
    if (kind == Kind::Unsupported || kind == Kind::Decode)
        return unreadable_audio_text(detail);
    // Io and NoAudio end here, so an aborted import shows the same sentence as an unreadable file.
    return unreadable_audio_text();
}

Result<std::uint64_t, IngestDecodeError> write_pcm16_samples(BufferedWriter& writer, std::span<const float> samples)
{
    std::string bytes;
    bytes.resize(samples.size() * 2);
    std::size_t at = 0;
    for (float x : samples) {
        std::int32_t value = 0;
        // NaN would pass through the clamp, and converting it to an integer is undefined, so it is
        // left at 0.
        if (!std::isnan(x)) {
            const float clamped = std::clamp(x, -1.0f, 1.0f);
            // The two scales match the uneven range of 16 bits: -1.0 gives -32768 and 1.0 gives
            // 32767. The cast truncates, so 0.5 (16383.5) becomes 16383.
            const float scaled = clamped < 0.0f ? clamped * 32768.0f : clamped * 32767.0f;
            value = std::clamp(static_cast<std::int32_t>(scaled), std::int32_t{-32768}, std::int32_t{32767});
        }
        // Going through unsigned makes the byte order independent of the machine: -2 is 0xFFFE and
        // is stored as FE FF.
        const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        bytes[at++] = static_cast<char>(bits & 0xFF);
        bytes[at++] = static_cast<char>(bits >> 8);
    }
    if (!writer.write(bytes))
        return Err(failure(Kind::Io));
    return static_cast<std::uint64_t>(samples.size());
}

Result<std::uint64_t, IngestDecodeError> decode_upload_to_pcm(const fs::path& source, const fs::path& output,
                                                             std::string_view ext_hint, const AbortCheck& aborted,
                                                             const DecodeBounds& bounds)
{
    // A caller's own check replaces the shared abort flag; the two are not combined.
    const AbortCheck stop = aborted ? aborted : [] { return ingest_abort_flag().load(std::memory_order_relaxed); };
    // This setting holds for the whole process, not just for this decode.
    av_log_set_level(AV_LOG_QUIET);

    auto opened = platform::File::open_regular_read(source);
    if (!opened)
        return Err(failure(Kind::Io));
    // Declared before the IO context that points to it, so it is destroyed after it.
    platform::File file = std::move(opened).value();

    auto* buffer = static_cast<unsigned char*>(av_malloc(read_ahead_bytes));
    if (!buffer)
        return Err(failure(Kind::Io));
    std::unique_ptr<AVIOContext, IoContextDeleter> io(
        avio_alloc_context(buffer, read_ahead_bytes, 0, &file, read_packet, nullptr, seek_source));
    if (!io) {
        // Without a context the deleter has nothing to free, so the buffer is still ours.
        av_free(buffer);
        return Err(failure(Kind::Io));
    }

    // The name only carries the extension hint to the prober.
    const std::string hint_name = "source." + std::string(ext_hint);
    const AVInputFormat* input_format = nullptr;
    // A failed probe gives a negative score, which the test below refuses as well. The probed
    // bytes are put back, so the open starts at the beginning.
    const int score = av_probe_input_buffer2(io.get(), &input_format, hint_name.c_str(), nullptr, 0, 0);
    // A score at or below the library's own retry mark is a guess from a
    // few stray bytes, not a recognised container.
    if (score <= AVPROBE_SCORE_RETRY || !input_format || av_match_list(input_format->name, allowed_demuxers, ',') <= 0)
        return Err(failure(Kind::Unsupported, "container"));

    // Stays a raw pointer until the open succeeds, because avformat_open_input frees the context
    // itself on failure.
    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format)
        return Err(failure(Kind::Io));
    raw_format->pb = io.get();
    // Makes closing the format leave `pb` alone; `io` owns it and is destroyed after the format.
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_format->io_open = refuse_nested_open;
    raw_format->format_whitelist = av_strdup(allowed_demuxers);
    raw_format->protocol_whitelist = av_strdup("none");
    if (avformat_open_input(&raw_format, hint_name.c_str(), input_format, nullptr) < 0)
        return Err(failure(Kind::Unsupported, "container"));  // the context is freed on failure
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
    (void)avformat_find_stream_info(format.get(), nullptr);

    const int track = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (track < 0)
        return Err(failure(Kind::NoAudio));
    const AVCodecParameters* parameters = format->streams[track]->codecpar;
    const std::string codec = codec_text(parameters->codec_id);
    if (parameters->sample_rate <= 0)
        return Err(failure(Kind::Decode, codec));

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return Err(failure(Kind::Unsupported, codec));
    std::unique_ptr<AVCodecContext, CodecDeleter> codec_context(avcodec_alloc_context3(decoder));
    if (!codec_context || avcodec_parameters_to_context(codec_context.get(), parameters) < 0 ||
        avcodec_open2(codec_context.get(), decoder, nullptr) < 0)
        return Err(failure(Kind::Unsupported, codec));

    // Created once the container, track and decoder are accepted, so a file refused earlier leaves
    // an existing output untouched.
    auto created = platform::File::create_truncate(output);
    if (!created)
        return Err(failure(Kind::Io));
    platform::File out = std::move(created).value();
    BufferedWriter writer([&out](std::string_view bytes) { return out.write_all(bytes); }, write_buffer_bytes);

    // The tighter bound decides both the limit and the error. Room for 1000000 samples stops there
    // with NoRoom; room equal to `longest` reports TooLong.
    const bool room_first = bounds.room && *bounds.room < bounds.longest;
    Decode decode(writer, codec, room_first ? *bounds.room : bounds.longest, room_first ? Kind::NoRoom : Kind::TooLong);
    TRY(decode.start(parameters->sample_rate));

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame)
        return Err(failure(Kind::Io));
    for (;;) {
        if (stop())
            return Err(failure(Kind::Io));
        // The end of the file and a read error both leave the loop, and what was decoded so far is
        // still finished and kept.
        if (av_read_frame(format.get(), packet.get()) < 0)
            break;
        // Looked up before the unref below, which resets the packet's fields.
        const bool ours = packet->stream_index == track;
        // A packet the decoder refuses is dropped; the next one may be fine.
        const bool sent = ours && avcodec_send_packet(codec_context.get(), packet.get()) == 0;
        av_packet_unref(packet.get());
        if (sent)
            TRY(drain_frames(*codec_context, *frame, decode));
    }
    // Frames the decoder still holds back (codecs with delay).
    if (avcodec_send_packet(codec_context.get(), nullptr) == 0)
        TRY(drain_frames(*codec_context, *frame, decode));
    // Must come before the flush, as it can still write the last partial chunk.
    TRY(decode.finish());

    if (!writer.flush() || !out.close())
        return Err(failure(Kind::Io));
    if (decode.written() == 0)
        return Err(failure(Kind::NoAudio));
    return decode.written();
}

} // namespace scribolant::audio_ingest
