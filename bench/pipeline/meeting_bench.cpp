// A 4-hour meeting through the transcription stage on the whisper-cli
// stand-in of this build (one speech region every 10 s: 1440 segments):
//   - this process's peak resident memory over the stage (goal: < 2 GB);
//   - writing the pipeline:transcription-complete payload as compact JSON,
//     beside `jq -c .` re-writing the same JSON, in the same run (ratio).
// The WAV (460 MB) lives in the session folder of a fresh temporary root and
// is removed at the end. Not run by CI.

#include "bench/support/run_command.h"
#include "bench/support/timing.h"
#include "common/json/json.h"
#include "common/wav/wav.h"
#include "pipeline/manager/meeting_stages.h"
#include "pipeline/manager/transcription_stage.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/folders.h"
#include "transcription/commands/transcription_state.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

constexpr std::uint32_t rate = 16000;
constexpr int meeting_seconds = 4 * 3600;

std::uint64_t peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    return 0;
}

// 8 s of a tone, 2 s of silence, repeated.
bool write_meeting(const fs::path& path)
{
    auto writer = wav::WavWriter::create(path, rate, 1);
    if (!writer)
        return false;
    std::vector<std::int16_t> second(rate);
    for (int s = 0; s < meeting_seconds; ++s) {
        const bool loud = s % 10 < 8;
        for (std::uint32_t i = 0; i < rate; ++i)
            second[i] = loud ? static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 220 * i / rate)) : 0;
        if (!writer->write(second))
            return false;
    }
    return static_cast<bool>(writer->finalize());
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("scribolant-meeting-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    auto temp = platform::temp_dir();
    if (!temp) {
        std::fprintf(stderr, "no temporary root: %s\n", temp.error().c_str());
        return 1;
    }
    const fs::path folder = *temp / "sessions" / "bench-1";
    fs::create_directories(folder);
    const fs::path audio = folder / "audio.wav";
    if (!write_meeting(audio)) {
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

    pipeline::RunEnvironment env = pipeline::run_environment_defaults();
    env.manager = std::make_shared<pipeline::PipelineManagerState>();
    env.pipeline_log = std::make_shared<pipeline_log::PipelineLogState>();
    env.transcription = transcription::transcription_state_new();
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
    const auto started = std::chrono::steady_clock::now();
    auto segments = pipeline::transcription_stage(services, env, run);
    const double stage_ms = bench::millis(std::chrono::steady_clock::now() - started);
    if (!segments) {
        std::fprintf(stderr, "stage failed: %s\n", segments.error().detail.c_str());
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

    std::printf("4-hour meeting: %zu segments, stage %.0f ms\n", segments->size(), stage_ms);
    std::printf("peak RSS: %.1f MiB (before the stage %.1f MiB; goal < 2048 MiB)\n", peak_kib / 1024.0,
                before_kib / 1024.0);
    std::printf("transcription-complete payload (%zu bytes): dump %.2f ms, jq -c . %.2f ms, ratio %.2f\n",
                text.size(), bench::median(ours), bench::median(jq), bench::median(ours) / bench::median(jq));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
