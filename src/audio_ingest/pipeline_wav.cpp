/*
 * Receives a recording as a body of declared size and stores it as audio.wav only once its digest
 * holds. write_pipeline_wav checks the headers, takes the start of the body to test the WAV's own
 * size claim, then passes those bytes on together with the still open body. write_verified_wav
 * puts both through one staging file and one hash, and renames at the end. RawBody keeps the count
 * of bytes taken across both functions, so neither reads a byte twice and a body that stops early
 * is noticed in either.
 */
#include "audio_ingest/pipeline_wav.h"

#include "atomic_file/atomic_file.h"
#include "audio_ingest/session_folder.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "common/header_text.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "common/wav/wav.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

namespace scribolant::audio_ingest {

namespace fs = std::filesystem;

namespace {

// Written, read back and hashed one piece at a time. The buffers start
// small and grow with what has arrived, so a hand-off that stalls costs
// about what it sent, not a full piece (a page can open many).
constexpr std::size_t piece_bytes = 4 << 20;
// With grown() the buffer sizes run 64 KiB, 128 KiB, 256 KiB and so on, reaching the 4 MiB limit
// at the seventh piece.
constexpr std::size_t first_buffer_bytes = 64 << 10;

// The next size of a buffer that was filled whole.
std::size_t grown(std::size_t size, std::size_t limit) { return std::min(limit, std::max(first_buffer_bytes, 2 * size)); }

// Compares digit values, not characters, so "AB" equals "ab". A character that is not a hex digit
// makes the texts unequal, even when both hold the same one.
bool same_hex(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (hex_digit_value(a[i]) < 0 || hex_digit_value(a[i]) != hex_digit_value(b[i]))
            return false;
    return true;
}

// A SHA-256 digest is 32 bytes, hence exactly 64 digits; a longer or shorter text is refused
// before its characters are looked at.
bool is_sha256_hex(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (hex_digit_value(c) < 0)
            return false;
    return true;
}

// The lookup is case-sensitive, so the map must hold the name as written here. A value with
// unacceptable bytes gives the same empty answer as a missing header, and callers report both as
// missing.
std::optional<std::string> text_header(const std::map<std::string, std::string>& headers, const std::string& name)
{
    auto it = headers.find(name);
    if (it == headers.end() || !is_visible_header_value(it->second))
        return std::nullopt;
    return it->second;
}

// The user reads Dutch; the system's and the transport's own words go to the
// log.
std::string sys_text(const std::error_code& error)
{
    return platform::user_error_text(error, "write_pipeline_wav");
}

std::string incomplete_text(const std::string& detail)
{
    diag::err("[write_pipeline_wav] Body incomplete: " + detail);
    return "De WAV is niet volledig ontvangen: de overdracht brak af voordat de hele opname binnen was. Probeer het "
           "opnieuw.";
}

} // namespace

// The reader holds a view that it shortens on each call, which is why the lambda is mutable. The
// bytes are not copied: they must outlive this object.
RawBody::RawBody(std::string_view bytes)
    : m_size(bytes.size()),
      m_read([bytes](char* into, std::size_t size) mutable -> Result<std::size_t, std::string> {
          const std::size_t n = std::min(size, bytes.size());
          std::copy_n(bytes.data(), n, into);
          bytes.remove_prefix(n);
          return n;
      })
{
}

Result<std::size_t, std::string> RawBody::fill(char* into, std::size_t size)
{
    // The minimum is taken in 64 bits before the cast, so a large remainder is not cut where
    // size_t is narrower. With 8 of 10 bytes taken, a request for 4 becomes 2. Once all is taken,
    // want is 0 and the reader is not called again.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_size - m_taken));
    std::size_t got = 0;
    // The reader may hand over less than asked, so it is called until the request is met.
    while (got < want) {
        auto n = m_read(into + got, want - got);
        if (!n)
            return Err(std::move(n).error());
        // Nothing more while bytes are still owed means the sender stopped. With 60 of 100 taken
        // earlier and 10 in this call, the text says 70 of 100; m_taken itself moves only after a
        // complete fill.
        if (*n == 0)
            return Err(fmt::format("the body ended after {} of {} bytes", m_taken + got, m_size));
        got += *n;
    }
    m_taken += got;
    return got;
}

Result<VerifiedWav, std::string> write_verified_wav(const fs::path& folder, RawBody& body,
                                                    std::optional<std::string_view> expected_sha256,
                                                    std::string_view first)
{
    // An empty DigestAfterBody tests as false further on: the digest is still computed and
    // returned, but compared with nothing.
    if (!expected_sha256)
        return write_verified_wav(folder, body, DigestAfterBody(), first);
    const std::string expected(*expected_sha256);
    return write_verified_wav(folder, body, [&expected]() -> Result<std::string, std::string> { return expected; },
                              first);
}

Result<VerifiedWav, std::string> write_verified_wav(const fs::path& folder, RawBody& body,
                                                    const DigestAfterBody& expected_sha256, std::string_view first)
{
    if (auto made = platform::ensure_dir(folder); !made)
        return Err("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(made.error()));

    // What a killed earlier hand-off of this session left would stay for good.
    atomic_file::cleanup_abandoned_staging_files(folder);
    // Nothing before the final rename touches this path, so every earlier return leaves an
    // existing audio.wav as it was.
    const fs::path target = folder / std::string(pipeline_wav_name);
    auto staging = atomic_file::create_staging_file(target);
    if (!staging)
        return Err("Kan WAV niet schrijven: " + platform::user_error_text(staging.error()));
    // From here on each early return deletes the staging file through this guard, until it is
    // disarmed after the rename.
    platform::StagingGuard remove_unless_renamed(staging->path);
    // A second handle with its own position: it trails the writing handle by exactly the piece
    // just written. Each put must therefore read back all it wrote, or the next piece would be
    // hashed from the wrong place.
    auto back = platform::File::open_read(staging->path);
    if (!back)
        return Err("Kan geschreven WAV niet teruglezen: " + sys_text(back.error()));

    // The digest is of the file as the disk gives it back: each piece is
    // read back right after it was written, never taken from the body.
    crypto::Sha256 hash;
    std::string echo;
    auto put = [&](std::string_view bytes) -> Status<std::string> {
        if (auto written = staging->file.write_all(bytes); !written)
            return Err("Kan WAV niet schrijven: " + sys_text(written.error()));
        // The read-back buffer grows to the largest piece seen but not past piece_bytes; a longer
        // `first` is read back in several rounds by the loop below.
        if (echo.size() < std::min(bytes.size(), piece_bytes))
            echo.resize(std::min(bytes.size(), piece_bytes));
        for (std::size_t left = bytes.size(); left > 0;) {
            auto got = back->read_some(echo.data(), std::min(left, echo.size()));
            if (!got)
                return Err("Kan geschreven WAV niet teruglezen: " + sys_text(got.error()));
            // End of file while bytes are still owed: without this return the loop would never
            // finish.
            if (*got == 0)
                return Err(std::string("Kan geschreven WAV niet teruglezen: het bestand is korter dan geschreven"));
            hash.update(echo.data(), *got);
            left -= *got;
        }
        return Ok{};
    };
    // The body has already moved past these bytes, so they must go in before the loop for both the
    // file and the digest to begin at the recording's start.
    TRY(put(first));
    std::string piece;
    // fill() answers short only at the body's end, so a piece that is not full is the last. A body
    // ending on a full piece needs one more round: 192 KiB comes as 64, then 128, then 0.
    for (;;) {
        piece.resize(grown(piece.size(), piece_bytes));
        auto got = body.fill(piece.data(), piece.size());
        if (!got)
            return Err(incomplete_text(got.error()));
        if (*got == 0)
            break;
        TRY(put(std::string_view(piece.data(), *got)));
        if (*got < piece.size())
            break;
    }
    // No sync: the file serves this run only, and after a crash the page
    // hands the recording over again.
    if (auto closed = staging->file.close(); !closed)
        return Err("Kan WAV niet schrijven: " + sys_text(closed.error()));

    // The size serves the log line only; failing to read it does not fail the write.
    std::error_code error;
    std::uintmax_t size = fs::file_size(staging->path, error);
    if (error)
        size = 0;
    diag::err(fmt::format("[DIAG] write_pipeline_wav WAV written: {}, size: {} bytes", target.string(), size));

    std::string actual = crypto::to_hex(hash.finish());
    // Asked for only now, because a sender that computes the digest while sending has it after its
    // last byte. An error here also drops the staging file.
    if (expected_sha256) {
        const std::string expected = TRY(expected_sha256());
        diag::err(fmt::format("[DIAG] write_pipeline_wav SHA-256 expected: {}, actual: {}", expected, actual));
        if (!same_hex(expected, actual)) {
            std::string mismatch = fmt::format("[write_pipeline_wav] SHA-256 MISMATCH! expected={}, actual={}, size={}",
                                               expected, actual, body.size());
            diag::err(mismatch);
            return Err(std::move(mismatch));  // the guard deletes the staging file
        }
    }

    if (auto renamed = platform::rename_replace(staging->path, target); !renamed)
        return Err("Kan WAV niet schrijven: " + sys_text(renamed.error()));
    // The staging name no longer exists after the rename, so the guard has nothing left to delete.
    remove_unless_renamed.disarm();
    return VerifiedWav{target, std::move(actual)};
}

Result<VerifiedWav, std::string> write_verified_wav(const fs::path& folder, std::string_view bytes,
                                                    std::optional<std::string_view> expected_sha256)
{
    RawBody body(bytes);
    return write_verified_wav(folder, body, expected_sha256);
}

// The checks run from cheap to costly: session id, digest header, kind of body, WAV claim. The
// session folder is made only after all of them, so a refused request leaves none behind.
Result<std::string, std::string> write_pipeline_wav(const std::map<std::string, std::string>& headers,
                                                    RawBody* raw_body, std::string_view json_body_debug,
                                                    const std::function<std::optional<std::string>()>& sha256_after_body)
{
    auto session_id = text_header(headers, "session-id");
    if (!session_id)
        return Err(std::string("Ontbrekende 'session-id' header"));
    const std::string safe_id = platform::sanitize_id(*session_id);
    if (safe_id.empty())
        return Err(std::string("Session ID is leeg na sanitisatie"));
    // The digest as the header gives it, checked now, or as the sender
    // sends it after the body, checked the same way once the body is in.
    auto checked = [](std::optional<std::string> digest) -> Result<std::string, std::string> {
        if (!digest || !is_visible_header_value(*digest))
            return Err(std::string("Ontbrekende 'sha256' header"));
        if (!is_sha256_hex(*digest))
            return Err(std::string("Ongeldige 'sha256' header: verwacht 64 hex-tekens"));
        return std::move(*digest);
    };
    auto header_digest = text_header(headers, "sha256");
    DigestAfterBody expected;
    // A usable header digest wins and the callback is not asked. Without a callback or a raw body
    // there is nothing to wait for, so a missing digest is refused at once; a JSON body without
    // the header is thus reported as a missing header.
    if (header_digest || !sha256_after_body || !raw_body) {
        std::string digest = TRY(checked(header_digest));
        expected = [digest]() -> Result<std::string, std::string> { return digest; };
    } else {
        // Both are captured by reference, which holds because `expected` is used only within this
        // call.
        expected = [&checked, &sha256_after_body] { return checked(sha256_after_body()); };
    }

    diag::err(fmt::format("[DIAG] write_pipeline_wav called, session_id: {}, safe_id: {}", *session_id, safe_id));
    if (!raw_body) {
        diag::err(fmt::format("[DIAG] write_pipeline_wav body is NOT Raw: Json({})", json_body_debug));
        return Err(std::string("Verwacht raw binary body, geen JSON"));
    }
    diag::err(fmt::format("[DIAG] write_pipeline_wav body is Raw, len: {}", raw_body->size()));
    // A header that claims more audio than the body holds is refused here,
    // not found out after the whole transcription.
    const auto window = static_cast<std::size_t>(std::min<std::uint64_t>(raw_body->size(), wav::claim_window_bytes));
    std::string first;
    // Grows to 64 KiB, then 128 KiB, doubling up to the window. The window is never larger than
    // the body, so fill() either completes each step or fails, and the loop ends. An empty body
    // skips it.
    while (first.size() < window) {
        const std::size_t at = first.size();
        first.resize(std::min(window, grown(at, window)));
        auto taken = raw_body->fill(first.data() + at, first.size() - at);
        if (!taken)
            return Err(incomplete_text(taken.error()));
    }
    // The check sees only the window, so the declared size of the whole body is passed beside it.
    if (auto refused = wav::wav_claim_refusal(
            std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()), raw_body->size()))
        return Err(std::move(*refused));

    auto sessions = sessions_root();
    if (!sessions)
        return Err("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(sessions.error()));
    const fs::path folder = session_folder(*sessions, safe_id);
    diag::err(fmt::format("[DIAG] write_pipeline_wav temp_dir: {}", folder.string()));
    if (auto made = platform::ensure_dir(folder); !made)
        return Err("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(made.error()));
    diag::err("[DIAG] write_pipeline_wav temp_dir created OK");

    auto written = TRY(write_verified_wav(folder, *raw_body, expected, first));
    diag::out(fmt::format("[write_pipeline_wav] SHA-256 match: {}, size: {} bytes, path: {}", written.digest,
                          raw_body->size(), written.path.string()));
    return utf8::decode_lossy(written.path.string());
}

// No value means the page sent JSON; an empty view is still a raw body, of size 0, and goes
// through the normal checks.
Result<std::string, std::string> write_pipeline_wav(const std::map<std::string, std::string>& headers,
                                                    std::optional<std::string_view> raw_body,
                                                    std::string_view json_body_debug)
{
    if (!raw_body)
        return write_pipeline_wav(headers, static_cast<RawBody*>(nullptr), json_body_debug);
    RawBody body(*raw_body);
    return write_pipeline_wav(headers, &body, json_body_debug);
}

} // namespace scribolant::audio_ingest
