// How well a whole diarization run (the path of the diarize_audio command:
// audio preparation, line embeddings, clustering and the reclassification
// passes) tells the voices of a meeting apart, on synthetic Dutch meetings
// of voices the speaker model never heard. The transcript lines are the true
// spoken lines.
//
// The sets of meetings:
// - espeak-ng: 2 to 5 espeak-ng meeting variants, 5 and 20 minutes long
//   (goals: exact count in at least 15 of 16 meetings, average error at
//   most 10 %);
// - people: the held-out people (Festival and Flite voices of real people)
//   with espeak-ng meeting variants, 1 to 5 voices, through a telephone band,
//   noise, babble, reverb or an uneven microphone, with a dominant speaker,
//   short turns or every line changed in pitch, tempo and loudness; each
//   meeting run without and with the count given (goals: exact count in at
//   least 90 % of the runs, average error at most 5 %, and no meeting of two
//   or more voices labelled as one speaker when the count is given);
// - lead: the same people in meetings one person leads (a chair, a
//   presenter holding 50 to 75 % of the lines; clean, telephone band, a
//   laptop in a room) and meetings of many short replies, each run without
//   and with the count (goals: exact count in at least 90 % of the runs
//   without the count and in every run with it, average error at most 5 %);
// - wide: held-out voices in the kinds of meeting the sets above lack:
//   leaders whose pitch varies from line to line (in a laptop-like room and
//   alone), only women, only men, 20 and 30 minutes, one person given a count
//   of 2 (goals: exact count in at least 90 % of the runs without the count
//   and in every run with it, average error at most 3 % both ways);
//   wide-fit (only when asked for): the same kinds from the voices the model
//   was fitted on, to compare, never judged.
//
// Per meeting: the true and the found number of speakers and the frame
// diarization error rate (best one-to-one pairing, no collar), beside those
// of a plain MFCC + agglomerative clustering (baseline.py) on the same audio
// and lines; then the meetings with the exact count and the average error,
// against the goals, for both.
//
//   diarization_meeting_quality_bench [--model PATH] [--only espeak|people|lead|wide|wide-fit]
//   diarization_meeting_quality_bench [--model PATH] --meetings DIR
//
// --meetings runs every meeting folder under DIR that make_meeting.py made
// (with any options), without and with the count, for a look at kinds of
// meeting of one's own making; nothing is judged.
//
// The model is the one a user of this build gets (build/bin/diarization)
// unless --model names another. Meetings are made on first use by the
// committed fixture script into build/bench/meetings and reused while the
// scripts are unchanged. Not run by CI; needs /usr/bin/python3 (numpy,
// scipy), espeak-ng, festival with the festvox voices, flite and sox.

#include "bench/diarization/meeting_files.h"
#include "diarization/ecapa/ecapa.h"
#include "diarization/run/run.h"
#include "diarization/types/types.h"

#include "bench/support/run_command.h"
#include "common/diag.h"
#include "platform/file.h"

#include <algorithm>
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
#include <tuple>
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
    double lead = 0.0;  // the leading voice's share of the lines, 0 for none
    std::string gender = "any";  // only "female" or "male" voices
    bool fit = false;            // the voices the model was fitted on, not held-out ones
    int count_given = 0;         // the count a user gives, when not the number of voices
};

int percent(double share) { return static_cast<int>(share * 100.0 + 0.5); }

std::string name_of(const MeetingSpec& spec)
{
    std::string name = (spec.people ? "p" : "v") + std::to_string(spec.voices) + "_m" + std::to_string(spec.minutes) +
                       "_s" + std::to_string(spec.seed);
    if (spec.people) {
        if (spec.fit)
            name += "_fit";
        if (spec.gender != "any")
            name += "_" + spec.gender;
        name += "_" + spec.channel;
        if (spec.dominant)
            name += "_dominant";
        if (spec.lead > 0.0)
            name += "_lead" + std::to_string(percent(spec.lead));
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
    if (spec.fit)
        text += "+fit";
    if (spec.gender != "any")
        text += "+" + spec.gender;
    if (spec.dominant)
        text += "+dominant";
    if (spec.lead > 0.0)
        text += "+lead" + std::to_string(percent(spec.lead));
    if (spec.short_turns)
        text += "+short";
    if (spec.line_variation > 0.0)
        text += "+line";
    return text;
}

using bench::meetings::fixtures;
using bench::meetings::quoted;

std::optional<fs::path> make_meeting(const MeetingSpec& spec)
{
    std::string arguments = "--voices " + std::to_string(spec.voices) + " --minutes " + std::to_string(spec.minutes) +
                            " --seed " + std::to_string(spec.seed);
    if (spec.people) {
        arguments += std::string(" --cast ") + (spec.fit ? "fit" : "people") + " --gender " + spec.gender +
                     " --channel " + spec.channel;
        if (spec.dominant)
            arguments += " --dominant";
        if (spec.lead > 0.0)
            arguments += " --lead " + std::to_string(spec.lead);
        if (spec.short_turns)
            arguments += " --short-turns";
        if (spec.line_variation > 0.0)
            arguments += " --line-variation " + std::to_string(spec.line_variation);
    }
    return bench::meetings::make(name_of(spec), arguments);
}

using bench::meetings::read_segments;

struct Score {
    int reference = 0;
    int hypothesis = 0;
    double der = 1.0;
};

// The line score.py and baseline.py print.
std::optional<Score> score_of(const std::optional<bench::CommandRun>& printed)
{
    Score score;
    if (!printed || std::sscanf(printed->out.c_str(), "reference_speakers=%d hypothesis_speakers=%d der=%lf",
                                &score.reference, &score.hypothesis, &score.der) != 3)
        return std::nullopt;
    return score;
}

std::optional<Score> run_baseline(const fs::path& dir, std::optional<std::uint64_t> expected_speakers)
{
    std::string command = "/usr/bin/python3 " + quoted(fixtures / "baseline.py") + " " + quoted(dir);
    if (expected_speakers)
        command += " --speakers " + std::to_string(*expected_speakers);
    return score_of(bench::run_command(command));
}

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
    return score_of(scored);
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

// Meetings one person leads, and meetings of many short replies.
std::vector<MeetingSpec> lead_meetings()
{
    auto p = [](int voices, int minutes, int seed, std::string channel, double lead, bool short_turns = false) {
        MeetingSpec spec{voices, minutes, seed, std::move(channel), false, short_turns, 0.0, true};
        spec.lead = lead;
        return spec;
    };
    return {
        p(3, 5, 221, "clean", 0.65),
        p(4, 5, 222, "clean", 0.70),
        p(5, 6, 223, "clean", 0.60),
        p(4, 5, 224, "telephone", 0.65),
        p(3, 5, 225, "telephone", 0.75),
        p(4, 5, 226, "laptop", 0.55),
        p(5, 6, 227, "laptop", 0.70),
        p(3, 4, 228, "clean", 0.50),
        p(4, 5, 229, "laptop", 0.75),
        p(5, 6, 230, "telephone", 0.65),
        p(4, 4, 231, "clean", 0.0, true),
        p(3, 4, 232, "telephone", 0.0, true),
        p(4, 5, 233, "laptop", 0.0, true),
        p(5, 5, 234, "clean", 0.50, true),
        p(4, 4, 235, "laptop", 0.60, true),
        p(4, 5, 236, "clean", 0.70),
        p(5, 6, 237, "laptop", 0.65),
        p(3, 5, 238, "telephone", 0.60),
        p(4, 6, 239, "clean", 0.75),
        p(5, 5, 240, "telephone", 0.55),
    };
}

// The kinds of meeting beyond the sets above: leaders whose pitch varies
// from line to line (in a laptop-like room, and alone), meetings of only
// women or only men, meetings of 20 and 30 minutes, and one person alone
// given a count of 2. Held-out voices, judged; the same kinds from the
// voices the model was fitted on, shown apart and not judged.
std::vector<MeetingSpec> wide_meetings(bool fit)
{
    auto p = [fit](int voices, int minutes, int seed, std::string channel) {
        MeetingSpec spec{voices, minutes, seed, std::move(channel), false, false, 0.0, true};
        spec.fit = fit;
        return spec;
    };
    const int s = fit ? 350 : 250;
    std::vector<MeetingSpec> specs;
    for (auto [voices, minutes, channel, lead] : {std::tuple{3, 5, "laptop", 0.65}, std::tuple{4, 5, "laptop", 0.70},
                                                  std::tuple{5, 6, "laptop", 0.60}, std::tuple{4, 5, "clean", 0.65}}) {
        MeetingSpec spec = p(voices, minutes, s + static_cast<int>(specs.size()), channel);
        spec.lead = lead;
        spec.line_variation = 1.0;
        specs.push_back(spec);
    }
    for (const char* gender : {"female", "male"}) {
        for (int voices : {3, 4}) {
            MeetingSpec spec = p(voices, 5, s + static_cast<int>(specs.size()), "clean");
            spec.gender = gender;
            specs.push_back(spec);
        }
    }
    specs.push_back(p(4, 20, s + static_cast<int>(specs.size()), "clean"));
    specs.push_back(p(5, 30, s + static_cast<int>(specs.size()), "clean"));
    {
        MeetingSpec spec = p(5, 20, s + static_cast<int>(specs.size()), "clean");
        spec.gender = "female";
        specs.push_back(spec);
    }
    for (const char* channel : {"clean", "laptop"}) {
        MeetingSpec spec = p(1, 4, s + static_cast<int>(specs.size()), channel);
        spec.count_given = 2;
        spec.line_variation = 1.0;
        specs.push_back(spec);
    }
    return specs;
}

struct Tally {
    int exact = 0;
    int scored = 0;
    int merged_into_one = 0;  // two or more voices labelled as one speaker, count given
    double der_sum = 0.0;

    void add(const Score& score, bool count)
    {
        ++scored;
        exact += score.hypothesis == score.reference ? 1 : 0;
        der_sum += score.der;
        if (count && score.reference >= 2 && score.hypothesis < 2)
            ++merged_into_one;
    }
};

// The product's and the baseline's tallies, without and with the count.
struct Tallies {
    Tally product[2];
    Tally baseline[2];
};

void run_set(const char* title, const std::vector<MeetingSpec>& specs, bool with_count,
             const std::shared_ptr<const diarization::EcapaPool>& pool, Tallies& tallies)
{
    std::printf("%s\n%-7s %7s %5s %-26s %6s %6s %6s %8s   %-10s %8s\n", title, "voices", "minutes", "seed",
                "conditions", "count", "found", "error", "DER", "base found", "base DER");
    for (const MeetingSpec& spec : specs) {
        const auto dir = make_meeting(spec);
        for (const bool count : with_count ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
            const std::optional<std::uint64_t> expected =
                count ? std::optional<std::uint64_t>(spec.count_given > 0 ? spec.count_given : spec.voices)
                      : std::nullopt;
            const auto score = dir ? run_meeting(*dir, pool, expected) : std::nullopt;
            const auto base = dir ? run_baseline(*dir, expected) : std::nullopt;
            if (!score) {
                std::printf("%-7d %7d %5d  (meeting could not be made or scored)\n", spec.voices, spec.minutes,
                            spec.seed);
                continue;
            }
            tallies.product[count].add(*score, count);
            if (base)
                tallies.baseline[count].add(*base, count);
            std::printf("%-7d %7d %5d %-26s %6s %6d %+6d %7.1f%%   %-10s %7.1f%%\n", score->reference, spec.minutes,
                        spec.seed, conditions_of(spec).c_str(), count ? "given" : "-", score->hypothesis,
                        score->hypothesis - score->reference, 100.0 * score->der,
                        base ? std::to_string(base->hypothesis).c_str() : "-", base ? 100.0 * base->der : 0.0);
            std::fflush(stdout);
        }
    }
}

// Every meeting folder under `root` that make_meeting.py made by hand (with
// options of one's own), each run without and with the count: the number of
// voices in its voices.txt, and 2 for one voice, as a user unsure of it
// might give. Neither the baseline nor a goal: a look at the product alone.
void run_folders(const fs::path& root, const std::shared_ptr<const diarization::EcapaPool>& pool, Tallies& tallies)
{
    std::vector<fs::path> dirs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error))
        if (fs::exists(entry.path() / "voices.txt") && fs::exists(entry.path() / "meeting.wav"))
            dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    std::printf("meetings under %s\n%-40s %6s %6s %6s %6s %8s\n", root.c_str(), "meeting", "voices", "count", "found",
                "error", "DER");
    for (const fs::path& dir : dirs) {
        std::ifstream listed(dir / "voices.txt");
        std::uint64_t voices = 0;
        for (std::string line; std::getline(listed, line);)
            voices += line.empty() ? 0 : 1;
        for (const bool count : {false, true}) {
            const std::optional<std::uint64_t> expected =
                count ? std::optional<std::uint64_t>(std::max<std::uint64_t>(voices, 2)) : std::nullopt;
            const auto score = run_meeting(dir, pool, expected);
            if (!score) {
                std::printf("%-40s  (could not be scored)\n", dir.filename().c_str());
                continue;
            }
            tallies.product[count].add(*score, count);
            std::printf("%-40s %6d %6s %6d %+6d %7.1f%%\n", dir.filename().c_str(), score->reference,
                        count ? std::to_string(*expected).c_str() : "-", score->hypothesis,
                        score->hypothesis - score->reference, 100.0 * score->der);
            std::fflush(stdout);
        }
    }
}

// "name: exact speaker count: a of b ..., average DER: x%" for the product
// and the baseline.
void print_tally(const std::string& name, const Tally& product, const Tally& baseline)
{
    if (product.scored == 0)
        return;
    std::printf("%s: exact speaker count: %d of %d runs (%.0f%%), average DER: %.1f%%", name.c_str(), product.exact,
                product.scored, 100.0 * product.exact / product.scored, 100.0 * product.der_sum / product.scored);
    if (baseline.scored > 0)
        std::printf("; baseline: %d of %d, %.1f%%", baseline.exact, baseline.scored,
                    100.0 * baseline.der_sum / baseline.scored);
    std::printf("\n");
}

Tally both(const Tally (&t)[2])
{
    Tally sum = t[0];
    sum.exact += t[1].exact;
    sum.scored += t[1].scored;
    sum.merged_into_one += t[1].merged_into_one;
    sum.der_sum += t[1].der_sum;
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    std::string model = std::string(SCRIBOLANT_BUILD_DIR) + "/bin/diarization/" + diarization::ecapa_model_file_name;
    std::string only;
    std::string folders;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--model") == 0)
            model = argv[i + 1];
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
        else if (std::strcmp(argv[i], "--meetings") == 0)
            folders = argv[i + 1];
    }
    auto built = diarization::create_ecapa_pool(model, diarization::ecapa_pool_size());
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().display().c_str());
        return 1;
    }
    const auto pool = std::make_shared<const diarization::EcapaPool>(std::move(built).value());
    std::printf("meeting quality with %s\n", model.c_str());

    bool ran = false;
    if (!folders.empty()) {
        Tallies tallies;
        run_folders(folders, pool, tallies);
        print_tally("meetings, without the count", tallies.product[0], tallies.baseline[0]);
        print_tally("meetings, with the count", tallies.product[1], tallies.baseline[1]);
        return tallies.product[0].scored > 0 ? 0 : 1;
    }
    if (only.empty() || only == "espeak") {
        std::vector<MeetingSpec> specs;
        for (int minutes : {5, 20})
            for (int voices = 2; voices <= 5; ++voices)
                for (int seed : {101, 102})
                    specs.push_back({voices, minutes, seed});
        Tallies tallies;
        run_set("espeak-ng meetings", specs, false, pool, tallies);
        const Tally& t = tallies.product[0];
        if (t.scored > 0) {
            ran = true;
            print_tally("espeak-ng", t, tallies.baseline[0]);
            std::printf("espeak-ng: goals: exact count in at least 15 of 16 meetings, average DER at most 10%%\n");
        }
    }
    if (only.empty() || only == "people") {
        Tallies tallies;
        run_set("held-out people's meetings, without and with the count given", people_meetings(), true, pool,
                tallies);
        const Tally all = both(tallies.product);
        if (all.scored > 0) {
            ran = true;
            print_tally("people, without the count", tallies.product[0], tallies.baseline[0]);
            print_tally("people, with the count", tallies.product[1], tallies.baseline[1]);
            print_tally("people", all, both(tallies.baseline));
            std::printf("people: goals: exact count in at least 90%% of the runs, average DER at most 5%%\n");
            std::printf("people: meetings of two or more voices labelled as one with the count given: %d (goal: 0)\n",
                        all.merged_into_one);
        }
    }
    // A set run without and with the count; false when nothing was scored.
    const auto both_ways = [&](const char* title, const std::string& name, const std::vector<MeetingSpec>& specs,
                               const char* goals) {
        Tallies tallies;
        run_set(title, specs, true, pool, tallies);
        if (tallies.product[0].scored == 0)
            return false;
        print_tally(name + ", without the count", tallies.product[0], tallies.baseline[0]);
        print_tally(name + ", with the count", tallies.product[1], tallies.baseline[1]);
        if (goals != nullptr)
            std::printf("%s: goals: %s\n", name.c_str(), goals);
        return true;
    };
    if (only.empty() || only == "lead")
        ran |= both_ways("meetings one person leads and meetings of short replies, without and with the count given",
                         "lead", lead_meetings(),
                         "exact count in at least 90% of the runs without the count and in every run with it, "
                         "average DER at most 5%");
    if (only.empty() || only == "wide")
        ran |= both_ways("held-out voices: varying leaders, women only, men only, long meetings, one voice given a "
                         "count of 2; without and with the count given",
                         "wide", wide_meetings(false),
                         "exact count in at least 90% of the runs without the count and in every run with it, "
                         "average DER at most 3% both ways");
    if (only == "wide-fit")
        ran |= both_ways("the same kinds from the voices the model was fitted on (not judged)",
                         "wide (fitted voices)", wide_meetings(true), nullptr);
    return ran ? 0 : 1;
}
