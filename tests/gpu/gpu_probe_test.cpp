/*
 * Checks the GPU probe's child modes from argument form to printed JSON and back. The argument
 * tests call the parser in this process, while PrintsTheGoldenLines starts separately built child
 * programs whose CUDA driver is scripted by a scenario file, and compares their whole output as
 * text. device_json and id_of build text shared by scenarios, expected lines and reader input.
 * LinesReadBackStrictly then feeds intact and damaged lines to the readers, so a change of format
 * touches printer, golden lines and readers together.
 */
#include "gpu/gpu_probe.h"
#include "gpu/gpu_state.h"

#include "common/utf8.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

namespace gpu = scribolant::gpu;

TEST(GpuProbeArgs, SelectTheChildModesByTheirExactForm)
{
    // Mixes lower and upper case hex digits on purpose: both must be accepted, and the parser must
    // hand the text back with its case unchanged.
    const std::string id = "GPU-0123abcd-4567-89ab-cdef-0123456789AB";
    using K = gpu::ProbeChildKind;
    // The flag counts only as the first argument and in this exact case. Once it is there, a
    // malformed rest falls back to ProbeChild and does not start the application. Extra arguments
    // after a valid identifier are ignored. The row with "0123abc-44567" has the right total
    // length (7+1+5 is 13, as is 8+1+4) but a shifted hyphen, so a check of length alone would let
    // it through.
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
        // The identifier must stay empty outside VerifyChild, even where the arguments held a
        // well-formed one, as in the "--check" row.
        EXPECT_EQ(mode.gpu_id, c.kind == K::VerifyChild ? id : "") << ::testing::PrintToString(c.args);
    }
}

TEST(GpuProbeArgs, IdentifierForm)
{
    // The accepted form is "GPU-" and hex groups of 8, 4, 4, 4 and 12 digits, 40 characters in
    // all. The rows ending in "g" and in a space keep that length, so they fail on the character
    // itself; the trailing hyphen, the thirteenth digit and the doubled hyphen make 41.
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


// ---- the child modes over the scripted driver ------------------------------

namespace {

namespace fs = std::filesystem;
using scribolant::testing::ProgramResult;
using scribolant::testing::run_program;

// Gives a valid, distinct identifier for each small non-negative n: 2 becomes
// GPU-abc00002-0000-4000-8000-000000000002. The letters "abc" matter, since they make the
// upper-case form differ from the lower-case one, which the verify case with to_upper relies on.
std::string id_of(int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "GPU-%08x-0000-4000-8000-%012x", 0xabc00000 + n, n);
    return text;
}

// A scenario file for the driver stand-in.
std::string scenario(const std::string& text)
{
    const fs::path path = scribolant::testing::make_temp_dir("scenario") / "scenario.txt";
    scribolant::testing::write_file(path, text);
    return path.string();
}

ProgramResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& scenario_path,
                        const std::string& visible = {})
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {{"FAKE_CUDA_SCENARIO", scenario_path}};
    // Empty means the variable is not passed at all. Passing it with an empty value would be
    // something else, because CUDA takes an empty CUDA_VISIBLE_DEVICES as "no devices visible".
    if (!visible.empty())
        env["CUDA_VISIBLE_DEVICES"] = visible;
    return run_program(argv, env);
}

// Key order and spacing are part of the expectation, as the result is compared as text.
// "functional" follows from the reason: without one it is true and the "reason" key is left out.
// Texts are pasted in unescaped, so a uuid or name must not contain quotes or backslashes.
std::string device_json(int index, const std::string& uuid, const std::string& name, int major, int minor, int total,
                        int free, const std::string& mode, const std::string& reason = {})
{
    std::string text = "{\"index\":" + std::to_string(index) + ",\"uuid\":\"" + uuid + "\",\"name\":\"" + name +
                       "\",\"computeCapabilityMajor\":" + std::to_string(major) +
                       ",\"computeCapabilityMinor\":" + std::to_string(minor) + ",\"totalVramMb\":" +
                       std::to_string(total) + ",\"freeVramMb\":" + std::to_string(free) + ",\"computeMode\":\"" +
                       mode + "\",\"functional\":" + (reason.empty() ? "true" : "false");
    if (!reason.empty())
        text += ",\"reason\":\"" + reason + "\"";
    return text + "}";
}

// Replaces the first match only. If nothing matches, the text comes back unchanged; in the
// damaged-line cases below that would leave a valid line and make the case fail, so a stale
// pattern does not go unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(GpuProbeChild, PrintsTheGoldenLines)
{
    std::string ten;
    std::string eight;
    // A scenario line holds uuid, compute capability, total MB, free MB, compute mode number and
    // name, where the name may contain spaces. All ten devices go into the scenario but only the
    // first eight into the expected JSON, which pins the probe's limit of eight.
    for (int i = 0; i < 10; ++i) {
        ten += "device " + id_of(i) + " 8.6 8192 7000 0 Card " + std::to_string(i) + "\n";
        if (i < 8)
            eight += (i ? "," : "") + device_json(i, id_of(i), "Card " + std::to_string(i), 8, 6, 8192, 7000, "default");
    }
    // An empty "visible" leaves CUDA_VISIBLE_DEVICES unset, and "line" is the expected output
    // without its final newline.
    struct Case {
        std::string name;
        std::string program;
        std::vector<std::string> args;
        std::string scenario;
        std::string visible;
        std::string line;
    };
    const std::string probe = PROBE_TEST_CHILD;
    // "flag N call" makes one driver call fail for device N. A failed get or uuid call leaves an
    // entry with index and reason only; a failed attr call keeps uuid, name and memory; a failed
    // ctx call reports 0 MB free yet stays functional. Compute mode 1 is reported as "unknown"
    // with attrIncomplete. Without a version line the driver reports 12040. Verifying needs
    // exactly one visible device: two give usable false, while a failed uuid call only drops the
    // uuid key.
    const std::vector<Case> cases = {
        {"ten devices give eight", probe, {"--gpu-probe"}, ten, "",
         R"({"probeSchemaVersion":1,"cudaAvailable":true,"driverVersion":12040,"devices":[)" + eight + "]}"},
        {"modes", probe, {"--gpu-probe"},
         "version 12080\ndevice " + id_of(1) + " 8.9 16384 15000 2 Prohibited One\ndevice " + id_of(2) +
             " 8.6 8192 100 1 Mode One\ndevice " + id_of(3) + " 12.0 24576 20000 3 Shared\n",
         "",
         R"({"probeSchemaVersion":1,"cudaAvailable":true,"driverVersion":12080,"devices":[)" +
             device_json(0, id_of(1), "Prohibited One", 8, 9, 16384, 15000, "prohibited") + "," +
             device_json(1, id_of(2), "Mode One", 8, 6, 8192, 100, "unknown", "attrIncomplete") + "," +
             device_json(2, id_of(3), "Shared", 12, 0, 24576, 20000, "exclusiveProcess") + "]}"},
        {"failing calls", probe, {"--gpu-probe"},
         "version fail\ndevice " + id_of(1) + " 8.6 8192 7000 0 A\ndevice " + id_of(2) + " 8.6 8192 7000 0 B\ndevice " +
             id_of(3) + " 8.6 8192 7000 0 C\ndevice " + id_of(4) + " 7.5 4096 3000 0 D\nflag 0 get\nflag 1 uuid\n"
             "flag 2 attr\nflag 3 ctx\n",
         "",
         R"({"probeSchemaVersion":1,"cudaAvailable":true,"devices":[)" +
             device_json(0, "", "", 0, 0, 0, 0, "unknown", "deviceGetFailed") + "," +
             device_json(1, "", "", 0, 0, 0, 0, "unknown", "uuidFailed") + "," +
             device_json(2, id_of(3), "C", 0, 0, 8192, 7000, "default", "attrIncomplete") + "," +
             device_json(3, id_of(4), "D", 7, 5, 4096, 0, "default") + "]}"},
        {"no devices", probe, {"--gpu-probe"}, "", "",
         R"({"probeSchemaVersion":1,"cudaAvailable":true,"driverVersion":12040,"devices":[]})"},
        {"init fails", probe, {"--gpu-probe"}, "init fail\ndevice " + id_of(1) + " 8.6 8192 7000 0 A\n", "",
         R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":[]})"},
        {"foreign driver folder", PROBE_FOREIGN_CHILD, {"--gpu-probe"}, "device " + id_of(1) + " 8.6 8192 7000 0 A\n",
         "", R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":[]})"},
        {"verify one visible device", probe, {"--gpu-probe", "--verify", id_of(2)},
         "device " + id_of(1) + " 8.6 8192 7000 0 A\ndevice " + id_of(2) + " 8.6 8192 7000 0 B\n",
         scribolant::utf8::to_upper(id_of(2)),
         R"({"cudaAvailable":true,"deviceCount":1,"uuid":")" + id_of(2) + R"(","usable":true})"},
        {"verify sees two", probe, {"--gpu-probe", "--verify", id_of(1)},
         "device " + id_of(1) + " 8.6 8192 7000 0 A\ndevice " + id_of(2) + " 8.6 8192 7000 0 B\n", "",
         R"({"cudaAvailable":true,"deviceCount":2,"usable":false})"},
        {"verify allocation fails", probe, {"--gpu-probe", "--verify", id_of(1)},
         "device " + id_of(1) + " 8.6 8192 7000 0 A\nflag 0 alloc\n", id_of(1),
         R"({"cudaAvailable":true,"deviceCount":1,"uuid":")" + id_of(1) + R"(","usable":false})"},
        {"verify without uuid still tests", probe, {"--gpu-probe", "--verify", id_of(1)},
         "device " + id_of(1) + " 8.6 8192 7000 0 A\nflag 0 uuid\n", id_of(1),
         R"({"cudaAvailable":true,"deviceCount":1,"usable":true})"},
        {"verify, foreign driver", PROBE_FOREIGN_CHILD, {"--gpu-probe", "--verify", id_of(1)},
         "device " + id_of(1) + " 8.6 8192 7000 0 A\n", id_of(1),
         R"({"cudaAvailable":false,"deviceCount":0,"usable":false})"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run_child(c.program, c.args, scenario(c.scenario), c.visible);
        // A missing driver or failed init is still exit code 0: the outcome is told by the JSON
        // alone.
        EXPECT_EQ(r.exit_code, 0) << c.name;
        // The whole output is compared, so any extra line on stdout breaks the case.
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
    // The children write no files of the application.
    for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        if (const char* value = std::getenv(folder)) {
            EXPECT_FALSE(fs::exists(fs::path(value) / "scribolant")) << folder;
        }
}

TEST(GpuProbeChild, LinesReadBackStrictly)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const std::string device = device_json(0, id_of(0), "A", 8, 6, 8192, 7000, "default");
    // Surrounding white space, unknown keys, another schema version and a null driverVersion are
    // accepted. Duplicate keys, text after the object and a missing cudaAvailable are not.
    // 3000000000 lies above 2147483647, the largest signed 32-bit value. One bad device, with an
    // unknown compute mode or no name, refuses the whole payload.
    for (const Case& c : std::vector<Case>{
             {R"(  {"probeSchemaVersion":1,"cudaAvailable":true,"devices":[)" + device + "]}\r\n", true},
             {R"({"probeSchemaVersion":7,"cudaAvailable":false,"driverVersion":null,"extra":{"x":1}})", true},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false})", true},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false} x)", false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false}{"probeSchemaVersion":1,"cudaAvailable":false})", false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false,"cudaAvailable":true})", false},
             {R"({"probeSchemaVersion":1})", false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false,"driverVersion":3000000000})", false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":null})", false},
             {R"([1,false])", false},
             {"", false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":true,"devices":[)" +
                  replaced(device, "\"default\"", "\"shared\"") + "]}",
              false},
             {R"({"probeSchemaVersion":1,"cudaAvailable":true,"devices":[)" +
                  replaced(device, ",\"name\":\"A\"", "") + "]}",
              false},
         })
        EXPECT_EQ(gpu::read_probe_payload(c.text).has_value(), c.valid) << c.text;

    // A null uuid reads the same as an absent one. The parentheses around the expected value are
    // needed because the macro would otherwise split it at the commas inside the braces.
    EXPECT_EQ(gpu::read_verify_payload(R"({"cudaAvailable":true,"deviceCount":1,"uuid":null,"usable":true})"),
              (gpu::VerifyPayload{true, 1, std::nullopt, true}));
    EXPECT_FALSE(gpu::read_verify_payload(R"({"cudaAvailable":true,"deviceCount":-1,"usable":true})"));
    EXPECT_FALSE(gpu::read_verify_payload(R"({"cudaAvailable":true,"usable":true})"));
}
