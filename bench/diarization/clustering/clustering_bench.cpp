// cluster_speakers against numpy/scipy/scikit-learn doing the same sweep and
// spectral clustering on the same embeddings, in the same run.
//
// Not run by CI. Needs /usr/bin/python3 with numpy, scipy and scikit-learn
// for the reference; without them only our own times are printed.

#include "diarization/clustering/speaker_clustering.h"

#include "bench/support/python_reference.h"
#include "bench/support/synthetic_speakers.h"
#include "common/diag.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace scribolant::diarization;

constexpr std::size_t dim = 192;
constexpr std::size_t speakers = 8;

std::vector<Embedding> synthetic_embeddings(std::size_t n)
{
    return scribolant::bench::synthetic_speakers(n, dim, speakers, 0xc105e2ULL + n, 0.6f);
}

// Seconds the reference takes, or a negative value when it cannot run.
double reference_seconds(const std::vector<Embedding>& rows)
{
    const auto path = scribolant::bench::write_f32_rows(rows, "clustering_bench_" + std::to_string(rows.size()) + ".f32");
    const double seconds = scribolant::bench::reference_seconds(
        "/usr/bin/python3 " SCRIBOLANT_BENCH_DIR "/clustering_reference.py " + path.string() + " " +
        std::to_string(rows.size()) + " " + std::to_string(dim));
    std::filesystem::remove(path);
    return seconds;
}

void BM_ClusterSpeakers(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Embedding> rows = synthetic_embeddings(n);
    double ours = 0.0;
    std::size_t clusters = 0;
    for (auto _ : state) {
        scribolant::diag::Capture quiet;  // the clustering's log lines
        const auto start = std::chrono::steady_clock::now();
        const auto labels = cluster_speakers(rows, 20, nullptr, nullptr, std::nullopt);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }
    ours /= static_cast<double>(state.iterations());
    const double reference = reference_seconds(rows);
    state.counters["ours_s"] = ours;
    state.counters["clusters"] = static_cast<double>(clusters);
    if (reference > 0) {
        state.counters["reference_s"] = reference;
        state.counters["ratio_ours_to_reference"] = ours / reference;
    }
    std::printf("n=%zu: ours %.3f s (%zu speakers), numpy/scipy/scikit-learn %.3f s, ratio %.2f\n", n, ours, clusters,
                reference, reference > 0 ? ours / reference : 0.0);
}

BENCHMARK(BM_ClusterSpeakers)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
