#include "common/json/json.h"
#include "session_logs/session_logs.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

namespace scribolant::testing {
namespace {

std::string tool() { return (build_dir() / "tools/minutes_tool").string(); }

// The text is written without any check, so a test can also hand the tool a malformed transcript.
std::string transcript_file(const std::string& json)
{
    const auto path = make_temp_dir("tool") / "t.json";
    write_file(path, json);
    return path.string();
}

std::string last_line(const std::string& text)
{
    // Trailing newlines go first, otherwise the last line would be empty. For "a\nb\n" the trimmed
    // text is "a\nb" and the result "b". Without a newline rfind gives npos, npos + 1 wraps to 0
    // and the whole text is returned; empty text stays empty.
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(MinutesTool, PromptWithDateReferencesAndEstimate)
{
    const auto prompt = run_program(
        {tool(), "prompt", "--chatml", "--recording-date", "15 januari 2026",
         transcript_file(R"([{"id":"1","start":0,"end":3,"text":"We ronden dit over twee weken af","speaker":null}])")});
    ASSERT_EQ(prompt.exit_code, 0) << prompt.err;
    // Two weeks after 15 January is 15 + 14 = 29 January; the tool works out the date so the
    // prompt can state it.
    EXPECT_NE(prompt.out.find("\n- \"over twee weken\" = 29 januari 2026\n"), std::string::npos);
    // The prompt ends inside an open assistant turn, after the first brace of the JSON answer; the
    // final newline belongs to the printed output.
    EXPECT_TRUE(prompt.out.ends_with("<|im_start|>assistant\n{\n"));

    // These segments are arrays in the order id, start, end, text, speaker, where the first prompt
    // used objects; the tool reads both forms.
    std::string many = "[";
    for (int i = 0; i < 1000; ++i)
        many += std::string(i ? "," : "") + "[\"" + std::to_string(i) + "\"," + std::to_string(i) + "," +
                std::to_string(i + 1) + ",\"ja\",null]";
    many += "]";
    const auto estimate = run_program({tool(), "estimate", "--model", "qwen3-4b-instruct", transcript_file(many)});
    ASSERT_EQ(estimate.exit_code, 0) << estimate.err;
    const std::string line = last_line(estimate.out);
    // The value of "needed" is left open, so a small change in the token estimate does not break
    // the test as long as the mode and the three chunks hold.
    EXPECT_TRUE(line.starts_with("{\"mode\":\"map-reduce\",\"needed\":")) << line;
    EXPECT_TRUE(line.ends_with(",\"chunks\":3}")) << line;
}

TEST(MinutesTool, BadInputIsRefusedClearly)
{
    // An unreadable transcript gives exit code 2, whereas a request that was read but cannot be
    // carried out gives 1, as with the model below.
    const auto bad = run_program({tool(), "prompt", transcript_file(R"([{"id":"1","start":0}])")});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("missing field `end`"), std::string::npos) << bad.err;
    const auto other_model =
        run_program({tool(), "estimate", "--model", "whisper-large-v3", transcript_file("[]")});
    EXPECT_EQ(other_model.exit_code, 1);
    EXPECT_NE(other_model.err.find("no estimate"), std::string::npos);
}

// Lines of a meeting: the decision at each of `decided_at`, one action item
// at line 7, the rest chatter. By default 30 lines with the decision once.
std::string meeting_file(int count = 30, const std::vector<int>& decided_at = {4})
{
    std::string segments = "[";
    for (int i = 0; i < count; ++i) {
        std::string text = "Punt " + std::to_string(i) + " is besproken.";
        if (std::find(decided_at.begin(), decided_at.end(), i) != decided_at.end())
            text = "We besluiten de pilot in maart te starten.";
        if (i == 7)
            text = "Ik pak de planning op.";
        segments += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\",\"start\":" +
                    std::to_string(2 * i) + ",\"end\":" + std::to_string(2 * i + 1) + ",\"text\":\"" + text +
                    "\",\"speaker\":\"Spreker " + std::to_string(i % 3 + 1) + "\"}";
    }
    return transcript_file(segments + "]");
}

// Returns matching lines whole and in output order, so a test can check their count, text and
// sequence at once.
std::vector<std::string> lines_starting(const std::string& text, std::string_view start)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(start))
            found.push_back(line);
    return found;
}

TEST(MinutesTool, SummarizeOnTheProgramStandIn)
{
    const std::string model = (make_temp_dir("model") / "qwen.gguf").string();
    write_file(model, "stand-in model");
    const auto run = run_program({tool(), "summarize", "--model", "qwen3-4b-instruct", "--model-file", model,
                                  "--session", "tool-30", meeting_file()});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    // Thirty lines fit in one call, so progress has a single step: 0/1 before it and 1/1 after it.
    EXPECT_EQ(lines_starting(run.out, "progress "), (std::vector<std::string>{"progress 0/1", "progress 1/1"}));
    auto minutes = json::parse_value(last_line(run.out));
    ASSERT_TRUE(minutes) << last_line(run.out);
    EXPECT_EQ((*minutes)["decisions"], json::Value::parse(R"(["We besluiten de pilot in maart te starten."])"));
    EXPECT_EQ((*minutes)["actionItems"],
              json::Value::parse(R"([{"item":"Ik pak de planning op.","owner":"Spreker 2","deadline":"niet afgesproken"}])"));

    std::vector<std::filesystem::path> reports;
    // The log directory may hold reports of other runs; the session id in the file name picks out
    // the one from this run.
    for (const auto& entry : std::filesystem::directory_iterator(*session_logs::session_log_dir()))
        if (entry.path().filename().string().starts_with("diagnostics_tool-30_"))
            reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const auto report = json::parse_value(read_file(reports[0]));
    ASSERT_TRUE(report);
    // The end of the range is exclusive: 30 segments with indices 0 to 29 give [0,30]. A run with
    // one chunk has no reduce step, so that field is null.
    EXPECT_EQ((*report)["chunks"][0]["segment_range"], json::Value::parse("[0,30]"));
    EXPECT_TRUE((*report)["reduce"].is_null());

    // The first output holds no minutes: one compact retry at 1.5 times the limit.
    const std::string calls = (make_temp_dir("calls") / "count").string();
    // FAULT_ON limits the fault to call 1, so the retry gets a usable answer and the run still
    // exits with 0. The limit of 4500 in its log line is 1.5 times 3000.
    const auto retried = run_program({tool(), "summarize", "--model", "qwen3-4b-instruct", "--model-file", model,
                                      meeting_file()},
                                     {{"SCRIBOLANT_STANDIN_FAULT", "no-json"},
                                      {"SCRIBOLANT_STANDIN_CALLS", calls},
                                      {"SCRIBOLANT_STANDIN_FAULT_ON", "1"}});
    ASSERT_EQ(retried.exit_code, 0) << retried.err;
    EXPECT_EQ(lines_starting(retried.out, "[Qwen3] SINGLE RETRY - Running CLI inference (n=4500,").size(), 1u)
        << retried.out;

    // Without FAULT_ON the fault is not tied to the first call, so the retry does not rescue the
    // run and the parse error reaches stderr.
    const auto failed = run_program({tool(), "summarize", "--model", "qwen3-4b-instruct", "--model-file", model,
                                     meeting_file()},
                                    {{"SCRIBOLANT_STANDIN_FAULT", "no-json"}});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.err.starts_with("Invalid JSON output: ")) << failed.err;
    const auto empty = run_program({tool(), "summarize", "--model", "qwen3-4b-instruct", "--model-file", model,
                                    transcript_file("[]")});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.err, "Empty transcript\n");
}

TEST(MinutesTool, AMapRunKeepsADecisionSaidInTwoChunksOnce)
{
    const std::string model = (make_temp_dir("model") / "qwen.gguf").string();
    write_file(model, "stand-in model");
    // 1000 lines are three chunks of about 334 lines: the decision is said in
    // the first and in the second.
    const auto run = run_program({tool(), "summarize", "--model", "qwen3-4b-instruct", "--model-file", model,
                                  meeting_file(1000, {10, 600})});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    EXPECT_EQ(lines_starting(run.out, "[Qwen3] Map phase dedup: "),
              (std::vector<std::string>{
                  "[Qwen3] Map phase dedup: besluiten 2->1 (removed 1), actiepunten 1->1 (removed 0)"}))
        << run.out;
    // The reduce step must keep both results too: the decision once, and the action item with its
    // owner and deadline.
    auto minutes = json::parse_value(last_line(run.out));
    ASSERT_TRUE(minutes) << last_line(run.out);
    EXPECT_EQ((*minutes)["decisions"], json::Value::parse(R"(["We besluiten de pilot in maart te starten."])"));
    EXPECT_EQ((*minutes)["actionItems"],
              json::Value::parse(R"([{"item":"Ik pak de planning op.","owner":"Spreker 2","deadline":"niet afgesproken"}])"));
}

} // namespace
} // namespace scribolant::testing
