// The speaker-embedding front end against references measured in the same run:
//   - resampling an hour of 48 kHz audio to 16 kHz, against `sox … rate -v`
//     (goal: at most 1.5 × sox's time);
//   - log-mel features, against the committed numpy transcription (goal: at
//     least 200 × real time on one core);
//   - embedding throughput with the stand-in model on one core and on all
//     (goal: all-core throughput at least 0.7 × cores × one-core).
//
// Not run by CI. sox and /usr/bin/python3 with numpy give the references;
// without them only our own figures are printed. On a machine shared with
// other work the figures move; compare the ratios, not the seconds.

#include "common/resample/resample.h"
#include "common/wav/wav.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/features/features.h"
#include "platform/system_info.h"

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace scribolant;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Speech-like test signal: two tones under deterministic noise.
std::vector<float> test_signal(std::size_t n, double rate)
{
    std::vector<float> x(n);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) - 0.5;
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1700 * t) + 0.1 * noise);
    }
    return x;
}

fs::path scratch(const std::string& name) { return fs::temp_directory_path() / ("front_end_bench_" + name); }

double run_timed(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1.0;
    return seconds_since(start);
}

void BM_ResampleHour48kTo16k(benchmark::State& state)
{
    const std::size_t n = 48000u * 3600u;
    const std::vector<float> signal = test_signal(n, 48000);
    double ours = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = resample::resample_whole(signal, 48000, 16000);
        benchmark::DoNotOptimize(out);
        ours = seconds_since(start);
    }

    std::vector<std::int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround(signal[i] * 32767.0f));
    const fs::path in = scratch("in.wav"), out = scratch("out.wav");
    double sox = -1.0;
    if (wav::write_pcm16(in, 48000, 1, pcm))
        sox = run_timed("sox '" + in.string() + "' -r 16000 '" + out.string() + "' rate -v 2>/dev/null");
    fs::remove(in);
    fs::remove(out);
    state.counters["ours_s"] = ours;
    if (sox > 0) {
        state.counters["sox_s"] = sox;
        state.counters["ratio_ours_to_sox"] = ours / sox;
    }
    std::printf("resample 1 h 48 kHz -> 16 kHz: ours %.3f s, sox rate -v %.3f s, ratio %.2f (goal <= 1.5)\n", ours,
                sox, sox > 0 ? ours / sox : 0.0);
}

void BM_LogMelTenMinutes(benchmark::State& state)
{
    const std::size_t n = 16000u * 600u;
    const std::vector<float> signal = test_signal(n, 16000);
    double ours = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto features = diarization::compute_log_mel(signal, 16000);
        benchmark::DoNotOptimize(features);
        ours = seconds_since(start);
    }
    const fs::path samples = scratch("samples.f32");
    {
        std::ofstream out(samples, std::ios::binary);
        out.write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(n * sizeof(float)));
    }
    double numpy = -1.0;
    const std::string command = "/usr/bin/python3 " SCRIBOLANT_BENCH_DIR "/logmel_reference.py " + samples.string();
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr)
            numpy = std::strtod(line, nullptr);
        if (pclose(pipe) != 0)
            numpy = -1.0;
    }
    fs::remove(samples);
    const double real_time = 600.0 / ours;
    state.counters["ours_s"] = ours;
    state.counters["x_real_time"] = real_time;
    if (numpy > 0) {
        state.counters["numpy_s"] = numpy;
        state.counters["ratio_ours_to_numpy"] = ours / numpy;
    }
    std::printf("log-mel of 10 min: ours %.3f s (%.0f x real time, goal >= 200), numpy %.3f s, ratio %.3f\n", ours,
                real_time, numpy, numpy > 0 ? ours / numpy : 0.0);
}

// Embeddings per second of `segments` 1.5 s segments with `workers` threads
// and a pool of `sessions`.
double embeddings_per_second(std::size_t workers, std::size_t sessions, const std::vector<float>& signal,
                             std::size_t segments)
{
    const std::string model = SCRIBOLANT_SOURCE_DIR "/tools/ecapa_standin/voxceleb_ECAPA1024_LM.onnx";
    auto pool = diarization::create_ecapa_pool(model, sessions);
    if (!pool)
        return -1.0;
    diarization::SegmentEmbeddingContext context;
    context.signal = signal;
    context.pool = &*pool;
    context.total = segments;
    const double length = static_cast<double>(signal.size()) / 16000.0 - 2.0;
    tbb::task_arena arena(static_cast<int>(workers));
    const auto start = std::chrono::steady_clock::now();
    arena.execute([&] {
        tbb::parallel_for(std::size_t{0}, segments, [&](std::size_t k) {
            const double at = std::fmod(static_cast<double>(k) * 0.731, length);
            benchmark::DoNotOptimize(diarization::embed_segment(context, k, {at, at + 1.5, k}));
        });
    });
    return static_cast<double>(segments) / seconds_since(start);
}

constexpr const char* one_core_flag = "--one-core-embeddings";
const char* self_path = nullptr;

std::vector<float> embedding_signal() { return test_signal(16000u * 300u, 16000); }

// One core is measured in a child pinned to CPU 0 with `taskset`, so the
// session's own threads share that core too; the pool is sized for it.
double one_core_embeddings_per_second()
{
    if (self_path == nullptr)
        return -1.0;
    const std::string command = std::string("taskset -c 0 '") + self_path + "' " + one_core_flag + " 2>/dev/null";
    double rate = -1.0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256] = {};
        while (std::fgets(line, sizeof line, pipe) != nullptr)
            if (std::strncmp(line, "rate ", 5) == 0)
                rate = std::strtod(line + 5, nullptr);
        if (pclose(pipe) != 0)
            rate = -1.0;
    }
    return rate;
}

void BM_EmbeddingThroughput(benchmark::State& state)
{
    const std::uint32_t cores = platform::available_processors().value_or(1);
    const std::vector<float> signal = embedding_signal();
    double one = 0.0, all = 0.0;
    for (auto _ : state) {
        one = one_core_embeddings_per_second();
        all = embeddings_per_second(cores, diarization::ecapa_pool_size(), signal, 400u * cores);
    }
    const double scaling = all / (static_cast<double>(cores) * one);
    state.counters["one_core_per_s"] = one;
    state.counters["all_cores_per_s"] = all;
    state.counters["scaling"] = scaling;
    std::printf("embeddings: one core %.1f/s, %u cores %.1f/s, all / (cores x one) %.2f (goal >= 0.7)\n", one, cores,
                all, scaling);
}

BENCHMARK(BM_ResampleHour48kTo16k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogMelTenMinutes)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EmbeddingThroughput)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    self_path = argv[0];
    if (argc > 1 && std::strcmp(argv[1], one_core_flag) == 0) {
        const double rate = embeddings_per_second(1, diarization::ecapa_pool_size(), embedding_signal(), 400);
        std::printf("rate %.3f\n", rate);
        return rate > 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
