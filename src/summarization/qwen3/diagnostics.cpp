/*
 * Turns the records of a summarization run into its JSON report and stores that as one file. Small
 * helpers first measure a parsed answer: which sections it holds, how many items each has, how
 * long it is. Those figures travel in ChunkDiagnostics and ReduceDiagnostics until
 * summary_diagnostics_value adds up the chunks, compares the sums with the final answer and lays
 * everything out as JSON. write_summary_diagnostics then serializes the result and passes it to a
 * writer. No state is kept between calls.
 */
#include "summarization/qwen3/diagnostics.h"

#include "diarization/diagnostics/diar_diagnostics.h"
#include "session_logs/session_logs.h"
#include "summarization/chunking/chunking.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace scribolant::summarization {

namespace {

// The keys that count as sections, in Dutch and English spelling, matched byte for byte; another
// key in an answer is passed over. The array size is written out, so it has to change with the
// list: a size too large would leave empty strings at the end that match an empty key.
constexpr std::array<std::string_view, 14> section_keys = {
    "themas",          "themes",          "besluiten",       "decisions",        "casuistiek",
    "actiepunten",     "actionItems",     "coreSummary",     "openQuestions",    "aandachtspunten",
    "attentionPoints", "caseDiscussions", "kernsamenvatting", "openstaande_vragen"};

// Tries `key` first and `english` only when `key` is missing or holds something other than an
// array. An empty array under `key` is therefore a final 0, even if the English key has items.
std::uint64_t array_length(const json::Value& answer, const char* key, const char* english = nullptr)
{
    if (!answer.is_object())
        return 0;
    const auto found = answer.find(key);
    if (found != answer.end() && found->is_array())
        return found->size();
    if (english) {
        const auto other = answer.find(english);
        if (other != answer.end() && other->is_array())
            return other->size();
    }
    return 0;
}

json::Value answer_summary_value(const AnswerSummary& summary)
{
    json::Value o = json::Value::object();
    o["sections_present"] = summary.sections_present;
    o["output_chars"] = summary.output_chars;
    o["valid_json"] = summary.valid_json;
    return o;
}

// Speaker labels go out only as a number and the parsed answer not at all, which keeps names and
// minutes text from the report. A new field of ChunkDiagnostics reaches the file only if it is
// added here.
json::Value chunk_value(const ChunkDiagnostics& c)
{
    json::Value o = json::Value::object();
    o["chunk_index"] = c.chunk_index;
    o["total_chunks"] = c.total_chunks;
    // Half-open range: a chunk that starts at segment 40 and has 25 segments is written as [40,
    // 65], and 65 is the first segment after it.
    o["segment_range"] = json::Value::array({c.segment_start, c.segment_start + c.segment_count});
    o["segment_count"] = c.segment_count;
    o["speaker_count"] = static_cast<std::uint64_t>(c.speakers.size());
    o["input_token_estimate"] = c.input_token_estimate;
    o["output_token_count"] = c.output_token_count;
    o["finish_reason"] = c.finish_reason;
    o["map_output"] = answer_summary_value(c.map_output);
    o["thema_count"] = c.counts.themas;
    o["besluit_count"] = c.counts.besluiten;
    o["actiepunt_count"] = c.counts.actiepunten;
    o["casuistiek_count"] = c.counts.casuistiek;
    o["openstaande_vragen_count"] = c.counts.openstaande_vragen;
    return o;
}

// Plain sums with no matching between chunks. A decision that two chunks both report counts twice,
// so a reduce that merges the pair shows a negative delta though nothing was dropped.
SectionCounts chunk_totals(const std::vector<ChunkDiagnostics>& chunks)
{
    SectionCounts sum;
    for (const ChunkDiagnostics& c : chunks) {
        sum.themas += c.counts.themas;
        sum.besluiten += c.counts.besluiten;
        sum.actiepunten += c.counts.actiepunten;
        sum.casuistiek += c.counts.casuistiek;
        sum.openstaande_vragen += c.counts.openstaande_vragen;
    }
    return sum;
}

// Final minus chunks on the low 32 bits, wrapping.
std::int32_t lost(std::uint64_t final_count, std::uint64_t in_chunks)
{
    // With 3 items in the final answer and 5 in the chunks the unsigned difference is 4294967294,
    // which the signed cast turns into -2. Negative means fewer items than the chunks had,
    // positive means more.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(final_count) - static_cast<std::uint32_t>(in_chunks));
}

// `sum` must come from the same chunks as `chunk_count`. The case discussion and open question
// sums are not written here, but follow from the final count minus the delta: 4 final with a delta
// of -2 means 6 in the chunks.
json::Value reduce_value(const ReduceDiagnostics& r, const SectionCounts& sum, std::uint64_t chunk_count)
{
    json::Value o = json::Value::object();
    o["input_chunk_count"] = chunk_count;
    o["total_themas_in_chunks"] = sum.themas;
    o["total_besluiten_in_chunks"] = sum.besluiten;
    o["total_actiepunten_in_chunks"] = sum.actiepunten;
    o["reduce_input_token_estimate"] = r.reduce_input_token_estimate;
    o["reduce_output_token_count"] = r.reduce_output_token_count;
    o["reduce_finish_reason"] = r.reduce_finish_reason;
    o["reduce_output"] = answer_summary_value(r.reduce_output);
    o["final_thema_count"] = r.final_thema_count;
    o["final_besluit_count"] = r.final_besluit_count;
    o["final_actiepunt_count"] = r.final_actiepunt_count;
    o["final_casuistiek_count"] = r.final_casuistiek_count;
    o["final_openstaande_vragen_count"] = r.final_openstaande_vragen_count;
    // Without de-duplication the "dedup" key is left out altogether, unlike "reduce" and
    // "timings", which are then present as null. The list of merges stays in memory.
    if (r.dedup) {
        json::Value d = json::Value::object();
        d["besluiten_before"] = r.dedup->besluiten_before;
        d["besluiten_after"] = r.dedup->besluiten_after;
        d["besluiten_removed"] = r.dedup->besluiten_removed;
        d["actiepunten_before"] = r.dedup->actiepunten_before;
        d["actiepunten_after"] = r.dedup->actiepunten_after;
        d["actiepunten_removed"] = r.dedup->actiepunten_removed;
        d["match_scores"] = r.dedup->match_scores;
        o["dedup"] = std::move(d);
    }
    return o;
}

json::Value delta_value(const ReduceDiagnostics& r, const SectionCounts& sum)
{
    json::Value o = json::Value::object();
    o["themas_lost"] = lost(r.final_thema_count, sum.themas);
    o["besluiten_lost"] = lost(r.final_besluit_count, sum.besluiten);
    o["actiepunten_lost"] = lost(r.final_actiepunt_count, sum.actiepunten);
    o["casuistiek_lost"] = lost(r.final_casuistiek_count, sum.casuistiek);
    o["openstaande_vragen_lost"] = lost(r.final_openstaande_vragen_count, sum.openstaande_vragen);
    return o;
}

} // namespace

// A linear search per segment keeps the order of first appearance without a second container; the
// cost grows with the number of different speakers.
std::vector<std::string> distinct_speakers(const std::vector<TranscriptSegment>& segments)
{
    std::vector<std::string> speakers;
    for (const TranscriptSegment& segment : segments) {
        // Segments without a label are skipped, so they don't add an unnamed speaker to the count.
        if (!segment.speaker || segment.speaker->empty())
            continue;
        if (std::ranges::find(speakers, *segment.speaker) == speakers.end())
            speakers.push_back(*segment.speaker);
    }
    return speakers;
}

// Lists the known sections that have content. For {"themas": [], "decisions": [{}], "coreSummary":
// "text"} only "decisions" is listed: the first is empty and the last is a string. An object
// counts as present here, while section_counts gives it 0 because it counts arrays only.
AnswerSummary chunk_sections_present(const json::Value& answer)
{
    AnswerSummary summary;
    if (answer.is_object()) {
        for (const auto& [key, value] : answer.items()) {
            const bool section = std::ranges::find(section_keys, key) != section_keys.end();
            if (section && (value.is_array() || value.is_object()) && !value.empty())
                summary.sections_present.push_back(key);
        }
        // Sorting makes the list independent of the order in which the model wrote its keys, so
        // reports can be compared.
        std::ranges::sort(summary.sections_present);
    }
    // Bytes of the answer written again in compact form, not of the model's raw reply: white space
    // and any text around the JSON are not in it.
    summary.output_chars = json::write(answer, json::Style::Compact).size();
    // A null value stands for a reply that could not be parsed, so null is the one value reported
    // as invalid.
    summary.valid_json = !answer.is_null();
    return summary;
}

// The values are positional and must follow the field order of SectionCounts; swapping two would
// compile and mix up the counts.
SectionCounts section_counts(const json::Value& answer)
{
    return SectionCounts{array_length(answer, "themas"), array_length(answer, "besluiten", "decisions"),
                         array_length(answer, "actiepunten", "actionItems"), array_length(answer, "casuistiek"),
                         array_length(answer, "openstaande_vragen", "openQuestions")};
}

std::uint64_t transcript_token_estimate(const std::vector<TranscriptSegment>& segments)
{
    std::uint64_t total = 0;
    for (const TranscriptSegment& segment : segments) {
        const std::uint64_t tokens = segment_token_estimate(segment);
        // Compares with the room that is left instead of adding first, since an unsigned sum would
        // wrap to a small number unnoticed.
        total = tokens > UINT64_MAX - total ? UINT64_MAX : total + tokens;
    }
    return total;
}

std::uint64_t output_token_estimate(std::uint64_t bytes)
{
    // Rounds up, so a non-empty answer never counts as 0 tokens: 7 bytes give 2, 8 bytes give 3.
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(bytes) / 3.5));
}

std::optional<TimingTotals::Snapshot> report_timings(const TimingTotals& totals)
{
    // One snapshot serves both the test and the result, so the figures returned are the ones that
    // were checked.
    const TimingTotals::Snapshot snapshot = totals.snapshot();
    if (snapshot.calls_with_timings == 0)
        return std::nullopt;
    return snapshot;
}

std::string diagnostics_utc_now()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills a local structure; plain gmtime shares a static one, which other threads
    // could overwrite.
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// The section sums are worked out here from report.chunks and not stored in the report, so the
// chunks must be complete before this is called.
json::Value summary_diagnostics_value(const SummaryDiagnostics& report)
{
    json::Value o = json::Value::object();
    o["session_id"] = report.session_id;
    o["timestamp"] = report.timestamp;
    o["total_segments"] = report.total_segments;
    o["chunking_mode"] = report.chunking_mode;
    o["model_variant"] = report.model_variant;
    json::Value chunks = json::Value::array();
    for (const ChunkDiagnostics& c : report.chunks)
        chunks.push_back(chunk_value(c));
    o["chunks"] = std::move(chunks);
    const SectionCounts sum = chunk_totals(report.chunks);
    // "reduce" and "content_delta" are both null or both filled: without a reduce phase there is
    // no final count to compare with.
    o["reduce"] = report.reduce ? reduce_value(*report.reduce, sum, report.chunks.size()) : json::Value();
    o["content_delta"] = report.reduce ? delta_value(*report.reduce, sum) : json::Value();
    if (report.timings) {
        json::Value t = json::Value::object();
        t["prompt_n"] = report.timings->prompt_n;
        t["prompt_ms"] = report.timings->prompt_ms;
        t["predicted_n"] = report.timings->predicted_n;
        t["predicted_ms"] = report.timings->predicted_ms;
        t["calls_with_timings"] = report.timings->calls_with_timings;
        t["calls_total"] = report.timings->calls_total;
        o["timings"] = std::move(t);
    } else {
        o["timings"] = nullptr;
    }
    return o;
}

// The file stamp is taken at the moment of writing and is separate from report.timestamp, which
// the caller sets earlier, so the two may differ.
Status<std::string> write_summary_diagnostics(const SummaryDiagnostics& report, const DiagnosticsWriter& writer)
{
    const std::string stamp = diarization::report_file_timestamp(std::chrono::system_clock::now());
    const std::string text = json::write(summary_diagnostics_value(report), json::Style::Pretty);
    // A given `writer` replaces the session-log writer completely and receives the same id, stamp
    // and text.
    auto written = writer ? writer(report.session_id, stamp, text)
                          : session_logs::write_session_log_file(report.session_id, session_logs::diagnostics_json,
                                                                 stamp, text);
    if (!written)
        return Err_text("Failed to write diagnostic report: " + written.error());
    // Success without a path means the write was skipped: that prints false, yet the call still
    // returns Ok. Only an error text from the writer makes it fail.
    std::printf("[Diagnostics] Sanitized report written=%s\n", written->has_value() ? "true" : "false");
    std::fflush(stdout);
    return Ok{};
}

} // namespace scribolant::summarization
