#pragma once
// The parts of a model call through the language-model server that do not
// speak HTTP: the run's timing totals, the reading of minutes from an
// answer text, the "{" the answer continues from, and the one retry with a
// larger token limit after an answer cut off at the limit.

#include "common/result.h"
#include "summarization/settings/settings.h"
#include "summarization/termijn_stap/termijn_stap.h"
#include "summarization/types/types.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::summarization {

// The server's reported timings summed over one summarization run. Shared
// by the run's calls; every member is read and written under the lock.
class TimingTotals {
public:
    struct Snapshot {
        std::uint64_t prompt_n = 0;
        double prompt_ms = 0;
        std::uint64_t predicted_n = 0;
        double predicted_ms = 0;
        std::uint32_t calls_with_timings = 0;
        std::uint32_t calls_total = 0;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const;

private:
    friend void timings_accumulate(TimingTotals& totals, const std::optional<ChatTimings>& timings);
    mutable std::mutex m_mutex;
    Snapshot m_sums;
};

// Counts one call; adds the timings when the reply had them.
void timings_accumulate(TimingTotals& totals, const std::optional<ChatTimings>& timings);

// The answer continues the prompt's "{": a text whose first non-white-space
// character is "{" stays as it is, any other (an empty one too) gets one
// "{" in front.
std::string continue_from_brace(std::string text);

// Minutes from an answer text: the whole trimmed text, else the span from
// its first "{" to its last "}". InvalidJsonOutput otherwise. Prints its
// "[ParseJSON]" lines.
Result<MeetingSummary, SummarizationError> parse_summary_json(std::string_view text);

// The limit of the one length retry: ⌊limit × 1.5⌋, at most the ceiling.
std::uint32_t length_retry_limit(std::uint32_t limit, std::uint32_t ceiling);

// Calls `call(label, limit)` once; when its reply stopped at the limit
// (finish reason exactly "length") calls it once more, as label + " RETRY"
// with length_retry_limit(), or fails with OutputTruncated when the limit
// cannot grow or the retry is cut off as well. Errors pass unchanged.
template <typename Reply, typename Call>
Result<Reply, SummarizationError> with_length_retry(const std::string& label, std::uint32_t limit,
                                                    std::uint32_t ceiling, Call call)
{
    Reply first = TRY(call(label, limit));
    if (first.finish_reason != "length")
        return first;
    const std::uint32_t larger = length_retry_limit(limit, ceiling);
    if (larger <= limit)
        return Err(SummarizationError::output_truncated(label + ": output afgekapt bij " + std::to_string(limit) +
                                                        " tokens, geen ruimte voor retry"));
    std::printf("[Qwen3] %s - output truncated (finish_reason=length), retrying with %u tokens (was %u)\n",
                label.c_str(), larger, limit);
    std::fflush(stdout);
    Reply second = TRY(call(label + " RETRY", larger));
    if (second.finish_reason == "length")
        return Err(SummarizationError::output_truncated(label + ": output nog steeds afgekapt na retry (" +
                                                        std::to_string(larger) + " tokens)"));
    return second;
}

} // namespace scribolant::summarization
