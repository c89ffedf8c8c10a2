/*
 * Checks the hardware record shown for a machine, as compact JSON, from facts made up in the test.
 * Each case passes a GpuInfo through the same chain: the gate judges the probe's result, the
 * gate's outcome drives model selection and tier, and all of them are combined into the record.
 * The thresholds come from the built-in manifest, so changing them there can change the expected
 * texts here.
 */
#include "gpu/gpu_gate.h"
#include "gpu/system_info.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::gpu;

namespace {

// A probe result with one usable GPU. Free memory is set 100 MB below the total, so 8192 gives
// 8092; the values are unsigned, so total_mb must be at least 100 or the subtraction wraps around.
ProbeSummary usable(std::uint64_t total_mb, std::string name = "Test GPU")
{
    ProbeSummary summary;
    summary.usable_gpu = UsableGpu{0, "GPU-0123abcd-4567-89ab-cdef-0123456789ab", std::move(name), 8, 6, total_mb,
                                   total_mb - 100};
    summary.driver_version = 12040;
    summary.candidates_considered = 1;
    summary.devices_enumerated = 1;
    return summary;
}

std::string info_json(const GpuInfo& info, std::uint64_t ram_gb, MachineFacts facts = {})
{
    const auto& manifest = model_manifest::load_builtin_manifest();
    // Runs first, as both selection and tier work from the gate's outcome and not from the
    // detected GPU.
    const GpuGateResult gate = gpu_gate_status(info, true, manifest.selection_thresholds);
    const auto selection =
        model_manifest::select_llm_model({gate.gpu_id, gate.vram_mb}, ram_gb, manifest).value();
    // Overwrites whatever RAM the caller put in the facts, so the record and the model selection
    // use the same amount.
    facts.ram_gb = ram_gb;
    return json::write(system_info_value(info, gate, gpu_tier(gate, manifest.selection_thresholds), selection, facts),
                       json::Style::Compact);
}

// Detection and probe agree on the memory size here.
GpuInfo nvidia(std::uint64_t vram_mb)
{
    GpuInfo info;
    info.detected = true;
    info.name = "NVIDIA Test";
    info.vram_mb = vram_mb;
    info.probe = usable(vram_mb);
    return info;
}

} // namespace

TEST(SystemHardwareInfo, RecordFromInjectedFacts)
{
    // Detected, but with a probe that ran and found nothing usable: the record still shows name
    // and memory while the gate says no_gpu. An empty ProbeSummary differs from no probe at all,
    // which gives probe_pending.
    GpuInfo intel;
    intel.detected = true;
    intel.name = "Intel UHD";
    intel.vram_mb = 1024;
    intel.probe = ProbeSummary{};
    GpuInfo probe_only;
    probe_only.name = "Probe GPU";  // put there by the probe's merge
    probe_only.probe = usable(8192, "Probe GPU");
    GpuInfo nothing;
    nothing.probe = ProbeSummary{};

    struct Case {
        const char* what;
        GpuInfo info;
        std::uint64_t ram;
        std::string json;
    };
    // With 8192 MB the model runs on the GPU. With 4096 MB the gate still says supported, but the
    // model goes to the CPU and vramWarning is set. With 3072 MB the gate itself refuses, so
    // cudaAvailable is false and there is no warning. Without a GPU, RAM shows in the choice of
    // model: 16 GB gets the 4b one, 8 GB the 1.7b one.
    const Case cases[] = {
        {"8 GB GPU, 32 GB", nvidia(8192), 32,
         R"({"gpuDetected":true,"gpuName":"NVIDIA Test","gpuVramMb":8192,"cudaAvailable":true,"totalRamGb":32,)"
         R"("selectedModel":"qwen3-4b-instruct","selectedMode":"GPU","vramWarning":false,"notulenOnGpu":true,)"
         R"("gpuGateStatus":"supported","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"high","ramInstalledKnown":false})"},
        {"4 GB GPU", nvidia(4096), 16,
         R"({"gpuDetected":true,"gpuName":"NVIDIA Test","gpuVramMb":4096,"cudaAvailable":true,"totalRamGb":16,)"
         R"("selectedModel":"qwen3-4b-instruct","selectedMode":"CPU","vramWarning":true,"notulenOnGpu":false,)"
         R"("gpuGateStatus":"supported","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"standard","ramInstalledKnown":false})"},
        {"3 GB GPU", nvidia(3072), 16,
         R"({"gpuDetected":true,"gpuName":"NVIDIA Test","gpuVramMb":3072,"cudaAvailable":false,"totalRamGb":16,)"
         R"("selectedModel":"qwen3-4b-instruct","selectedMode":"CPU","vramWarning":false,"notulenOnGpu":false,)"
         R"("gpuGateStatus":"insufficient_vram","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"none","ramInstalledKnown":false})"},
        {"Intel only", intel, 16,
         R"({"gpuDetected":true,"gpuName":"Intel UHD","gpuVramMb":1024,"cudaAvailable":false,"totalRamGb":16,)"
         R"("selectedModel":"qwen3-4b-instruct","selectedMode":"CPU","vramWarning":false,"notulenOnGpu":false,)"
         R"("gpuGateStatus":"no_gpu","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"none","ramInstalledKnown":false})"},
        {"probe found what detection missed", probe_only, 16,
         R"({"gpuDetected":true,"gpuName":"Probe GPU","gpuVramMb":8192,"cudaAvailable":true,"totalRamGb":16,)"
         R"("selectedModel":"qwen3-4b-instruct","selectedMode":"GPU","vramWarning":false,"notulenOnGpu":true,)"
         R"("gpuGateStatus":"supported","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"high","ramInstalledKnown":false})"},
        {"no GPU, 8 GB", nothing, 8,
         R"({"gpuDetected":false,"gpuName":null,"gpuVramMb":null,"cudaAvailable":false,"totalRamGb":8,)"
         R"("selectedModel":"qwen3-1.7b-instruct","selectedMode":"CPU","vramWarning":false,"notulenOnGpu":false,)"
         R"("gpuGateStatus":"no_gpu","cpuName":null,"cpuPhysicalCores":null,"gpuTier":"none","ramInstalledKnown":false})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(info_json(c.info, c.ram), c.json) << c.what;

    // A default GpuInfo has no probe result yet. The leading 0 is the RAM field, which info_json
    // replaces with 8.
    const std::string with_cpu = info_json(GpuInfo{}, 8, {0, true, "Test CPU", 4u});
    // Compares only the end of the record, from the gate status to the closing brace.
    EXPECT_NE(with_cpu.find(R"("gpuGateStatus":"probe_pending","cpuName":"Test CPU","cpuPhysicalCores":4,"gpuTier":"none","ramInstalledKnown":true})"),
              std::string::npos)
        << with_cpu;
}
