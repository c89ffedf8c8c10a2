// The shared steps of a summary run: input cleaning, the wait for a
// transcription's child, the context rule and the fresh start after a
// retired engine.
#include "summarization/commands/run_steps.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "run_fixtures.h"
#include "transcription/commands/transcription_state.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scribolant;
using namespace scribolant::summarization;
using namespace scribolant::summarization::testing;
using model_manifest::ModelSelection;

TEST(RunInputs, CleaningTable)
{
    std::vector<std::string> sixty;
    // Entry 9 is blank and the limit of 50 applies before blanks are dropped: entries 0 to 49 are
    // taken and one falls out, which leaves 49 names ending in "Naam 49". Dropping blanks first
    // would give 50 names ending in "Naam 50".
    for (int i = 0; i < 60; ++i)
        sixty.push_back(i == 9 ? "   " : "  Naam " + std::to_string(i) + " ");
    const auto names = clean_speaker_names(sixty);
    ASSERT_EQ(names.size(), 49u);
    EXPECT_EQ(names.front(), "Naam 0");
    EXPECT_EQ(names.back(), "Naam 49");
    EXPECT_TRUE(clean_speaker_names(std::nullopt).empty());

    std::string long_name;
    for (int i = 0; i < 125; ++i)
        long_name += "é";  // 250 bytes
    const auto cut = clean_speaker_names(std::vector<std::string>{long_name});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(utf8::scalar_count(cut[0]), 125u);  // under 200 characters: kept whole
    // The limit is 200 characters, not bytes, so these 250 single-byte letters are cut while the
    // 250 bytes above are not.
    const auto longer = clean_speaker_names(std::vector<std::string>{std::string(250, 'a')});
    EXPECT_EQ(longer.at(0), std::string(200, 'a'));

    // Alternates one-byte and two-byte characters, 60 characters in 90 bytes. Cutting by bytes
    // would keep fewer than 50 characters or split one of them.
    std::string date60;
    for (int i = 0; i < 60; ++i)
        date60 += i % 2 ? "ë" : "1";
    EXPECT_EQ(utf8::scalar_count(*clean_recording_date(date60)), 50u);
    // A date is not trimmed: blanks stay as they are, and only an empty or absent value gives no
    // date. Instructions below differ, as blanks alone count as none there.
    EXPECT_EQ(clean_recording_date(std::string("   ")), std::string("   "));
    EXPECT_FALSE(clean_recording_date(std::string()));
    EXPECT_FALSE(clean_recording_date(std::nullopt));

    EXPECT_FALSE(clean_custom_instructions(std::string(" \t\n ")));
    EXPECT_FALSE(clean_custom_instructions(std::nullopt));
    // Trimming comes before the cut. In the other order the three leading spaces would use up part
    // of the 500, and only 497 letters would remain.
    const auto instructions = clean_custom_instructions("   " + std::string(600, 'x'));
    EXPECT_EQ(*instructions, std::string(500, 'x'));
    std::string dutch;
    for (int i = 0; i < 300; ++i)
        dutch += "ü";  // 600 bytes, 300 characters
    EXPECT_EQ(*clean_custom_instructions(dutch), dutch);
}

TEST(WhisperWait, ReportsEachChildAndWaitsForTheTableToEmpty)
{
    transcription::TranscriptionState state;
    EXPECT_TRUE(running_whisper_children(state).empty());
    // An empty table returns at once, whatever the limit. The hour used here and below is far
    // longer than a test may take, so a wait that should not happen is easy to notice.
    EXPECT_TRUE(wait_for_whisper_children(state, std::chrono::hours(1), std::chrono::milliseconds(1), {}));

    auto busy = std::make_shared<transcription::WhisperSlot>();
    auto empty = std::make_shared<transcription::WhisperSlot>();
    state.children["a"] = busy;
    state.children["b"] = empty;
    {
        // This thread holds the slot's mutex, so the report must only try the lock; waiting for it
        // would never end. That is why the pid reads "locked", while the free slot without a child
        // reads "no-process".
        std::lock_guard held(busy->mutex);
        const auto reports = running_whisper_children(state);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].session_id, "a");
        EXPECT_EQ(reports[0].pid_text, "locked");
        EXPECT_EQ(reports[1].session_id, "b");
        EXPECT_EQ(reports[1].pid_text, "no-process");
    }
    // Both slots still have an entry in the table, and neither has a child. The wait looks at the
    // table and not at processes, so it runs into its 20 ms limit.
    EXPECT_FALSE(wait_for_whisper_children(state, std::chrono::milliseconds(20), std::chrono::milliseconds(5), {}));

    std::stop_source shutdown;
    shutdown.request_stop();
    // A stop that was requested beforehand ends the wait with false, the same answer as a timeout;
    // the caller has to consult the token to tell them apart.
    EXPECT_FALSE(wait_for_whisper_children(state, std::chrono::hours(1), std::chrono::milliseconds(5), shutdown.get_token()));

    // Empties the table from another thread, under its mutex, while the wait below is polling. The
    // thread is declared after the state and is therefore joined before the state is destroyed.
    std::jthread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(state.children_mutex);
        state.children.clear();
    });
    EXPECT_TRUE(wait_for_whisper_children(state, std::chrono::hours(1), std::chrono::milliseconds(5), {}));
}

TEST(LowRam, PauseFrom8GbDownAndStopEndsIt)
{
    EXPECT_TRUE(low_ram_pause_due(8));
    EXPECT_TRUE(low_ram_pause_due(4));
    EXPECT_FALSE(low_ram_pause_due(9));
    std::stop_source stop;
    stop.request_stop();
    // False means that the pause was cut short and the run should not go on; true means that the
    // full time passed.
    EXPECT_FALSE(pause_or_stopped(std::chrono::hours(1), stop.get_token()));
    EXPECT_TRUE(pause_or_stopped(std::chrono::milliseconds(1), {}));
}

TEST(RunContext, LowersToTheEstimateOrKeepsTheSelection)
{
    const auto& constants = model_manifest::load_builtin_manifest().placement;
    const std::vector<TranscriptSegment> transcript = {{"1", 0, 2, "Goedemorgen, we beginnen.", std::string("Jan")}};
    ModelSelection selection{"qwen3-4b-instruct", "q8_0", "t", std::nullopt, -1, 32768, false};
    diag::Capture quiet;
    // The selection's 32768 acts as the ceiling. One short sentence needs far less, so the planned
    // context must come out below it.
    const PlannedContext planned = plan_run_context(selection, transcript, {}, constants);
    ASSERT_TRUE(planned.estimate);
    EXPECT_EQ(planned.ctx, plan_summary_context(32768, planned.estimate->needed, constants));
    EXPECT_LT(planned.ctx, 32768u);

    // No estimate can be made for this id, so the selected context stays as it was instead of
    // being lowered on a guess.
    selection.model_id = "some-other-model";
    const PlannedContext kept = plan_run_context(selection, transcript, {}, constants);
    EXPECT_FALSE(kept.estimate);
    EXPECT_EQ(kept.ctx, 32768u);
}

// Runs the fresh start once with all services working, then three times with one broken step each,
// in the order in which the steps depend on each other: selection, model path, engine.
TEST(FreshStart, EachFailureBecomesItsError)
{
    auto state = std::make_shared<SummarizationState>();
    RunServices services;
    services.runtime = machine_runtime({});
    services.manifest = &model_manifest::load_builtin_manifest();
    const ModelSelection chosen{"qwen3-4b-instruct", "q8_0", "again", std::nullopt, -1, 16384, false};
    services.select_model = [&]() -> Result<ModelSelection, std::string> { return chosen; };
    services.resolve_model_path = [](const std::string&) -> Result<std::string, std::string> {
        return std::string("/m/new.gguf");
    };
    services.create_engine = [](const SummarizationConfig& config, SharedHandle server) -> Result<SharedEngine, SummarizationError> {
        return SharedEngine(std::make_shared<NamedEngine>(config, std::move(server)));
    };
    // Stands for the settings of the original run. Model type and context differ from the new
    // selection on purpose, so it shows that those two are replaced while the temperature carries
    // over.
    SummarizationConfig page;
    page.engine_type = "qwen3-4b";
    page.max_context_length = 4096;
    page.temperature = 0.5f;
    diag::Capture quiet;

    auto fresh = fresh_start_after_retirement(*state, services, page, {}, {}, "no_gpu");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->config.engine_type, "qwen3-4b-instruct");
    EXPECT_EQ(fresh->config.model_paths, std::vector<std::string>{"/m/new.gguf"});
    EXPECT_EQ(fresh->config.max_context_length, 16384u);
    EXPECT_EQ(fresh->config.temperature, 0.5f);
    ASSERT_TRUE(fresh->server);
    EXPECT_EQ(fresh->server->model_path, "/m/new.gguf");
    EXPECT_TRUE(state->engine_cache.engines.empty());  // the new engine is the caller's alone

    // Each failing set starts again from the working services, so only the one replaced step can
    // cause the error.
    auto failing = services;
    failing.select_model = []() -> Result<ModelSelection, std::string> { return Err(std::string("geen model")); };
    EXPECT_EQ(fresh_start_after_retirement(*state, failing, page, {}, {}, "no_gpu").error(),
              SummarizationError::inference_failed("geen model"));
    failing = services;
    failing.resolve_model_path = [](const std::string&) -> Result<std::string, std::string> {
        return Err(std::string("LLM model niet gevonden."));
    };
    // The path's own message is dropped in favour of a fixed text, and the error kind is
    // engine_retired; the other two steps give inference_failed with the text of the underlying
    // error.
    EXPECT_EQ(fresh_start_after_retirement(*state, failing, page, {}, {}, "no_gpu").error(),
              SummarizationError::engine_retired("model-pad onbekend na vervanging"));
    failing = services;
    failing.create_engine = [](const SummarizationConfig&, SharedHandle) -> Result<SharedEngine, SummarizationError> {
        return Err(SummarizationError::model_not_found("/m/new.gguf"));
    };
    EXPECT_EQ(fresh_start_after_retirement(*state, failing, page, {}, {}, "no_gpu").error(),
              SummarizationError::inference_failed("Model not found at path: /m/new.gguf"));
}
