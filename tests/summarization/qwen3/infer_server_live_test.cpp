// Model calls through the llama-server stand-in on the real port 8847, laid
// into a temporary engines tree. The binary holds the port's lock.
#include "summarization/qwen3/infer_server.h"

#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/schema.h"
#include "standin_server.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;

using testing_support::ScopedEnv;

// Each test gets its own handle and engine from standin_server, so TimingTotals and server state
// start afresh. TearDown stops the server through the same handle, also after a failed ASSERT has
// left the test body early.
class ServerInference : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = testing_support::standin_server();
        m_server = made.server;
        m_engine = made.engine;
    }
    void TearDown() override { llama_server_stop(*m_server); }

    // Builds a request from one fixed segment by speaker A, so the expected answer text is stable
    // and only the token limit varies. The label "SINGLE" comes back in the printed lines and
    // error texts checked below.
    ServerCall call(std::uint32_t limit) const
    {
        const std::vector<TranscriptSegment> segments = {{"1", 0, 4, "Ik stuur het verslag.", std::string("A")}};
        return {build_single_messages(segments, {}), minutes_schema_for_single(std::nullopt, {"A"}), "SINGLE", limit};
    }

    SharedHandle m_server;
    Qwen3Engine m_engine;
};

TEST_F(ServerInference, ACallStartsTheServerAndCountsItsTimings)
{
    TimingTotals totals;
    // Nothing has started the server at this point; the call has to do that itself before it can
    // send the request.
    auto reply = qwen3_infer_server(m_engine, m_server, call(3000), {}, totals);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->content, R"({"metadata":{"vergadering":"Overleg","datum":""},"kernsamenvatting":"Ik stuur het )"
                              R"(verslag.","besluiten":[],"actiepunten":[{"wat":"Ik stuur het verslag.","wie_sprekers":)"
                              R"(["A"],"wie_naam":null,"wanneer":"niet afgesproken"}],"themas":[{"titel":"Overleg",)"
                              R"("inhoud":"Ik stuur het verslag."}]})");
    EXPECT_EQ(reply->finish_reason, "stop");
    EXPECT_TRUE(reply->token_ids.has_value());  // a schema with the 4B model asks for them
    const auto sums = totals.snapshot();
    EXPECT_EQ(sums.calls_total, 1u);
    EXPECT_EQ(sums.calls_with_timings, 1u);
}

TEST_F(ServerInference, ALengthStopIsRetriedOnceWithALargerLimit)
{
    // An answer of 4000 tokens lies between the first limit of 3000 and the retry limit of 4500.
    // The first reply is therefore cut off with finish_reason=length, and the second fits and ends
    // with stop.
    ScopedEnv answer_size({{"LLAMA_STANDIN_ANSWER_TOKENS", "4000"}});
    TimingTotals totals;
    ::testing::internal::CaptureStdout();
    // The retry limit is 1.5 times the first, 3000 to 4500, and stays under the ceiling of 8000
    // passed here.
    auto reply = qwen3_infer_with_retry(m_engine, m_server, call(3000), 8000, {}, totals);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->finish_reason, "stop");
    EXPECT_NE(printed.find("[Qwen3] SINGLE - output truncated (finish_reason=length), retrying with 4500 tokens (was "
                           "3000)\n[Qwen3] SINGLE RETRY - Running inference via server (max_tokens=4500)\n"),
              std::string::npos)
        << printed;
    // The truncated call counts as well as its retry, because both add to the same totals.
    EXPECT_EQ(totals.snapshot().calls_total, 2u);

    // With the ceiling equal to the limit there is no larger limit to try, so the truncation
    // itself becomes the error.
    auto no_room = qwen3_infer_with_retry(m_engine, m_server, call(3000), 3000, {}, totals);
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error(),
              SummarizationError::output_truncated("SINGLE: output afgekapt bij 3000 tokens, geen ruimte voor retry"));
}

TEST_F(ServerInference, ATokenFiredMidReplyAbandonsIt)
{
    const fs::path replying = scribolant::testing::make_temp_dir("replying") / "marker";
    // Set before start_llama_server, because a process receives its environment when it starts.
    // The 20 s reply leaves ample time to cancel while it is under way.
    ScopedEnv slow({{"LLAMA_STANDIN_REPLY_MS", "20000"}, {"LLAMA_STANDIN_REPLYING_MARKER", replying.string()}});
    TimingTotals totals;
    ASSERT_TRUE(start_llama_server(m_server));
    // Declared before the jthread, so it is destroyed after the thread has been joined and the
    // captured reference stays valid.
    std::stop_source stop;
    // Fired once the server is answering, however long the request took to get there.
    std::jthread canceller([&](std::stop_token done) {
        // If the marker never appears, the jthread destructor requests a stop and this loop ends,
        // so a failing test does not hang on the join.
        while (!done.stop_requested() && !fs::exists(replying))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    ::testing::internal::CaptureStdout();
    auto reply = qwen3_infer_server(m_engine, m_server, call(3000), stop.get_token(), totals);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SummarizationError::Kind::UserCancelled);
    EXPECT_NE(printed.find("[Qwen3] SINGLE - Cancelled during inference\n"), std::string::npos) << printed;
    // An abandoned reply leaves the totals untouched, unlike the truncated one in the retry test.
    EXPECT_EQ(totals.snapshot().calls_total, 0u);

    // A token that has already fired touches nothing.
    auto early = qwen3_infer_server(m_engine, m_server, call(3000), stop.get_token(), totals);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, SummarizationError::Kind::UserCancelled);
}

} // namespace
} // namespace scribolant::summarization
