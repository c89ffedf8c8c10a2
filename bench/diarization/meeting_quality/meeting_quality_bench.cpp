// How well a whole diarization run (the path of the diarize_audio command:
// audio preparation, line embeddings, clustering and the reclassification
// passes) tells the voices of a meeting apart, on synthetic Dutch meetings
// of voices the speaker model never heard. The transcript lines are the true
// spoken lines.
//
// Two sets of meetings:
// - espeak-ng: 2 to 5 espeak-ng meeting variants, 5 and 20 minutes long
//   (goals: exact count in at least 15 of 16 meetings, average error at
//   most 10 %);
// - people: the held-out people (Festival and Flite voices of real people)
//   with espeak-ng meeting variants, 1 to 5 voices, through a telephone band,
//   noise, babble, reverb or an uneven microphone, with a dominant speaker,
//   short turns or every line changed in pitch, tempo and loudness; each
//   meeting run without and with the count given (goals: exact count in at
//   least 90 % of the runs, average error at most 5 %, and no meeting of two
//   or more voices labelled as one speaker when the count is given).
//
// Per meeting: the true and the found number of speakers and the frame
// diarization error rate (best one-to-one pairing, no collar); then the
// meetings with the exact count and the average error, against the goals.
//
//   diarization_meeting_quality_bench [--model PATH] [--only espeak|people]
//
// The model is the one a user of this build gets (build/bin/diarization)
// unless --model names another. Meetings are made on first use by the
// committed fixture script into build/bench/meetings and reused while the
// scripts are unchanged. Not run by CI; needs /usr/bin/python3 (numpy,
// scipy), espeak-ng, festival with the festvox voices, flite and sox.

#include "diarization/ecapa/ecapa.h"
#include "diarization/run/run.h"
#include "diarization/types/types.h"

#include "bench/support/run_command.h"
#include "common/diag.h"
#include "platform/file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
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
    // The harder meetings of the held-out people; empty for espeak-ng.
    std::string channel = "clean";
    bool dominant = false;
    bool short_turns = false;
    double line_variation = 0.0;
    bool people = false;
};

std::string name_of(const MeetingSpec& spec)
{
    std::string name = (spec.people ? "p" : "v") + std::to_string(spec.voices) + "_m" + std::to_string(spec.minutes) +
                       "_s" + std::to_string(spec.seed);
    if (spec.people) {
        name += "_" + spec.channel;
        if (spec.dominant)
            name += "_dominant";
        if (spec.short_turns)
            name += "_short";
        if (spec.line_variation > 0.0)
            name += "_line" + std::to_string(static_cast<int>(spec.line_variation * 10));
    }
    return name;
}

// What makes the meeting hard, for the table.
std::string conditions_of(const MeetingSpec& spec)
{
    std::string text = spec.channel;
    if (spec.dominant)
        text += "+dominant";
    if (spec.short_turns)
        text += "+short";
    if (spec.line_variation > 0.0)
        text += "+line";
    return text;
}

const fs::path fixtures = fs::path(SCRIBOLANT_SOURCE_DIR) / "tests/fixtures/diarization/meetings";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::optional<fs::path> make_meeting(const MeetingSpec& spec)
{
    const fs::path dir = fs::path(SCRIBOLANT_BUILD_DIR) / "bench/meetings" / name_of(spec);
    std::string command = "/usr/bin/python3 " + quoted(fixtures / "make_meeting.py") + " " + quoted(dir) +
                          " --voices " + std::to_string(spec.voices) + " --minutes " + std::to_string(spec.minutes) +
                          " --seed " + std::to_string(spec.seed);
    if (spec.people) {
        command += " --cast people --channel " + spec.channel;
        if (spec.dominant)
            command += " --dominant";
        if (spec.short_turns)
            command += " --short-turns";
        if (spec.line_variation > 0.0)
            command += " --line-variation " + std::to_string(spec.line_variation);
    }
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

std::optional<Score> run_meeting(const fs::path& dir, const std::shared_ptr<const diarization::EcapaPool>& pool,
                                 std::optional<std::uint64_t> expected_speakers)
{
    diarization::DiarizationRunInput input;
    if (auto wav = platform::read_whole_file_bytes(dir / "meeting.wav"))
        input.wav = std::move(*wav);
    input.segments = read_segments(dir / "segments.tsv");
    input.config = diarization::pipeline_diarization_config(expected_speakers);
    input.pool = pool;
    auto result = [&] {
        // The run's own lines go to run.log (run_count.log with the count)
        // beside the meeting, for a look at what it decided.
        std::ofstream log(dir / (expected_speakers ? "run_count.log" : "run.log"));
        std::mutex writing;  // lines come from the embedding workers too
        diag::Capture to_file([&](const diag::Line& line) {
            const std::lock_guard lock(writing);
            log << line.text << '\n';
        });
        return diarization::run_diarization(std::move(input));
    }();
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", dir.c_str(), result.error().display().c_str());
        return std::nullopt;
    }
    {
        std::ofstream hyp(dir / (expected_speakers ? "hypothesis_count.rttm" : "hypothesis.rttm"));
        for (const auto& s : result->speakers)
            hyp << "SPEAKER meeting 1 " << s.start << ' ' << (s.end - s.start) << " <NA> <NA> spk" << s.speaker
                << " <NA> <NA>\n";
    }
    const auto scored = bench::run_command("/usr/bin/python3 " + quoted(fixtures / "score.py") + " " +
                                           quoted(dir / "truth.rttm") + " " +
                                           quoted(dir / (expected_speakers ? "hypothesis_count.rttm" : "hypothesis.rttm")));
    if (!scored)
        return std::nullopt;
    Score score;
    if (std::sscanf(scored->out.c_str(), "reference_speakers=%d hypothesis_speakers=%d der=%lf", &score.reference,
                    &score.hypothesis, &score.der) != 3)
        return std::nullopt;
    return score;
}

// The held-out people's meetings: each condition on its own, then mixed.
std::vector<MeetingSpec> people_meetings()
{
    auto p = [](int voices, int minutes, int seed, std::string channel, bool dominant = false,
                bool short_turns = false, double line = 0.0) {
        return MeetingSpec{voices, minutes, seed, std::move(channel), dominant, short_turns, line, true};
    };
    return {
        p(2, 5, 201, "clean"),
        p(3, 5, 202, "clean"),
        p(4, 5, 203, "clean"),
        p(5, 5, 204, "clean"),
        p(3, 5, 205, "telephone"),
        p(4, 5, 206, "telephone"),
        p(4, 5, 207, "pink"),
        p(4, 5, 208, "babble"),
        p(3, 5, 209, "reverb"),
        p(4, 5, 210, "eq"),
        p(3, 5, 211, "clean", true),
        p(4, 5, 212, "clean", true, false, 1.0),
        p(3, 5, 213, "clean", false, true),
        p(4, 5, 214, "telephone", false, true),
        p(3, 5, 215, "clean", false, false, 1.5),
        p(5, 10, 216, "reverb", false, false, 1.0),
        p(1, 3, 217, "telephone", false, false, 1.0),
        p(1, 3, 218, "babble"),
    };
}

struct Tally {
    int exact = 0;
    int scored = 0;
    int merged_into_one = 0;  // two or more voices labelled as one speaker, count given
    double der_sum = 0.0;
};

void run_set(const char* title, const std::vector<MeetingSpec>& specs, bool with_count,
             const std::shared_ptr<const diarization::EcapaPool>& pool, Tally& tally)
{
    std::printf("%s\n%-7s %7s %5s %-26s %6s %6s %6s %8s\n", title, "voices", "minutes", "seed", "conditions", "count",
                "found", "error", "DER");
    for (const MeetingSpec& spec : specs) {
        const auto dir = make_meeting(spec);
        for (const bool count : with_count ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            const auto score =
                dir ? run_meeting(*dir, pool, count ? std::optional<std::uint64_t>(spec.voices) : std::nullopt)
                    : std::nullopt;
            if (!score) {
                std::printf("%-7d %7d %5d  (meeting could not be made or scored)\n", spec.voices, spec.minutes,
                            spec.seed);
                continue;
            }
            ++tally.scored;
            tally.exact += score->hypothesis == score->reference ? 1 : 0;
            tally.der_sum += score->der;
            if (count && score->reference >= 2 && score->hypothesis < 2)
                ++tally.merged_into_one;
            std::printf("%-7d %7d %5d %-26s %6s %6d %+6d %7.1f%%\n", score->reference, spec.minutes, spec.seed,
                        conditions_of(spec).c_str(), count ? "given" : "-", score->hypothesis,
                        score->hypothesis - score->reference, 100.0 * score->der);
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string model = std::string(SCRIBOLANT_BUILD_DIR) + "/bin/diarization/" + diarization::ecapa_model_file_name;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--model") == 0)
            model = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    auto built = diarization::create_ecapa_pool(model, diarization::ecapa_pool_size());
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().display().c_str());
        return 1;
    }
    const auto pool = std::make_shared<const diarization::EcapaPool>(std::move(built).value());
    std::printf("meeting quality with %s\n", model.c_str());

    bool ran = false;
    if (only.empty() || only == "espeak") {
        std::vector<MeetingSpec> specs;
        for (int minutes : {5, 20})
            for (int voices = 2; voices <= 5; ++voices)
                for (int seed : {101, 102})
                    specs.push_back({voices, minutes, seed});
        Tally tally;
        run_set("espeak-ng meetings", specs, false, pool, tally);
        if (tally.scored > 0) {
            ran = true;
            std::printf("espeak-ng: exact speaker count: %d of %d meetings (goal: at least 15 of 16)\n", tally.exact,
                        tally.scored);
            std::printf("espeak-ng: average DER: %.1f%% (goal: at most 10%%)\n", 100.0 * tally.der_sum / tally.scored);
        }
    }
    if (only.empty() || only == "people") {
        Tally tally;
        run_set("held-out people's meetings, without and with the count given", people_meetings(), true, pool, tally);
        if (tally.scored > 0) {
            ran = true;
            std::printf("people: exact speaker count: %d of %d runs, %.0f%% (goal: at least 90%%)\n", tally.exact,
                        tally.scored, 100.0 * tally.exact / tally.scored);
            std::printf("people: average DER: %.1f%% (goal: at most 5%%)\n", 100.0 * tally.der_sum / tally.scored);
            std::printf("people: meetings of two or more voices labelled as one with the count given: %d (goal: 0)\n",
                        tally.merged_into_one);
        }
    }
    return ran ? 0 : 1;
}
