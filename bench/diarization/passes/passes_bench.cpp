// The work a diarization run does after clustering, for 5000 lines: the
// reclassification passes and the search for voices hidden in a cluster, the diagnostics report (centroids, every line's
// distance to its own and the nearest other centroid, every cluster's mean
// pairwise similarity) and the timeline, beside numpy computing the same
// pairwise statistics on the same embeddings in the same run.
//
// Not run by CI. Needs /usr/bin/python3 with numpy for the reference; without
// it only our own time is printed.

#include "diarization/clustering/refinement_passes.h"
#include "diarization/diagnostics/diar_diagnostics.h"
#include "diarization/passes/passes.h"
#include "diarization/run/run.h"

#include "bench/support/python_reference.h"
#include "bench/support/synthetic_speakers.h"
#include "common/diag.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace scribolant::diarization;

constexpr std::size_t dim = 192;
constexpr std::size_t speakers = 8;

struct Lines {
    std::vector<LineEmbedding> embeddings;
    Labels labels;
    std::vector<SpeechSpan> spans;
    std::vector<double> durations;
};

// Speaker i % 8 with some lines mislabelled; durations cycle 0.8 .. 4.4 s.
Lines synthetic_lines(std::size_t n)
{
    Lines lines;
    lines.embeddings = scribolant::bench::synthetic_speakers(n, dim, speakers, 0x5a55e5ULL + n, 0.6f);
    double t = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        lines.labels.push_back(i % 17 == 0 ? (i + 1) % speakers : i % speakers);
        const double d = 0.8 + static_cast<double>(i % 7) * 0.6;
        lines.spans.push_back({t, t + d, 1.0f});
        lines.durations.push_back(d);
        t += d + 0.2;
    }
    return lines;
}

double reference_seconds(const Lines& lines)
{
    const auto rows = scribolant::bench::write_f32_rows(lines.embeddings, "passes_bench_rows.f32");
    const auto labels = std::filesystem::temp_directory_path() / "passes_bench_labels.txt";
    {
        std::ofstream out(labels);
        for (std::size_t l : lines.labels)
            out << l << '\n';
    }
    const double seconds = scribolant::bench::reference_seconds(
        "/usr/bin/python3 " SCRIBOLANT_BENCH_DIR "/passes_reference.py " + rows.string() + " " + labels.string() + " " +
        std::to_string(dim));
    std::filesystem::remove(rows);
    std::filesystem::remove(labels);
    return seconds;
}

void BM_PassesReportTimeline(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const Lines lines = synthetic_lines(n);
    double ours = 0.0;
    for (auto _ : state) {
        scribolant::diag::Capture quiet;
        const auto start = std::chrono::steady_clock::now();
        DiarDiagnosticsCollector collector;
        record_segment_durations(collector, lines.durations);
        record_initial_labels(collector, lines.labels);
        Labels labels = reclassify_short_segments(lines.labels, lines.embeddings, lines.durations, collector);
        labels = temporal_reclassify(true, std::move(labels), lines.durations, lines.spans, collector);
        labels = temporal_smoothing(std::move(labels), lines.spans, lines.embeddings, collector);
        labels = boundary_aware_reclass(std::move(labels), lines.embeddings, lines.spans, collector);
        labels = split_hidden_voices(lines.embeddings, lines.durations, std::move(labels), std::nullopt, 20);
        collector.labels_after = labels;
        std::vector<std::pair<double, double>> times;
        for (const SpeechSpan& s : lines.spans)
            times.emplace_back(s.start, s.end);
        const DiarDiagnostics report = build_report(collector, "bench", lines.embeddings, times);
        const std::string text = scribolant::json::write(report_value(report), scribolant::json::Style::Pretty);
        const TimelineLabels timeline = label_timeline(lines.spans, lines.spans, labels);
        benchmark::DoNotOptimize(text.size() + timeline.labels.size());
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ours /= static_cast<double>(state.iterations());
    const double reference = reference_seconds(lines);
    state.counters["ours_s"] = ours;
    if (reference > 0) {
        state.counters["reference_s"] = reference;
        state.counters["ratio_ours_to_reference"] = ours / reference;
    }
    std::printf("n=%zu: passes + report + timeline %.3f s, numpy pairwise statistics %.3f s, ratio %.2f\n", n, ours,
                reference, reference > 0 ? ours / reference : 0.0);
}

BENCHMARK(BM_PassesReportTimeline)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
