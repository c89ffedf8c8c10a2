/*
 * Checks the report kept about a summary run. Model answers are parsed and reduced to section
 * names, sizes and counts, these go into chunk records, and the report value compares the chunks'
 * totals with the final result. The last step hands the written text to a writer function supplied
 * by the caller, so the tests can look at it without touching the disk.
 */
#include "summarization/qwen3/diagnostics.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// Text that is not JSON becomes a default value instead of stopping the test, so that such answers
// can be fed to the functions as well.
json::Value parsed(std::string_view text)
{
    auto value = json::parse_value(text);
    return value ? std::move(*value) : json::Value();
}

// Sections and counts come from the same parsed answer, so the two always agree within a record.
// The total is fixed at 3, which fits only a report of three chunks.
ChunkDiagnostics chunk(std::uint64_t index, std::uint64_t start, std::uint64_t count, std::string_view answer)
{
    ChunkDiagnostics c;
    c.chunk_index = index;
    c.total_chunks = 3;
    c.segment_start = start;
    c.segment_count = count;
    c.finish_reason = "stop";
    c.parsed = parsed(answer);
    c.map_output = chunk_sections_present(c.parsed);
    c.counts = section_counts(c.parsed);
    return c;
}

} // namespace

TEST(SummaryDiagnostics, AnswerSummariesAndCounts)
{
    // A section is listed only if it holds something of the right type: an empty "themas" and a
    // "besluiten" that is plain text are both left out. Names come sorted, not in the answer's
    // order. English keys count too, as the two "decisions" show. The size is that of the value
    // written compactly, so unparsed text has 4, the length of "null".
    const struct {
        const char* answer;
        std::vector<std::string> sections;
        std::uint64_t chars;
        bool valid;
        SectionCounts counts;
    } cases[] = {
        {R"({"themas":[{}],"besluiten":["a"],"actiepunten":[{}]})", {"actiepunten", "besluiten", "themas"}, 52, true,
         {1, 1, 1, 0, 0}},
        {R"({"themas":[],"besluiten":["a"],"summary":"tekst","kernsamenvatting":"x"})", {"besluiten"}, 72, true,
         {0, 1, 0, 0, 0}},
        {R"({"besluiten":"los","decisions":["a","b"],"openQuestions":[1],"casuistiek":{"a":1}})",
         {"casuistiek", "decisions", "openQuestions"}, 82, true, {0, 2, 0, 0, 1}},
        {"gewoon tekst", {}, 4, false, {}},
    };
    for (const auto& c : cases) {
        const json::Value answer = parsed(c.answer);
        EXPECT_EQ(chunk_sections_present(answer), (AnswerSummary{c.sections, c.chars, c.valid})) << c.answer;
        EXPECT_EQ(section_counts(answer), c.counts) << c.answer;
    }

    // The fourth segment keeps its default speaker. Neither that one, nor the empty name, nor the
    // repeated label adds an entry.
    std::vector<TranscriptSegment> segments(4);
    segments[0].speaker = "SPEAKER_1";
    segments[1].speaker = "SPEAKER_1";
    segments[2].speaker = "";
    EXPECT_EQ(distinct_speakers(segments), std::vector<std::string>{"SPEAKER_1"});
    EXPECT_EQ(output_token_estimate(7), 2u);
    EXPECT_EQ(output_token_estimate(8), 3u);
}

TEST(SummaryDiagnostics, FinalReportOfThreeChunks)
{
    SummaryDiagnostics report;
    report.session_id = "s1";
    report.timestamp = "2026-12-17T02:00:00Z";
    report.total_segments = 120;
    report.chunking_mode = "map-reduce";
    report.model_variant = "qwen3-4b";
    report.chunks = {chunk(0, 0, 40, R"({"themas":[1,2,3,4]})"), chunk(1, 40, 35, R"({"themas":[1,2,3]})"),
                     chunk(2, 75, 45, R"({"themas":[1,2,3,4,5],"besluiten":["a"]})")};

    // Before the merge has run these parts are present as null. The delta needs the merge result,
    // so it is null along with it.
    json::Value partial = summary_diagnostics_value(report);
    EXPECT_TRUE(partial["reduce"].is_null());
    EXPECT_TRUE(partial["content_delta"].is_null());
    EXPECT_TRUE(partial["timings"].is_null());
    // The range is start and end with the end left out: 40 + 35 = 75, which is where the next
    // chunk begins.
    EXPECT_EQ(partial["chunks"][1]["segment_range"], json::Value::array({40, 75}));
    EXPECT_EQ(partial["chunks"][2]["segment_range"], json::Value::array({75, 120}));

    ReduceDiagnostics reduce;
    reduce.final_thema_count = 6;
    reduce.final_besluit_count = 1;
    reduce.reduce_finish_reason = "stop";
    report.reduce = reduce;
    TimingTotals::Snapshot timings;
    timings.calls_with_timings = 1;
    timings.calls_total = 4;
    timings.prompt_ms = 0.5;
    report.timings = timings;

    const json::Value final_report = summary_diagnostics_value(report);
    EXPECT_EQ(final_report["reduce"]["input_chunk_count"], 3);
    // 4 + 3 + 5 themes over the three chunks.
    EXPECT_EQ(final_report["reduce"]["total_themas_in_chunks"], 12);
    // Unlike the null parts above, this key is left out altogether when it has no value.
    EXPECT_FALSE(final_report["reduce"].contains("dedup"));
    // Computed as final minus chunks, 6 - 12, so a loss shows as a negative number.
    EXPECT_EQ(final_report["content_delta"]["themas_lost"], -6);
    EXPECT_EQ(final_report["content_delta"]["besluiten_lost"], 0);
    EXPECT_EQ(final_report["timings"]["calls_total"], 4);

    std::vector<std::string> keys;
    for (const auto& [key, value] : final_report.items())
        keys.push_back(key);
    // Compared as a list because the order of the keys counts, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "timestamp", "total_segments", "chunking_mode",
                                              "model_variant", "chunks", "reduce", "content_delta", "timings"}));
    const std::string text = json::write(final_report, json::Style::Pretty);
    EXPECT_NE(text.find("\n  \"chunks\": [\n    {\n      \"chunk_index\": 0,"), std::string::npos);
    EXPECT_NE(text.find("\"prompt_ms\": 0.5,"), std::string::npos);
}

TEST(SummaryDiagnostics, WriterOutcomes)
{
    SummaryDiagnostics report;
    report.session_id = "s2";
    const struct {
        // Three outcomes: a path, success without a file, and an error text. The first two both
        // succeed and differ only in the printed flag, which does not reveal the path.
        Result<std::optional<std::filesystem::path>, std::string> written;
        const char* printed;
        const char* error;
    } cases[] = {
        {std::optional<std::filesystem::path>("/logs/diagnostics_s2.json"),
         "[Diagnostics] Sanitized report written=true\n", nullptr},
        {std::optional<std::filesystem::path>(), "[Diagnostics] Sanitized report written=false\n", nullptr},
        {Err_text("schijf vol"), "", "Failed to write diagnostic report: schijf vol"},
    };
    for (const auto& c : cases) {
        std::string seen_stamp;
        std::string seen_text;
        // Holds references to the two strings and the current row, so it must be called before
        // this turn of the loop ends.
        const DiagnosticsWriter writer = [&](std::string_view session, std::string_view stamp, std::string_view data) {
            EXPECT_EQ(session, "s2");
            seen_stamp = stamp;
            seen_text = data;
            return c.written;
        };
        testing::internal::CaptureStdout();
        auto status = write_summary_diagnostics(report, writer);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // Both sides turn "no error" into an empty text, so one comparison covers success and
        // failure.
        EXPECT_EQ(status ? "" : status.error(), c.error ? c.error : "");
        // "2026-12-17T03-10-18.123": local time with milliseconds.
        EXPECT_EQ(seen_stamp.size(), 23u) << seen_stamp;
        // The date, the "T" and the hour take 13 characters, so this is the first separator of the
        // time: a hyphen, not a colon.
        EXPECT_EQ(seen_stamp[13], '-');
        EXPECT_TRUE(seen_text.starts_with("{\n  \"session_id\": \"s2\","));
    }
}
