// A meeting from its input WAV to the speaker-review stop (transcription on
// the whisper-cli stand-in, diarization on the stand-in speaker model), at
// 1, 4 and 8 hours, each in a process of its own:
//   - the process's peak resident memory over the two stages, and its growth
//     per audio minute between 1 and 8 hours (goal: at most 2 MiB a minute);
//   - writing the pipeline:transcription-complete payload as compact JSON,
//     beside `jq -c .` re-writing the same JSON, in the same run (ratio).
// The audio: 8 s of a voice, 2 s of silence, three voices taking turns (one
// speech region every 10 s: 1440 segments in 4 hours). The WAV (115 MB an
// hour) lives in the session folder of a fresh temporary root and is removed
// at the end. Not run by CI.
//
//   pipeline_meeting_bench              1, 4 and 8 hours
//   pipeline_meeting_bench --hours H    one meeting of H hours, in this process

#include "bench/support/run_command.h"
#include "bench/support/timing.h"
#include "common/json/json.h"
#include "common/wav/wav.h"
#include "diarization/commands/diarization_state.h"
#include "diarization/types/types.h"
#include "pipeline/manager/diarization_stage.h"
#include "pipeline/manager/meeting_stages.h"
#include "pipeline/manager/transcription_stage.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/folders.h"
#include "transcription/commands/transcription_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

constexpr std::uint32_t rate = 16000;
constexpr int bench_hours[] = {1, 4, 8};
constexpr double goal_mib_per_minute = 2.0;

std::uint64_t peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    return 0;
}

// One period of a voice: the harmonics of `f0` that lie in [low, high] Hz,
// so the three voices move different parts of the spectrum.
std::vector<double> voice_period(std::uint32_t f0, double low, double high)
{
    std::vector<double> period(rate / f0, 0.0);
    for (std::uint32_t k = 1; k * f0 < rate / 2; ++k)
        if (k * f0 >= low && k * f0 <= high)
            for (std::size_t i = 0; i < period.size(); ++i)
                period[i] += 0.3 * std::sin(2 * M_PI * k * f0 * static_cast<double>(i) / rate);
    return period;
}

// Every 10 s: 8 s of one of three voices (harmonics in a band of its own,
// in syllables of its own rhythm, over a little seeded noise), then 2 s of
// silence.
bool write_meeting(const fs::path& path, int seconds)
{
    auto writer = wav::WavWriter::create(path, rate, 1);
    if (!writer)
        return false;
    const std::vector<double> voices[3] = {voice_period(100, 100, 900), voice_period(160, 1000, 2800),
                                           voice_period(250, 3000, 7000)};
    const double syllable_s[3] = {0.25, 0.32, 0.4};
    std::uint32_t noise = 12345;
    std::vector<std::int16_t> second(rate);
    for (int s = 0; s < seconds; ++s) {
        const bool loud = s % 10 < 8;
        const int voice = (s / 10) % 3;
        const std::vector<double>& period = voices[voice];
        for (std::uint32_t i = 0; i < rate; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = s + static_cast<double>(i) / rate;
            const bool voiced = std::fmod(t, syllable_s[voice]) < 0.75 * syllable_s[voice];
            double v = 0.01 * (static_cast<double>(noise >> 16) / 32768.0 - 1.0);
            if (voiced)
                v += period[i % period.size()];
            second[i] = loud ? static_cast<std::int16_t>(std::clamp(8000 * v, -32768.0, 32767.0)) : 0;
        }
        if (!writer->write(second))
            return false;
    }
    return static_cast<bool>(writer->finalize());
}

// One meeting in this process; prints "key=value" lines for the parent.
int run_meeting(int hours)
{
    const fs::path root = fs::temp_directory_path() / ("scribolant-meeting-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    struct RemoveRoot {
        fs::path path;
        ~RemoveRoot()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove_root{root};
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    auto temp = platform::temp_dir();
    if (!temp) {
        std::fprintf(stderr, "no temporary root: %s\n", temp.error().c_str());
        return 1;
    }
    const fs::path folder = *temp / "sessions" / "bench-1";
    fs::create_directories(folder);
    const fs::path audio = folder / "audio.wav";
    if (!write_meeting(audio, hours * 3600)) {
        std::fprintf(stderr, "cannot write %s\n", audio.c_str());
        return 1;
    }
    const fs::path model = root / "model.bin";
    std::ofstream(model) << "stand-in model";

    auto context = transcription::default_transcription_context();
    context.whisper_exe = [](bool) -> Result<fs::path, std::string> {
        return fs::path(SCRIBOLANT_BUILD_DIR) / "standins/engines/whisper/whisper-cli";
    };
    context.resolve_whisper_model = [model]() -> Result<std::string, std::string> { return model.string(); };
    pipeline::StageServices services = pipeline::default_stage_services(context);
    services.resolve_speaker_model = []() -> Result<std::string, diarization::DiarizationError> {
        return (fs::path(SCRIBOLANT_BUILD_DIR) / "bin/diarization/voxceleb_ECAPA1024_LM.onnx").string();
    };

    pipeline::RunEnvironment env = pipeline::run_environment_defaults();
    env.manager = std::make_shared<pipeline::PipelineManagerState>();
    env.pipeline_log = std::make_shared<pipeline_log::PipelineLogState>();
    env.transcription = transcription::transcription_state_new();
    env.diarization = std::make_shared<diarization::DiarizationState>();
    json::Value payload;
    env.emit = [&](std::string_view name, const json::Value& value) {
        if (name == "pipeline:transcription-complete")
            payload = value;
    };
    auto claimed = pipeline::pipeline_manager_claim_run(*env.manager, "bench-1", pipeline::ProcessingPriority::Foreground);
    if (!claimed) {
        std::fprintf(stderr, "claim: %s\n", claimed.error().c_str());
        return 1;
    }
    pipeline::RunState run;
    run.request.session_id = "bench-1";
    run.generation = claimed->generation;
    run.stop = claimed->stop;
    run.audio_path = audio;
    run.audio_duration_s = pipeline::wav_duration_seconds(audio);

    const std::uint64_t before_kib = peak_rss_kib();
    auto started = std::chrono::steady_clock::now();
    auto segments = pipeline::transcription_stage(services, env, run);
    const double transcribe_ms = bench::millis(std::chrono::steady_clock::now() - started);
    if (!segments) {
        std::fprintf(stderr, "transcription failed: %s\n", segments.error().detail.c_str());
        return 1;
    }
    const std::uint64_t transcribed_kib = peak_rss_kib();
    run.segments = *segments;

    started = std::chrono::steady_clock::now();
    auto reviewed = pipeline::diarization_to_review(services, env, run);
    const double diarize_ms = bench::millis(std::chrono::steady_clock::now() - started);
    if (!reviewed) {
        std::fprintf(stderr, "diarization failed: %s\n", reviewed.error().detail.c_str());
        return 1;
    }
    const std::uint64_t peak_kib = peak_rss_kib();

    std::vector<double> ours;
    std::string text;
    for (int i = 0; i < 5; ++i) {
        const auto t = std::chrono::steady_clock::now();
        text = payload.dump();
        ours.push_back(bench::millis(std::chrono::steady_clock::now() - t));
    }
    const fs::path json_file = root / "payload.json";
    std::ofstream(json_file) << text;
    std::vector<double> jq;
    const std::string command = "jq -c . " + json_file.string() + " > /dev/null";
    for (int i = 0; i < 5; ++i) {
        auto ran = bench::run_command(command);
        if (!ran) {
            std::fprintf(stderr, "jq failed\n");
            return 1;
        }
        jq.push_back(ran->seconds * 1000.0);
    }

    std::printf("segments=%zu\ntranscribe_ms=%.0f\ndiarize_ms=%.0f\n", segments->size(), transcribe_ms, diarize_ms);
    std::printf("before_kib=%llu\ntranscribed_kib=%llu\npeak_kib=%llu\n", static_cast<unsigned long long>(before_kib),
                static_cast<unsigned long long>(transcribed_kib), static_cast<unsigned long long>(peak_kib));
    std::printf("payload_bytes=%zu\ndump_ms=%.3f\njq_ms=%.3f\n", text.size(), bench::median(ours), bench::median(jq));
    return 0;
}

std::map<std::string, double> key_values(const std::string& text)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = std::atof(line.c_str() + eq + 1);
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--hours") == 0)
        return run_meeting(std::max(1, std::atoi(argv[2])));

    std::map<int, std::map<std::string, double>> runs;
    for (int hours : bench_hours) {
        std::printf("%d-hour meeting...\n", hours);
        std::fflush(stdout);
        auto ran = bench::run_command(fs::read_symlink("/proc/self/exe").string() + " --hours " + std::to_string(hours));
        if (!ran) {
            std::fprintf(stderr, "the %d-hour meeting failed\n", hours);
            return 1;
        }
        auto& v = runs[hours] = key_values(ran->out);
        std::printf("  %.0f segments; transcription %.1f s, diarization %.1f s\n", v["segments"],
                    v["transcribe_ms"] / 1000, v["diarize_ms"] / 1000);
        std::printf("  peak RSS %.1f MiB (%.1f MiB before the stages, %.1f MiB after transcription)\n",
                    v["peak_kib"] / 1024, v["before_kib"] / 1024, v["transcribed_kib"] / 1024);
        std::printf("  transcription-complete payload (%.0f bytes): dump %.2f ms, jq -c . %.2f ms, ratio %.2f\n",
                    v["payload_bytes"], v["dump_ms"], v["jq_ms"], v["dump_ms"] / v["jq_ms"]);
    }
    const int first = bench_hours[0];
    const int last = bench_hours[std::size(bench_hours) - 1];
    const double growth = (runs[last]["peak_kib"] - runs[first]["peak_kib"]) / 1024.0 / ((last - first) * 60.0);
    std::printf("peak RSS growth %d h -> %d h: %.2f MiB per audio minute (goal <= %.1f)\n", first, last, growth,
                goal_mib_per_minute);
    return 0;
}
