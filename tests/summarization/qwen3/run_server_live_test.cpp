// Summarization runs through the llama-server stand-in on the real port
// 8847: the deadline step after the 4B model's call, none for the 1.7B
// model, and a handle retired before the reduce.
#include "summarization/qwen3/run.h"

#include "common/diag.h"
#include "meeting_fixture.h"
#include "standin_server.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

using testing_support::ScopedEnv;
using testing_support::meeting;


class ServerRun : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_server.server)
            llama_server_stop(*m_server.server);
    }

    Result<MeetingSummary, SummarizationError> run(Qwen3Variant variant, std::vector<TranscriptSegment> segments,
                                                   const SummaryProgress& progress = {}, std::uint32_t ctx = 32768)
    {
        m_server = testing_support::standin_server(variant, ctx);
        SummarizeRequest request;
        request.session_id = "sessie-2";
        request.segments = std::move(segments);
        request.recording_date = "15 januari 2026";
        request.report_writer = [this](std::string_view, std::string_view, std::string_view data) {
            m_reports.push_back(*json::parse_value(data));
            return Result<std::optional<std::filesystem::path>, std::string>(std::optional<std::filesystem::path>());
        };
        diag::Capture capture;
        ::testing::internal::CaptureStdout();
        auto result = qwen3_summarize(m_server.engine, request, {}, progress);
        m_printed = ::testing::internal::GetCapturedStdout();
        m_lines = capture.texts();
        return result;
    }

    std::vector<std::string> termijn_notes() const
    {
        std::vector<std::string> notes;
        for (const std::string& note : llama_notes(*m_server.server))
            if (note.starts_with("termijn="))
                notes.push_back(note);
        return notes;
    }

    testing_support::StandinServer m_server;
    std::vector<json::Value> m_reports;
    std::string m_printed;
    std::vector<std::string> m_lines;
};

const std::map<std::size_t, std::string> kActionWithDate = {{3, "Ik stuur het verslag over twee weken rond."},
                                                            {5, "We besluiten de zeppelin te huren."}};

// The chunk answer dates the item ("29 januari 2026"); the deadline answer
// names the spoken phrase, which then stands as the deadline.
TEST_F(ServerRun, TheFourBModelAsksTheDeadlinesAfterItsCall)
{
    auto minutes = run(Qwen3Variant::Instruct4B, meeting(30, kActionWithDate));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].deadline, "over twee weken");
    EXPECT_EQ(minutes->decisions, std::vector<std::string>{"We besluiten de zeppelin te huren."});
    const auto notes = termijn_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("termijn=chunk=1/1 uitkomst=ok ")) << notes[0];
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0]["timings"]["calls_total"], 2) << "the extraction call and the deadline answer";
}

TEST_F(ServerRun, ABadDeadlineAnswerIsAnOutcomeAndTheDeadlinesStay)
{
    ScopedEnv bad({{"LLAMA_STANDIN_TERMIJN_BAD", "1"}});
    auto minutes = run(Qwen3Variant::Instruct4B, meeting(30, kActionWithDate));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].deadline, "29 januari 2026");
    const auto notes = termijn_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("termijn=chunk=1/1 uitkomst=json ")) << notes[0];
}

// A server refusing every schema would show a refusal for any call that
// sent one; the 1.7B model sends none and asks no deadlines.
TEST_F(ServerRun, TheSmallModelSendsNoSchemaAndTakesNoDeadlineStep)
{
    ScopedEnv refuse({{"LLAMA_STANDIN_REFUSE_SCHEMA", "1"}});
    auto minutes = run(Qwen3Variant::Instruct1_7B, meeting(30, kActionWithDate));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    EXPECT_TRUE(termijn_notes().empty());
    int posts = 0;
    for (const std::string& line : m_lines) {
        posts += line.starts_with("[LlamaServer] POST ");
        EXPECT_EQ(line.find("schema=true"), std::string::npos) << line;
        EXPECT_EQ(line.find("refus"), std::string::npos) << line;
    }
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].deadline, "29 januari 2026");
}

// Retired once the last chunk is answered: the reduce is refused, no
// emergency reduce follows and only the partial report exists. (A small
// context makes 7 small chunks; the stand-in counts a byte as a token.)
TEST_F(ServerRun, ARetiredHandleEndsTheRunWithoutAnEmergencyReduce)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto retire_at_end = [&](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
        if (done == total)
            m_server.server->retire();
    };
    auto result = run(Qwen3Variant::Instruct4B, meeting(350, {}), retire_at_end, 8192);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SummarizationError::Kind::EngineRetired) << result.error().display();
    EXPECT_EQ(progress.size(), 7u);
    EXPECT_EQ(m_printed.find("Emergency"), std::string::npos);
    EXPECT_EQ(m_printed.find("REDUCE failed"), std::string::npos);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_TRUE(m_reports[0]["reduce"].is_null());
}

} // namespace
} // namespace scribolant::summarization
