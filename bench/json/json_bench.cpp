// The strict reader beside nlohmann::json::parse on the same texts in the
// same run: a 16 MB speech-to-text document (the child's full output, with
// tokens, offsets and timestamps) and a 50 MB array of small numbers (the
// worst shape: a node per two to four bytes of text). Each is timed three
// times; prints, per text, the ratio of the median times (strict / nlohmann;
// below 1 is faster) against its goal, and the peak heap each parse holds,
// as a multiple of the text's size.

#include "../clock_text.h"
#include "common/json/json.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>

#include "../support/heap_meter.h"

namespace {

// ---- the texts ------------------------------------------------------------

std::string token_text(const std::string& text, std::uint64_t from, std::uint64_t to, int id, const char* p)
{
    return "\t\t\t\t{\"text\": \"" + text + "\", \"timestamps\": {\"from\": \"" + clock_text(from) + "\", \"to\": \"" +
           clock_text(to) + "\"}, \"offsets\": {\"from\": " + std::to_string(from) + ", \"to\": " +
           std::to_string(to) + "}, \"id\": " + std::to_string(id) + ", \"p\": " + p + ", \"t_dtw\": -1}";
}

// As the speech-to-text child writes it: segments of 8 to 15 words, one
// token per word plus the special tokens around them.
const std::string& transcript_document()
{
    static const std::string text = [] {
        const char* const words[] = {"Goedemorgen", "allemaal", "we", "beginnen", "met", "de", "begroting",
                                     "voor", "volgend", "jaar", "penningmeester", "licht", "cijfers", "vóór",
                                     "actiepunt", "één", "vraag", "\\\"citaat\\\""};
        const char* const probabilities[] = {"0.81", "0.9734", "0.5", "0.66219"};
        std::string out = "{\n\t\"systeminfo\": \"AVX = 1 | AVX2 = 1\",\n\t\"result\": {\"language\": \"nl\"},\n"
                          "\t\"transcription\": [\n";
        std::uint64_t ms = 0;
        std::size_t n = 0;
        while (out.size() < 16u * 1000 * 1000) {
            const std::uint64_t segment_start = ms;
            std::string spoken;
            std::string tokens = token_text("[_BEG_]", ms, ms, 50365, "0.98");
            for (std::size_t w = 0; w < 8 + n % 8; ++w, ++n) {
                const std::string word = words[n % std::size(words)];
                const std::uint64_t to = ms + 180 + n % 7 * 40;
                spoken += " " + word;
                tokens += ",\n" + token_text(" " + word, ms, to, 1000 + static_cast<int>(n % 5000), probabilities[n % 4]);
                ms = to;
            }
            if (segment_start > 0)
                out += ",\n";
            out += "\t\t{\n\t\t\t\"timestamps\": {\"from\": \"" + clock_text(segment_start) + "\", \"to\": \"" +
                   clock_text(ms) + "\"},\n\t\t\t\"offsets\": {\"from\": " + std::to_string(segment_start) +
                   ", \"to\": " + std::to_string(ms) + "},\n\t\t\t\"text\": \"" + spoken + "\",\n\t\t\t\"tokens\": [\n" +
                   tokens + "\n\t\t\t]\n\t\t}";
            ms += 300;
        }
        out += "\n\t]\n}\n";
        return out;
    }();
    return text;
}

const std::string& small_numbers()
{
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> value(0, 999);
        std::string out = "[";
        while (out.size() < 50u * 1000 * 1000) {
            if (out.size() > 1)
                out += ',';
            out += std::to_string(value(rng));
        }
        out += "]";
        return out;
    }();
    return text;
}

const std::string& text_named(int which) { return which == 0 ? transcript_document() : small_numbers(); }
const char* const kTextNames[] = {"transcript", "numbers"};

// ---- the runs -------------------------------------------------------------

void strict(const std::string& text)
{
    auto node = scribolant::json::parse(text);
    if (!node) {
        std::fprintf(stderr, "strict reader refused the text: %s\n", node.error().text().c_str());
        std::exit(1);
    }
    benchmark::DoNotOptimize(node);
}

void reference(const std::string& text)
{
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
}

void BM_Strict(benchmark::State& state)
{
    const std::string& text = text_named(static_cast<int>(state.range(0)));
    for (auto _ : state)
        strict(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann(benchmark::State& state)
{
    const std::string& text = text_named(static_cast<int>(state.range(0)));
    for (auto _ : state)
        reference(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Strict)->Arg(0)->Arg(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The strict reader is at most as slow as the generic one on either text.
constexpr double kTimeGoal = 1.0;

// Heap held at the worst moment of one parse, beyond what was held before.
double peak_multiple(void (*parse)(const std::string&), const std::string& text)
{
    const long long before = g_heap_now.load();
    g_heap_peak = before;
    parse(text);
    return static_cast<double>(g_heap_peak.load() - before) / static_cast<double>(text.size());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double time(const std::string& name) const
    {
        auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int which = 0; which < 2; ++which)
        std::printf("%s text: %zu bytes\n", kTextNames[which], text_named(which).size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int which = 0; which < 2; ++which) {
        const std::string arg = "/" + std::to_string(which);
        const double ours = reporter.time("BM_Strict" + arg);
        const double theirs = reporter.time("BM_Nlohmann" + arg);
        const std::string& text = text_named(which);
        std::printf("%s: time strict / nlohmann = %.2f (goal <= %.1f); peak heap: strict %.2f x text, nlohmann %.2f x "
                    "text\n",
                    kTextNames[which], theirs > 0 ? ours / theirs : 0.0, kTimeGoal, peak_multiple(strict, text),
                    peak_multiple(reference, text));
    }
    benchmark::Shutdown();
    return 0;
}
