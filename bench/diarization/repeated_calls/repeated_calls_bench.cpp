// The core's resident memory over many identical diarize_audio calls, as a
// user who diarizes one meeting after another gets them: each call loads the
// speaker model's pool, runs and lets the pool go again. Memory the calls
// leave behind is either a leak or a cache; either way it must stay bounded
// (goal: after 20 calls, resident memory within 10 % of what it was after
// the first).
//
//   diarization_repeated_calls_bench [--calls N] [--minutes M]
//
// The meeting: three espeak-ng voices, 4 minutes (M), made on first use by
// the committed fixture script into build/bench/meetings. The model is the
// one a user of this build gets (build/bin/diarization). Not run by CI; needs
// /usr/bin/python3 (numpy, scipy) and espeak-ng.

#include "bench/diarization/meeting_files.h"
#include "common/diag.h"
#include "diarization/commands/diarization_commands.h"
#include "diarization/commands/diarization_state.h"
#include "diarization/ecapa/ecapa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace scribolant;

double resident_mib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

constexpr double goal_ratio = 1.10;

} // namespace

int main(int argc, char** argv)
{
    int calls = 20;
    int minutes = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(2, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--minutes") == 0)
            minutes = std::max(1, std::atoi(argv[i + 1]));
    }
    const auto dir = bench::meetings::make("v3_m" + std::to_string(minutes) + "_s301",
                                           "--voices 3 --minutes " + std::to_string(minutes) + " --seed 301");
    if (!dir) {
        std::fprintf(stderr, "the meeting could not be made\n");
        return 1;
    }
    auto wav = platform::read_whole_file_bytes(*dir / "meeting.wav");
    const auto segments = bench::meetings::read_segments(*dir / "segments.tsv");
    if (!wav || segments.empty()) {
        std::fprintf(stderr, "the meeting could not be read from %s\n", dir->c_str());
        return 1;
    }

    diarization::DiarizationState state;
    diarization::DiarizeAudioContext context;
    context.resolve_model = []() -> Result<std::string, diarization::DiarizationError> {
        return std::string(SCRIBOLANT_BUILD_DIR) + "/bin/diarization/" + diarization::ecapa_model_file_name;
    };
    std::printf("%d identical diarize_audio calls on a %d-minute meeting of %zu lines\n", calls, minutes,
                segments.size());
    std::printf("before the first call: %.1f MiB resident\n", resident_mib());
    double first = 0.0;
    double last = 0.0;
    double most = 0.0;
    for (int call = 1; call <= calls; ++call) {
        diarization::DiarizeAudioRequest request;
        request.session_id = "bench-" + std::to_string(call);
        request.wav = *wav;
        request.segments = segments;
        request.config = diarization::pipeline_diarization_config(std::nullopt);
        diag::Capture quiet([](const diag::Line&) {});
        auto result = diarization::diarize_audio(state, context, std::move(request));
        if (!result) {
            std::fprintf(stderr, "call %d failed: %s\n", call, result.error().c_str());
            return 1;
        }
        last = resident_mib();
        most = std::max(most, last);
        if (call == 1)
            first = last;
        std::printf("call %2d: %zu speakers, %.1f MiB resident\n", call, static_cast<std::size_t>(result->num_speakers),
                    last);
        std::fflush(stdout);
    }
    std::printf("after %d calls: %.1f MiB resident, after the first %.1f MiB (ratio %.3f, goal <= %.2f); most %.1f "
                "MiB\n",
                calls, last, first, last / first, goal_ratio, most);
    return 0;
}
