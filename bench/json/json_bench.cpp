// Parsing a ~15 MB document of transcript-like records: the strict reader
// (to nodes, and on to a generic value) beside nlohmann::json::parse of the
// same text in the same run. Prints the time ratios at the end.

#include "common/json/json.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

const std::string& document()
{
    static const std::string text = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> seconds(0.0, 7200.0);
        std::uniform_int_distribution<int> letter('a', 'z');
        nlohmann::ordered_json segments = nlohmann::ordered_json::array();
        std::string out;
        std::size_t k = 0;
        while (true) {
            nlohmann::ordered_json words = nlohmann::ordered_json::array();
            for (int w = 0; w < 8; ++w) {
                std::string word(3 + static_cast<std::size_t>(w % 5), ' ');
                for (char& c : word)
                    c = static_cast<char>(letter(rng));
                double start = seconds(rng);
                words.push_back({{"word", word}, {"start", start}, {"end", start + 0.25},
                                 {"probability", 0.875}});
            }
            segments.push_back({{"id", k++},
                                {"speaker", "SPEAKER_0" + std::to_string(k % 4)},
                                {"text", "Dit is een zin met \"aanhalingstekens\" en een \u00e9\n"},
                                {"words", std::move(words)},
                                {"flags", {true, false, nullptr}},
                                {"offset", -static_cast<std::int64_t>(k)}});
            if (k % 1000 == 0) {
                out = nlohmann::ordered_json{{"segments", segments}}.dump(2);
                if (out.size() >= 15u * 1024 * 1024)
                    break;
            }
        }
        return out;
    }();
    return text;
}

void BM_StrictParse(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        auto node = scribolant::json::parse(text);
        benchmark::DoNotOptimize(node);
        if (!node)
            state.SkipWithError(node.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictParseValue(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        auto value = scribolant::json::parse_value(text);
        benchmark::DoNotOptimize(value);
        if (!value)
            state.SkipWithError(value.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the real time per run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const
    {
        auto reference = m_times.find("BM_NlohmannParse");
        if (reference == m_times.end() || reference->second <= 0)
            return;
        for (const char* name : {"BM_StrictParse", "BM_StrictParseValue"}) {
            auto it = m_times.find(name);
            if (it != m_times.end())
                std::printf("%s / BM_NlohmannParse: %.2f\n", name, it->second / reference->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes\n", document().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
