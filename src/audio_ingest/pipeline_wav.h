#pragma once
// The meeting's input WAV, audio.wav in its session folder.
//
// A write never touches the file a run may be reading until the new bytes
// are known good: they go into an exclusive staging file beside it, which
// is hashed as read back from disk (streamed, not held whole), and only a
// matching file is renamed over audio.wav. A mismatch or a failure deletes
// the staging file; an earlier verified audio.wav stays as it was.
//
// Blocking file work on the calling thread; no lock. Two writers of one
// session each rename a complete file; the later rename wins.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

// A raw body read in pieces: held bytes, or bytes still arriving.
class RawBody {
public:
    // Up to `size` further bytes into `into`; 0 at the end; an error when the
    // sender stops before.
    using Reader = std::function<Result<std::size_t, std::string>(char* into, std::size_t size)>;
    RawBody(std::uint64_t size, Reader read) : m_size(size), m_read(std::move(read)) {}
    explicit RawBody(std::string_view bytes);

    std::uint64_t size() const { return m_size; }
    // Fills `into` as far as the body goes: answers fewer than `size` bytes
    // only at its end; an error when it ends before its declared size.
    Result<std::size_t, std::string> fill(char* into, std::size_t size);

private:
    std::uint64_t m_size;
    std::uint64_t m_taken = 0;
    Reader m_read;
};

struct VerifiedWav {
    std::filesystem::path path;  // <folder>/audio.wav
    std::string digest;          // SHA-256 of the bytes read back, lower-case hex
};

// Writes the body as <folder>/audio.wav, creating the folder and its parents.
// Each piece is written, read back from the file and hashed before the next
// is taken, so a body still arriving is never held whole. With
// `expected_sha256` (64 hex digits, either case) the file is replaced only
// when the digest of the staging file as read back equals it; the error is
// then the mismatch text. Error texts, each followed by a Dutch sentence on
// what happened and what to do (the system's own words go to the log):
//   "Kan temp directory niet aanmaken: ", "Kan WAV niet schrijven: ",
//   "Kan geschreven WAV niet teruglezen: ", "De WAV is niet volledig ontvangen: ",
// or "[write_pipeline_wav] SHA-256 MISMATCH! expected=<as given>, actual=<hex>, size=<bytes>".
// `first` holds bytes already taken from the body (its start).
Result<VerifiedWav, std::string> write_verified_wav(const std::filesystem::path& folder, RawBody& body,
                                                    std::optional<std::string_view> expected_sha256,
                                                    std::string_view first = {});
// The same with the expected digest asked for once the body is in (the
// sender computed it as it sent); its error is the command's.
using DigestAfterBody = std::function<Result<std::string, std::string>()>;
Result<VerifiedWav, std::string> write_verified_wav(const std::filesystem::path& folder, RawBody& body,
                                                    const DigestAfterBody& expected_sha256, std::string_view first);
Result<VerifiedWav, std::string> write_verified_wav(const std::filesystem::path& folder, std::string_view bytes,
                                                    std::optional<std::string_view> expected_sha256);

// The page's raw-body command, after the authentication gate: headers
// "session-id" and "sha256" (lower-case names; a value with a byte outside
// tab and 32-126 counts as absent), and the body: the bytes, or none when
// the page sent JSON (`json_body_debug` then renders it for the log line).
// Answers the path of audio.wav. Without a "sha256" header, a sender that
// sends it after the body (`sha256_after_body`, its value once the body is
// in, nothing when it never came) has it checked as the header would be,
// once the body is in.
Result<std::string, std::string> write_pipeline_wav(
    const std::map<std::string, std::string>& headers, RawBody* raw_body, std::string_view json_body_debug = {},
    const std::function<std::optional<std::string>()>& sha256_after_body = nullptr);
Result<std::string, std::string> write_pipeline_wav(const std::map<std::string, std::string>& headers,
                                                    std::optional<std::string_view> raw_body,
                                                    std::string_view json_body_debug = {});

} // namespace scribolant::audio_ingest
