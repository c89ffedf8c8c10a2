#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace scribolant::testing {
namespace {

std::string tool() { return (build_dir() / "tools/minutes_tool").string(); }

std::string transcript_file(const std::string& json)
{
    const auto path = make_temp_dir("tool") / "t.json";
    write_file(path, json);
    return path.string();
}

std::string last_line(const std::string& text)
{
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(MinutesTool, PromptWithDateReferencesAndEstimate)
{
    const auto prompt = run_program(
        {tool(), "prompt", "--chatml", "--recording-date", "15 januari 2026",
         transcript_file(R"([{"id":"1","start":0,"end":3,"text":"We ronden dit over twee weken af","speaker":null}])")});
    ASSERT_EQ(prompt.exit_code, 0) << prompt.err;
    EXPECT_NE(prompt.out.find("\n- \"over twee weken\" = 29 januari 2026\n"), std::string::npos);
    EXPECT_TRUE(prompt.out.ends_with("<|im_start|>assistant\n{\n"));

    std::string many = "[";
    for (int i = 0; i < 1000; ++i)
        many += std::string(i ? "," : "") + "[\"" + std::to_string(i) + "\"," + std::to_string(i) + "," +
                std::to_string(i + 1) + ",\"ja\",null]";
    many += "]";
    const auto estimate = run_program({tool(), "estimate", "--model", "qwen3-4b-instruct", transcript_file(many)});
    ASSERT_EQ(estimate.exit_code, 0) << estimate.err;
    const std::string line = last_line(estimate.out);
    EXPECT_TRUE(line.starts_with("{\"mode\":\"map-reduce\",\"needed\":")) << line;
    EXPECT_TRUE(line.ends_with(",\"chunks\":3}")) << line;
}

TEST(MinutesTool, BadInputIsRefusedClearly)
{
    const auto bad = run_program({tool(), "prompt", transcript_file(R"([{"id":"1","start":0}])")});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("missing field `end`"), std::string::npos) << bad.err;
    const auto other_model =
        run_program({tool(), "estimate", "--model", "whisper-large-v3", transcript_file("[]")});
    EXPECT_EQ(other_model.exit_code, 1);
    EXPECT_NE(other_model.err.find("no estimate"), std::string::npos);
}

} // namespace
} // namespace scribolant::testing
