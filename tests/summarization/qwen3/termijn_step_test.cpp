/*
 * Exercises the extra deadline request that follows a finished answer, in the cases where it
 * yields nothing. The step returns a result around an optional: an error ends the run, while
 * success with an empty optional means there is no replacement answer. No server is started; the
 * engine's handle gets a port on which nothing listens, so a request that is really sent fails
 * quickly. What happened inside is read from the handle's notes and from the call total, which
 * tell a skipped request from a failed one.
 */
#include "summarization/qwen3/termijn_step.h"

#include "summarization/llama_server/llama_server.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// Two action items with a task and an owner but no deadline, enough for the step to have something
// to ask; the note line reports them as items=2.
constexpr const char* kTwoItems =
    R"({"actiepunten":[{"wat":"Offerte sturen","wie":"Jan"},{"wat":"Zaal huren","wie":"Piet"}]})";

// Builds an engine around a handle that was never started, with the port filled in by hand. Each
// call makes a new handle, so notes from one engine do not show up in another.
Qwen3Engine server_engine(Qwen3Variant variant, std::uint32_t ctx)
{
    PlacementPlan plan;
    plan.route = PlacementRoute::Cpu;
    plan.ctx = ctx;
    plan.threads = 4;
    auto handle = llama_server_handle_new("/m/x.gguf", plan, false, std::nullopt, std::nullopt);
    handle->port = 9;  // nothing listens: a request that is sent ends as "fout"
    Qwen3Engine engine;
    engine.backend = ServerBackend{handle};
    engine.variant = variant;
    return engine;
}

// Without usage the two token counts keep their defaults. The step needs them to work out whether
// a follow-up fits the context, so that variant ends as uitkomst=ctx.
ChatResult reply_of(std::string content, bool with_usage = true)
{
    ChatResult reply;
    reply.content = std::move(content);
    if (with_usage) {
        reply.prompt_tokens = 100;
        reply.completion_tokens = 20;
    }
    return reply;
}

// Picks the step's own lines from the handle's notes, in the order written. The engine must have a
// server backend: std::get throws std::bad_variant_access for the program backend.
std::vector<std::string> termijn_notes(const Qwen3Engine& engine)
{
    std::vector<std::string> lines;
    for (std::string& note : llama_notes(*std::get<ServerBackend>(engine.backend).server))
        if (note.starts_with("termijn="))
            lines.push_back(std::move(note));
    return lines;
}

} // namespace

// A skip must leave no trace: success, an empty optional, no note and no counted call. The three
// cases stop on the model variant, on content that does not parse as it stands, and on an empty
// list of action items.
TEST(TermijnStep, SkippedWithoutARequestOrLine)
{
    const struct {
        const char* name;
        Qwen3Variant variant;
        const char* content;
    } cases[] = {
        {"the small model", Qwen3Variant::Instruct1_7B, kTwoItems},
        {"content in a code fence", Qwen3Variant::Instruct4B, "```json\n{\"actiepunten\":[{\"wat\":\"x\"}]}\n```"},
        {"no action items", Qwen3Variant::Instruct4B, R"({"actiepunten":[],"besluiten":["a"]})"},
    };
    for (const auto& c : cases) {
        Qwen3Engine engine = server_engine(c.variant, 8192);
        TimingTotals totals;
        auto answer = qwen3_termijn_step({}, reply_of(c.content), "SINGLE", true, engine, {}, totals);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_FALSE(*answer) << c.name;
        EXPECT_TRUE(termijn_notes(engine).empty()) << c.name;
        EXPECT_EQ(totals.snapshot().calls_total, 0u) << c.name;
    }
    // The program backend has no deadline step at all.
    Qwen3Engine program;
    program.backend = ProgramBackend{"/nonexistent/llama-completion"};
    TimingTotals totals;
    auto answer = qwen3_termijn_step({}, reply_of(kTwoItems), "SINGLE", true, program, {}, totals);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

TEST(TermijnStep, FailuresBecomeALogLineAndNoAnswer)
{
    Qwen3Engine engine = server_engine(Qwen3Variant::Instruct4B, 8192);
    // Both calls share these totals, so the 0 after the first and the 1 after the second show that
    // a request counts once it is sent, even if it fails.
    TimingTotals totals;

    // No usage counts: nothing is sent and no call is counted.
    auto answer = qwen3_termijn_step({}, reply_of(kTwoItems, false), "Chunk 2/3", true, engine, {}, totals);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(totals.snapshot().calls_total, 0u);

    // Sent to a port where nothing listens.
    answer = qwen3_termijn_step({}, reply_of(kTwoItems), "SINGLE", true, engine, {}, totals);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(totals.snapshot().calls_total, 1u);

    const auto lines = termijn_notes(engine);
    ASSERT_EQ(lines.size(), 2u);
    // The label is turned into a position: "Chunk 2/3" gives chunk=2/3 and "SINGLE" gives
    // chunk=1/1. Time and timeout are 0 here because the request was not sent.
    EXPECT_TRUE(lines[0].starts_with("termijn=chunk=2/3 uitkomst=ctx ms=0 timeout_s=0 route=chat items=2 "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("termijn=chunk=1/1 uitkomst=fout ")) << lines[1];
}

TEST(TermijnStep, AFiredTokenEndsTheRunAsCancelled)
{
    Qwen3Engine engine = server_engine(Qwen3Variant::Instruct4B, 8192);
    TimingTotals totals;
    std::stop_source source;
    // The token has fired before the step begins. Unlike a failed request, a cancellation is
    // returned as an error, so the caller cannot mistake it for a missing answer and carry on.
    source.request_stop();
    testing::internal::CaptureStdout();
    auto answer = qwen3_termijn_step({}, reply_of(kTwoItems), "Chunk 1/2", true, engine, source.get_token(), totals);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, SummarizationError::Kind::UserCancelled);
    EXPECT_EQ(out, "[Qwen3] Chunk 1/2 - Cancelled during termijnstap\n");
    EXPECT_TRUE(termijn_notes(engine).empty());
}
