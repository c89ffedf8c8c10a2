#pragma once
// What the core keeps of a child's standard error: the first lines, bounded
// (150 lines, 16384 bytes, optionally a time window), scrubbed of paths and
// long tokens; and what it reads from them (is a llama-server line worth
// keeping, did whisper-cli really run on CUDA).
//
// Everything here but StderrCapture is pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::sidecar_stderr {

inline constexpr std::size_t kMaxCapturedLines = 150;
inline constexpr std::size_t kMaxCapturedBytes = 16384;

struct StderrSnapshot {
    std::vector<std::string> lines;  // oldest first
    std::uint64_t total_bytes = 0;
    bool truncated = false;
    std::optional<std::string> error;  // never set by the capture itself
};

// Shared by the reader that fills it and the owner that reads it; every
// member function locks. Once a line is refused, all later ones are too, so
// the capture always holds an unbroken beginning of the output.
class StderrCapture {
public:
    using Clock = std::chrono::steady_clock;

    explicit StderrCapture(std::optional<std::chrono::seconds> time_limit = std::nullopt,
                           Clock::time_point started = Clock::now());

    // Offers one (already scrubbed) line; true when it was stored. `now`
    // is for tests; callers leave it.
    bool push(std::string_view line, Clock::time_point now = Clock::now());
    StderrSnapshot snapshot() const;
    // Starts over: empty, not truncated, started now.
    void reset(Clock::time_point now = Clock::now());

private:
    mutable std::mutex m_mutex;
    std::optional<std::chrono::seconds> m_time_limit;
    Clock::time_point m_started;
    std::vector<std::string> m_lines;
    std::uint64_t m_total_bytes = 0;
    bool m_truncated = false;
    std::optional<std::string> m_error;
};

using SharedStderrCapture = std::shared_ptr<StderrCapture>;

// The call sites name it this way.
inline bool stderr_capture_push(StderrCapture& capture, std::string_view line) { return capture.push(line); }

// Paths become "<PATH>", words over 40 bytes "<REDACTED>", white space runs
// one blank; at most 200 bytes (197 characters and "..." when longer).
std::string sanitize_stderr_line(std::string_view line);
std::vector<std::string> redact_long_tokens(std::string_view text);

bool is_relevant_llama_stderr_line(std::string_view line);

enum class StderrCudaClass { CudaDetected, CudaInitFailed, Other };
// `text` is the captured lines joined with "\n".
StderrCudaClass classify_whisper_stderr(std::string_view text);

// A whisper-cli transcript line ("[00:00:01.000 --> ...]"), not captured.
bool is_whisper_timestamp_line(std::string_view line);

} // namespace scribolant::sidecar_stderr
