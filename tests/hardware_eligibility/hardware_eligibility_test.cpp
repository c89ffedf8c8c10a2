/*
 * Checks which machines are blocked and with which reasons, by comparing the verdict's compact
 * JSON as text. Each row gives the facts, the disk space required and the expected record, so key
 * names, number format and the order of reasons are fixed as well.
 */
#include "hardware_eligibility/hardware_eligibility.h"

#include <gtest/gtest.h>

using namespace scribolant::hardware_eligibility;
namespace json = scribolant::json;

TEST(HardwareEligibility, VerdictTable)
{
    struct Case {
        const char* what;
        HardwareFacts facts;
        double required;
        std::string json;
    };
    // Facts are RAM in GB, free disk in GB, architecture, drive and OS build. An unknown fact does
    // not block. Limits are inclusive: 8 GB, 6.25 of 6.25 GB disk and build 10240 pass.
    // Architecture is compared with case, so "x86" blocks and "X86" does not. diskRecoverable is
    // true only where disk space is the sole reason. The build 10239 row needs the R"x( delimiter,
    // because its text contains a parenthesis followed by a quote, which would end a plain raw
    // string.
    const Case cases[] = {
        {"all fine", {8, 100.0, "x64", "/", 19045}, 6.25, R"({"verdict":{"verdict":"supported"},"diskRecoverable":false})"},
        {"nothing known", {}, 6.25, R"({"verdict":{"verdict":"supported"},"diskRecoverable":false})"},
        {"7 GB", {7, 100.0, "x64", "/", {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"insufficientRam","detected_gb":7,"required_gb":8}]},"diskRecoverable":false})"},
        {"disk only", {16, 3.0, "x64", "/home", {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"insufficientDisk","available_gb":3.0,"required_gb":6.25,"drive":"/home"}]},"diskRecoverable":true})"},
        {"equal disk passes", {16, 6.25, "x64", "/", {}}, 6.25, R"({"verdict":{"verdict":"supported"},"diskRecoverable":false})"},
        {"ARM64 and disk", {16, 3.0, "ARM64", "/", {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"unsupportedArch","detected":"ARM64"},{"type":"insufficientDisk","available_gb":3.0,"required_gb":6.25,"drive":"/"}]},"diskRecoverable":false})"},
        {"build 10239", {16, {}, {}, {}, 10239}, 6.25,
         R"x({"verdict":{"verdict":"blocked","reasons":[{"type":"osVersionTooOld","detected":"build 10239","required":"Windows 10 (build 10240)"}]},"diskRecoverable":false})x"},
        {"build 10240", {16, {}, {}, {}, 10240}, 6.25, R"({"verdict":{"verdict":"supported"},"diskRecoverable":false})"},
        {"X86 is another text", {16, {}, "X86", {}, {}}, 6.25, R"({"verdict":{"verdict":"supported"},"diskRecoverable":false})"},
        {"x86", {16, {}, "x86", {}, {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"unsupportedArch","detected":"x86"}]},"diskRecoverable":false})"},
        {"no drive text", {16, 1.5, {}, {}, {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"insufficientDisk","available_gb":1.5,"required_gb":6.25,"drive":"lokale schijf"}]},"diskRecoverable":true})"},
        {"old machine, full disk", {4, 3.5, "x64", "D:", {}}, 6.25,
         R"({"verdict":{"verdict":"blocked","reasons":[{"type":"insufficientRam","detected_gb":4,"required_gb":8},{"type":"insufficientDisk","available_gb":3.5,"required_gb":6.25,"drive":"D:"}]},"diskRecoverable":false})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::write(evaluate_hardware_eligibility(c.facts, c.required), json::Style::Compact), c.json) << c.what;
}
