/*
 * Lets a test drive the pipeline's run code with scripted stages in place of real ones. Harness
 * owns the states and shares them through env(), while claim() reserves the pipeline and gives the
 * RunState that the run code works on. ScriptedStages notes a stage call, then runs the test's
 * script or plays a finished stage. Each emitted event is stored with the claim and checkpoint as
 * they stood at that moment, so a test can check order as well as content. The callbacks in an
 * environment point back to the harness, which must outlive it.
 */
#pragma once
// A run environment for tests: the states, an event recorder, a counting
// power backend and scripted stages.

#include "audio_ingest/session_folder.h"
#include "diarization/commands/diarization_state.h"
#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/run_task.h"
#include "pipeline_log/pipeline_log_state.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::pipeline::test {

struct Event {
    std::string name;
    json::Value payload;
    // At the moment of emission: the run's checkpoint on disk, the pipeline
    // still claimed.
    bool checkpoint_present = false;
    // True when some session holds the pipeline; it does not say that this event's session is the
    // holder.
    bool claimed = false;
};

// When the test has failed, prints every "pipeline:error" among `events`:
// the assertions say what was missing, the payload says why the run ended.
template <class Events>
void print_errors_of_failed_test(const Events& events)
{
    // HasFailure covers the whole test so far, so in a table loop a later row's harness also
    // prints its errors once an earlier row has failed.
    if (!::testing::Test::HasFailure())
        return;
    for (const auto& event : events)
        if (event.name == event_names::error)
            std::cout << "pipeline:error seen: " << event.payload.dump() << std::endl;
}

class CountingPower final : public platform::PowerBackend {
public:
    // Counts requests and never goes down, so it shows how many holds were taken;
    // SleepPrevention::refcount() shows whether they were released. Atomic because a run may be on
    // another thread than the test.
    std::atomic<int> holds{0};
    Result<std::unique_ptr<platform::PowerHold>, std::string> hold(platform::PowerScope, std::string_view) override
    {
        ++holds;
        return std::unique_ptr<platform::PowerHold>(std::make_unique<platform::PowerHold>());
    }
};

// Each stage runs its script; without one it behaves as a finished stage:
// transcription gives one segment, diarization and the minutes release the
// claim and send their closing event.
class ScriptedStages final : public PipelineStages {
public:
    using Transcribe = std::function<Result<std::vector<transcription::TranscriptSegment>, PipelineError>(
        RunEnvironment&, RunState&)>;
    using Step = std::function<Status<PipelineError>(RunEnvironment&, RunState&)>;

    // Set the scripts before the run starts: the stage methods read them without the mutex, which
    // guards only calls.
    Transcribe on_transcribe;
    Step on_diarize;
    Step on_summarize;

    std::mutex mutex;
    std::vector<std::string> calls;

    Result<std::vector<transcription::TranscriptSegment>, PipelineError> transcribe(RunEnvironment& env,
                                                                                    RunState& run) override
    {
        // Noted before the script runs, so a stage that fails or throws still appears in calls.
        note("transcribe");
        if (on_transcribe)
            return on_transcribe(env, run);
        // Transcription keeps the claim, because the same run goes on to diarization with the
        // segment returned here.
        run_set_stage(env, run, "transcribing");
        return std::vector<transcription::TranscriptSegment>{{"seg-0", 0.0, 1.0, "Hallo.", {}, false, {}}};
    }
    Status<PipelineError> diarize_to_review(RunEnvironment& env, RunState& run) override
    {
        note("diarize");
        if (on_diarize)
            return on_diarize(env, run);
        run_set_stage(env, run, "diarizing");
        // The claim goes before the closing event, so whoever receives that event finds the
        // pipeline free for a next run.
        run_finish(env, run);
        run_emit(env, run, event_names::awaiting_speaker_review, speaker_review_payload(run.request.session_id, false));
        return Ok{};
    }
    Status<PipelineError> summarize_to_completion(RunEnvironment& env, RunState& run) override
    {
        note("summarize");
        if (on_summarize)
            return on_summarize(env, run);
        run_set_stage(env, run, "summarizing");
        run_finish(env, run);
        run_emit(env, run, event_names::completed, session_payload(run.request.session_id));
        return Ok{};
    }

    std::vector<std::string> seen()
    {
        // Gives a copy, so the caller can compare it after the lock is gone.
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    void note(std::string name)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(name));
    }
};

inline bool has_checkpoint(std::string_view session_id)
{
    // A load that fails and a load that finds nothing both give false; a test that must tell them
    // apart has to call checkpoint_load itself.
    auto loaded = checkpoint_load(session_id);
    return loaded && loaded->has_value();
}

struct Harness {
    // Shared pointers, so that every environment from env() works on these same objects and a test
    // sees here what a run changed.
    std::shared_ptr<PipelineManagerState> manager = std::make_shared<PipelineManagerState>();
    std::shared_ptr<pipeline_log::PipelineLogState> log = std::make_shared<pipeline_log::PipelineLogState>();
    std::shared_ptr<transcription::TranscriptionState> transcription = transcription::transcription_state_new();
    std::shared_ptr<diarization::DiarizationState> diarization = std::make_shared<diarization::DiarizationState>();
    std::shared_ptr<summarization::SummarizationState> summarization =
        std::make_shared<summarization::SummarizationState>();
    std::shared_ptr<ScriptedStages> stages = std::make_shared<ScriptedStages>();
    // Borrowed: power owns the backend, so this pointer is good only while power lives.
    CountingPower* power_backend = nullptr;
    std::unique_ptr<platform::SleepPrevention> power;

    std::mutex events_mutex;
    std::vector<Event> events;

    Harness()
    {
        auto backend = std::make_unique<CountingPower>();
        // Taken before the move below, which leaves backend null.
        power_backend = backend.get();
        power = std::make_unique<platform::SleepPrevention>(std::move(backend));
    }
    ~Harness() { print_errors_of_failed_test(recorded()); }

    RunEnvironment env()
    {
        RunEnvironment e;
        e.manager = manager;
        e.pipeline_log = log;
        e.transcription = transcription;
        e.diarization = diarization;
        e.summarization = summarization;
        e.stages = stages;
        e.emit = [this](std::string_view name, const json::Value& payload) {
            const std::string session = payload.value("session_id", std::string());
            // The disk and the manager are read before events_mutex is taken, so the lock covers
            // only the append.
            Event event{std::string(name), payload, has_checkpoint(session),
                        pipeline_manager_active_session(*manager).has_value()};
            std::lock_guard lock(events_mutex);
            events.push_back(std::move(event));
        };
        e.acquire_power = [this] { return power->acquire(); };
        // Mains power, which is why the flow test expects "ac" as the power source in the log
        // entry.
        e.on_battery = [] { return false; };
        return e;
    }

    std::vector<Event> recorded()
    {
        std::lock_guard lock(events_mutex);
        return events;
    }
    std::vector<std::string> event_names_seen()
    {
        std::vector<std::string> names;
        for (const Event& e : recorded())
            names.push_back(e.name);
        return names;
    }

    // Claims the pipeline and prepares the run as the commands do.
    RunState claim(PipelineRequest request, ProcessingPriority priority = ProcessingPriority::Background)
    {
        // The session id is used here, before the request is moved into the run.
        auto claimed = pipeline_manager_claim_run(*manager, request.session_id, priority);
        EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
        RunState run;
        run.request = std::move(request);
        // A refused claim marks the test as failed but still returns a run, one without the
        // generation and stop token of a claim.
        if (claimed) {
            run.generation = claimed->generation;
            run.stop = claimed->stop;
        }
        return run;
    }
};

inline std::filesystem::path sessions_dir()
{
    auto root = audio_ingest::sessions_root();
    // ASSERT_TRUE needs a function that returns void, so a failed lookup is reported here and an
    // empty path goes back.
    EXPECT_TRUE(root) << (root ? "" : root.error());
    return root ? *root : std::filesystem::path();
}


} // namespace scribolant::pipeline::test
