/*
 * Checks the diagnostics report from recording to output. A collector is filled through the record
 * functions and by direct assignment, build_report combines it with embeddings and times, and the
 * JSON text is compared with a golden file. The same inputs then go through the report writer,
 * with a callback standing in for the file system. The last test covers the two timestamp formats,
 * one for the report and one for its file name.
 */
#include "diarization/diagnostics/diar_diagnostics.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

// Three speakers' lines (speaker 2 has no line left), one line without an
// embedding, one with its end before its start; every record kind filled.
DiarDiagnosticsCollector fixed_collector()
{
    DiarDiagnosticsCollector c;
    record_segment_durations(c, std::vector<double>{0.5, 1.0, 1.5, 3.0, 5.0, -0.25});
    record_initial_labels(c, std::vector<std::size_t>{0, 0, 1, 1, 2, 3});
    record_reclass(c, 4, 1, "temporal_smoothing(sim=0.412)");
    record_reclass(c, 5, 3, "boundary_reclass");
    record_reclass(c, 9, 0, "ignored");
    record_reclass_type(c, 1, "temporal_smoothing_blocked(sim=-0.020)");
    c.clustering.p_sweep_results = {{2, 2, 0.25, true}, {3, 0, std::numeric_limits<double>::max(), false}};
    c.clustering.selected_p = 2;
    c.clustering.selected_k = 2;
    c.clustering.adaptive_min_cluster_size = 6;
    c.clustering.final_k = 3;
    SplitValidationRecord none;
    none.outcome = SplitOutcome::NoSplitNeeded;
    none.worst_spread = 0.5f;
    none.spread_threshold = 0.6f;
    // JSON has no number for NaN, so the golden file also pins how such a value is written.
    none.silhouette_before = std::numeric_limits<float>::quiet_NaN();
    c.clustering.split_validations = {none};
    c.clustering.small_cluster_merges = {{4, 1, 2, 0.8f}};
    c.clustering.depleted_cluster_merges = {{2, 1, 1, 0.3f}};
    JunkDissolveRecord junk;
    junk.detected_junk_clusters = {{3, 1, 0.1f, 0.5f, 0.2f, std::nullopt, JunkReason::LowCoherence}};
    junk.silhouette_before = 0.25f;
    c.clustering.junk_cluster_dissolve = junk;
    c.boundary_reclass = BoundaryReclassRecord{1, 1, {{5, 1, 3, 0.0f, 0.5f, -0.5f, -0.5f, true, 0.5f, 1.0f, 1}}};
    return c;
}

// Each vector has length 1, for example 0.64 + 0.36 for the second, so a dot product is already
// the cosine: 0.8 between the first two.
const std::vector<std::vector<float>> embeddings = {{1, 0}, {0.8f, 0.6f}, {0, 1}, {-0.6f, 0.8f}, {0, 1}};
// The differences match the durations recorded in fixed_collector, down to 13.75 - 14 = -0.25 for
// the last line. Change both together.
const std::vector<std::pair<double, double>> times = {{0, 0.5}, {1, 2}, {2.25, 3.75}, {4, 7}, {8, 13}, {14, 13.75}};

TEST(DiagnosticsReport, MatchesTheGoldenFile)
{
    diag::Capture capture;
    DiarDiagnostics report = build_report(fixed_collector(), "sessie-1", embeddings, times);
    EXPECT_TRUE(std::regex_match(report.timestamp,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << report.timestamp;
    // The real value depends on the clock and time zone, so its form is checked first and a fixed
    // one is put in before the comparison.
    report.timestamp = "2025-03-04T14:05:09.123+01:00";
    const std::string text = json::write(report_value(report), json::Style::Pretty);
    const auto golden = testing::source_dir() / "tests/fixtures/diarization/diagnostics/report.json";
    // With the variable set, the golden file is overwritten first and the comparison below then
    // reads back the same text. Such a run updates the file and tests nothing about the content.
    if (std::getenv("SCRIBOLANT_UPDATE_GOLDEN"))
        testing::write_file(golden, text);
    EXPECT_EQ(text, testing::read_file(golden));
    EXPECT_TRUE(capture.contains(
        "[DiarDiagnostics::build_report] WARNING: embeddings.len()=5 < final_labels.len()=6, metrics will be wrong!"));
    // Speaker 2 lost its only line to the reclass, yet keeps its slot below speaker 3, with a
    // count and norm of zero.
    EXPECT_TRUE(capture.contains("[DiarDiagnostics::build_report] centroid[2]: norm=0.000000, count=0"));
}

TEST(DiagnosticsReport, WriterOutcomes)
{
    // The inner capture takes the lines build_report prints, so they stay out of the exact
    // comparisons below.
    const DiarDiagnostics report = [] {
        diag::Capture quiet;
        return build_report(fixed_collector(), "unknown", embeddings, times);
    }();
    // A case fills either line or error; an empty error marks the ones that must succeed.
    struct Case {
        Result<std::optional<std::filesystem::path>, std::string> answer;
        std::string line;   // printed on success
        std::string error;  // or the error
    };
    // An empty optional still counts as success and only changes the printed line to
    // written=false. An error text comes back with a prefix and no line is expected.
    const std::vector<Case> cases = {
        {std::optional<std::filesystem::path>("/x/diarization_diagnostics_unknown_t.json"),
         "[DiarDiagnostics] Report written=true", ""},
        {std::optional<std::filesystem::path>(), "[DiarDiagnostics] Report written=false", ""},
        {Err_text("disk full"), "", "Failed to write diarization diagnostic report: disk full"},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        std::string seen_session;
        std::string seen_stamp;
        auto status = write_diagnostics_report(report, [&](std::string_view session, std::string_view stamp,
                                                           std::string_view data) {
            seen_session = session;
            seen_stamp = stamp;
            EXPECT_EQ(data.substr(0, 2), "{\n");
            return c.answer;
        });
        EXPECT_EQ(seen_session, "unknown");
        // Unlike the report's own timestamp, this one has dashes in the time, exactly three
        // fraction digits and no zone offset.
        EXPECT_TRUE(std::regex_match(seen_stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3})"))) << seen_stamp;
        if (c.error.empty()) {
            EXPECT_TRUE(status);
            // Comparing the whole list also proves that nothing else was printed.
            EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), c.error);
        }
    }
}

TEST(DiagnosticsTimestamps, FractionHasThreeSixOrNineDigits)
{
    using namespace std::chrono;
    // A whole second, so the fraction in each check comes from the added duration alone.
    const auto base = system_clock::time_point(seconds(1741093509));
    // Returns the dot and the digits up to the zone sign, so "09.120+01:00" gives ".120". The
    // search for the sign starts at the dot, which skips the hyphens in the date.
    auto fraction = [](const std::string& text) {
        const auto dot = text.find('.');
        return dot == std::string::npos ? std::string() : text.substr(dot, text.find_first_of("+-", dot) - dot);
    };
    EXPECT_EQ(fraction(rfc3339_local(base)), "");
    EXPECT_EQ(fraction(rfc3339_local(base + milliseconds(120))), ".120");
    EXPECT_EQ(fraction(rfc3339_local(base + microseconds(123456))), ".123456");
    EXPECT_EQ(fraction(rfc3339_local(base + nanoseconds(123456789))), ".123456789");
    // The first 19 characters hold the date and time down to the seconds; of the nine fraction
    // digits three remain.
    EXPECT_EQ(report_file_timestamp(base + nanoseconds(123456789)).substr(19), ".123");
}

} // namespace
} // namespace scribolant::diarization
