// Affinity and bottom eigenvectors of a speaker-embedding graph, against
// numpy/scipy doing the same on the same embeddings in the same run.
//
// Not run by CI. Needs /usr/bin/python3 with numpy and scipy for the
// reference; without it only our own times are printed.

#include "bench/support/python_reference.h"
#include "bench/support/synthetic_speakers.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/spectral/affinity/affinity.h"
#include "diarization/spectral/eigen/eigen.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace scribolant::diarization;

constexpr std::size_t dim = 192;
constexpr std::size_t speakers = 8;
constexpr std::size_t neighbours = 30;

std::vector<Embedding> synthetic_embeddings(std::size_t n)
{
    return scribolant::bench::synthetic_speakers(n, dim, speakers, 0x5eed0000 + n, 0.6f);
}

BottomKEigen affinity_and_bottom_eigen(const std::vector<Embedding>& rows)
{
    FloatMatrix s = similarity_matrix(rows, rows.size());
    s = s.unaryExpr([](float v) { return v > 0.0f ? v : 0.0f; });
    const FloatMatrix laplacian = graph_laplacian(symmetrize(p_neighbor_affinity(s, neighbours)));
    return bottom_k_eigen(laplacian, speakers);
}

// Seconds numpy/scipy take for the same work, or a negative value when the
// reference cannot run.
double numpy_seconds(const std::vector<Embedding>& rows)
{
    const auto path = scribolant::bench::write_f32_rows(rows, "spectral_bench_" + std::to_string(rows.size()) + ".f32");
    const double seconds = scribolant::bench::reference_seconds(
        "/usr/bin/python3 " SCRIBOLANT_BENCH_DIR "/spectral_reference.py " + path.string() + " " +
        std::to_string(rows.size()) + " " + std::to_string(dim) + " " + std::to_string(neighbours) + " " +
        std::to_string(speakers));
    std::filesystem::remove(path);
    return seconds;
}

void BM_AffinityAndBottomEigen(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<Embedding> rows = synthetic_embeddings(n);
    double ours = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(affinity_and_bottom_eigen(rows));
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ours /= static_cast<double>(state.iterations());
    const double reference = numpy_seconds(rows);
    state.counters["ours_s"] = ours;
    if (reference > 0) {
        state.counters["numpy_s"] = reference;
        state.counters["ratio_ours_to_numpy"] = ours / reference;
    }
    std::printf("n=%zu: ours %.3f s, numpy/scipy %.3f s, ratio %.2f\n", n, ours, reference,
                reference > 0 ? ours / reference : 0.0);
}

BENCHMARK(BM_AffinityAndBottomEigen)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
