// Reads a generated 15 MB speech-to-text JSON document with parse_whisper_json
// and, on the same file, runs `jq . > /dev/null` as the reference; prints the
// median of each and their ratio. Both sides include reading the file.

#include "../support/timing.h"
#include "../clock_text.h"
#include "common/diag.h"
#include "transcription/whisper/whisper_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace tx = scribolant::transcription;

// The size is checked between segments, so the document ends a little above this: the last segment
// is finished and the closing brackets follow.
constexpr std::size_t kTargetBytes = 15u * 1024u * 1024u;
constexpr int kRuns = 5;

// "vóór" and "één" bring two-byte UTF-8 letters into the text, so the parser does not see plain
// ASCII only.
const char* const kWords[] = {"Goedemorgen", "allemaal", "we", "beginnen", "met", "de", "begroting", "voor",
                              "volgend", "jaar", "penningmeester", "licht", "cijfers", "toe", "actiepunt",
                              "Jan", "neemt", "contact", "op", "gemeente", "vóór", "vrijdag", "één", "vraag"};

// The child's full output: segments of 8 to 15 words, one token per word
// plus glued punctuation and the special tokens around them.
std::string generate_document()
{
    std::ostringstream out;
    out << "{\n\t\"systeminfo\": \"AVX = 1 | AVX2 = 1\",\n\t\"result\": {\"language\": \"nl\"},\n\t\"transcription\": [\n";
    // The running clock of the recording in milliseconds. Tokens and segments take their times
    // from it, so they never overlap or go backwards.
    std::uint64_t ms = 0;
    std::size_t word_index = 0;
    bool first_segment = true;
    while (static_cast<std::size_t>(out.tellp()) < kTargetBytes) {
        std::size_t words = 8 + word_index % 8;
        std::uint64_t seg_start = ms;
        std::string text;
        std::ostringstream tokens;
        // The opening special token has no length: it starts and ends at the segment's start.
        // Tokens collect in their own stream because the segment's end time, which is written
        // before them, is not known yet.
        tokens << "\t\t\t\t{\"text\": \"[_BEG_]\", \"timestamps\": {\"from\": \"" << clock_text(ms) << "\", \"to\": \""
               << clock_text(ms) << "\"}, \"offsets\": {\"from\": " << ms << ", \"to\": " << ms
               << "}, \"id\": 50365, \"p\": 0.98, \"t_dtw\": -1}";
        // `word_index` is not reset between segments, so words, durations, ids and probabilities
        // keep cycling through the whole document.
        for (std::size_t w = 0; w < words; ++w, ++word_index) {
            const char* word = kWords[word_index % std::size(kWords)];
            // Durations run from 180 to 420 ms in steps of 40: word 0 takes 180, word 1 takes 220,
            // word 6 takes 420 and word 7 is back at 180.
            std::uint64_t to = ms + 180 + word_index % 7 * 40;
            text += ' ';
            text += word;
            // The word and its token both start with a space, so the token texts after the special
            // one join up to exactly the segment's text. The last digit of "p" is pasted on as
            // text: word 3 gets 0.83.
            tokens << ",\n\t\t\t\t{\"text\": \" " << word << "\", \"timestamps\": {\"from\": \"" << clock_text(ms)
                   << "\", \"to\": \"" << clock_text(to) << "\"}, \"offsets\": {\"from\": " << ms << ", \"to\": " << to
                   << "}, \"id\": " << 1000 + word_index % 5000 << ", \"p\": 0.8" << word_index % 10
                   << ", \"t_dtw\": -1}";
            ms = to;
        }
        // The full stop has no space before it and gets a 40 ms token of its own, so a reader has
        // to attach it to the word before.
        text += '.';
        tokens << ",\n\t\t\t\t{\"text\": \".\", \"timestamps\": {\"from\": \"" << clock_text(ms) << "\", \"to\": \""
               << clock_text(ms + 40) << "\"}, \"offsets\": {\"from\": " << ms << ", \"to\": " << ms + 40
               << "}, \"id\": 13, \"p\": 0.95, \"t_dtw\": -1}";
        ms += 40;
        // The comma goes before every segment but the first, as JSON allows none after the last.
        if (!first_segment)
            out << ",\n";
        first_segment = false;
        out << "\t\t{\n\t\t\t\"timestamps\": {\"from\": \"" << clock_text(seg_start) << "\", \"to\": \"" << clock_text(ms)
            << "\"},\n\t\t\t\"offsets\": {\"from\": " << seg_start << ", \"to\": " << ms << "},\n\t\t\t\"text\": \""
            << text << "\",\n\t\t\t\"tokens\": [\n" << tokens.str() << "\n\t\t\t]\n\t\t}";
        // A pause of 300 ms between segments. The first one has 8 words lasting 2280 ms plus 40
        // for the full stop, so it ends at 2320 and the next starts at 2620.
        ms += 300;
    }
    out << "\n\t]\n}\n";
    return out.str();
}

// Gives an empty string when the file cannot be opened. Binary mode hands the bytes over
// unchanged.
std::string read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using scribolant::bench::median;
using scribolant::bench::millis;

} // namespace

int main()
{
    // The clock's tick count in the name keeps separate runs from writing to the same file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("scribolant-whisper-bench-" + std::to_string(Clock::now().time_since_epoch().count()) + ".json");
    {
        // The scope closes the stream before the size is taken; with text still buffered,
        // file_size would come out too small.
        std::ofstream out(path, std::ios::binary);
        out << generate_document();
    }
    const auto bytes = std::filesystem::file_size(path);

    std::vector<double> ours;
    std::size_t segment_count = 0;
    for (int run = 0; run < kRuns; ++run) {
        scribolant::diag::Capture quiet;  // the filter's lines are not what is measured
        auto start = Clock::now();
        // The file is read anew inside the timed span, because jq also has to read it on each of
        // its runs.
        auto segments = tx::parse_whisper_json(read_whole(path));
        ours.push_back(millis(Clock::now() - start));
        if (!segments) {
            std::fprintf(stderr, "parse failed: %s\n", segments.error().display().c_str());
            std::filesystem::remove(path);
            return 1;
        }
        segment_count = segments->size();
    }

    // jq also formats the whole document again before the output is thrown away, so its time
    // covers parsing and printing, while ours covers parsing into segments.
    const std::string command = "jq . '" + path.string() + "' > /dev/null";
    std::vector<double> reference;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        int rc = std::system(command.c_str());
        reference.push_back(millis(Clock::now() - start));
        if (rc != 0) {
            std::fprintf(stderr, "jq failed (exit %d); is jq installed?\n", rc);
            std::filesystem::remove(path);
            return 1;
        }
    }
    std::filesystem::remove(path);

    // Each median is the third of five sorted times, so a single slow run, such as a first one
    // with cold caches, does not shift it much.
    const double ours_ms = median(ours);
    const double jq_ms = median(reference);
    std::printf("whisper JSON document: %.1f MB, %zu segments, median of %d runs\n", bytes / (1024.0 * 1024.0),
                segment_count, kRuns);
    std::printf("parse_whisper_json: %8.1f ms\n", ours_ms);
    std::printf("jq . > /dev/null:   %8.1f ms\n", jq_ms);
    std::printf("ratio parse_whisper_json / jq: %.3f\n", ours_ms / jq_ms);
    return 0;
}
