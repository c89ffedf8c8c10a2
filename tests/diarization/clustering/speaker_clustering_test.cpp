#include "diarization/clustering/speaker_clustering.h"

#include "common/diag.h"
#include "diarization/clustering/detail/pass_support.h"
#include "diarization/spectral/support/spectral_fixtures.h"
#include "clustering_fixtures.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>

namespace scribolant::diarization {
namespace {

using testing::clustering::at_angle;
using testing::clustering::golden;
using testing::clustering::speaker_rows;
using testing::clustering::speaker_truth;
using testing::spectral::adjusted_rand_index;

using Labels = std::vector<std::size_t>;
constexpr double not_connected = std::numeric_limits<double>::max();

std::vector<Embedding> first_rows(const std::string& set, std::size_t n)
{
    std::vector<Embedding> rows = speaker_rows(set);
    rows.resize(n);
    return rows;
}

Labels first_truth(const std::string& set, std::size_t n)
{
    Labels truth = speaker_truth(set);
    truth.resize(n);
    return truth;
}

// The lines of the first speaker of the three.
std::vector<Embedding> one_speaker_rows()
{
    const auto all = speaker_rows("three_speakers_120");
    const Labels truth = speaker_truth("three_speakers_120");
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (truth[i] == truth[0])
            rows.push_back(all[i]);
    return rows;
}

struct NmeRun {
    Result<Labels, std::string> labels;
    ClusteringDiagnostics diagnostics;
    std::uint32_t progress = 0;
    std::vector<std::string> lines;
};

NmeRun run_nme(std::span<const Embedding> rows, std::size_t max_speakers,
            std::optional<std::size_t> expected = std::nullopt, std::uint32_t start_progress = 5)
{
    diag::Capture capture;
    ClusteringDiagnostics diagnostics;
    std::atomic<std::uint32_t> progress{start_progress};
    auto labels = nme_sc_cluster(rows, max_speakers, &progress, &diagnostics, expected);
    return NmeRun{std::move(labels), std::move(diagnostics), progress.load(), capture.texts()};
}

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A fixed pseudo-random value in -0.5..0.5 for line i, axis d.
float scatter(std::size_t i, std::size_t d)
{
    const double x = std::sin(12.9898 * static_cast<double>(i) + 78.233 * static_cast<double>(d)) * 43758.5453;
    return static_cast<float>(x - std::floor(x) - 0.5);
}

bool capture_has_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(NmeSc, SyntheticSpeakersComeBackExactly)
{
    struct Case {
        std::string set;
        bool sweep_subsampled;
        bool eigen_subsampled;
    };
    for (const Case& c : {Case{"three_speakers_120", false, false}, Case{"six_speakers_700", true, false},
                          Case{"four_speakers_1200", true, true}}) {
        SCOPED_TRACE(c.set);
        const auto rows = speaker_rows(c.set);
        const NmeRun run = run_nme(rows, 20);
        ASSERT_TRUE(run.labels) << run.labels.error();
        EXPECT_EQ(adjusted_rand_index(*run.labels, speaker_truth(c.set)), 1.0);
        const ClusteringDiagnostics& d = run.diagnostics;
        const std::size_t speakers = golden()[c.set]["speakers"].get<std::size_t>();
        EXPECT_EQ(d.final_k, speakers);
        EXPECT_EQ(d.p_sweep_subsampled, c.sweep_subsampled);
        EXPECT_EQ(d.p_sweep_subsample_size, c.sweep_subsampled ? std::optional<std::size_t>(500) : std::nullopt);
        EXPECT_EQ(d.final_eigendecomp_subsampled, c.eigen_subsampled);
        EXPECT_EQ(d.final_eigendecomp_subsample_size,
                  c.eigen_subsampled ? std::optional<std::size_t>(800) : std::nullopt);
        EXPECT_EQ(d.stratified_pre_k, c.sweep_subsampled ? 20u : 0u);
        EXPECT_EQ(d.adaptive_min_cluster_size, std::max<std::size_t>(6, rows.size() / 60));
        EXPECT_FALSE(d.min_k_applied);
        EXPECT_EQ(run.progress, 89u);
        ASSERT_FALSE(d.split_validations.empty());
        EXPECT_EQ(d.split_validations.back().outcome, SplitOutcome::NoSplitNeeded);
    }
}

TEST(NmeSc, SweepMatchesTheReferenceTranscription)
{
    const auto& set = golden()["three_speakers_120"];
    const NmeRun run = run_nme(speaker_rows("three_speakers_120"), 20);
    ASSERT_TRUE(run.labels);
    const auto& sweep = run.diagnostics.p_sweep_results;
    ASSERT_EQ(sweep.size(), set["sweep"].size());
    for (std::size_t i = 0; i < sweep.size(); ++i) {
        const auto& want = set["sweep"][i];
        SCOPED_TRACE(i);
        EXPECT_EQ(sweep[i].p, want["p"].get<std::size_t>());
        EXPECT_EQ(sweep[i].k, want["k"].get<std::size_t>());
        EXPECT_EQ(sweep[i].connected, want["connected"].get<bool>());
        const double ratio = want["ratio"].get<double>();
        if (sweep[i].connected)
            EXPECT_NEAR(sweep[i].ratio, ratio, 1e-6 * ratio);
        else
            EXPECT_EQ(sweep[i].ratio, not_connected);
    }
    EXPECT_EQ(run.diagnostics.selected_p, set["selected_p"].get<std::size_t>());
    EXPECT_EQ(run.diagnostics.selected_k, set["selected_k"].get<std::size_t>());
    EXPECT_TRUE(has_line(run.lines, "[NME-SC] p range: 6..30 (step=1, ~25 iterations, matrix=120×120)"));
    EXPECT_TRUE(has_line(run.lines, "[NME-SC] Computing similarity matrix (120x120)..."));
}

// Every progress store is followed by a line on the same thread, so reading
// the cell at each line sees every value in the order it was stored.
TEST(NmeSc, ProgressRisesThroughItsFourValues)
{
    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        std::vector<std::uint32_t> seen;
    };
    const std::vector<Case> cases = {
        {"three speakers", speaker_rows("three_speakers_120"), {0, 78, 84, 87, 89}},
        {"one speaker", one_speaker_rows(), {0, 78, 84}},
        {"nine rows", first_rows("three_speakers_120", 9), {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint32_t> progress{0};
        std::vector<std::uint32_t> seen;
        diag::Capture capture([&](const diag::Line&) {
            const std::uint32_t value = progress.load();
            if (seen.empty() || seen.back() != value)
                seen.push_back(value);
        });
        (void)nme_sc_cluster(c.rows, 20, &progress, nullptr, std::nullopt);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(NmeSc, SameLabelsOnRepeatAndWithAnyThreadCount)
{
    for (const std::string set : {"six_speakers_700", "four_speakers_1200"}) {
        SCOPED_TRACE(set);
        const auto rows = speaker_rows(set);
        Labels one_thread;
        Labels eight_threads;
        tbb::task_arena(1).execute([&] { one_thread = *nme_sc_cluster(rows, 20, nullptr, nullptr, std::nullopt); });
        tbb::task_arena(8).execute([&] { eight_threads = *nme_sc_cluster(rows, 20, nullptr, nullptr, std::nullopt); });
        EXPECT_EQ(one_thread, eight_threads);
        EXPECT_EQ(*nme_sc_cluster(rows, 20, nullptr, nullptr, std::nullopt), one_thread);
    }
}

TEST(NmeSc, SmallInputsTakeTheirOwnPaths)
{
    const Embedding a = at_angle(0);
    // cos 60 degrees is 0.5 (within float); 59.3 degrees is just above 0.51.
    const Embedding half = {0.5f, std::sqrt(0.75f)};
    ASSERT_EQ(cosine_similarity(a, half), 0.5f);
    const Embedding above = {0.51f, std::sqrt(1.0f - 0.51f * 0.51f)};
    ASSERT_GT(cosine_similarity(a, above), 0.5f);

    struct Case {
        std::vector<Embedding> rows;
        Labels expected;
    };
    for (const Case& c : {Case{{}, {}}, Case{{a}, {0}}, Case{{a, half}, {0, 1}}, Case{{a, above}, {0, 0}},
                          Case{{a, {0.0f, 0.0f}}, {0, 1}}}) {
        const NmeRun run = run_nme(c.rows, 20);
        ASSERT_TRUE(run.labels);
        EXPECT_EQ(*run.labels, c.expected);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_EQ(run.progress, 5u);
        EXPECT_TRUE(run.diagnostics.p_sweep_results.empty());
    }

    const std::vector<Embedding> nine = first_rows("three_speakers_120", 9);
    const NmeRun run = run_nme(nine, 20);
    ASSERT_FALSE(run.labels);
    EXPECT_EQ(run.labels.error(), "Too few segments for NME-SC (9, need >= 10)");
    EXPECT_EQ(run.lines, std::vector<std::string>{"[NME-SC] n=9 < 10 → falling back to silhouette"});
    EXPECT_EQ(run.progress, 5u);
    EXPECT_TRUE(run.diagnostics.p_sweep_results.empty());
}

TEST(NmeSc, SizeThresholds)
{
    struct Case {
        std::size_t n;
        std::size_t grid_size;
        std::size_t first_p;
        bool sweep_subsampled;
        bool eigen_subsampled;
    };
    // 10 rows: the single grid value p = 2; 600 sweeps 30..100 step 3 on the
    // full matrix, 601 and up 25..100 step 3 on 500 rows.
    for (const Case& c : {Case{10, 1, 2, false, false}, Case{600, 24, 30, false, false},
                          Case{601, 26, 25, true, false}, Case{1000, 26, 25, true, false},
                          Case{1001, 26, 25, true, true}}) {
        SCOPED_TRACE(c.n);
        const auto rows = first_rows("four_speakers_1200", c.n);
        const NmeRun run = run_nme(rows, 20);
        const ClusteringDiagnostics& d = run.diagnostics;
        ASSERT_EQ(d.p_sweep_results.size(), c.grid_size);
        EXPECT_EQ(d.p_sweep_results.front().p, c.first_p);
        EXPECT_EQ(d.p_sweep_subsampled, c.sweep_subsampled);
        EXPECT_EQ(d.final_eigendecomp_subsampled, c.eigen_subsampled);
        if (c.n > 10) {
            ASSERT_TRUE(run.labels);
            EXPECT_EQ(adjusted_rand_index(*run.labels, first_truth("four_speakers_1200", c.n)), 1.0);
        }
    }
}

// Tight groups at right angles: no p of the grid joins them, so the groups
// themselves give the count instead of "zero speakers". A group with fewer
// lines than the widest p has neighbours is joined to another only by weak
// edges there, and still counts.
TEST(NmeSc, SeparateGroupsDecideTheCountWhenNoGraphIsConnected)
{
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        float weak;  // similarity of the last group to the first
        std::size_t widest_p;
    };
    const std::vector<Case> cases = {
        {"two groups of 10 (p 2..5)", {10, 10}, 0.0f, 5},
        {"four groups of 8, n = 32 (p 2..8)", {8, 8, 8, 8}, 0.0f, 8},
        {"6 lines weakly like one of two groups of 15 (p 2..9)", {15, 15, 6}, 0.05f, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t groups = c.sizes.size();
        constexpr std::size_t own_axes = 8;
        std::vector<Embedding> rows;
        Labels truth;
        for (std::size_t g = 0; g < groups; ++g)
            for (std::size_t i = 0; i < c.sizes[g]; ++i) {
                // Its group's axis, and a little scatter over axes of the
                // group's own: tight groups, similarity 0 across.
                Embedding row(groups * (1 + own_axes), 0.0f);
                row[g] = 1.0f;
                for (std::size_t a = 0; a < own_axes; ++a)
                    row[groups + g * own_axes + a] = 0.1f * scatter(rows.size(), a);
                if (g + 1 == groups)
                    row[0] = c.weak;
                rows.push_back(row);
                truth.push_back(g);
            }
        const NmeRun run = run_nme(rows, 20);
        ASSERT_TRUE(run.labels) << run.labels.error();
        EXPECT_EQ(*run.labels, truth);
        for (const PSweepResult& r : run.diagnostics.p_sweep_results) {
            EXPECT_FALSE(r.connected);
            EXPECT_EQ(r.ratio, not_connected);
        }
        EXPECT_EQ(run.diagnostics.selected_p, c.widest_p);
        EXPECT_EQ(run.diagnostics.selected_k, groups);
        EXPECT_EQ(run.diagnostics.final_k, groups);
        EXPECT_TRUE(capture_has_prefix(
            run.lines, fmt::format("[NME-SC] No p gives a connected graph: separate groups at p={}: ratio=", c.widest_p)));
        EXPECT_EQ(run.progress, 89u);
    }
}

TEST(NmeSc, NoSpeakersAllowedIsAnError)
{
    const NmeRun none_allowed = run_nme(speaker_rows("three_speakers_120"), 0);
    ASSERT_FALSE(none_allowed.labels);
    EXPECT_EQ(none_allowed.labels.error(), "NME estimated zero speakers");
    EXPECT_EQ(none_allowed.diagnostics.adaptive_min_cluster_size, 0u);
    EXPECT_TRUE(has_line(none_allowed.lines, "[NME-SC] NME result: optimal p=6, k=0 speakers"));

    // More separate groups than speakers allowed: still an error.
    std::vector<Embedding> rows;
    for (std::size_t g = 0; g < 3; ++g)
        for (int i = 0; i < 4; ++i) {
            Embedding row(3, 0.0f);
            row[g] = 1.0f;
            rows.push_back(row);
        }
    const NmeRun too_many = run_nme(rows, 2);
    ASSERT_FALSE(too_many.labels);
    EXPECT_EQ(too_many.labels.error(), "NME estimated zero speakers");
    EXPECT_FALSE(capture_has_prefix(too_many.lines, "[NME-SC] No p gives a connected graph"));
}

TEST(NmeSc, OneSpeakerStopsAfterTheSweep)
{
    const std::vector<Embedding> rows = one_speaker_rows();
    const NmeRun run = run_nme(rows, 20, 3);
    ASSERT_TRUE(run.labels);
    EXPECT_EQ(*run.labels, Labels(rows.size(), 0));
    EXPECT_EQ(run.diagnostics.selected_k, 1u);
    EXPECT_EQ(run.progress, 84u);
    EXPECT_TRUE(run.diagnostics.split_validations.empty());
    EXPECT_FALSE(run.diagnostics.min_k_applied);
    EXPECT_EQ(run.diagnostics.adaptive_min_cluster_size, 0u);
    EXPECT_EQ(run.diagnostics.final_k, 0u);
    EXPECT_TRUE(has_line(run.lines,
                         fmt::format("[NME-SC] Single speaker detected (k=1). Assigning all {} segments to speaker 0.",
                                     rows.size())));
}

TEST(NmeSc, ExpectedSpeakerCountSetsTheMergeMinimum)
{
    const auto rows = speaker_rows("three_speakers_120");
    struct Case {
        std::size_t expected;
        std::size_t max_speakers;
        std::string line;
    };
    for (const Case& c :
         {Case{3, 20, "[NME-SC] DIAR-7: expected_speakers=3, current_k=3 → no targeted splits needed"},
          Case{2, 20, "[NME-SC] DIAR-7: expected_speakers=2, current_k=3 → no targeted splits needed"},
          Case{5, 4, "[NME-SC] DIAR-7: expected_speakers=5, current_k=3 → no targeted splits needed"},
          Case{4, 20, "[NME-SC] DIAR-7: expected_speakers=4, current_k=3 → attempting targeted splits"}}) {
        SCOPED_TRACE(c.line);
        const NmeRun run = run_nme(rows, c.max_speakers, c.expected);
        ASSERT_TRUE(run.labels);
        EXPECT_TRUE(has_line(run.lines, c.line));
        // Targeted splitting writes the count it reached; the three speakers
        // are too coherent to split, so it stays 3.
        EXPECT_EQ(run.diagnostics.min_k_applied, c.expected == 4 ? 3u : c.expected);
        EXPECT_EQ(adjusted_rand_index(*run.labels, speaker_truth("three_speakers_120")), 1.0);
    }
}

TEST(NmeSc, HugeSpeakerMaximumDoesNotWrap)
{
    // 3 x this maximum would wrap to 2 and make the minimum cluster 60.
    const std::size_t max_speakers = std::numeric_limits<std::size_t>::max() / 3 + 1;
    const NmeRun run = run_nme(speaker_rows("three_speakers_120"), max_speakers, max_speakers);
    ASSERT_TRUE(run.labels);
    EXPECT_EQ(run.diagnostics.adaptive_min_cluster_size, 6u);
    EXPECT_EQ(adjusted_rand_index(*run.labels, speaker_truth("three_speakers_120")), 1.0);
}

TEST(NmeSc, SelectionPrefersMoreSpeakersWithinFivePercent)
{
    using E = std::optional<NmeEvaluation>;
    struct Case {
        const char* name;
        std::vector<E> evaluations;
        std::optional<std::size_t> chosen_p;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"more speakers within 5 %", {NmeEvaluation{2, 2, 10.0}, NmeEvaluation{3, 3, 10.5}}, 3},
        {"more speakers beyond 5 %", {NmeEvaluation{2, 2, 10.0}, NmeEvaluation{3, 3, 10.6}}, 2},
        {"equal k: lower ratio", {NmeEvaluation{2, 3, 10.4}, NmeEvaluation{3, 3, 10.0}}, 3},
        {"equal k and ratio: smaller p", {NmeEvaluation{2, 3, 10.0}, NmeEvaluation{3, 3, 10.0}}, 2},
        {"absent and NaN never count", {E{}, NmeEvaluation{3, 9, nan}, NmeEvaluation{4, 2, 7.0}}, 4},
        {"nothing present", {E{}, E{}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NmeEvaluation> chosen = detail::select_evaluation(c.evaluations);
        EXPECT_EQ(chosen ? std::optional<std::size_t>(chosen->p) : std::nullopt, c.chosen_p);
    }
}

// A sweep that finds more speakers than a few lines each (four, or six
// speakers whatever the lines) is splitting lines, not finding voices: the
// best p that finds no more stands instead, when there is one.
TEST(NmeSc, NoMoreSpeakersThanTheLinesAllow)
{
    using E = std::optional<NmeEvaluation>;
    // The first evaluation is always the sweep's own choice; the second
    // finds 3 speakers at a worse ratio.
    const auto sweep = [](std::size_t k) { return std::vector<E>{NmeEvaluation{2, k, 10.0}, NmeEvaluation{3, 3, 20.0}}; };
    struct Case {
        const char* name;
        std::vector<E> evaluations;
        std::size_t lines;
        std::optional<std::size_t> chosen_p;
    };
    const std::vector<Case> cases = {
        {"48 lines, 12 speakers: kept", sweep(12), 48, 2},
        {"48 lines, 13 speakers: the 3 instead", sweep(13), 48, 3},
        {"51 lines, 12 speakers: kept", sweep(12), 51, 2},
        {"51 lines, 13 speakers: the 3 instead", sweep(13), 51, 3},
        {"20 lines, 6 speakers: kept", sweep(6), 20, 2},
        {"20 lines, 7 speakers: the 3 instead", sweep(7), 20, 3},
        {"8 lines, 6 speakers: kept", sweep(6), 8, 2},
        {"8 lines, 7 speakers: the 3 instead", sweep(7), 8, 3},
        {"too many, and no other: kept", {NmeEvaluation{2, 13, 10.0}, NmeEvaluation{3, 14, 20.0}}, 48, 2},
        {"the best of the plausible ones",
         {NmeEvaluation{2, 13, 10.0}, NmeEvaluation{3, 4, 30.0}, NmeEvaluation{4, 5, 20.0}}, 48, 4},
        {"nothing present", {E{}, E{}}, 48, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NmeEvaluation> chosen = detail::select_plausible_evaluation(c.evaluations, c.lines);
        EXPECT_EQ(chosen ? std::optional<std::size_t>(chosen->p) : std::nullopt, c.chosen_p);
    }
}

TEST(MonoCheck, TenthPercentileAgainstTheThreshold)
{
    const Embedding a = at_angle(0);
    const Embedding at_055 = {0.55f, std::sqrt(1.0f - 0.55f * 0.55f)};
    const Embedding at_056 = {0.56f, std::sqrt(1.0f - 0.56f * 0.56f)};
    ASSERT_EQ(cosine_similarity(a, at_055), 0.55f);
    const auto between = [](const Embedding& x, const Embedding& y) {
        return Embedding{x[0] + y[0], x[1] + y[1]};
    };
    // 20 rows: 19 pairs with row 0 at cos 0.3 and 171 identical pairs; the
    // 10th percentile is index 19, the first identical pair. Centred, the
    // one odd row is no group of its own.
    std::vector<Embedding> twenty = {at_angle(72.54)};
    for (int i = 0; i < 19; ++i)
        twenty.push_back(a);

    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        bool mono;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no rows", {}, true, {}},
        {"one row", {a}, true, {}},
        {"p10 exactly 0.55 (index 0 of 3)", {a, at_055, between(a, at_055)}, false,
         {"[Mono-check] n=3, pairs=3, min=0.550, p10=0.550, mean=0.770"}},
        {"p10 0.56, too few rows for two groups", {a, at_056, between(a, at_056)}, true,
         {"[Mono-check] n=3, pairs=3, min=0.560, p10=0.560, mean=0.775"}},
        {"index 19 of 190", twenty, true,
         {"[Mono-check] n=20, pairs=190, min=0.300, p10=1.000, mean=0.930",
          "[Mono-check] centred: no split into groups of 2 or more lines"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        EXPECT_EQ(mono_check(c.rows, std::nullopt), c.mono);
        EXPECT_EQ(capture.texts(), c.lines);
    }
}

// A common offset added to every row (a channel the model never met) lifts
// every raw similarity above the threshold; centred, three voices still fall
// into groups and one voice does not. A count the user gave decides.
TEST(MonoCheck, CommonOffsetAndExpectedCount)
{
    const auto lines = [&](std::size_t voices, float spread, float offset, float drift = 0.0f) {
        std::vector<Embedding> rows;
        for (std::size_t i = 0; i < 30; ++i) {
            Embedding row(64, 0.0f);
            row[i % voices] = 1.0f;
            for (std::size_t d = 8; d < 64; ++d)
                row[d] = spread * scatter(i, d);
            row[4] += offset;
            row[5] = drift * (static_cast<float>(i) / 29.0f - 0.5f);
            float squared = 0.0f;
            for (float v : row)
                squared += v * v;
            for (float& v : row)
                v /= std::sqrt(squared);
            rows.push_back(row);
        }
        return rows;
    };
    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        std::optional<std::size_t> expected;
        bool mono;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"three voices, no offset", lines(3, 0.1f, 0.0f), std::nullopt, false, "[Mono-check] n=30, pairs=435"},
        {"three voices under a common offset", lines(3, 0.1f, 3.0f), std::nullopt, false, "[Mono-check] centred: "},
        {"one voice under a common offset", lines(1, 0.3f, 3.0f), std::nullopt, true, "[Mono-check] centred: "},
        {"one voice drifting from line to line", lines(1, 0.3f, 3.0f, 0.6f), std::nullopt, true,
         "[Mono-check] centred: "},
        // A count above one is the most speakers there are: one voice stays
        // one, several stay several.
        {"one voice, count 2 given", lines(1, 0.3f, 3.0f), 2, true, "[Mono-check] centred: "},
        {"one voice drifting, count 2 given", lines(1, 0.3f, 3.0f, 0.6f), 2, true, "[Mono-check] centred: "},
        {"three voices, count 2 given", lines(3, 0.1f, 0.0f), 2, false, "[Mono-check] n=30, pairs=435"},
        {"three voices under an offset, count 3 given", lines(3, 0.1f, 3.0f), 3, false, "[Mono-check] centred: "},
        {"three voices, count 1 given: one speaker", lines(3, 0.1f, 0.0f), 1, true,
         "[Mono-check] n=30, expected_speakers=1 → mono"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        EXPECT_EQ(mono_check(c.rows, c.expected), c.mono);
        EXPECT_TRUE(capture.contains(c.line)) << fmt::format("{}", fmt::join(capture.texts(), "\n"));
    }
}

TEST(ClusterSpeakers, NmeLabelsComeBackUnchanged)
{
    const auto rows = speaker_rows("three_speakers_120");
    ClusteringDiagnostics diagnostics;
    diag::Capture capture;
    const Labels labels = cluster_speakers(rows, 20, nullptr, &diagnostics, 3);
    EXPECT_EQ(labels, *nme_sc_cluster(rows, 20, nullptr, nullptr, 3));
    EXPECT_EQ(diagnostics.expected_speakers, 3u);
    const auto lines = capture.texts();
    EXPECT_EQ(lines.front(),
              "[Clustering] Starting NME-SC spectral clustering (n=120, max_speakers=20, expected_speakers=Some(3))");
    EXPECT_FALSE(capture.contains("[Clustering]   Spreker"));
}

TEST(ClusterSpeakers, SilhouetteFallback)
{
    const Embedding x = at_angle(0);
    const Embedding y = at_angle(90);
    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        std::size_t max_speakers;
        Labels labels;
        std::vector<std::string> expected_lines;
    };
    const std::vector<Case> cases = {
        // Both k tried (2 and 3, a third of nine lines) score 1.0: the
        // smallest k wins the tie.
        {"ties go to the smaller k", {x, x, x, x, x, y, y, y, y}, 4, {0, 0, 0, 0, 0, 1, 1, 1, 1},
         {"[Clustering] Testing k=2 to k=3 for 9 segments", "[Clustering] k=2: silhouette score = 1.0000",
          "[Clustering] k=3: silhouette score = 1.0000", "[Clustering] Best k=2 with silhouette score 1.0000",
          "[Clustering]   Spreker 1: 5 segments", "[Clustering]   Spreker 2: 4 segments"}},
        // Four lines: no more than two groups are tried.
        {"four lines, two groups at most", {x, x, y, y}, 4, {0, 0, 1, 1},
         {"[Clustering] Testing k=2 to k=2 for 4 segments", "[Clustering] Best k=2 with silhouette score 1.0000"}},
        // The only k tried (2, a third of six lines) scores below 0: one
        // speaker.
        {"all scores negative",
         {{-1, 3, 0}, {-1, -3, 0}, {1, 0, -3}, {-3, -1, -3}, {-3, 0, 0}, {-3, 0, -3}},
         3,
         Labels(6, 0),
         {"[Clustering] Testing k=2 to k=2 for 6 segments", "[Clustering] k=2: silhouette score = -0.0084",
          "[Clustering] Best silhouette score -0.0084 is negative — all k>=2 splits are poor. Using k=1.",
          "[Clustering] Best k=1 with silhouette score -0.0084", "[Clustering]   Spreker 1: 6 segments"}},
        // No k may be tried: the most negative float is the best score.
        {"max_speakers 1", {x, x, y, y, y}, 1, {0, 0, 0, 0, 0},
         {"[Clustering] Testing k=2 to k=1 for 5 segments",
          "[Clustering] Best silhouette score -340282346638528859811704183484516925440.0000 is negative — all k>=2 "
          "splits are poor. Using k=1.",
          "[Clustering] Best k=1 with silhouette score -340282346638528859811704183484516925440.0000",
          "[Clustering]   Spreker 1: 5 segments"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        EXPECT_EQ(cluster_speakers(c.rows, c.max_speakers, nullptr, &diagnostics, std::nullopt), c.labels);
        const auto lines = capture.texts();
        EXPECT_TRUE(has_line(lines, fmt::format("[Clustering] NME-SC failed: Too few segments for NME-SC ({}, need "
                                                ">= 10). Falling back to silhouette-based k-means.",
                                                c.rows.size())));
        for (const std::string& line : c.expected_lines)
            EXPECT_TRUE(has_line(lines, line)) << line;
        EXPECT_TRUE(diagnostics.p_sweep_results.empty());
    }

    // max_speakers 0 fails NME-SC on any input and falls back to one speaker.
    diag::Capture capture;
    EXPECT_EQ(cluster_speakers(speaker_rows("three_speakers_120"), 0, nullptr, nullptr, std::nullopt), Labels(120, 0));
    EXPECT_TRUE(capture.contains("NME-SC failed: NME estimated zero speakers"));
}

// The silhouette search is bounded by the lines it clusters: 32 lines, each
// a voice of its own at right angles to every other (more separate groups
// than speakers allowed, so NME-SC fails), try no more than 10 groups.
TEST(ClusterSpeakers, FallbackTriesNoMoreGroupsThanAThirdOfTheLines)
{
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < 32; ++i) {
        Embedding row(32, 0.0f);
        row[i] = 1.0f;
        rows.push_back(row);
    }
    diag::Capture capture;
    const Labels labels = cluster_speakers(rows, 20, nullptr, nullptr, std::nullopt);
    EXPECT_TRUE(capture.contains("[Clustering] NME-SC failed: NME estimated zero speakers"));
    EXPECT_TRUE(has_line(capture.texts(), "[Clustering] Testing k=2 to k=10 for 32 segments"));
    EXPECT_TRUE(capture.contains("[Clustering] k=10: silhouette score"));
    EXPECT_FALSE(capture.contains("[Clustering] k=11: silhouette score"));
    EXPECT_LE(*std::max_element(labels.begin(), labels.end()) + 1, 10u);
}

// A count the user gave is honoured by the fallback as after the sweep: no
// fewer groups are tried, the merges stop there, a negative silhouette does
// not make one speaker, and the merge minimum reaches the later passes.
TEST(ClusterSpeakers, FallbackHonoursTheExpectedCount)
{
    // Nine lines: A at 0, 3, 6 degrees, B at 9, 12, 15 (so near A that two
    // groups score best) and C at 120, 123, 126.
    std::vector<Embedding> rows;
    for (double degrees : {0.0, 3.0, 6.0, 9.0, 12.0, 15.0, 120.0, 123.0, 126.0})
        rows.push_back(at_angle(degrees));
    struct Case {
        const char* name;
        std::optional<std::size_t> expected;
        Labels labels;
        std::string testing_line;
        std::optional<std::size_t> min_k_applied;
    };
    for (const Case& c : {Case{"no count", std::nullopt, {0, 0, 0, 0, 0, 0, 1, 1, 1},
                               "[Clustering] Testing k=2 to k=3 for 9 segments", std::nullopt},
                          Case{"count 3", 3, {0, 0, 0, 1, 1, 1, 2, 2, 2},
                               "[Clustering] Testing k=3 to k=3 for 9 segments", 3},
                          Case{"count 5: more groups than a third of the lines", 5, {},
                               "[Clustering] Testing k=5 to k=5 for 9 segments", 5},
                          Case{"count above the lines: not honoured", 12, {0, 0, 0, 0, 0, 0, 1, 1, 1},
                               "[Clustering] Testing k=2 to k=3 for 9 segments", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        const Labels labels = cluster_speakers(rows, 20, nullptr, &diagnostics, c.expected);
        if (!c.labels.empty())
            EXPECT_EQ(labels, c.labels);
        else
            EXPECT_EQ(*std::max_element(labels.begin(), labels.end()) + 1, *c.expected);
        EXPECT_TRUE(has_line(capture.texts(), c.testing_line)) << c.testing_line;
        EXPECT_EQ(diagnostics.min_k_applied, c.min_k_applied);
    }

    // Every split scores below 0, yet the user said two.
    const std::vector<Embedding> poor = {{-1, 3, 0}, {-1, -3, 0}, {1, 0, -3}, {-3, -1, -3}, {-3, 0, 0}, {-3, 0, -3}};
    diag::Capture capture;
    const Labels labels = cluster_speakers(poor, 3, nullptr, nullptr, 2);
    EXPECT_FALSE(capture.contains("Using k=1"));
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()) + 1, 2u);
}

// ------------------------------------------------- voices of a whole meeting

// Ideal raw line embeddings as a speaker model gives them: every line shares
// a common direction (what all voices and the room have in common), its
// voice's own direction and a little scatter, so that two lines of one voice
// have a cosine near 0.8 and lines of two voices near 0.4.
constexpr std::size_t meeting_dim = 128;
constexpr std::size_t scatter_from = 16;  // voice directions lie below

Embedding voice_line(std::size_t voice, std::size_t line, float scatter_scale = 0.2f)
{
    Embedding row(meeting_dim, 0.0f);
    row[0] = 0.6f;
    row[1 + voice] = 0.6f;
    for (std::size_t d = scatter_from; d < meeting_dim; ++d)
        row[d] = scatter_scale * scatter(line, d) * std::sqrt(54.0f / static_cast<float>(meeting_dim - scatter_from));
    return row;
}

// Lines of the voices in turn, as a meeting interleaves them: sizes[v] lines
// of voice v, the first voice answering every other line while it has lines
// left. Returns the rows and their voices.
std::pair<std::vector<Embedding>, Labels> meeting_lines(const std::vector<std::size_t>& sizes)
{
    std::vector<Embedding> rows;
    Labels voices;
    std::vector<std::size_t> left = sizes;
    std::size_t quiet = 0;
    auto say = [&](std::size_t v) {
        rows.push_back(voice_line(v, rows.size()));
        voices.push_back(v);
        --left[v];
    };
    while (std::accumulate(left.begin(), left.end(), std::size_t{0}) > 0) {
        if (left[0] > 0)
            say(0);
        for (std::size_t tried = 1; tried < sizes.size(); ++tried) {
            quiet = quiet % (sizes.size() - 1) + 1;
            if (left[quiet] > 0) {
                say(quiet);
                break;
            }
        }
    }
    return {rows, voices};
}

std::size_t speakers_in(const Labels& labels)
{
    return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

SpeakerLines cluster_meeting(const std::vector<Embedding>& raw, const std::vector<double>& durations,
                             std::optional<std::size_t> expected, ClusteringDiagnostics* diagnostics = nullptr)
{
    return cluster_lines(raw, centre_rows(raw), durations, 20, nullptr, diagnostics, expected);
}

// One voice holding two thirds to three quarters of the lines, two or three
// quiet voices of a few lines each: centred on the lines' mean, the leading
// voice's own direction is subtracted away and the quiet ones all point away
// from it alike. Every voice is found, with and without the count.
TEST(ClusterLines, OneVoiceLeadingTheMeeting)
{
    const std::vector<std::vector<std::size_t>> layouts = {
        {21, 4, 5},     // 30 lines, 70 %
        {28, 3, 4, 5},  // 40 lines, 70 %
        {33, 6, 5, 6},  // 50 lines, 66 %
        {27, 3, 6},     // 36 lines, 75 %
        {32, 7, 7},     // 46 lines, 70 %
        {26, 4, 4, 6},  // 40 lines, 65 %
        {34, 3, 5, 3},  // 45 lines, 76 %
    };
    for (const auto& sizes : layouts) {
        const auto [raw, voices] = meeting_lines(sizes);
        const std::vector<double> durations(raw.size(), 4.0);
        for (const std::optional<std::size_t> expected : {std::optional<std::size_t>{}, std::optional(sizes.size())}) {
            SCOPED_TRACE(fmt::format("{} lines of voices {}, count {}", raw.size(), fmt::join(sizes, "/"),
                                     expected ? std::to_string(*expected) : "-"));
            diag::Capture capture;
            const SpeakerLines found = cluster_meeting(raw, durations, expected);
            EXPECT_EQ(speakers_in(found.labels), sizes.size());
            EXPECT_DOUBLE_EQ(adjusted_rand_index(found.labels, voices), 1.0);
            EXPECT_EQ(found.rows.size(), raw.size());
            EXPECT_EQ(found.mean.size(), meeting_dim);
        }
    }
}

// The centre of the voices: each group weighs the same, groups under three
// lines have no say, and fewer than two groups give none.
TEST(ClusterLines, BalancedCentre)
{
    const std::vector<Embedding> rows = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}, {9, 9}};
    const auto centre = balanced_centre(rows, Labels{0, 0, 0, 0, 1, 1, 1, 2});
    ASSERT_TRUE(centre);
    EXPECT_EQ(*centre, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_FALSE(balanced_centre(rows, Labels{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(balanced_centre(rows, Labels{0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_FALSE(balanced_centre({}, {}));

    const std::vector<Embedding> centred = centre_rows_on(rows, *centre);
    EXPECT_FLOAT_EQ(centred[0][0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(centred[0][1], -std::sqrt(0.5f));
    EXPECT_EQ(centre_rows_on(std::vector<Embedding>{{0.5f, 0.5f}}, *centre)[0], (Embedding{0.0f, 0.0f}));
}

// The count the user gave is the number of people present: never more
// speakers than that, the most alike voices merged; and the count reached
// when the voices are there.
TEST(ClusterSpeakers, TheCountIsTheMeetingsSize)
{
    const auto [raw, voices] = meeting_lines({8, 8, 8, 8, 8});
    const std::vector<Embedding> rows = centre_rows(raw).rows;
    struct Case {
        std::optional<std::size_t> expected;
        std::size_t speakers;
    };
    for (const Case& c : {Case{std::nullopt, 5}, Case{5, 5}, Case{4, 4}, Case{3, 3}, Case{2, 2}, Case{6, 5}}) {
        SCOPED_TRACE(c.expected ? std::to_string(*c.expected) : "no count");
        diag::Capture capture;
        const Labels labels = cluster_speakers(rows, 20, nullptr, nullptr, c.expected);
        EXPECT_EQ(speakers_in(labels), c.speakers);
        // Merged voices stay whole: every voice's lines share one speaker.
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const auto first = std::find(voices.begin(), voices.end(), voices[i]) - voices.begin();
            EXPECT_EQ(labels[i], labels[static_cast<std::size_t>(first)]) << i;
        }
        if (c.expected && *c.expected < 5) {
            EXPECT_TRUE(capture.contains("at most " + std::to_string(*c.expected) + " present: merging cluster"));
        }
    }

    // The fallback of a few lines honours it too: nine lines of three voices,
    // count 2.
    std::vector<Embedding> few;
    for (double degrees : {0.0, 3.0, 6.0, 60.0, 63.0, 66.0, 150.0, 153.0, 156.0})
        few.push_back(at_angle(degrees));
    diag::Capture capture;
    const Labels labels = cluster_speakers(few, 20, nullptr, nullptr, 2);
    EXPECT_EQ(speakers_in(labels), 2u);
    EXPECT_EQ(labels[0], labels[3]);  // 0 and 60 degrees are the most alike voices
    EXPECT_NE(labels[0], labels[6]);
}

// Lines too short for a steady embedding (each pulled its own way) do not
// count as voices: the longer lines decide the speakers and each short line
// joins the nearest one.
TEST(ClusterLines, ShortRepliesDoNotDriveTheCount)
{
    const std::vector<std::size_t> sizes = {12, 10, 10};
    for (const std::size_t short_lines : {std::size_t{0}, std::size_t{16}, std::size_t{30}}) {
        SCOPED_TRACE(fmt::format("{} short lines", short_lines));
        auto [raw, voices] = meeting_lines(sizes);
        std::vector<double> durations(raw.size(), 3.5);
        for (std::size_t i = 0; i < short_lines; ++i) {
            const std::size_t v = i % sizes.size();
            Embedding row = voice_line(v, 1000 + i, 0.2f);
            for (float& x : row)
                x *= 0.6f;
            row[scatter_from + (i % (meeting_dim - scatter_from))] += 0.75f;  // a direction of its own
            raw.push_back(row);
            voices.push_back(v);
            durations.push_back(i % 2 == 0 ? 0.8 : 1.4);
        }
        for (const std::optional<std::size_t> expected : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
            diag::Capture capture;
            const SpeakerLines found = cluster_meeting(raw, durations, expected);
            EXPECT_EQ(speakers_in(found.labels), 3u);
            EXPECT_DOUBLE_EQ(adjusted_rand_index(found.labels, voices), 1.0);
            EXPECT_EQ(capture.contains("shorter ones join the nearest speaker"), short_lines > 0);
        }
    }
}

// The diagnostics record is that of the last clustering, and holds the count.
TEST(ClusterLines, DiagnosticsOfTheLastClustering)
{
    const auto [raw, voices] = meeting_lines({21, 4, 5});
    const std::vector<double> durations(raw.size(), 4.0);
    ClusteringDiagnostics diagnostics;
    diag::Capture capture;
    const SpeakerLines found = cluster_meeting(raw, durations, 3, &diagnostics);
    EXPECT_TRUE(capture.contains("[Centering] Centred again on the mean of"));
    EXPECT_EQ(diagnostics.expected_speakers, 3u);
    EXPECT_EQ(diagnostics.min_k_applied, 3u);
    EXPECT_EQ(diagnostics.final_k, speakers_in(found.labels));
}

// A leading voice whose pitch and pace vary from line to line: its lines
// spread evenly along a direction of their own, as far as another voice is
// from it. Centred on the lines' mean, which that voice dominates, its lines
// keep mostly that spread and fall apart in two; in the speaker model's own
// space they fill the way between the two parts, as no two voices do.
std::pair<std::vector<Embedding>, Labels> varying_leader_meeting(const std::vector<std::size_t>& sizes, float spread)
{
    auto [rows, voices] = meeting_lines(sizes);
    std::size_t line = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (voices[i] != 0)
            continue;
        // Evenly from -spread to +spread over the voice's lines, in a
        // shuffled order.
        const std::size_t step = (line * 7) % sizes[0];
        rows[i][meeting_dim - 1] += spread * (2.0f * static_cast<float>(step) / static_cast<float>(sizes[0] - 1) - 1.0f);
        ++line;
    }
    return {rows, voices};
}

TEST(ClusterLines, ALeaderWhoseVoiceVariesStaysOne)
{
    for (const float spread : {0.4f, 0.6f, 0.8f}) {
        for (const auto& sizes :
             std::vector<std::vector<std::size_t>>{{26, 5, 3, 8}, {22, 4, 3, 7, 10}, {26, 9, 4, 5}}) {
            const auto [raw, voices] = varying_leader_meeting(sizes, spread);
            const std::vector<double> durations(raw.size(), 4.0);
            for (const std::optional<std::size_t> expected : {std::optional<std::size_t>{}, std::optional(sizes.size())}) {
                SCOPED_TRACE(fmt::format("spread {}, voices {}, count {}", spread, fmt::join(sizes, "/"),
                                         expected ? std::to_string(*expected) : "-"));
                diag::Capture capture;
                const SpeakerLines found = cluster_meeting(raw, durations, expected);
                EXPECT_EQ(speakers_in(found.labels), sizes.size());
                std::set<std::size_t> leader;
                for (std::size_t i = 0; i < voices.size(); ++i)
                    if (voices[i] == 0)
                        leader.insert(found.labels[i]);
                EXPECT_EQ(leader.size(), 1u);
                EXPECT_GT(adjusted_rand_index(found.labels, voices), 0.9);
            }
        }
    }
}

// A count below the groups found merges what one voice explains: a leader
// heard in two registers (lines at two pitches, none between), whose two
// groups the count must join. Centred on the lines' mean the two registers
// point apart while the quieter voices all point away from the leader alike,
// so that two of them looked the most alike; in the speaker model's own
// space the leader's registers are far more alike than any two voices.
TEST(ClusterLines, TheCountJoinsWhatOneVoiceExplains)
{
    for (const float spread : {0.3f, 0.4f, 0.5f}) {
        for (const auto& sizes :
             std::vector<std::vector<std::size_t>>{{26, 5, 3, 8}, {22, 4, 3, 7, 10}, {26, 9, 4, 5}, {20, 6, 6}}) {
            auto [raw, voices] = meeting_lines(sizes);
            std::size_t line = 0;
            for (std::size_t i = 0; i < raw.size(); ++i)
                if (voices[i] == 0)
                    raw[i][meeting_dim - 1] += (line++ % 2 == 0 ? spread : -spread);
            const std::vector<double> durations(raw.size(), 4.0);
            SCOPED_TRACE(fmt::format("registers {} apart, voices {}", 2 * spread, fmt::join(sizes, "/")));
            diag::Capture capture;
            const SpeakerLines found = cluster_meeting(raw, durations, sizes.size());
            EXPECT_TRUE(capture.contains("present: merging cluster"));
            EXPECT_EQ(speakers_in(found.labels), sizes.size());
            EXPECT_DOUBLE_EQ(adjusted_rand_index(found.labels, voices), 1.0);
        }
    }
}

// A leader heard mostly in two registers, a few of its lines (one in nine)
// between them: the clustering cuts the voice where it is thinnest, and the
// few lines between are still one voice's, which no two voices put there.
// Without the count, the leader stays one speaker.
TEST(ClusterLines, AVoiceThinBetweenItsRegistersStaysOne)
{
    for (const float spread : {0.4f, 0.5f}) {
        for (const auto& sizes : std::vector<std::vector<std::size_t>>{{27, 5, 3, 8}, {27, 9, 4, 5}}) {
            auto [raw, voices] = meeting_lines(sizes);
            std::size_t line = 0;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (voices[i] != 0)
                    continue;
                // Lines 4, 13 and 22 lie between the registers.
                const std::size_t at = line++;
                if (at % 9 != 4)
                    raw[i][meeting_dim - 1] += (at % 2 == 0 ? spread : -spread);
            }
            const std::vector<double> durations(raw.size(), 4.0);
            SCOPED_TRACE(fmt::format("registers {} apart, voices {}", 2 * spread, fmt::join(sizes, "/")));
            diag::Capture capture;
            const SpeakerLines found = cluster_meeting(raw, durations, std::nullopt);
            EXPECT_EQ(speakers_in(found.labels), sizes.size()) << ::testing::PrintToString(capture.texts());
            EXPECT_DOUBLE_EQ(adjusted_rand_index(found.labels, voices), 1.0);
        }
    }
}

} // namespace
} // namespace scribolant::diarization
