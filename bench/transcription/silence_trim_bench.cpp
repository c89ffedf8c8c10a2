// Trims a one-hour 16 kHz mono WAV (30 s of silence, speech-like tone bursts,
// 45 s of silence) with trim_silence and, on the same file, with
// `sox in out silence 1 0.1 0.3% reverse silence 1 0.1 0.3% reverse` as the
// reference; prints the median of each and their ratio. Both sides read the
// input and write the trimmed copy.

#include "../support/timing.h"
#include "common/diag.h"
#include "common/wav/wav.h"
#include "transcription/silence/silence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 16000;
constexpr int kRuns = 3;

// One hour: a leading and a trailing stretch of silence around alternating
// bursts of a 220 Hz tone (0.8 s) and short pauses (0.4 s).
std::vector<std::int16_t> meeting_hour()
{
    const std::size_t total = static_cast<std::size_t>(kRate) * 3600;
    const std::size_t lead = static_cast<std::size_t>(kRate) * 30;
    const std::size_t tail = static_cast<std::size_t>(kRate) * 45;
    std::vector<std::int16_t> samples(total, 0);
    for (std::size_t i = lead; i < total - tail; ++i) {
        const std::size_t in_cycle = (i - lead) % (kRate * 12 / 10);
        if (in_cycle < kRate * 8 / 10)
            samples[i] = static_cast<std::int16_t>(6000.0 * std::sin(2.0 * M_PI * 220.0 * i / kRate));
    }
    return samples;
}

using scribolant::bench::median;
using scribolant::bench::millis;

} // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() /
                         ("scribolant-trim-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const fs::path input = dir / "hour.wav";
    if (!scribolant::wav::write_pcm16(input, kRate, 1, meeting_hour())) {
        std::fprintf(stderr, "cannot write %s\n", input.c_str());
        return 1;
    }

    std::vector<double> ours;
    double leading_ms = 0.0;
    for (int run = 0; run < kRuns; ++run) {
        scribolant::diag::Capture quiet;
        const auto start = Clock::now();
        auto cut = scribolant::transcription::trim_silence(input, dir / "ours.wav");
        ours.push_back(millis(Clock::now() - start));
        if (!cut) {
            std::fprintf(stderr, "trim failed: %s\n", cut.error().c_str());
            fs::remove_all(dir);
            return 1;
        }
        leading_ms = *cut;
    }

    const std::string command = "sox '" + input.string() + "' '" + (dir / "sox.wav").string() +
                                "' silence 1 0.1 0.3% reverse silence 1 0.1 0.3% reverse";
    std::vector<double> reference;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        const int rc = std::system(command.c_str());
        reference.push_back(millis(Clock::now() - start));
        if (rc != 0) {
            std::fprintf(stderr, "sox failed (exit %d); is sox installed?\n", rc);
            fs::remove_all(dir);
            return 1;
        }
    }
    const auto ours_bytes = fs::file_size(dir / "ours.wav");
    const auto sox_bytes = fs::file_size(dir / "sox.wav");
    fs::remove_all(dir);

    const double ours_ms = median(ours);
    const double sox_ms = median(reference);
    std::printf("one hour of 16 kHz mono (%.1f MB), median of %d runs; leading cut %.0f ms\n",
                (static_cast<double>(kRate) * 3600 * 2 + 44) / (1024.0 * 1024.0), kRuns, leading_ms);
    std::printf("trim_silence:   %8.1f ms (%llu bytes out)\n", ours_ms, static_cast<unsigned long long>(ours_bytes));
    std::printf("sox silence:    %8.1f ms (%llu bytes out)\n", sox_ms, static_cast<unsigned long long>(sox_bytes));
    std::printf("ratio trim_silence / sox: %.3f\n", ours_ms / sox_ms);
    return 0;
}
