/*
 * Checks that an OwnerNameReport prints, when it goes out of scope, how many owner names were
 * refused during its lifetime, and prints nothing for zero. The count comes from a running total
 * that normalize_action_item raises, so tests compare differences.
 */
#include "summarization/qwen3/run_guards.h"

#include "summarization/types/normalize.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// An owner name in lower case, which the capital-letter filter refuses.
void reject_one_name()
{
    ActionItemReading reading;
    reading.item = "Offerte sturen";
    reading.wie_naam = json::Value("jansen");
    normalize_action_item(reading);
}

std::string report_of(int rejected, bool throws)
{
    testing::internal::CaptureStdout();
    try {
        // Lives inside the try block, so its destructor has printed before the captured output is
        // read, on a normal exit and on a throw alike.
        OwnerNameReport report;
        for (int i = 0; i < rejected; ++i)
            reject_one_name();
        if (throws)
            throw std::runtime_error("afgebroken");
    } catch (const std::runtime_error&) {
    }
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(OwnerNameReport, OncePerRunOnEveryExit)
{
    const std::uint64_t before = rejected_owner_names();
    // This refusal precedes the first report, which must still print 3 and not 4.
    reject_one_name();
    ASSERT_EQ(rejected_owner_names(), before + 1) << "the fixture name must be refused";

    EXPECT_EQ(report_of(3, false), "[Qwen3] Eigenaarnamen afgekeurd door het hoofdletterfilter: 3\n");
    EXPECT_EQ(report_of(1, true), "[Qwen3] Eigenaarnamen afgekeurd door het hoofdletterfilter: 1\n");
    EXPECT_EQ(report_of(0, false), "");
}
