#include "gpu/gpu_probe.h"
#include "gpu/gpu_state.h"

#include <gtest/gtest.h>

namespace gpu = scribolant::gpu;

TEST(GpuProbeArgs, SelectTheChildModesByTheirExactForm)
{
    const std::string id = "GPU-0123abcd-4567-89ab-cdef-0123456789AB";
    using K = gpu::ProbeChildKind;
    struct Case {
        std::vector<std::string> args;
        K kind;
    } cases[] = {
        {{"scribolant"}, K::RunApplication},
        {{"scribolant", "--gpu-probe"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--verify"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--verify", id}, K::VerifyChild},
        {{"scribolant", "--gpu-probe", "--verify", id, "extra"}, K::VerifyChild},
        {{"scribolant", "--gpu-probe", "--verify", "gpu-0123abcd-4567-89ab-cdef-0123456789ab"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--verify", "GPU-0123abcd-4567-89ab-cdef"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--verify", "GPU-0123abcd-4567-89ab-cdef-0123456789AG"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--verify", "GPU-0123abc-44567-89ab-cdef-0123456789AB"}, K::ProbeChild},
        {{"scribolant", "--gpu-probe", "--check", id}, K::ProbeChild},
        {{"scribolant", "--GPU-PROBE"}, K::RunApplication},
        {{"scribolant", "--serve", "--gpu-probe"}, K::RunApplication},
    };
    for (const Case& c : cases) {
        const gpu::ProbeChildMode mode = gpu::parse_gpu_probe_args(c.args);
        EXPECT_EQ(mode.kind, c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(mode.gpu_id, c.kind == K::VerifyChild ? id : "") << ::testing::PrintToString(c.args);
    }
}

TEST(GpuProbeArgs, IdentifierForm)
{
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"GPU-00000000-0000-0000-0000-000000000000", true},
        {"GPU-abcdefAB-CDEF-abcd-ef01-23456789abcd", true},
        {"GPU-", false},
        {"GPU", false},
        {"", false},
        {"GPU-00000000-0000-0000-0000-000000000000-", false},
        {"GPU-00000000-0000-0000-0000-0000000000000", false},
        {"GPU-00000000--0000-0000-0000-000000000000", false},
        {"GPU-00000000-0000-0000-0000-00000000000g", false},
        {"GPU-00000000-0000-0000-0000-00000000000 ", false},
        {"XPU-00000000-0000-0000-0000-000000000000", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpu::is_gpu_uuid_arg(c.text), c.valid) << c.text;
}

