// Whole summarization runs on the one-shot program's stand-in: the single
// call, map-reduce over 3 and 7 chunks, the emergency reduce, cancellation,
// and the reports each run leaves.
#include "summarization/qwen3/run.h"

#include "meeting_fixture.h"
#include "summarization/qwen3/reduce.h"
#include "summarization/types/normalize.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;
using testing_support::meeting;


// Each report is kept twice: parsed for checks on single fields, and as raw text so a search for a
// transcript word covers every key and value, wherever it might turn up.
struct Report {
    json::Value value;
    std::string text;
};

// Holds the engine, the request builder and the recorders the run tests share. A test builds a
// request, passes it to run(), then reads m_progress and m_printed for that run and m_reports for
// all runs so far. Faults are set through environment variables before run(), and the numbers in
// SCRIBOLANT_STANDIN_FAULT_ON select calls counted over the whole test, not per run.
class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = testing::make_temp_dir("run");
        const fs::path model = m_folder / "qwen.gguf";
        testing::write_file(model, "stand-in model");
        // The engine points at the program built under standins/engines, so the prompts go through
        // a real child process with a context of 32768 tokens. The variables set with setenv reach
        // that child by inheritance.
        m_engine = Qwen3Engine{model.string(),
                               ProgramBackend{testing::build_dir() / "standins/engines/llama-completion"}, 32768,
                               Qwen3Variant::Instruct4B};
        ::setenv("SCRIBOLANT_STANDIN_CALLS", (m_folder / "calls").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the process and not to the fixture. A fault left set here
        // would also hit the next test run in the same process, so all four names are cleared even
        // when a test set none of them.
        for (const char* name : {"SCRIBOLANT_STANDIN_FAULT", "SCRIBOLANT_STANDIN_FAULT_ON", "SCRIBOLANT_STANDIN_CALLS",
                                 "SCRIBOLANT_STANDIN_PID_FILE"})
            ::unsetenv(name);
    }

    // The report writer captures this, so a request must not outlive its fixture. It stores the
    // report in memory and answers with success and an empty path, which means no report file is
    // written.
    SummarizeRequest request(std::vector<TranscriptSegment> segments)
    {
        SummarizeRequest r;
        r.session_id = "sessie-1";
        r.segments = std::move(segments);
        r.report_writer = [this](std::string_view, std::string_view, std::string_view data) {
            // The data arrives as a view, so the text is copied into an owned string before the
            // writer returns.
            m_reports.push_back({*json::parse_value(data), std::string(data)});
            return Result<std::optional<fs::path>, std::string>(std::optional<fs::path>());
        };
        return r;
    }

    // Runs and keeps what the run printed and reported.
    Result<MeetingSummary, SummarizationError> run(const SummarizeRequest& r, std::stop_token stop = {})
    {
        // Progress starts empty for each run, but m_reports is left alone. A test with two runs
        // therefore counts the reports of both.
        m_progress.clear();
        ::testing::internal::CaptureStdout();
        // The pair is recorded before the test's own hook is called, so m_progress already holds
        // the current step when the hook acts on it.
        auto result = qwen3_summarize(m_engine, r, stop, [this](std::uint64_t done, std::uint64_t total) {
            m_progress.emplace_back(done, total);
            if (m_on_progress)
                m_on_progress(done, total);
        });
        // Capture has to end before any assertion, or the failure text printed to stdout would be
        // swallowed with the run's output.
        m_printed = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // Counts matches in the output of the last run. The search resumes one character after the
    // start of a match, so overlapping ones count too: "aa" occurs twice in "aaa".
    std::size_t printed_count(std::string_view text) const
    {
        std::size_t count = 0;
        for (auto at = m_printed.find(text); at != std::string::npos; at = m_printed.find(text, at + 1))
            ++count;
        return count;
    }

    fs::path m_folder;
    Qwen3Engine m_engine;
    std::vector<Report> m_reports;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_progress;
    // Empty unless a test sets it before run(); it is called inside the run, on the thread that
    // reports the progress.
    std::function<void(std::uint64_t, std::uint64_t)> m_on_progress;
    std::string m_printed;
};

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The two marked sentences must come back as one decision and one action item, which shows that
// the transcript really travelled through prompt, program and parser. A single call reports
// progress twice, 0 of 1 and 1 of 1, whereas map-reduce starts at 1.
TEST_F(ProgramRun, SingleCallGivesMinutesProgressAndOneReport)
{
    auto minutes = run(request(meeting(30, {{4, "We besluiten de zeppelin te huren."},
                                               {7, "Ik stuur de offerte rond."}})));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    EXPECT_EQ(minutes->decisions, std::vector<std::string>{"We besluiten de zeppelin te huren."});
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].item, "Ik stuur de offerte rond.");
    EXPECT_EQ(minutes->action_items[0].owner, "Spreker 2");
    EXPECT_EQ(m_progress, (Progress{{0, 1}, {1, 1}}));
    EXPECT_EQ(printed_count("SINGLE RETRY"), 0u);

    ASSERT_EQ(m_reports.size(), 1u);
    const json::Value& report = m_reports[0].value;
    EXPECT_EQ(report["chunking_mode"], "single");
    EXPECT_EQ(report["session_id"], "sessie-1");
    // The range is half-open: 30 segments give [0,30], with 30 being one past the last index.
    EXPECT_EQ(report["chunks"][0]["segment_range"], json::Value::parse("[0,30]"));
    EXPECT_TRUE(report["reduce"].is_null());
    EXPECT_EQ(m_reports[0].text.find("zeppelin"), std::string::npos) << "no transcript text in a report";
}

// Two runs share one call count. The first run uses call 1, which is faulty, and call 2, its
// retry. The second run therefore has calls 3 and 4, and making both faulty leaves it no attempt
// to succeed with.
TEST_F(ProgramRun, AFirstOutputWithoutMinutesIsRetriedOnceCompactly)
{
    ::setenv("SCRIBOLANT_STANDIN_FAULT", "no-json", 1);
    ::setenv("SCRIBOLANT_STANDIN_FAULT_ON", "1", 1);
    auto minutes = run(request(meeting(30)));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    EXPECT_EQ(printed_count("[Qwen3] RETRY - First attempt failed, retrying with compact prompt\n"), 1u);
    EXPECT_EQ(printed_count("[Qwen3] SINGLE RETRY - Running CLI inference (n=4500,"), 1u) << m_printed;

    ::setenv("SCRIBOLANT_STANDIN_FAULT_ON", "3,4", 1);  // both attempts of the next run
    auto failed = run(request(meeting(30)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SummarizationError::Kind::InvalidJsonOutput);
    // The one report is that of the first run, since m_reports is not cleared between runs.
    EXPECT_EQ(m_reports.size(), 1u) << "no report for a failed single call";
}

// The check for segments comes before the first progress step, so not even 0 of 1 is reported, and
// the caller gets its own error kind instead of a failed inference.
TEST_F(ProgramRun, AnEmptyTranscriptEndsBeforeAnyCall)
{
    auto result = run(request({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SummarizationError::empty_transcript());
    EXPECT_TRUE(m_progress.empty());
    EXPECT_TRUE(m_reports.empty());
    EXPECT_EQ(printed_count("Running CLI inference"), 0u);
}

// The same decision is given at segments 10 and 600 and must appear once in the minutes. The
// reduce does that merge and logs it as 2->1, while the single action item passes unchanged as
// 1->1.
TEST_F(ProgramRun, MapReduceOverThreeChunks)
{
    auto minutes = run(request(meeting(1000, {{10, "We besluiten de zeppelin te huren."},
                                                 {600, "We besluiten de zeppelin te huren."},
                                                 {20, "Ik regel de zaal."}})));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    EXPECT_EQ(printed_count("[Qwen3] Using map-reduce strategy (3 chunks)\n"), 1u);
    EXPECT_EQ(m_progress, (Progress{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(printed_count("besluiten 2->1 (removed 1), actiepunten 1->1 (removed 0)\n"), 1u) << m_printed;
    EXPECT_EQ(minutes->decisions, std::vector<std::string>{"We besluiten de zeppelin te huren."});
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].item, "Ik regel de zaal.");
    EXPECT_EQ(printed_count("Emergency"), 0u);

    // A report is written once the chunks are done and again after the reduce. If the reduce were
    // lost, the first one would still describe the chunk calls.
    ASSERT_EQ(m_reports.size(), 2u);
    EXPECT_TRUE(m_reports[0].value["reduce"].is_null()) << "the partial report comes first";
    const json::Value& final_report = m_reports[1].value;
    EXPECT_EQ(final_report["reduce"]["input_chunk_count"], 3);
    EXPECT_EQ(final_report["reduce"]["dedup"]["besluiten_removed"], 1);
    // Walks the half-open ranges: the first must start at 0 and each next one where the previous
    // ended, so a gap or an overlap fails at once. Ending on 1000 then proves that every segment
    // was given to a chunk.
    std::uint64_t next = 0;
    for (const json::Value& chunk : final_report["chunks"]) {
        EXPECT_EQ(chunk["segment_range"][0], next);
        next = chunk["segment_range"][1].get<std::uint64_t>();
    }
    EXPECT_EQ(next, 1000u);
    for (const Report& report : m_reports) {
        EXPECT_EQ(report.value["chunking_mode"], "map-reduce");
        EXPECT_EQ(report.text.find("zeppelin"), std::string::npos);
        EXPECT_EQ(report.text.find("zaal"), std::string::npos);
    }
}

// 7 chunks: two intermediate reduces, then a final reduce whose output and
// compact retry are no minutes (calls 10 and 11), so an emergency reduce
// over summary, decisions and action items makes degraded minutes.
TEST_F(ProgramRun, AFailingFinalReduceFallsBackToTheEmergencyReduce)
{
    ::setenv("SCRIBOLANT_STANDIN_FAULT", "no-json", 1);
    ::setenv("SCRIBOLANT_STANDIN_FAULT_ON", "10,11", 1);
    // The fault numbers follow from the order of calls: 1 to 7 are the chunks, 8 and 9 the
    // intermediate reduces, 10 the final reduce and 11 its compact retry. A different chunk size
    // or batch size shifts these numbers, and the faults would then hit other calls. Calls from 12
    // on are answered normally, so the emergency reduce can succeed.
    auto minutes = run(request(meeting(2800, {{5, "We besluiten de zeppelin te huren."}})));
    ASSERT_TRUE(minutes) << minutes.error().display() << m_printed;
    EXPECT_EQ(printed_count("[Qwen3] Split into 2 batches of ~4 chunks each\n"), 2u) << "first and emergency reduce";
    EXPECT_EQ(printed_count("[Qwen3] REDUCE failed: Invalid JSON output: "), 1u) << m_printed;
    EXPECT_EQ(printed_count("[Qwen3] Emergency reduce sections: {\"actionItems\": true, \"attentionPoints\": false, "
                            "\"casuistiek\": false, \"decisions\": true, \"openQuestions\": false, \"summary\": true, "
                            "\"themas\": false}\n"),
              1u);
    EXPECT_EQ(printed_count("[Qwen3] Emergency reduce succeeded — summary marked as degraded\n"), 1u);
    const std::string note =
        "[Beperkte samenvatting — niet alle secties konden worden gegenereerd. Probeer opnieuw voor een volledige "
        "versie.] ";
    // Counted in bytes: the text has 114 characters, and the dash takes three bytes in UTF-8, so
    // 114 + 2 = 116.
    EXPECT_EQ(note.size(), 116u);
    EXPECT_TRUE(minutes->summary.starts_with(note)) << minutes->summary;
    EXPECT_EQ(minutes->decisions, std::vector<std::string>{"We besluiten de zeppelin te huren."});
    EXPECT_TRUE(minutes->themas.empty()) << "the emergency reduce asks no themes";
    ASSERT_EQ(m_reports.size(), 2u);
    // The count is that of the original chunks, 7, and not of the 2 batch results that the final
    // reduce was given.
    EXPECT_EQ(m_reports[1].value["reduce"]["input_chunk_count"], 7);
}

// The intermediate reduces must not ask for decisions or action items, so both keys are forced to
// false whatever the caller chose: decisions goes from true to false here. Other keys pass
// through, and without a caller map the two false entries are still present.
TEST(ReducePieces, BatchesNeverAskDecisionsOrActionItems)
{
    const SectionMap caller = {{"decisions", true}, {"themas", false}};
    EXPECT_EQ(batch_section_map(caller), (SectionMap{{"actionItems", false}, {"decisions", false}, {"themas", false}}));
    EXPECT_EQ(batch_section_map(std::nullopt), (SectionMap{{"actionItems", false}, {"decisions", false}}));
    EXPECT_EQ(summaries_text({"{\"a\":1}", "{\"b\":2}"}), "{\"a\":1}\n\n{\"b\":2}");
    EXPECT_EQ(final_reduce_reserve(Qwen3Variant::Instruct4B), 6000u);
    EXPECT_EQ(final_reduce_reserve(Qwen3Variant::Instruct1_7B), 6500u);
    // The span runs from the first opening brace to the last closing one, without matching pairs;
    // in the first case it therefore takes in the stray brace after "nog". When the last closing
    // brace lies before the first opening one, or there are no braces, the whole output is
    // returned.
    struct Case {
        std::string output;
        std::string span;
    };
    const std::vector<Case> cases = {
        {"woorden {\"a\":{\"b\":1}} nog } eind", "{\"a\":{\"b\":1}} nog }"},
        {"eerst } dan {", "eerst } dan {"},
        {"geen accolades", "geen accolades"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli_answer_span(c.output), c.span) << c.output;
}

// The token fires while chunk 2 of 3 runs (the stand-in of call 2 waits):
// the run ends with UserCancelled before chunk 3 and still reports the
// owner names rejected meanwhile.
TEST_F(ProgramRun, ATokenFiredInChunkTwoEndsTheRunBeforeChunkThree)
{
    const fs::path pid_file = m_folder / "pid";
    ::setenv("SCRIBOLANT_STANDIN_PID_FILE", pid_file.c_str(), 1);
    ::setenv("SCRIBOLANT_STANDIN_FAULT", "slow=600000", 1);
    ::setenv("SCRIBOLANT_STANDIN_FAULT_ON", "2", 1);
    // The stop source and the flag are declared before the thread that refers to them. Locals are
    // destroyed in reverse order, so the thread is joined while both still exist.
    std::stop_source stop;
    std::atomic<bool> chunk_one{false};
    m_on_progress = [&](std::uint64_t done, std::uint64_t) {
        if (done != 1)
            return;
        // The refused name is not handed to the run in any way, yet the run must print a count of
        // 1 for it. The tally thus lives outside both calls, and normalizing names elsewhere
        // during a run would change the printed number.
        ActionItemReading reading;  // a lower-case owner name: refused
        reading.item = "Offerte sturen";
        reading.wie_naam = json::Value("jansen");
        normalize_action_item(reading);
        std::error_code ignored;
        // Call 1 may have left its own pid file. Removing it before chunk_one is set means that a
        // file seen after the flag belongs to call 2; in the other order the canceller could fire
        // on the old file, before chunk 2 runs.
        fs::remove(pid_file, ignored);
        chunk_one = true;
    };
    // Polls every 20 ms until chunk 1 is done and call 2 has written its pid file. The thread's
    // own token ends the loop too: if the run returns early, the destructor requests a stop and
    // the join does not hang.
    std::jthread canceller([&](std::stop_token end) {
        while (!end.stop_requested() && !(chunk_one && fs::exists(pid_file)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    auto result = run(request(meeting(1000)), stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SummarizationError::user_cancelled());
    EXPECT_EQ(m_progress, (Progress{{1, 3}}));
    EXPECT_EQ(printed_count("Chunk 3/3"), 0u);
    EXPECT_EQ(printed_count("[Qwen3] Eigenaarnamen afgekeurd door het hoofdletterfilter: 1\n"), 1u) << m_printed;
    // Cancelling during the chunks comes before the partial report, so neither of the two
    // map-reduce reports exists.
    EXPECT_TRUE(m_reports.empty());
}

} // namespace
} // namespace scribolant::summarization
