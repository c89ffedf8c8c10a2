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
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

struct VerifiedWav {
    std::filesystem::path path;  // <folder>/audio.wav
    std::string digest;          // SHA-256 of the bytes read back, lower-case hex
};

// Writes `bytes` as <folder>/audio.wav, creating the folder and its parents.
// With `expected_sha256` (64 hex digits, either case) the file is replaced
// only when the digest of the staging file as read back equals it; the
// error is then the mismatch text. Error texts:
//   "Kan temp directory niet aanmaken: " + system text
//   "Kan WAV niet schrijven: " + system text
//   "Kan geschreven WAV niet teruglezen: " + system text
//   "[write_pipeline_wav] SHA-256 MISMATCH! expected=<as given>, actual=<hex>, size=<bytes>"
Result<VerifiedWav, std::string> write_verified_wav(const std::filesystem::path& folder, std::string_view bytes,
                                                    std::optional<std::string_view> expected_sha256);

// The page's raw-body command, after the authentication gate: headers
// "session-id" and "sha256" (lower-case names; a value with a byte outside
// tab and 32-126 counts as absent), and the body: the bytes, or none when
// the page sent JSON (`json_body_debug` then renders it for the log line).
// Answers the path of audio.wav.
Result<std::string, std::string> write_pipeline_wav(const std::map<std::string, std::string>& headers,
                                                    std::optional<std::string_view> raw_body,
                                                    std::string_view json_body_debug = {});

} // namespace scribolant::audio_ingest
