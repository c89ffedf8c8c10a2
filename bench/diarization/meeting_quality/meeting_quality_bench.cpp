// How well a whole diarization run (the path of the diarize_audio command:
// audio preparation, line embeddings, clustering and the reclassification
// passes) tells the voices of a meeting apart, on synthetic Dutch meetings
// of 2 to 5 espeak-ng voices that the speaker model never heard, 5 and
// 20 minutes long. The transcript lines are the true spoken lines.
//
// Per meeting: the true and the found number of speakers and the frame
// diarization error rate (best one-to-one pairing, no collar); then the
// meetings with the exact count and the average error, against the goals
// (exact count in at least 10 of 16 meetings, average error at most 10 %).
//
//   diarization_meeting_quality_bench [--model PATH]
//
// The model is the one a user of this build gets (build/bin/diarization)
// unless --model names another. Meetings are made on first use by the
// committed fixture script into build/bench/meetings and reused while the
// scripts are unchanged. Not run by CI; needs /usr/bin/python3 (numpy,
// scipy) and espeak-ng.

#include "diarization/ecapa/ecapa.h"
#include "diarization/run/run.h"
#include "diarization/types/types.h"

#include "bench/support/run_command.h"
#include "common/diag.h"
#include "platform/file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace scribolant;
namespace fs = std::filesystem;

struct MeetingSpec {
    int voices;
    int minutes;
    int seed;
};

const fs::path fixtures = fs::path(SCRIBOLANT_SOURCE_DIR) / "tests/fixtures/diarization/meetings";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::optional<fs::path> make_meeting(const MeetingSpec& spec)
{
    const fs::path dir = fs::path(SCRIBOLANT_BUILD_DIR) / "bench/meetings" /
                         ("v" + std::to_string(spec.voices) + "_m" + std::to_string(spec.minutes) + "_s" +
                          std::to_string(spec.seed));
    const std::string command = "/usr/bin/python3 " + quoted(fixtures / "make_meeting.py") + " " + quoted(dir) +
                                " --voices " + std::to_string(spec.voices) + " --minutes " +
                                std::to_string(spec.minutes) + " --seed " + std::to_string(spec.seed);
    if (!bench::run_command(command))
        return std::nullopt;
    return dir;
}

std::string read_all(const fs::path& path)
{
    auto text = platform::read_whole_file(path);
    return text ? std::move(*text) : std::string();
}

// segments.tsv: id, start, end, text per line.
std::vector<diarization::InputTranscriptSegment> read_segments(const fs::path& path)
{
    std::vector<diarization::InputTranscriptSegment> segments;
    std::istringstream lines(read_all(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        diarization::InputTranscriptSegment s;
        if (fields >> s.id >> s.start >> s.end)
            segments.push_back(std::move(s));
    }
    return segments;
}

struct Score {
    int reference = 0;
    int hypothesis = 0;
    double der = 1.0;
};

std::optional<Score> run_meeting(const fs::path& dir, const std::shared_ptr<const diarization::EcapaPool>& pool)
{
    diarization::DiarizationRunInput input;
    if (auto wav = platform::read_whole_file_bytes(dir / "meeting.wav"))
        input.wav = std::move(*wav);
    input.segments = read_segments(dir / "segments.tsv");
    input.config = diarization::pipeline_diarization_config(std::nullopt);
    input.pool = pool;
    auto result = [&] {
        diag::Capture quiet([](const diag::Line&) {});
        return diarization::run_diarization(std::move(input));
    }();
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", dir.c_str(), result.error().display().c_str());
        return std::nullopt;
    }
    {
        std::ofstream hyp(dir / "hypothesis.rttm");
        for (const auto& s : result->speakers)
            hyp << "SPEAKER meeting 1 " << s.start << ' ' << (s.end - s.start) << " <NA> <NA> spk" << s.speaker
                << " <NA> <NA>\n";
    }
    const auto scored = bench::run_command("/usr/bin/python3 " + quoted(fixtures / "score.py") + " " +
                                           quoted(dir / "truth.rttm") + " " + quoted(dir / "hypothesis.rttm"));
    if (!scored)
        return std::nullopt;
    Score score;
    if (std::sscanf(scored->out.c_str(), "reference_speakers=%d hypothesis_speakers=%d der=%lf", &score.reference,
                    &score.hypothesis, &score.der) != 3)
        return std::nullopt;
    return score;
}

} // namespace

int main(int argc, char** argv)
{
    std::string model = std::string(SCRIBOLANT_BUILD_DIR) + "/bin/diarization/" + diarization::ecapa_model_file_name;
    if (argc == 3 && std::strcmp(argv[1], "--model") == 0)
        model = argv[2];
    auto built = diarization::create_ecapa_pool(model, diarization::ecapa_pool_size());
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().display().c_str());
        return 1;
    }
    const auto pool = std::make_shared<const diarization::EcapaPool>(std::move(built).value());

    std::vector<MeetingSpec> specs;
    for (int minutes : {5, 20})
        for (int voices = 2; voices <= 5; ++voices)
            for (int seed : {101, 102})
                specs.push_back({voices, minutes, seed});

    std::printf("meeting quality with %s\n", model.c_str());
    std::printf("%-8s %7s %5s %6s %6s %8s\n", "voices", "minutes", "seed", "found", "error", "DER");
    int exact = 0;
    int scored = 0;
    double der_sum = 0.0;
    for (const MeetingSpec& spec : specs) {
        const auto dir = make_meeting(spec);
        const auto score = dir ? run_meeting(*dir, pool) : std::nullopt;
        if (!score) {
            std::printf("%-8d %7d %5d  (meeting could not be made or scored)\n", spec.voices, spec.minutes, spec.seed);
            continue;
        }
        ++scored;
        exact += score->hypothesis == score->reference ? 1 : 0;
        der_sum += score->der;
        std::printf("%-8d %7d %5d %6d %+6d %7.1f%%\n", score->reference, spec.minutes, spec.seed, score->hypothesis,
                    score->hypothesis - score->reference, 100.0 * score->der);
        std::fflush(stdout);
    }
    if (scored == 0)
        return 1;
    const double average = der_sum / scored;
    std::printf("exact speaker count: %d of %d meetings (goal: at least 10 of 16)\n", exact, scored);
    std::printf("average DER: %.1f%% (goal: at most 10%%)\n", 100.0 * average);
    return 0;
}
