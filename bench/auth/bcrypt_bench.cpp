// One cost-12 bcrypt hash (what registration and a password change pay while
// holding the account store's lock) beside the same work done by mkpasswd
// (Debian's whois package, over libxcrypt) in the same run. The reference
// includes starting a shell and mkpasswd, a few milliseconds of its ~quarter
// second. Prints the time ratio at the end.

#include "auth/password_hash.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

void BM_HashPasswordCost12(benchmark::State& state)
{
    for (auto _ : state) {
        auto hash = scribolant::auth::hash_password("bench-wachtwoord", 12);
        if (!hash) {
            state.SkipWithError(hash.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(hash);
    }
}

void BM_MkpasswdCost12(benchmark::State& state)
{
    for (auto _ : state) {
        if (std::system("mkpasswd -m bcrypt -R 12 bench-wachtwoord > /dev/null") != 0) {
            state.SkipWithError("mkpasswd failed (is the whois package installed?)");
            break;
        }
    }
}

// Real time: the reference spends its time in a child process, which the
// benchmark's CPU clock of this process does not see.
BENCHMARK(BM_HashPasswordCost12)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MkpasswdCost12)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio() const
    {
        auto ours = m_times.find("BM_HashPasswordCost12");
        auto reference = m_times.find("BM_MkpasswdCost12");
        if (ours == m_times.end() || reference == m_times.end() || reference->second <= 0) {
            std::printf("ratio unavailable\n");
            return;
        }
        std::printf("hash_password(cost 12) / mkpasswd -R 12: %.2f\n", ours->second / reference->second);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
