/*
 * Checks by table how optional request values are brought within limits: text is trimmed or cut,
 * counts are bounded, and absent input stays absent.
 */
#include "pipeline/manager/run_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribolant::pipeline {
namespace {

using Text = std::optional<std::string>;

TEST(RunRequest, NormalisationTable)
{
    // Longer than both limits: instructions keep 500 characters, a date 50.
    const std::string long_text = std::string(600, 'x');
    struct TextCase {
        Text in, instructions, date;
    };
    // Instructions are trimmed before the cut, and blank ones become absent. A date is only cut,
    // so two spaces and 60 letters keep the spaces and 48 letters. The limit counts characters:
    // 499 letters and one "é" fit, though they take 501 bytes.
    const std::vector<TextCase> texts = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \n\t\u00a0 ", std::nullopt, " \n\t\u00a0 "},
        {"  bondig  ", "bondig", "  bondig  "},
        {long_text, std::string(500, 'x'), std::string(50, 'x')},
        {std::string(499, 'x') + "éé", std::string(499, 'x') + "é", std::string(50, 'x')},
        {"  " + std::string(60, 'd'), std::string(60, 'd'), "  " + std::string(48, 'd')},
    };
    for (const TextCase& c : texts) {
        EXPECT_EQ(normalize_custom_instructions(c.in), c.instructions) << c.in.value_or("<none>");
        EXPECT_EQ(normalize_recording_date(c.in), c.date) << c.in.value_or("<none>");
    }

    struct CountCase {
        std::optional<std::uint64_t> in;
        std::optional<std::uint32_t> speakers, pct;
    };
    // Fewer than 2 speakers counts as no expectation, while a percentage of 0 stays 0.
    const std::vector<CountCase> counts = {
        {std::nullopt, std::nullopt, std::nullopt}, {0, std::nullopt, 0}, {1, std::nullopt, 1},
        {2, 2, 2}, {20, 20, 20}, {25, 20, 25}, {100, 20, 100}, {250, 20, 100}, {4294967295u, 20, 100},
    };
    for (const CountCase& c : counts) {
        EXPECT_EQ(normalize_expected_speakers(c.in), c.speakers);
        EXPECT_EQ(normalize_bl6_completion_pct(c.in), c.pct);
    }
}

} // namespace
} // namespace scribolant::pipeline
