/*
 * Checks how a probe's summary becomes a gate decision, and how that decision and the GPU record
 * are written, merged and waited for. The helpers build a summary and wrap it in a GpuInfo, which
 * goes either straight to gpu_gate_status, with the back end flag chosen by the case, or into a
 * GpuState, where the flag depends on what lies beside the test executable. The last test shares a
 * state and a readiness object between calls, and the first store or the first waiter to give up
 * settles the outcome.
 */
#include "gpu/gpu_gate.h"
#include "gpu/gpu_state.h"
#include "gpu/model_choice.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scribolant;
using namespace scribolant::gpu;

namespace {

const std::string kId = "GPU-0123abcd-4567-89ab-cdef-0123456789ab";

// The total must be at least 100: free memory is the total less 100 in unsigned arithmetic, so
// 8192 gives the 8092 seen in the JSON test and a smaller total would wrap.
ProbeSummary with_usable(std::uint64_t total_mb)
{
    ProbeSummary summary;
    summary.usable_gpu = UsableGpu{0, kId, "Test GPU", 8, 6, total_mb, total_mb - 100};
    summary.driver_version = 12040;
    summary.candidates_considered = 1;
    summary.devices_enumerated = 1;
    return summary;
}

// No summary stands for a probe that has not answered yet. The rest of the record keeps its
// defaults, so detected stays false even with a usable GPU.
GpuInfo info_with(std::optional<ProbeSummary> probe)
{
    GpuInfo info;
    info.probe = std::move(probe);
    return info;
}

} // namespace

TEST(GpuGate, StatusFlagsAndTierAtEachThreshold)
{
    // The boundary rows below rest on the built-in manifest; changing its thresholds means
    // changing the rows.
    const auto& thresholds = model_manifest::load_builtin_manifest().selection_thresholds;
    using S = GpuGateStatus;
    struct Case {
        std::string name;
        std::optional<ProbeSummary> probe;
        bool backend;
        S status;
        bool has_id;
        std::uint64_t vram;
        bool whisper;
        bool llm;
        std::string tier;
    };
    // Three devices are listed, yet ProbeFailed is expected: a failed status outranks the counts.
    ProbeSummary timeout;
    timeout.status = ProbeStatus::Timeout;
    timeout.devices_enumerated = 3;
    ProbeSummary error;
    error.status = ProbeStatus::Error;
    // Differs from unverified only in its two rejected devices, which turn GpuUnavailable into
    // UnsupportedGpu.
    ProbeSummary rejected;
    rejected.whitelist_rejected = 2;
    rejected.devices_enumerated = 3;
    ProbeSummary unverified;
    unverified.devices_enumerated = 3;
    // From 4000 MB whisper goes on the GPU, from 5632 the tier is high, and from 6144 the llm goes
    // on it too, so 5632 to 6143 is high without the llm. At 3999 the id and size are still
    // reported, while a missing back end hides both even with 8192 MB.
    const std::vector<Case> cases = {
        {"pending", std::nullopt, true, S::ProbePending, false, 0, false, false, "none"},
        {"timeout", timeout, true, S::ProbeFailed, false, 0, false, false, "none"},
        {"error", error, true, S::ProbeFailed, false, 0, false, false, "none"},
        {"rejected", rejected, true, S::UnsupportedGpu, false, 0, false, false, "none"},
        {"none usable", unverified, true, S::GpuUnavailable, false, 0, false, false, "none"},
        {"nothing listed", ProbeSummary{}, true, S::NoGpu, false, 0, false, false, "none"},
        {"back end missing", with_usable(8192), false, S::GpuUnavailable, false, 0, false, false, "none"},
        {"3999", with_usable(3999), true, S::InsufficientVram, true, 3999, false, false, "none"},
        {"4000", with_usable(4000), true, S::Supported, true, 4000, true, false, "standard"},
        {"5631", with_usable(5631), true, S::Supported, true, 5631, true, false, "standard"},
        {"5632", with_usable(5632), true, S::Supported, true, 5632, true, false, "high"},
        {"6143", with_usable(6143), true, S::Supported, true, 6143, true, false, "high"},
        {"6144", with_usable(6144), true, S::Supported, true, 6144, true, true, "high"},
    };
    for (const Case& c : cases) {
        const GpuGateResult gate = gpu_gate_status(info_with(c.probe), c.backend, thresholds);
        EXPECT_EQ(gate.status, c.status) << c.name;
        EXPECT_EQ(gate.gpu_id.has_value(), c.has_id) << c.name;
        if (c.has_id) {
            EXPECT_EQ(*gate.gpu_id, kId);
        }
        EXPECT_EQ(gate.vram_mb, c.vram) << c.name;
        EXPECT_EQ(gate.whisper_on_gpu, c.whisper) << c.name;
        EXPECT_EQ(gate.llm_on_gpu, c.llm) << c.name;
        EXPECT_EQ(gpu_tier_text(gpu_tier(gate, thresholds)), c.tier) << c.name;
    }
}

// The JSON form is snake case and the name form repeats the enumerator; text made from a state
// uses the second.
TEST(GpuGate, TwoWrittenForms)
{
    EXPECT_EQ(gpu_gate_status_json(GpuGateStatus::NoGpu), "no_gpu");
    EXPECT_EQ(gpu_gate_status_name(GpuGateStatus::NoGpu), "NoGpu");
    EXPECT_EQ(gpu_gate_status_json(GpuGateStatus::InsufficientVram), "insufficient_vram");
    EXPECT_EQ(gpu_gate_status_name(GpuGateStatus::ProbePending), "ProbePending");
    GpuState state(info_with(ProbeSummary{}));
    EXPECT_EQ(gpu_gate_status_text(state), "NoGpu");
    // No CUDA back end beside this test executable.
    GpuState usable(info_with(with_usable(8192)));
    EXPECT_EQ(evaluate_gpu_gate(usable).status, GpuGateStatus::GpuUnavailable);
}

TEST(GpuGate, ModelChoiceOnTheStateFollowsTheGate)
{
    // This test executable has no CUDA back end beside it: the gate reports
    // no GPU whatever the probe found, so the choice takes the CPU rows.
    GpuState state(info_with(with_usable(8192)));
    auto chosen = select_llm_model(state, 16);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->reason, "no_gpu_ram_16GB");
    EXPECT_EQ(chosen->gpu_id, std::nullopt);
}

// Whole texts are compared, so a moved, renamed or added key fails. Empty optional parts are left
// out rather than written as null: probe in the first text, usableGpu and driverVersion in the
// second. In the last, driverVersion is text in the outer object and the number 12040 inside
// probe.
TEST(GpuInfoRecord, JsonKeepsItsKeyOrder)
{
    GpuInfo info;
    EXPECT_EQ(json::write(gpu_info_value(info), json::Style::Compact),
              R"({"detected":false,"name":"","vendor":"Unknown","vramMb":0,"driverVersion":"","cudaCapable":false,)"
              R"("recommendedNgl":-1,"cudaDllAvailable":false})");
    info.probe = ProbeSummary{};
    EXPECT_EQ(json::write(probe_summary_value(*info.probe), json::Style::Compact),
              R"({"status":"ok","candidatesConsidered":0,"devicesEnumerated":0,"whitelistRejected":0})");
    info.detected = true;
    info.name = "GA106";
    info.vendor = GpuVendor::Nvidia;
    info.probe = with_usable(8192);
    EXPECT_EQ(json::write(gpu_info_value(info), json::Style::Compact),
              R"({"detected":true,"name":"GA106","vendor":"Nvidia","vramMb":0,"driverVersion":"","cudaCapable":false,)"
              R"("recommendedNgl":-1,"cudaDllAvailable":false,"probe":{"status":"ok","usableGpu":{"index":0,)"
              R"("uuid":"GPU-0123abcd-4567-89ab-cdef-0123456789ab","name":"Test GPU","computeCapabilityMajor":8,)"
              R"("computeCapabilityMinor":6,"totalVramMb":8192,"freeVramMb":8092},"driverVersion":12040,)"
              R"("candidatesConsidered":1,"devicesEnumerated":1,"whitelistRejected":0}})");
}

TEST(GpuInfoRecord, MergeFillsOnlyWhatDetectionLeftEmpty)
{
    GpuInfo undetected;
    merge_probe_into_gpu_info(undetected, with_usable(8192));
    EXPECT_EQ(undetected.name, "Test GPU");
    EXPECT_EQ(undetected.vram_mb, 8192u);
    EXPECT_EQ(undetected.driver_version, "12040");
    // Filling in from a probe does not count as detection.
    EXPECT_FALSE(undetected.detected);

    // A re-probe replaces the summary; what the first merge filled in stays.
    merge_probe_into_gpu_info(undetected, ProbeSummary{});
    EXPECT_EQ(undetected.probe, ProbeSummary{});
    EXPECT_EQ(undetected.name, "Test GPU");

    // A detected record keeps even its empty name and its VRAM of 0; only the summary is attached.
    GpuInfo detected;
    detected.detected = true;
    detected.driver_version = "535.104.05";
    merge_probe_into_gpu_info(detected, with_usable(8192));
    EXPECT_EQ(detected.name, "");
    EXPECT_EQ(detected.vram_mb, 0u);
    EXPECT_EQ(detected.driver_version, "535.104.05");
    EXPECT_EQ(detected.probe, with_usable(8192));

    // The version is signed, and a negative one is written with its sign.
    ProbeSummary negative = with_usable(8192);
    negative.driver_version = -5;
    GpuInfo other;
    merge_probe_into_gpu_info(other, negative);
    EXPECT_EQ(other.driver_version, "-5");
}

TEST(GpuProbeReadiness, StoreOnceAndWaitersThatGiveUp)
{
    {
        GpuState state(GpuInfo{});
        GpuProbeReady ready;
        // The limit is far longer than the test should take: a store that woke nobody would show
        // as joins lasting up to five minutes. Both threads use ready by reference, so they are
        // joined before it goes.
        std::thread waiter_a([&] { await_gpu_probe(ready, std::chrono::minutes(5)); });
        std::thread waiter_b([&] { await_gpu_probe(ready, std::chrono::minutes(5)); });
        EXPECT_TRUE(store_gpu_probe_result(ready, state, ProbeSummary{}));
        waiter_a.join();
        waiter_b.join();
        EXPECT_TRUE(gpu_info_snapshot(state).probe);
        EXPECT_FALSE(store_gpu_probe_result(ready, state, with_usable(8192))) << "a second store is dropped";
        EXPECT_EQ(gpu_info_snapshot(state).probe, ProbeSummary{});
        await_gpu_probe(ready, std::chrono::milliseconds(0));
    }
    {
        // A waiter gives up: the late start-up result is dropped.
        GpuState state(GpuInfo{});
        GpuProbeReady ready;
        // No store comes, so this wait runs out after a millisecond and marks the object ready
        // itself; that is why the store after it is refused and the state keeps no summary.
        await_gpu_probe(ready, std::chrono::milliseconds(1));
        EXPECT_TRUE(ready.is_ready());
        EXPECT_FALSE(store_gpu_probe_result(ready, state, ProbeSummary{}));
        EXPECT_FALSE(gpu_info_snapshot(state).probe);
    }
}
