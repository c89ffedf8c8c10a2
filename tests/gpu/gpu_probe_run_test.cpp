/*
 * Runs the GPU probe with real child processes and compares the summary that comes back. The
 * children are either PROBE_TEST_CHILD, whose driver is scripted through a scenario file named in
 * the environment, or shell scripts that answer in place of the executable. A first child lists
 * the devices and further ones verify candidates, within the time limits set by the probe helper.
 * The later tests share a GpuState, a readiness object and the claim that admits one probe at a
 * time, so there the order of calls matters.
 */
#include "gpu/gpu_probe_run.h"

#include "process_gone.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace scribolant::gpu {
// Readable failures.
void PrintTo(const ProbeSummary& summary, std::ostream* out)
{
    *out << json::write(probe_summary_value(summary), json::Style::Compact);
}
} // namespace scribolant::gpu

namespace gpu = scribolant::gpu;
namespace fs = std::filesystem;
using gpu::ProbeStatus;
using gpu::ProbeSummary;

namespace {

// A larger n gives an identifier that sorts later: 3 gives
// GPU-abc00003-0000-4000-8000-000000000003. The tie on free memory depends on this.
std::string id_of(int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "GPU-%08x-0000-4000-8000-%012x", 0xabc00000 + n, n);
    return text;
}

// Points the driver stand-in of the test probe child at a scenario.
void use_scenario(const std::string& text)
{
    // The variable set below replaces the one before and stays set, so this has to run before the
    // probe starts its children, which inherit it.
    const fs::path path = scribolant::testing::make_temp_dir("scenario") / "scenario.txt";
    scribolant::testing::write_file(path, text);
    ::setenv("FAKE_CUDA_SCENARIO", path.c_str(), 1);
}

// A shell script standing in for the executable's probe modes.
fs::path script(const std::string& body)
{
    const fs::path path = scribolant::testing::make_temp_dir("child") / "child.sh";
    scribolant::testing::write_file(path, "#!/bin/sh\n" + body);
    // Without the execute right the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A scripted child that ends has a limit no busy machine reaches while it
// runs; one that hangs is given a short one.
ProbeSummary probe(const fs::path& program, std::chrono::milliseconds child_limit = std::chrono::seconds(60))
{
    gpu::ProbeOptions options;
    options.program = program;
    // Verify children run after the listing child, so the overall limit must leave room for more
    // than one child limit: 60 seconds for a child raises it to at least 120.
    options.overall = std::max<std::chrono::milliseconds>(options.overall, 2 * child_limit);
    options.limits.child = child_limit;
    auto run = gpu::probe_gpus(options);
    EXPECT_TRUE(run);
    // Empty means that no probe was run. A default summary reads as ok, so the check above is what
    // reports the failure.
    return run ? run->summary : ProbeSummary{};
}

ProbeSummary summary(ProbeStatus status, std::uint32_t considered = 0, std::uint32_t listed = 0,
                     std::uint32_t rejected = 0, std::optional<std::int32_t> version = std::nullopt)
{
    ProbeSummary s;
    s.status = status;
    s.driver_version = version;
    s.candidates_considered = considered;
    s.devices_enumerated = listed;
    s.whitelist_rejected = rejected;
    return s;
}

// The index is the device's place in the scenario and id the number given to id_of; they differ in
// the case with equal free memory, where 1 goes with 3.
gpu::UsableGpu usable(int index, int id, const std::string& name, std::uint32_t major, std::uint32_t minor,
                      std::uint64_t total, std::uint64_t free)
{
    return {static_cast<std::uint32_t>(index), id_of(id), name, major, minor, total, free};
}

} // namespace

TEST(ProbeGpus, ChoosesOverTheScriptedDriver)
{
    struct Case {
        std::string name;
        std::string scenario;
        ProbeSummary expected;
    };
    auto with_gpu = [](ProbeSummary s, gpu::UsableGpu g) {
        s.usable_gpu = std::move(g);
        return s;
    };
    // Free memory grows with the index, from 1000 to 1009, yet only eight devices are expected in
    // the list, so device 7 with 1007 wins and not device 9.
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "device " + id_of(i) + " 8.6 8192 " + std::to_string(1000 + i) + " 0 Card\n";
    // A device line holds identifier, capability, total and free memory, compute mode and name;
    // flag names a device by index. In the second case five devices are listed: 9.0 and 8.7 count
    // as rejected, while modes 3 and 2 and the flagged device 4 are passed over uncounted, so no
    // candidate is left. A device flagged alloc stays a candidate and drops out only at
    // verification, which is why 5000 MB free beats 9000. A failed init still reads as ok, but a
    // crash in it is an error.
    const std::vector<Case> cases = {
        {"one device that verifies", "device " + id_of(0) + " 8.6 8192 7000 0 RTX\n",
         with_gpu(summary(ProbeStatus::Ok, 1, 1, 0, 12040), usable(0, 0, "RTX", 8, 6, 8192, 7000))},
        {"capability 9.0 counted, never verified; other modes and broken devices only listed",
         "device " + id_of(0) + " 9.0 81920 80000 0 H100\ndevice " + id_of(1) + " 8.6 8192 7000 3 Exclusive\ndevice " +
             id_of(2) + " 8.6 8192 7000 2 Prohibited\ndevice " + id_of(3) + " 8.7 8192 7000 0 Orin\ndevice " + id_of(4) +
             " 8.6 8192 7000 0 Broken\nflag 4 mem\n",
         summary(ProbeStatus::Ok, 0, 5, 2, 12040)},
        {"most free memory wins whatever its index",
         "device " + id_of(0) + " 8.6 8192 6000 0 Small\ndevice " + id_of(1) + " 8.9 16384 10000 0 Big\n",
         with_gpu(summary(ProbeStatus::Ok, 2, 2, 0, 12040), usable(1, 1, "Big", 8, 9, 16384, 10000))},
        {"equal free memory: the identifier that sorts first",
         "device " + id_of(7) + " 8.6 8192 6000 0 Later\ndevice " + id_of(3) + " 7.5 8192 6000 0 Earlier\n",
         with_gpu(summary(ProbeStatus::Ok, 2, 2, 0, 12040), usable(1, 3, "Earlier", 7, 5, 8192, 6000))},
        {"a device that fails verification is skipped",
         "device " + id_of(0) + " 8.6 8192 9000 0 Bad\ndevice " + id_of(1) + " 12.0 8192 5000 0 Good\nflag 0 alloc\n",
         with_gpu(summary(ProbeStatus::Ok, 2, 2, 0, 12040), usable(1, 1, "Good", 12, 0, 8192, 5000))},
        {"a verify child that crashes removes only its candidate",
         "crash cuMemAlloc_v2\ndevice " + id_of(0) + " 8.6 8192 9000 0 A\n", summary(ProbeStatus::Ok, 1, 1, 0, 12040)},
        {"ten candidates: eight verified", ten,
         with_gpu(summary(ProbeStatus::Ok, 8, 8, 0, 12040), usable(7, 7, "Card", 8, 6, 8192, 1007))},
        {"driver present but not initialised", "version 12040\ninit fail\ndevice " + id_of(0) + " 8.6 8192 9000 0 A\n",
         summary(ProbeStatus::Ok)},
        {"probe child crashes", "crash cuInit\n", summary(ProbeStatus::Error)},
    };
    for (const Case& c : cases) {
        use_scenario(c.scenario);
        EXPECT_EQ(probe(PROBE_TEST_CHILD), c.expected) << c.name;
    }
}

// The call is reached only when verifying, as the crash case above shows by keeping its counts. A
// crash there costs one candidate, but a hang replaces the whole summary: Timeout, with the counts
// at 0.
TEST(ProbeGpus, HangingVerifyTurnsTheWholeProbeIntoATimeout)
{
    use_scenario("hang cuMemAlloc_v2\ndevice " + id_of(0) + " 8.6 8192 9000 0 A\n");
    EXPECT_EQ(probe(PROBE_TEST_CHILD, std::chrono::seconds(2)), summary(ProbeStatus::Timeout));
}

TEST(ProbeGpus, OddChildren)
{
    const std::string device =
        R"({"index":0,"uuid":"GPU-abc00000-0000-4000-8000-000000000000","name":"A","computeCapabilityMajor":8,)"
        R"("computeCapabilityMinor":6,"totalVramMb":8192,"freeVramMb":7000,"computeMode":"default","functional":true})";
    const std::string probe_line = R"({"probeSchemaVersion":1,"cudaAvailable":true,"devices":[)" + device + "]}";
    struct Case {
        std::string name;
        std::string body;
        ProbeSummary expected;
    };
    // A complete object counts even if the child then crashes, and white space around it is
    // allowed, but trailing text, a byte that is not UTF-8 or no output gives Error. The long line
    // carries 70000 padding characters, more than 65536, so its closing brace is cut off. In the
    // verify rows the second argument picks the answer; a uuid in other letter case, another uuid
    // or an unreadable line leaves status Ok and one candidate considered, without a usable GPU.
    const std::vector<Case> cases = {
        {"silent", "exit 0\n", summary(ProbeStatus::Error)},
        {"trailing text", "echo '{\"probeSchemaVersion\":1,\"cudaAvailable\":false} x'\n", summary(ProbeStatus::Error)},
        {"white space around the object", "printf '\\n  {\"probeSchemaVersion\":1,\"cudaAvailable\":false}\\t\\n'\n",
         summary(ProbeStatus::Ok)},
        {"line then a crash", "echo '{\"probeSchemaVersion\":1,\"cudaAvailable\":false}'\nkill -SEGV $$\n",
         summary(ProbeStatus::Ok)},
        {"cut at 64 KiB",
         "printf '{\"probeSchemaVersion\":1,\"cudaAvailable\":false,\"pad\":\"'\nhead -c 70000 /dev/zero | tr '\\0' x\n"
         "printf '\"}\\n'\n",
         summary(ProbeStatus::Error)},
        {"not UTF-8", "printf '{\"probeSchemaVersion\":1,\"cudaAvailable\":false,\"x\":\"\\377\"}'\n",
         summary(ProbeStatus::Error)},
        {"verify answers in other letter case",
         "if [ \"$2\" = --verify ]; then echo '{\"cudaAvailable\":true,\"deviceCount\":1,\"uuid\":\"GPU-ABC00000-0000-"
         "4000-8000-000000000000\",\"usable\":true}'; else echo '" +
             probe_line + "'; fi\n",
         summary(ProbeStatus::Ok, 1, 1)},
        {"verify sees another device",
         "if [ \"$2\" = --verify ]; then echo '{\"cudaAvailable\":true,\"deviceCount\":1,\"uuid\":\"GPU-abc00000-0000-"
         "4000-8000-000000000001\",\"usable\":true}'; else echo '" +
             probe_line + "'; fi\n",
         summary(ProbeStatus::Ok, 1, 1)},
        {"verify line unreadable",
         "if [ \"$2\" = --verify ]; then echo 'usable'; else echo '" + probe_line + "'; fi\n",
         summary(ProbeStatus::Ok, 1, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probe(script(c.body)), c.expected) << c.name;
    EXPECT_EQ(probe("/nonexistent/program"), summary(ProbeStatus::Error));
}

// Should a verify child start, the script would leave the marker and call the GPU usable under the
// same uuid. The device still counts as a candidate.
TEST(ProbeGpus, MalformedIdentifierStartsNoVerifyChild)
{
    const fs::path marker = scribolant::testing::make_temp_dir("marker") / "verified";
    for (const std::string uuid : {"GPU-abc00000-0000-4000-8000-000000000000,1", "0", ""}) {
        const std::string line =
            R"({"probeSchemaVersion":1,"cudaAvailable":true,"devices":[{"index":0,"uuid":")" + uuid +
            R"(","name":"A","computeCapabilityMajor":8,"computeCapabilityMinor":6,"totalVramMb":8192,)"
            R"("freeVramMb":7000,"computeMode":"default","functional":true}]})";
        const fs::path child = script("if [ \"$2\" = --verify ]; then touch " + marker.string() +
                                      "; echo '{\"cudaAvailable\":true,\"deviceCount\":1,\"uuid\":\"" + uuid +
                                      "\",\"usable\":true}'; else echo '" + line + "'; fi\n");
        EXPECT_EQ(probe(child), summary(ProbeStatus::Ok, 1, 1)) << uuid;
        EXPECT_FALSE(fs::exists(marker)) << uuid;
    }
}

TEST(ProbeGpus, ChildThatNeverClosesItsOutputTimesOut)
{
    // With exec the sleep takes the shell's place, so the process that hangs is the child itself
    // and not a grandchild.
    EXPECT_EQ(probe(script("exec sleep 600\n"), std::chrono::seconds(2)), summary(ProbeStatus::Timeout));
}

// The child ends at once, but a grandchild keeps its output open: the probe
// gives up at the child's limit and leaves no process behind.
TEST(ProbeGpus, GrandchildHoldingTheOutputIsKilled)
{
    const fs::path pid_file = scribolant::testing::make_temp_dir("pid") / "grandchild";
    EXPECT_EQ(probe(script("sleep 600 &\necho $! > " + pid_file.string() + "\nexit 0\n"), std::chrono::seconds(2)),
              summary(ProbeStatus::Timeout));
    const std::string pid = scribolant::testing::read_file(pid_file);
    // Without an identifier there is no process to look for, so the test stops here.
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(pid));
}

TEST(ProbeGpus, OneProbeAtATimeAndTheFlagClearsOnEveryPath)
{
    const fs::path marker = scribolant::testing::make_temp_dir("marker") / "started";
    const fs::path child = script("touch " + marker.string() + "\necho '{\"probeSchemaVersion\":1,\"cudaAvailable\":false}'\n");
    gpu::ProbeOptions options;
    options.program = child;
    options.overall = std::chrono::seconds(120);
    options.limits.child = std::chrono::seconds(60);
    {
        // The claim is held until the end of this block; the probes after it can run only once it
        // is let go.
        auto held = gpu::ProbeClaim::take();
        ASSERT_TRUE(held);
        EXPECT_FALSE(gpu::probe_gpus(options)) << "busy: no summary";
        gpu::GpuState pending(gpu::GpuInfo{});
        auto unchanged = gpu::reprobe_gpu(pending, options);
        ASSERT_TRUE(unchanged);
        EXPECT_FALSE(unchanged->contains("probe")) << "busy: the information as it was";
        EXPECT_FALSE(fs::exists(marker)) << "busy: nothing started";
    }
    // A start-up result dropped because a waiter gave up must not leave the
    // flag set: the re-probe after it runs a probe of its own.
    gpu::GpuState state(gpu::GpuInfo{});
    gpu::GpuProbeReady ready;
    // Does what a waiter that gave up would have done, so the start-up result arrives too late.
    ready.mark_ready();
    // Set by hand so that the start-up probe also runs on a machine without the driver.
    options.driver_present = true;
    gpu::startup_gpu_probe_task(state, ready, options);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(gpu::gpu_info_snapshot(state).probe);
    // Removed so that finding it again proves the re-probe started a child of its own.
    fs::remove(marker);
    auto answer = gpu::reprobe_gpu(state, options);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(gpu::gpu_info_snapshot(state).probe, summary(ProbeStatus::Ok));
    EXPECT_EQ((*answer)["probe"]["status"], "ok");
}

TEST(ProbeGpus, StartUpWithoutTheDriverStartsNoChild)
{
    const fs::path marker = scribolant::testing::make_temp_dir("marker") / "started";
    gpu::ProbeOptions options;
    // This script prints nothing and would give Error if it ran, so the Ok below also shows that
    // it didn't.
    options.program = script("touch " + marker.string() + "\n");
    options.driver_present = false;
    gpu::GpuState state(gpu::GpuInfo{});
    gpu::GpuProbeReady ready;
    gpu::startup_gpu_probe_task(state, ready, options);
    EXPECT_FALSE(fs::exists(marker));
    // Ready is set on this path too, so waiters aren't left until their limit.
    EXPECT_TRUE(ready.is_ready());
    EXPECT_EQ(gpu::gpu_info_snapshot(state).probe, summary(ProbeStatus::Ok));
}

TEST(ProbeGpus, CapabilityList)
{
    for (auto [major, minor, allowed] : std::vector<std::tuple<int, int, bool>>{
             {7, 5, true}, {8, 0, true}, {8, 6, true}, {8, 9, true}, {12, 0, true}, {9, 0, false}, {8, 7, false},
             {7, 0, false}, {12, 1, false}, {0, 0, false}})
        EXPECT_EQ(gpu::is_allowed_compute_capability(major, minor), allowed) << major << "." << minor;
}
