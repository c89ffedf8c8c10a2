#pragma once
// The upload work folders of imported audio: one folder per upload below the
// ingest root (<temporary root>/ingest), holding source.<ext> while the
// pieces arrive and decoded.pcm once decoded.
//
// Ids and extensions from the page are reduced to safe forms before they
// touch a path (sanitize_id, normalize_ingest_ext); nothing here follows a
// link out of the root.

#include "common/result.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

// <temporary root>/ingest, computed anew on every call; creates only the
// private temporary root itself (platform::temp_dir()), never the ingest
// folder. The error is the temporary root's refusal.
Result<std::filesystem::path, std::string> ingest_root_dir();

// The first five ASCII letters or digits of `ext`, lower-cased; every other
// character is skipped and does not count (".MP3" -> "mp3", "mpeg-4" ->
// "mpeg4", "-" -> "").
std::string normalize_ingest_ext(std::string_view ext);

// One of mp3, wav, wave, m4a, mp4, aac, ogg, oga, flac (already normalised).
bool is_accepted_ingest_ext(std::string_view normalized);

// "Dit audiobestand kon niet worden gelezen of heeft een niet-ondersteund
// formaat." followed by " (" + detail + ")" when a detail is given.
std::string unreadable_audio_text(std::string_view detail = {});

// Removes <ingest root>/<id> with everything in it; `id` is already
// sanitised and not empty. Every error is ignored.
void remove_ingest_dir(std::string_view id);

// Set once at exit, never cleared; every decode reads it before each packet.
std::atomic<bool>& ingest_abort_flag();

// Start-up: removes every work folder whose newest time (its own, or that
// of an entry directly inside it) lies more than an hour before `now` and
// not after it. Plain files in the root stay; nothing is reported. A root
// that is not a plain folder (a link in its place) is left alone.
void cleanup_stale_ingest_dirs(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void cleanup_stale_ingest_dirs_in(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// Start-up when no earlier instance is running: every work folder in `root`
// was left by a process that is gone (an exit removes the whole root), so
// all go, whatever their age; a killed import leaves its source file and
// its PCM there. Plain files and links in the root stay; a root that is not
// a plain folder (a link in its place) is left alone.
void remove_abandoned_ingest_dirs_in(const std::filesystem::path& root);

// Exit: sets the abort flag, then removes the whole ingest root, retrying
// with pauses of 150, 300, ... 900 ms (3.15 s at most) and one last try.
// `pause` lets tests skip the waiting.
void abort_ingests_and_remove_root();
void abort_ingests_and_remove_root_at(const std::filesystem::path& root,
                                      void (*pause)(std::chrono::milliseconds));

} // namespace scribolant::audio_ingest
