// A stand-in for the speech-to-text child: the same command line, the same
// JSON output file and standard-error lines, with text laid over the speech
// regions it finds in the WAV file. It never reads the model file.
//
// Exit codes: 0 done, 1 bad input (model missing, WAV unreadable or not
// 16 kHz mono), 2 bad command line; a script may ask for any other.
//
// WHISPER_STANDIN_SCRIPT names a JSON file that steers a run (all optional):
//   text          words laid over the regions instead of the built-in sentences
//   exit_code     end with this code after the run (no output file unless 0)
//   sleep_ms      wait this long before transcribing (after pid_file)
//   go_file       wait until this file exists before transcribing (at most
//                 two minutes), so that a test looks at a run in progress
//                 for as long as it needs
//   stderr_lines  extra lines for standard error
//   no_json       true: write no output file
//   json_raw      write this text as the output file instead
//   argv_log      file to write the arguments to, as a JSON array
//   pid_file      file to write the process id to, first thing

#include "common/wav/wav.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using scribolant::wav::SampleFormat;
using scribolant::wav::WavReader;

namespace {

// Acts out one transcription run, from command line to output file, without a speech model. main
// reads the steering script before it looks at the arguments, so the process id and argument log
// are written even when the command line is then refused. After that come the model and WAV
// checks, the scripted waits, and the conversion of samples to floats. speech_regions turns those
// into time ranges, transcription lays words over them, and the result is saved only when the run
// is to end with 0. Flags with a value are kept apart from plain switches, and a repeated flag
// keeps its last value.
struct Options {
    std::map<std::string, std::string> values;  // flag -> value
    std::set<std::string> switches;
};

// Each of these takes the next argument as its value. The thresholds, --max-context and --prompt
// are accepted so that the command line parses, but their values have no effect on the output.
const std::set<std::string> value_flags = {"-m", "-f", "-l", "-of", "--entropy-thold", "--logprob-thold",
                                           "--no-speech-thold", "-t", "--offset-t", "--max-context", "--prompt"};
// -pp turns on the progress lines. -ojf is accepted but not consulted: the JSON file is written
// with or without it.
const std::set<std::string> switch_flags = {"-ojf", "-pp"};

// Used in turn when the script gives no text; the fifth region starts again with the first
// sentence.
const char* const sentences[] = {
    "Goedemorgen allemaal, welkom bij het overleg.",
    "We beginnen met de notulen van vorige week.",
    "Zijn er nog vragen over de begroting?",
    "Dan gaan we verder met het volgende punt.",
};

int usage(const std::string& why)
{
    std::cerr << "error: " << why << "\nusage: whisper-cli -m MODEL -f WAV -l LANG -ojf -pp -of BASE "
              << "--entropy-thold N --logprob-thold N --no-speech-thold N -t N [--offset-t MS] "
              << "--max-context N [--prompt TEXT]\n";
    return 2;
}

// Returns nothing and sets why at the first unknown argument or missing value. On success -m, -f
// and -of are present, which is what lets main read them with at(); other flags must be tested
// with count first.
std::optional<Options> parse_args(int argc, char** argv, std::string& why)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (switch_flags.count(arg)) {
            options.switches.insert(arg);
        } else if (value_flags.count(arg)) {
            if (i + 1 >= argc) {
                why = "missing value for " + arg;
                return std::nullopt;
            }
            // The next argument is taken whatever it looks like, so a value may itself begin with
            // a dash.
            options.values[arg] = argv[++i];
        } else {
            why = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    for (const char* required : {"-m", "-f", "-of"})
        if (!options.values.count(required)) {
            why = std::string("missing ") + required;
            return std::nullopt;
        }
    return options;
}

// Formats milliseconds as hours, minutes, seconds and thousandths: 3723004 becomes "01:02:03,004".
// Hours do not wrap at 24.
std::string timestamp(std::uint64_t ms)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return buffer;
}

// Runs from the start of the first loud frame to the end of the last one, in milliseconds from the
// start of the recording. speech_regions only yields regions of at least 100 ms, so the divisions
// by total length in transcription never meet a zero.
struct Region {
    std::uint64_t from_ms;
    std::uint64_t to_ms;
};

// Stretches of 20 ms frames above -40 dBFS, gaps under 300 ms bridged,
// stretches under 100 ms dropped; from `offset_ms` on.
std::vector<Region> speech_regions(const std::vector<float>& mono, std::uint64_t offset_ms)
{
    constexpr std::size_t frame = 320;  // 20 ms at 16 kHz
    std::vector<Region> regions;
    bool open = false;
    std::uint64_t open_from = 0;
    // Holds the end of the latest loud frame, not its start, so gaps and lengths are measured from
    // where the sound stopped.
    std::uint64_t last_loud = 0;
    // The offset is rounded down to a whole frame: 50 ms starts at frame 2, which is 40 ms. Times
    // are still counted from the start of the recording.
    const std::size_t first_frame = static_cast<std::size_t>(offset_ms / 20);
    // A tail shorter than one frame is left out.
    const std::size_t frames = mono.size() / frame;
    // The loop runs one step past the last frame. That extra step counts as silent and closes a
    // region still open at the end of the audio. An offset beyond the end skips the loop and gives
    // no regions.
    for (std::size_t f = first_frame; f <= frames; ++f) {
        bool loud = false;
        if (f < frames) {
            double sum = 0;
            for (std::size_t i = f * frame; i < (f + 1) * frame; ++i)
                sum += static_cast<double>(mono[i]) * mono[i];
            // The root mean square of the frame is compared with 0.01, which is -40 dB relative to
            // a full scale of 1.0.
            loud = std::sqrt(sum / frame) > 0.01;
        }
        const std::uint64_t at_ms = f * 20;
        if (loud) {
            if (!open)
                open_from = at_ms;
            open = true;
            last_loud = at_ms + 20;
        } else if (open && (f == frames || at_ms - last_loud >= 300)) {
            // Sound from 0 to 100 ms is closed by the frame at 400 ms and kept, while sound from 0
            // to 80 ms is dropped. The length includes bridged gaps, so two single loud frames at
            // 0 and 200 ms make one region of 220 ms, which stays.
            if (last_loud - open_from >= 100)
                regions.push_back({open_from, last_loud});
            open = false;
        }
    }
    return regions;
}

// Splits on any run of white space, so no word is empty and blank text gives no words.
std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// One segment per region; the words of `text` shared out by region length,
// each word evenly timed, trailing punctuation as a token of its own.
nlohmann::ordered_json transcription(const std::vector<Region>& regions, const std::optional<std::string>& text)
{
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    // Runs parallel to regions: entry k holds the words of region k and may stay empty.
    std::vector<std::vector<std::string>> per_region(regions.size());
    if (text) {
        const auto words = split_words(*text);
        std::uint64_t total = 0;
        for (const auto& r : regions)
            total += r.to_ms - r.from_ms;
        std::size_t next = 0;
        std::uint64_t covered = 0;
        for (std::size_t k = 0; k < regions.size(); ++k) {
            covered += regions[k].to_ms - regions[k].from_ms;
            // The share is taken from the running total, not from each region alone, so rounding
            // errors do not add up, and the last region takes whatever is left. Ten words over
            // three regions of 1000 ms give limits of 3, 7 and 10, so the regions get 3, 4 and 3
            // words.
            const std::size_t until =
                k + 1 == regions.size() ? words.size()
                                        : static_cast<std::size_t>(std::llround(double(words.size()) * covered / total));
            for (; next < until && next < words.size(); ++next)
                per_region[k].push_back(words[next]);
        }
    } else {
        for (std::size_t k = 0; k < regions.size(); ++k)
            per_region[k] = split_words(sentences[k % std::size(sentences)]);
    }
    for (std::size_t k = 0; k < regions.size(); ++k) {
        const auto& words = per_region[k];
        // With fewer words than regions some stay silent and produce no segment. This also keeps
        // the division by words.size() below from dividing by zero.
        if (words.empty())
            continue;
        const Region& r = regions[k];
        nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
        // Appends one token with its times both as text and as numbers. The id follows the token's
        // position within its segment, starting at 50000.
        auto token = [&](const std::string& t, std::uint64_t from, std::uint64_t to) {
            tokens.push_back({{"text", t},
                              {"timestamps", {{"from", timestamp(from)}, {"to", timestamp(to)}}},
                              {"offsets", {{"from", from}, {"to", to}}},
                              {"id", 50000 + tokens.size()},
                              {"p", 0.9},
                              {"t_dtw", -1}});
        };
        // Every segment opens with this marker, which has no duration and is not part of the
        // segment's text.
        token("[_BEG_]", r.from_ms, r.from_ms);
        std::string segment_text;
        // Whole milliseconds only; the last word absorbs the remainder. Three words in a region
        // from 0 to 1000 ms get 0-333, 333-666 and 666-1000.
        const std::uint64_t span = (r.to_ms - r.from_ms) / words.size();
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::uint64_t from = r.from_ms + i * span;
            const std::uint64_t to = i + 1 == words.size() ? r.to_ms : from + span;
            std::string word = words[i];
            std::string punct;
            // Marks are taken from the end and put at the front of punct, which keeps their order:
            // "what?!" becomes "what" and "?!". One character is always left, so a lone "?"
            // remains a word.
            while (word.size() > 1 && std::string(".,!?;:").find(word.back()) != std::string::npos) {
                punct.insert(punct.begin(), word.back());
                word.pop_back();
            }
            // The leading space belongs to the token, and punctuation follows without one, so
            // joining the tokens after the marker gives back the segment text exactly.
            token(" " + word, from, to);
            if (!punct.empty())
                token(punct, to, to);
            segment_text += " " + words[i];
        }
        segments.push_back({{"timestamps", {{"from", timestamp(r.from_ms)}, {"to", timestamp(r.to_ms)}}},
                            {"offsets", {{"from", r.from_ms}, {"to", r.to_ms}}},
                            {"text", segment_text},
                            {"tokens", tokens}});
    }
    return segments;
}

// With the variable unset or blank this is an empty object, so each later lookup finds nothing and
// the run takes its defaults. A script that cannot be opened or parsed ends the process with 3,
// apart from the 1 and 2 used for bad input and bad arguments.
nlohmann::json read_script()
{
    const char* path = std::getenv("WHISPER_STANDIN_SCRIPT");
    if (!path || !*path)
        return nlohmann::json::object();
    std::ifstream in(path);
    try {
        return nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << "stand-in: unreadable script " << path << ": " << e.what() << "\n";
        std::exit(3);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const nlohmann::json script = read_script();
    // The temporary stream is closed at the end of the statement, so the id is in the file before
    // any of the waits below.
    if (script.contains("pid_file"))
        std::ofstream(script["pid_file"].get<std::string>()) << ::getpid();
    if (script.contains("argv_log")) {
        // The program's own name is left out; the list starts with the first real argument.
        nlohmann::json args = nlohmann::json::array();
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        std::ofstream(script["argv_log"].get<std::string>()) << args.dump();
    }

    std::string why;
    auto options = parse_args(argc, argv, why);
    if (!options)
        return usage(why);
    const auto& v = options->values;
    const bool progress = options->switches.count("-pp") > 0;

    std::cerr << "whisper_init_from_file_with_params_no_state: loading model from '" << v.at("-m") << "'\n";
    // The device lines appear whenever the variable is set, and its value is echoed as the device
    // number.
    if (const char* devices = std::getenv("CUDA_VISIBLE_DEVICES")) {
        std::cerr << "ggml_cuda_init: GGML_CUDA_FORCE_MMQ:    no\n"
                  << "ggml_cuda_init: found 1 CUDA devices:\n"
                  << "  Device " << devices << ": Stand-in GPU, compute capability 8.6, VMM: yes\n";
    }
    // Only the existence of the model is tested. The loading line above has been printed by then,
    // so a missing model shows both lines.
    if (::access(v.at("-m").c_str(), F_OK) != 0) {
        std::cerr << "whisper_init_from_file_with_params_no_state: failed to open '" << v.at("-m") << "'\n"
                  << "error: failed to initialize whisper context\n";
        return 1;
    }
    // Input is checked before the scripted lines and waits, so a bad file fails at once even when
    // the script asks for a delay.
    auto wav = WavReader::open(v.at("-f"));
    if (!wav) {
        std::cerr << "error: failed to read WAV file '" << v.at("-f") << "': " << wav.error().display() << "\n";
        return 1;
    }
    if (wav->spec().sample_rate != 16000 || wav->spec().channels != 1) {
        std::cerr << "error: WAV file '" << v.at("-f") << "' must be 16 kHz mono\n";
        return 1;
    }
    for (const auto& line : script.value("stderr_lines", nlohmann::json::array()))
        std::cerr << line.get<std::string>() << "\n";
    std::cerr.flush();
    if (script.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<std::int64_t>()));
    if (script.contains("go_file")) {
        // The steady clock keeps the limit at two minutes even if the system time is changed. When
        // it runs out the run goes on as if the file had appeared. This wait comes on top of
        // sleep_ms.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (::access(script["go_file"].get<std::string>().c_str(), F_OK) != 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<float> mono;
    // Integer samples are divided by half their range, 32768 for 16 bits, so they lie between -1
    // and 1. The fixed loudness threshold in speech_regions depends on that scale.
    if (wav->spec().sample_format == SampleFormat::Int) {
        const auto ints = *wav->int_samples();
        const float scale = static_cast<float>(std::ldexp(1.0, wav->spec().bits_per_sample - 1));
        for (auto s : ints)
            mono.push_back(static_cast<float>(s) / scale);
    } else {
        mono = *wav->float_samples();
    }
    std::uint64_t offset_ms = 0;
    if (v.count("--offset-t"))
        offset_ms = std::stoull(v.at("--offset-t"));
    std::cout << "system_info: n_threads = " << (v.count("-t") ? v.at("-t") : "4") << " | stand-in\n";
    std::cout << "main: processing '" << v.at("-f") << "' (" << mono.size() << " samples), lang = "
              << (v.count("-l") ? v.at("-l") : "en") << "\n";

    std::optional<std::string> text;
    // A script text without any words still counts as given: it leads to an empty transcription,
    // not to the built-in sentences.
    if (script.contains("text"))
        text = script["text"].get<std::string>();
    const auto segments = transcription(speech_regions(mono, offset_ms), text);
    // The five steps from 0 to 100 are printed in one go after the segments are ready, padded to
    // three places. The exit code is not looked at yet, so a run scripted to fail also reports
    // 100%.
    if (progress)
        for (int p = 0; p <= 100; p += 25)
            std::cerr << "whisper_print_progress_callback: progress = " << (p < 10 ? "  " : p < 100 ? " " : "") << p
                      << "%\n";
    std::cerr << "whisper_print_timings:    total time = 1.00 ms\n";

    const int exit_code = script.value("exit_code", 0);
    // A non-zero exit code or no_json suppresses the file, and json_raw does not override either
    // of them.
    if (exit_code == 0 && !script.value("no_json", false)) {
        // The suffix is added to the base name, so "-of out" writes out.json.
        std::ofstream out(v.at("-of") + ".json", std::ios::binary);
        if (!out) {
            std::cerr << "error: failed to open '" << v.at("-of") << ".json' for writing\n";
            return 1;
        }
        // Written exactly as given, without being parsed, so a script can also produce malformed
        // output.
        if (script.contains("json_raw"))
            out << script["json_raw"].get<std::string>();
        else
            out << nlohmann::ordered_json{{"systeminfo", "stand-in"},
                                          {"model", {{"type", "stand-in"}}},
                                          {"params", {{"model", v.at("-m")}, {"language", v.count("-l") ? v.at("-l") : "en"}}},
                                          {"result", {{"language", v.count("-l") ? v.at("-l") : "en"}}},
                                          {"transcription", segments}}
                       .dump(2);
        std::cerr << "output_json: saving output to '" << v.at("-of") << ".json'\n";
    }
    return exit_code;
}
