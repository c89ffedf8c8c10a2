// A 4-hour meeting (about 4800 segments): the context estimate (chunking and
// every prompt of the run built with empty answers) plus the date references
// of the whole transcript, beside pcre2grep searching the same text for the
// relative-period pattern, the reference measured in the same run. Prints the
// median of each and their ratio.

#include "summarization/date_references/date_references.h"
#include "summarization/qwen3/budgets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace scribolant::summarization;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

// The same pattern the date references search with.
constexpr const char* kRelativePeriod =
    "(?i)\\b(over|binnen)\\s+(?:(ongeveer|uiterlijk|maximaal|minimaal|circa)\\s+)?"
    "(\\d+|een|\u00e9\u00e9n|twee|drie|vier|vijf|zes|zeven|acht|negen|tien|elf|twaalf)\\s+"
    "(dag|dagen|week|weken|maand|maanden)\\b";

// Segments start every 3 seconds and last 2.8, so 4800 of them span 4800 * 3 = 14400 seconds, the
// four hours. Nothing is random, so each run measures the same transcript.
std::vector<TranscriptSegment> four_hours()
{
    // Three of the six sentences match kRelativePeriod ("over twee weken", "Binnen een maand",
    // "over 3 dagen"), so 2400 of the 4800 lines are hits. "volgende week" falls outside the
    // pattern.
    const std::vector<std::string> sentences = {
        "We moeten de planning voor het tweede kwartaal nog eens goed doornemen met het team.",
        "Ik stuur het verslag over twee weken rond naar alle betrokkenen.",
        "Dat lijkt me een goed plan, maar de begroting is nog niet rond.",
        "Binnen een maand willen we een besluit over de leverancier nemen.",
        "Kunnen we de evaluatie van de pilot volgende week bespreken?",
        "De werkgroep komt over 3 dagen opnieuw bij elkaar om de cijfers te bekijken.",
    };
    std::vector<TranscriptSegment> segments;
    // The speaker changes after seven segments and cycles through four: i = 0..6 gives "Spreker
    // 1", 7..13 "Spreker 2", and i = 28 is "Spreker 1" again.
    for (int i = 0; i < 4800; ++i)
        segments.push_back({std::to_string(i), i * 3.0, i * 3.0 + 2.8, sentences[i % sentences.size()],
                            "Spreker " + std::to_string(i / 7 % 4 + 1)});
    return segments;
}

double median(std::vector<double> values)
{
    // The vector is a copy, so sorting leaves the caller's run order alone. It must not be empty;
    // with the five runs here the result is element 2 of the sorted values.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main()
{
    const auto segments = four_hours();
    const auto dir = std::filesystem::temp_directory_path() / "scribolant-estimate-bench";
    std::filesystem::create_directories(dir);
    const auto text_path = dir / "transcript.txt";
    {
        // The inner scope closes the stream, so the whole text is on disk before pcre2grep opens
        // it.
        std::ofstream out(text_path, std::ios::binary);
        // One segment per line, because pcre2grep searches line by line.
        for (const auto& segment : segments)
            out << segment.text << "\n";
    }
    PromptOptions options;
    options.recording_date = "15 januari 2026";
    const auto& placement = scribolant::model_manifest::load_builtin_manifest().placement;

    std::vector<double> ours, reference;
    std::size_t references = 0;
    std::uint64_t chunks = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The chunking's progress lines go to /dev/null while we measure.
        std::fflush(stdout);
        // Standard output was flushed just before, so text already buffered still reaches the real
        // output. The duplicate keeps that output reachable until it is put back on descriptor 1.
        const int saved_stdout = ::dup(1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        const auto start = Clock::now();
        const auto estimate = estimate_summary_context("qwen3-4b-instruct", 0, segments, options, placement);
        references = find_date_references(segment_texts(segments), options.recording_date).size();
        ours.push_back(millis(Clock::now() - start));
        // Must come before descriptor 1 is restored: progress lines still in the buffer would
        // otherwise be printed to the real output.
        std::fflush(stdout);
        ::dup2(saved_stdout, 1);
        ::close(saved_stdout);
        ::close(null_fd);
        // An estimate that yields no value is reported as 0 chunks.
        chunks = estimate ? estimate->chunks : 0;

        // The pattern holds no single quote, so the shell passes its backslashes on untouched. -u
        // makes pcre2grep read pattern and text as UTF-8, which the accented "één" needs.
        const std::string command =
            "pcre2grep -u -c '" + std::string(kRelativePeriod) + "' '" + text_path.string() + "' > /dev/null";
        const auto ref_start = Clock::now();
        // pcre2grep exits with 0 only if a line matched, so the sample sentences must keep at
        // least one hit or the bench stops here.
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "pcre2grep failed (Debian package pcre2-utils)\n");
            return 1;
        }
        reference.push_back(millis(Clock::now() - ref_start));
    }
    std::filesystem::remove_all(dir);
    // Below 1 the ratio means our side was faster: 50 ms against 100 ms prints 0.50.
    std::fprintf(stderr,
                 "estimate + date references over %zu segments (%llu chunks, %zu references): %.2f ms; pcre2grep on "
                 "the same text: %.2f ms; ratio %.2f\n",
                 segments.size(), static_cast<unsigned long long>(chunks), references, median(ours), median(reference),
                 median(ours) / median(reference));
    return 0;
}
