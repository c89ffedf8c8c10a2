/*
 * Keeps the beginning of a child's error output within fixed limits, and scrubs and classifies
 * such text by pattern and keyword. StderrCapture stores what it is given and does no scrubbing,
 * so a line has to pass through sanitize_stderr_line before push. The scrubbing and classifying
 * functions share nothing but patterns that are compiled once.
 */
#include "sidecar_stderr/sidecar_stderr.h"

#include "common/regex.h"
#include "common/utf8.h"

#include <array>

namespace scribolant::sidecar_stderr {

namespace {

constexpr std::size_t kInitialLineCapacity = 64;
constexpr std::size_t kMaxTokenBytes = 40;
constexpr std::size_t kMaxLineBytes = 200;
// Leaves room for the three dots: 197 ASCII characters and "..." make 200 bytes.
constexpr std::size_t kTruncatedChars = 197;

// Compiled once per process on first use (static initialisation is
// thread-safe); shared read-only afterwards.
const Regex& whisper_timestamp_re()
{
    static const Regex re = Regex::must(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3})");
    return re;
}
const Regex& cuda_device_re()
{
    static const Regex re = Regex::must(R"((?i)device \d+:)");
    return re;
}
const Regex& cuda_found_re()
{
    static const Regex re = Regex::must(R"((?i)found \d+ cuda devices?)");
    return re;
}
const Regex& windows_path_re()
{
    // Runs to the end of the line, because folder names may contain blanks; text after the path
    // goes with it. At least three characters must follow the backslash, so "C:\ab" stays and
    // "C:\abc" is replaced.
    static const Regex re = Regex::must(R"([A-Za-z]:\\[^\r\n]{3,})");
    return re;
}
const Regex& unc_path_re()
{
    static const Regex re = Regex::must(R"(\\\\[^\r\n]{3,})");
    return re;
}
// Any absolute path, not only those below a few well-known folders: a "/"
// at the start of the line or after white space, a quote, a bracket or one
// of "=,:;", followed by anything up to the next white space. "and/or" or
// "12/34" do not qualify, a lone "/" neither.
const Regex& absolute_path_re()
{
    // The double negation means "not preceded by a character outside this set". It also holds at
    // the start of the text, where a plain lookbehind for the set would fail.
    static const Regex re = Regex::must(R"((?<![^\s"'`(\[{<=,:;])/[^\s]+)");
    return re;
}

// Searched for as substrings of a lower-cased line, so entries must be lower case to match.
constexpr std::array<std::string_view, 20> kLlamaKeywords = {
    "cuda",  "ggml_cuda_init", "device", "backend", "model", "system_info", "n_threads",
    "server", "listening",     "loaded", "error",   "failed", "warning",    "vram",
    "memory", "gpu",           "cpu",    "ggml",    "layer",  "offload",
};

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

} // namespace

StderrCapture::StderrCapture(std::optional<std::chrono::seconds> time_limit, Clock::time_point started)
    : m_time_limit(time_limit), m_started(started)
{
    m_lines.reserve(kInitialLineCapacity);
}

bool StderrCapture::push(std::string_view line, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_truncated)
        return false;
    bool too_late = false;
    if (m_time_limit) {
        // Cut to whole seconds: with a limit of 10, a line at 9.9 seconds counts as 9 and is kept,
        // one at 10.0 is refused.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_started);
        too_late = elapsed >= *m_time_limit;
    }
    // A line is stored whole or not at all. With 16380 bytes held, a line of 4 still fits; one of
    // 5 is refused and closes the capture, even to shorter lines after it. Line breaks are not
    // counted.
    if (too_late || m_lines.size() >= kMaxCapturedLines || m_total_bytes + line.size() > kMaxCapturedBytes) {
        m_truncated = true;
        return false;
    }
    m_total_bytes += line.size();
    m_lines.emplace_back(line);
    return true;
}

StderrSnapshot StderrCapture::snapshot() const
{
    // Copied under one lock, so lines, byte count and flag describe the same moment.
    std::lock_guard lock(m_mutex);
    return StderrSnapshot{m_lines, m_total_bytes, m_truncated, m_error};
}

// The time limit itself is kept and counts anew from now.
void StderrCapture::reset(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_total_bytes = 0;
    m_truncated = false;
    m_error.reset();
    m_started = now;
}

std::vector<std::string> redact_long_tokens(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t pos = 0;
    // npos means that no word is open; blank text therefore gives an empty list.
    std::size_t word_start = std::string_view::npos;
    auto finish_word = [&](std::size_t end) {
        if (word_start == std::string_view::npos)
            return;
        std::string_view word = text.substr(word_start, end - word_start);
        // Measured in bytes: a word of 40 stays, one of 41 is replaced.
        words.emplace_back(word.size() > kMaxTokenBytes ? std::string_view("<REDACTED>") : word);
        word_start = std::string_view::npos;
    };
    while (pos < text.size()) {
        // Remembered before decoding, which moves pos past the character; a word ends where its
        // white space begins.
        std::size_t at = pos;
        char32_t c = utf8::decode_at(text, pos);
        if (utf8::is_white_space(c))
            finish_word(at);
        else if (word_start == std::string_view::npos)
            word_start = at;
    }
    finish_word(text.size());
    return words;
}

std::string sanitize_stderr_line(std::string_view line)
{
    // Paths go before the text is split, since a path with blanks would no longer be recognised as
    // one. "open C:\My Files\a.bin failed" becomes "open <PATH>", while "open /tmp/a.bin failed"
    // becomes "open <PATH> failed".
    std::string scrubbed = unc_path_re().replace_all(line, "<PATH>");
    scrubbed = windows_path_re().replace_all(scrubbed, "<PATH>");
    scrubbed = absolute_path_re().replace_all(scrubbed, "<PATH>");

    std::string joined;
    for (const auto& word : redact_long_tokens(scrubbed)) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    if (joined.size() <= kMaxLineBytes)
        return joined;
    // Cut by characters, so a multi-byte one is not split.
    return std::string(utf8::take_scalars(joined, kTruncatedChars)) + "...";
}

bool is_relevant_llama_stderr_line(std::string_view line)
{
    std::string lower = utf8::to_lower(line);
    for (auto keyword : kLlamaKeywords)
        if (contains(lower, keyword))
            return true;
    return false;
}

StderrCudaClass classify_whisper_stderr(std::string_view text)
{
    std::string lower = utf8::to_lower(text);
    const bool cuda_init = contains(lower, "ggml_cuda_init");
    // Failure words count only when ggml_cuda_init occurs, but they may stand on any line of the
    // text. They are tested first, so a failure outweighs a listed device.
    if (cuda_init) {
        for (std::string_view word : {"failed", "error", "unavailable", "no cuda-capable"})
            if (contains(lower, word))
                return StderrCudaClass::CudaInitFailed;
    }
    const bool device = cuda_device_re().is_match(text);
    // With ggml_cuda_init present, a line such as "Device 0:" is enough. Without it, "found 1 CUDA
    // devices" must be there too; either one alone gives Other.
    if (cuda_init)
        return device ? StderrCudaClass::CudaDetected : StderrCudaClass::Other;
    return device && cuda_found_re().is_match(text) ? StderrCudaClass::CudaDetected : StderrCudaClass::Other;
}

bool is_whisper_timestamp_line(std::string_view line) { return whisper_timestamp_re().is_match(line); }

} // namespace scribolant::sidecar_stderr
