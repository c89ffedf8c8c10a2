/*
 * Collects an uploaded audio file piece by piece, decodes it to PCM and hands that out in slices.
 * The calls share no memory, only the upload's folder, which each finds again from the sanitised
 * id. Pieces come first, then ingest_decode_finish, then any number of read_pcm_slice calls, and
 * ingest_cleanup at the end. The extension names the source file, so adding and finishing must be
 * given ones that normalise alike.
 */
#include "audio_ingest/upload_commands.h"

#include "audio_ingest/decode.h"
#include "audio_ingest/ingest_folder.h"
#include "common/wav/wav.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"

#include <limits>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace scribolant::audio_ingest {

namespace {

constexpr const char* raw_body_expected = "Verwacht raw binary body, geen JSON";

std::string unsupported_ext_text(std::string_view normalized)
{
    return unreadable_audio_text("ext:" + std::string(normalized));
}

// A WAV whose header gives a size the file falls short of is a cut or
// doctored file; it is refused before decoding, with the same text as at the
// hand-off. The media decoder reads to the data's real end, so a streaming
// writer's open-ended size and a data chunk far into the file decode whole.
std::optional<std::string> wav_claim_problem(const fs::path& source)
{
    // Runs whatever the extension says, and reads only the head of the file, not the whole upload.
    auto head = wav::read_wav_head(source, wav::claim_window_bytes);
    if (!head)
        return std::nullopt;  // the decode reports an unreadable file
    return wav::wav_claim_refusal(head->bytes, head->file_size, wav::HeaderReader::ReadsToTheEnd);
}

} // namespace

// Every field is checked before the disk is touched, so a refused piece creates no folder and adds
// nothing to the source file.
Status<std::string> ingest_decode_add_chunk(const RawPiece& piece)
{
    if (!piece.ingest_id)
        return Err(std::string("Ontbrekende 'ingest-id' header"));
    if (!piece.ext)
        return Err(std::string("Ontbrekende 'ext' header"));
    const std::string id = platform::sanitize_id(*piece.ingest_id);
    if (id.empty())
        return Err(std::string("Ongeldige ingest-id"));
    const std::string ext = normalize_ingest_ext(*piece.ext);
    if (ext.empty())
        return Err(std::string("Ongeldige bestandsextensie"));
    if (!is_accepted_ingest_ext(ext))
        return Err(unsupported_ext_text(ext));
    if (!piece.body)
        return Err(std::string(raw_body_expected));

    auto root = ingest_root_dir();
    if (!root)
        return Err(std::string("Kan temp-map niet aanmaken"));
    const fs::path folder = *root / id;
    if (!platform::ensure_dir(folder))
        return Err(std::string("Kan temp-map niet aanmaken"));
    // Pieces are joined in the order of the calls and carry no position, so the caller must send
    // them in sequence, each once.
    auto file = platform::File::open_append(folder / ("source." + ext));
    if (!file)
        return Err(std::string("Kan bronbestand niet openen"));
    // The close is checked too, since a write error may show only there.
    if (!file->write_all(*piece.body) || !file->close())
        return Err(std::string("Kan bronbestand niet schrijven"));
    return Ok{};
}

void ingest_cleanup(std::string_view ingest_id)
{
    const std::string id = platform::sanitize_id(ingest_id);
    if (!id.empty())
        remove_ingest_dir(id);
}

// Counts at 16000 samples a second and drops the fraction: 8000 samples give 500 ms, 100 samples
// give 6 ms (6.25).
IngestStatus ingest_status_for(std::uint64_t sample_count)
{
    const double ms = static_cast<double>(sample_count) / 16000.0 * 1000.0;
    return IngestStatus{sample_count, static_cast<std::uint64_t>(ms)};
}

json::Value ingest_status_value(const IngestStatus& status)
{
    json::Value value = json::Value::object();
    value["status"] = "ok";
    value["sampleCount"] = status.sample_count;
    value["durationMs"] = status.duration_ms;
    return value;
}

Result<IngestStatus, std::string> ingest_decode_finish(std::string_view ingest_id, std::string_view ext_text,
                                                       std::optional<std::uint64_t> max_samples)
{
    const std::string id = platform::sanitize_id(ingest_id);
    if (id.empty())
        return Err(std::string("Ongeldige ingest-id"));
    const std::string ext = normalize_ingest_ext(ext_text);
    // An empty extension ends here as well. From this point a refused or failed decode removes the
    // whole folder, so the upload must start again from its first piece.
    if (!is_accepted_ingest_ext(ext)) {
        remove_ingest_dir(id);
        return Err(unsupported_ext_text(ext));
    }
    auto root = ingest_root_dir();
    if (!root)
        return Err(IngestDecodeError{IngestDecodeError::Kind::Io, {}}.display());
    const fs::path folder = *root / id;
    const fs::path source = folder / ("source." + ext);
    if (auto problem = wav_claim_problem(source)) {
        remove_ingest_dir(id);
        return Err(std::move(*problem));
    }
    auto decoded = decode_upload_to_pcm(source, folder / "decoded.pcm", ext, {}, DecodeBounds{.room = max_samples});
    if (!decoded) {
        remove_ingest_dir(id);
        return Err(decoded.error().display());
    }
    std::error_code ec;
    // Only the PCM is needed from now on. The error is dropped, as a source that cannot be deleted
    // does not spoil the decode.
    fs::remove(source, ec);
    return ingest_status_for(*decoded);
}

Result<std::string, std::string> read_pcm_slice(std::string_view ingest_id, std::uint64_t offset_samples,
                                                std::uint64_t len_samples)
{
    const std::string id = platform::sanitize_id(ingest_id);
    if (id.empty())
        return Err(std::string("Ongeldige ingest-id"));
    // Checked before anything is allocated, as the length sets the buffer size below.
    if (len_samples > max_slice_samples)
        return Err(std::string("Slice te groot"));
    auto root = ingest_root_dir();
    if (!root)
        return Err(std::string("Kan gedecodeerde audio niet openen"));
    auto file = platform::File::open_regular_read(*root / id / "decoded.pcm");
    if (!file)
        return Err(std::string("Kan gedecodeerde audio niet openen"));

    // 2 × offset, saturating; a position past the largest file offset is
    // refused by the system.
    constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
    // A sample takes two bytes. Plain doubling would wrap: an offset of 2^63 would become 0 and
    // read from the start. The clamped value fails the next test instead.
    const std::uint64_t position = offset_samples > max_u64 / 2 ? max_u64 : offset_samples * 2;
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !file->seek(static_cast<std::int64_t>(position)))
        return Err(std::string("Seek-fout"));

    const std::size_t wanted = static_cast<std::size_t>(len_samples * 2);
    std::string bytes(wanted, '\0');
    std::size_t got = 0;
    // Reaching the end of the file is no error: with 100 samples stored, 20 asked from offset 90
    // give 20 bytes, and an offset at the end gives an empty text.
    while (got < wanted) {
        auto n = file->read_some(bytes.data() + got, wanted - got);
        if (!n)
            return Err(std::string("Kan gedecodeerde audio niet lezen"));
        if (*n == 0)
            break;
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

} // namespace scribolant::audio_ingest
