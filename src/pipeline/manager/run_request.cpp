/*
 * Bounds the page's free-form arguments before either command stores them in a run request. Absent
 * or empty input becomes nullopt, and input that is too long or too large is cut down rather than
 * refused, so nothing here can make a command fail.
 */
#include "pipeline/manager/run_request.h"

#include "common/utf8.h"

#include <algorithm>

namespace scribolant::pipeline {

namespace {

constexpr std::size_t custom_instructions_max_chars = 500;
constexpr std::size_t recording_date_max_chars = 50;
constexpr std::uint64_t expected_speakers_max = 20;

} // namespace

std::optional<std::string> normalize_custom_instructions(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    // Trimming comes first, so leading blanks do not use up any of the 500 characters.
    std::string_view kept = utf8::take_scalars(utf8::trim(*text), custom_instructions_max_chars);
    if (kept.empty())
        return std::nullopt;
    return std::string(kept);
}

std::optional<std::string> normalize_recording_date(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    return std::string(utf8::take_scalars(*text, recording_date_max_chars));
}

std::optional<std::uint32_t> normalize_expected_speakers(std::optional<std::uint64_t> count)
{
    if (!count || *count < 2)
        return std::nullopt;
    // The minimum is taken in 64 bits, before narrowing: 4294967298 gives 20, where a cast first
    // would give 2.
    return static_cast<std::uint32_t>(std::min(*count, expected_speakers_max));
}

std::optional<std::uint32_t> normalize_bl6_completion_pct(std::optional<std::uint64_t> percent)
{
    if (!percent)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*percent, 100));
}

} // namespace scribolant::pipeline
