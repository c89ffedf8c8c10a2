/*
 * Checks the helpers around a chat call to the server without starting one: completing the opening
 * brace, parsing minutes from the answer, retrying a truncated reply and adding up timings. The
 * parsing tests capture stdout, because the log lines are part of what is checked next to the
 * result. The retry tests pass a lambda in place of the request, which records the label and limit
 * of each call and returns a scripted finish reason. All tests are table-driven or self-contained
 * and share no state.
 */
#include "summarization/qwen3/server_calls.h"

#include <gtest/gtest.h>

#include <vector>

namespace scribolant::summarization {
namespace {

TEST(ServerCalls, TheAnswerContinuesFromTheBrace)
{
    // Pairs of answer and expected text. The brace is added when the first character that is not
    // white space is something else, so an answer that repeats the brace does not get a second
    // one, and an empty answer becomes a lone brace.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("kernsamenvatting":"x"})", R"({"kernsamenvatting":"x"})"},
        {R"({"kernsamenvatting":"x"})", R"({"kernsamenvatting":"x"})"},
        {"", "{"},
        // Leading white space before the brace is no missing brace.
        {" \n{\"themas\":[]}", " \n{\"themas\":[]}"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(continue_from_brace(in), out) << in;
}

TEST(ServerCalls, ReadingMinutesFromAnAnswer)
{
    // A case either has a summary or an error text. The printed text is compared as a prefix when
    // parsing succeeds and as a suffix when it is refused.
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> summary;  // nullopt: refused
        std::string error;
        std::string printed;
    };
    // Parsing first tries the whole text, then the part between the outer braces. "}{" has no such
    // part, so the direct error stands. In the last case the extracted object has 23 characters
    // and the 5 is its 22nd, so the column counts within the extracted part, while response_len=27
    // is the length of the full answer.
    const std::vector<Case> cases = {
        {"white space around a valid object: read directly", " \n{\"kernsamenvatting\":\"Goed\"}\n ", "Goed", "", ""},
        {"sentences around the object: extracted", "Hier zijn de notulen: {\"kernsamenvatting\":\"Goed\"} Succes!",
         "Goed", "", "[ParseJSON] Direct parse failed: "},
        {"a closing brace before an opening one", "}{", std::nullopt,
         "Invalid JSON output: Server response is not valid JSON: expected value at line 1 column 1 (response_len=2)",
         "[ParseJSON] Direct parse failed: expected value at line 1 column 1\n"},
        {"extraction fails too", "x {\"kernsamenvatting\": 5} y", std::nullopt,
         "Invalid JSON output: Server response is not valid JSON: invalid type: integer `5`, expected a string at line "
         "1 column 22 (response_len=27)",
         "[ParseJSON] Extracted parse failed: invalid type: integer `5`, expected a string at line 1 column 22 "
         "(extracted 23 chars)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        auto minutes = parse_summary_json(c.text);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (c.summary) {
            ASSERT_TRUE(minutes) << minutes.error().display();
            EXPECT_EQ(minutes->summary, *c.summary);
            EXPECT_TRUE(printed.starts_with(c.printed)) << printed;
            // Every string starts with an empty prefix, so the check above proves nothing for a
            // silent case; this one demands that nothing was printed.
            if (c.printed.empty()) {
                EXPECT_EQ(printed, "");
            }
        } else {
            ASSERT_FALSE(minutes);
            EXPECT_EQ(minutes.error().display(), c.error);
            EXPECT_TRUE(printed.ends_with(c.printed)) << printed;
        }
    }
}

// The retry template reads nothing but finish_reason from a reply, so this one member is enough to
// instantiate it.
struct FakeReply {
    std::string finish_reason;
};

TEST(ServerCalls, OneLengthRetryWithALargerLimit)
{
    struct Case {
        const char* name;
        std::uint32_t limit;
        std::uint32_t ceiling;
        std::vector<std::string> finishes;  // per call
        std::vector<std::pair<std::string, std::uint32_t>> calls;
        std::string error;  // empty: succeeds
    };
    // A retry gets half as much again, capped by the ceiling: 3000 becomes 4500, or 4000 under a
    // ceiling of 4000. It is made when the new limit is larger than the old one. With a ceiling of
    // 3000, or a limit of 1 whose half rounds down to 0, nothing is gained and the call ends as
    // truncated after one attempt. The reason is compared exactly, so "Length" counts as a normal
    // stop.
    const std::vector<Case> cases = {
        {"stop: one call", 3000, 8000, {"stop"}, {{"SINGLE", 3000}}, ""},
        {"capital Length is no length stop", 3000, 8000, {"Length"}, {{"SINGLE", 3000}}, ""},
        {"length: one retry at 4500", 3000, 8000, {"length", "stop"}, {{"SINGLE", 3000}, {"SINGLE RETRY", 4500}}, ""},
        {"ceiling caps the retry", 3000, 4000, {"length", "stop"}, {{"SINGLE", 3000}, {"SINGLE RETRY", 4000}}, ""},
        {"no room", 3000, 3000, {"length"}, {{"SINGLE", 3000}},
         "Output truncated: SINGLE: output afgekapt bij 3000 tokens, geen ruimte voor retry"},
        {"limit 1 cannot grow", 1, 100, {"length"}, {{"SINGLE", 1}},
         "Output truncated: SINGLE: output afgekapt bij 1 tokens, geen ruimte voor retry"},
        {"cut again", 3000, 8000, {"length", "length"}, {{"SINGLE", 3000}, {"SINGLE RETRY", 4500}},
         "Output truncated: SINGLE: output nog steeds afgekapt na retry (4500 tokens)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::uint32_t>> calls;
        auto reply = with_length_retry<FakeReply>(
            "SINGLE", c.limit, c.ceiling,
            [&](const std::string& label, std::uint32_t limit) -> Result<FakeReply, SummarizationError> {
                calls.emplace_back(label, limit);
                // The call is recorded first, so size() - 1 is the index of the current one. A
                // call more than the case scripts would read past the end of finishes.
                return FakeReply{c.finishes[calls.size() - 1]};
            });
        EXPECT_EQ(calls, c.calls);
        if (c.error.empty()) {
            EXPECT_TRUE(reply);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().display(), c.error);
        }
    }
    // An error of the retry passes unchanged (a cancellation stays one).
    int n = 0;
    auto cancelled = with_length_retry<FakeReply>(
        "SINGLE", 3000, 8000, [&](const std::string&, std::uint32_t) -> Result<FakeReply, SummarizationError> {
            if (n++ == 0)
                return FakeReply{"length"};
            return Err(SummarizationError::user_cancelled());
        });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, SummarizationError::Kind::UserCancelled);
}

TEST(ServerCalls, TimingTotalsCountEveryCall)
{
    // Sums per field: 100+10, 50.5+0.5, 20+2 and 400.25+0.75. The call without timings adds
    // nothing to these but does count as a call, hence 2 calls with timings out of 3. The
    // fractions are exact in binary, so comparing with == is sound.
    TimingTotals totals;
    timings_accumulate(totals, ChatTimings{100, 50.5, 20, 400.25});
    timings_accumulate(totals, std::nullopt);
    timings_accumulate(totals, ChatTimings{10, 0.5, 2, 0.75});
    EXPECT_EQ(totals.snapshot(), (TimingTotals::Snapshot{110, 51.0, 22, 401.0, 2, 3}));
}

} // namespace
} // namespace scribolant::summarization
