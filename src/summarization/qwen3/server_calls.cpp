/*
 * Supports a model call around its HTTP exchange: sums timings across calls under one lock,
 * restores the opening brace of an answer, reads minutes from it and computes the limit for a
 * second attempt. Only the totals are shared; the other functions work on their arguments alone.
 */
#include "summarization/qwen3/server_calls.h"

#include "common/utf8.h"

#include <fmt/format.h>

#include <cmath>

namespace scribolant::summarization {

TimingTotals::Snapshot TimingTotals::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_sums;
}

void timings_accumulate(TimingTotals& totals, const std::optional<ChatTimings>& timings)
{
    std::lock_guard lock(totals.m_mutex);
    // Counted before the timings check, so calls_total also covers replies without timings and is
    // never below calls_with_timings.
    ++totals.m_sums.calls_total;
    if (!timings)
        return;
    totals.m_sums.prompt_n += timings->prompt_n;
    totals.m_sums.prompt_ms += timings->prompt_ms;
    totals.m_sums.predicted_n += timings->predicted_n;
    totals.m_sums.predicted_ms += timings->predicted_ms;
    ++totals.m_sums.calls_with_timings;
}

std::string continue_from_brace(std::string text)
{
    // Trimming serves the test only; the returned text keeps its leading white space.
    if (utf8::trim_start(text).starts_with('{'))
        return text;
    return "{" + text;
}

Result<MeetingSummary, SummarizationError> parse_summary_json(std::string_view text)
{
    const std::string_view trimmed = utf8::trim(text);
    auto direct = parse_meeting_summary(trimmed);
    if (direct)
        return std::move(*direct);
    std::string last_error = direct.error().text();
    fmt::print(stdout, "[ParseJSON] Direct parse failed: {}\n", last_error);
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    // The order test refuses text such as "} {", whose span would have no valid length.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        const std::string_view taken = trimmed.substr(open, close - open + 1);
        auto extracted = parse_meeting_summary(taken);
        if (extracted) {
            std::fflush(stdout);
            return std::move(*extracted);
        }
        last_error = extracted.error().text();
        fmt::print(stdout, "[ParseJSON] Extracted parse failed: {} (extracted {} chars)\n", last_error, taken.size());
    }
    std::fflush(stdout);
    return Err(SummarizationError::invalid_json_output("Server response is not valid JSON: " + last_error +
                                                       " (response_len=" + std::to_string(trimmed.size()) + ")"));
}

std::uint32_t length_retry_limit(std::uint32_t limit, std::uint32_t ceiling)
{
    const double grown = std::trunc(static_cast<double>(limit) * 1.5);
    // Clamped before the cast, because converting a double outside the 32-bit range is undefined.
    // A limit of 4097 gives 6145.5, cut to 6145; a limit of 1 stays 1, which with_length_retry
    // treats as no room to grow.
    const std::uint32_t larger = grown >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(grown);
    return std::min(ceiling, larger);
}

} // namespace scribolant::summarization
