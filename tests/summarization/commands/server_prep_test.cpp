// Server preparation: the launch sizing, the reuse-or-replace decision, the
// stop after a job, the release before a GPU transcription and the
// CPU-fallback notice.
#include "summarization/commands/server_prep.h"

#include "common/diag.h"
#include "run_fixtures.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scribolant;
using namespace scribolant::summarization;
using namespace scribolant::summarization::testing;
using model_manifest::ModelSelection;

namespace {

// The layer count is read after the move, which works because braces evaluate left to right and a
// moved-from optional still counts as holding a value. With a GPU id the result is 99 layers,
// without one -1.
ModelSelection four_b(std::optional<std::string> gpu_id = std::nullopt, std::uint32_t ctx = 8192)
{
    return ModelSelection{"qwen3-4b-instruct", "q8_0", "test", std::move(gpu_id), gpu_id ? 99 : -1, ctx, false};
}

const std::string kGpu = "GPU-12345678-1234-1234-1234-123456789abc";

} // namespace

// Each step changes one input and expects the reason to name the first rule that applies, so the
// start of the reason shows which rule decided.
TEST(LaunchSizing, AvailabilityFollowsLatchThenGpuIdThenGate)
{
    SummarizationState state;
    Machine machine;
    auto runtime = machine_runtime(machine);

    LaunchSizing gate = plan_server_launch(state, four_b(), "no_gpu", 0.0, 8192, *runtime);
    EXPECT_TRUE(gate.plan.reason.starts_with("gate_no_gpu+")) << gate.plan.reason;
    // No GPU is named, so the video memory stays unreported although the machine has 20000 MiB
    // free.
    EXPECT_FALSE(gate.vram_free_mib);
    EXPECT_EQ(gate.ram_available_mib, 64000u);

    LaunchSizing gpu = plan_server_launch(state, four_b(kGpu), "supported", 0.0, 8192, *runtime);
    EXPECT_EQ(gpu.plan.route, PlacementRoute::GpuAll) << gpu.plan.reason;
    EXPECT_EQ(gpu.vram_free_mib, 20000u);

    // The runtime made earlier holds its own copy of the old value, so the next call needs a new
    // one. Unknown video memory leads to the CPU route rather than to an assumption that the model
    // fits.
    machine.vram_free_mib.reset();
    LaunchSizing unknown = plan_server_launch(state, four_b(kGpu), "supported", 0.0, 8192, *machine_runtime(machine));
    EXPECT_EQ(unknown.plan.route, PlacementRoute::Cpu);
    EXPECT_TRUE(unknown.plan.reason.starts_with("vram_free_unknown")) << unknown.plan.reason;
    EXPECT_FALSE(unknown.vram_free_mib);

    state.cpu_fallback->store(true);
    // Uses the first runtime again, which still reports 20000 MiB. Only the latch can therefore
    // explain why this GPU selection loses its GPU plan.
    LaunchSizing latched = plan_server_launch(state, four_b(kGpu), "supported", 0.0, 8192, *runtime);
    EXPECT_TRUE(latched.plan.reason.starts_with("gate_wpcf_latched+")) << latched.plan.reason;
    EXPECT_FALSE(latched.vram_free_mib);
}

// Without figures nothing can be calculated, so the plan is the CPU with the requested context
// passed through. Zero layers and zero RAM need mean "not known" here, and both readings stay
// empty although the runtime could supply them.
TEST(LaunchSizing, AModelWithoutMemoryProfileGetsTheFixedCpuPlan)
{
    SummarizationState state;
    auto runtime = machine_runtime({});
    ModelSelection unknown = four_b();
    unknown.model_id = "whisper-large-v3";  // in the catalogue, but no language-model figures
    LaunchSizing sizing = plan_server_launch(state, unknown, "supported", 0.0, 4096, *runtime);
    EXPECT_EQ(sizing.plan.route, PlacementRoute::Cpu);
    EXPECT_EQ(sizing.plan.reason, "no_memory_profile");
    EXPECT_EQ(sizing.plan.ctx, 4096u);
    EXPECT_EQ(sizing.plan.gpu_layers, 0u);
    EXPECT_EQ(sizing.plan.layer_count, 0u);
    EXPECT_FALSE(sizing.plan.kv_f16);
    EXPECT_TRUE(sizing.plan.flash_attn);
    EXPECT_EQ(sizing.plan.ram_need_mib, 0u);
    EXPECT_FALSE(sizing.ram_available_mib);
    EXPECT_FALSE(sizing.vram_free_mib);
}

// Each row changes one property against the current handle and states whether that handle may
// serve the next run. Reuse has to leave everything in place; replacement has to retire the old
// handle and empty the engine cache.
TEST(EnsureServer, ReuseOrReplaceTable)
{
    struct Case {
        const char* name;
        std::string path;
        ModelSelection selection;
        std::uint32_t ctx;
        bool latch;
        bool reused;
    };
    // The current handle: /m/a.gguf, not thinking, on the CPU without GPU id, ctx 8192.
    const std::vector<Case> cases = {
        {"same everything", "/m/a.gguf", four_b(), 8192, false, true},
        {"other file", "/m/b.gguf", four_b(), 8192, false, false},
        {"other ctx alone", "/m/a.gguf", four_b(), 4096, false, false},
        {"thinking differs", "/m/a.gguf", [] { auto s = four_b(); s.thinking_model = true; return s; }(), 8192, false,
         false},
        {"GPU named, no latch", "/m/a.gguf", four_b(kGpu), 8192, false, false},
        {"GPU named, latch on a CPU handle", "/m/a.gguf", four_b(kGpu), 8192, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<SummarizationState>();
        Machine machine;
        machine.vram_free_mib.reset();  // keeps a GPU-named first plan on the CPU
        auto runtime = machine_runtime(machine);
        diag::Capture capture;
        SharedHandle first = ensure_server_for_run(*state, "/m/a.gguf", four_b(), "no_gpu", 8192, runtime);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->launch_plan.route, PlacementRoute::Cpu);
        // The handle points to the same notes and latch as the state, so what the server records
        // later is visible there without copying.
        EXPECT_EQ(first->notes, state->notes);
        EXPECT_EQ(first->cpu_fallback, state->cpu_fallback);
        // A null engine serves as a marker: the key alone shows whether the cache was emptied.
        state->engine_cache.engines["k"] = nullptr;
        // Set only after the first handle exists, so that handle was planned without the latch in
        // each row.
        state->cpu_fallback->store(c.latch);

        SharedHandle second = ensure_server_for_run(*state, c.path, c.selection, "no_gpu", c.ctx, runtime);
        ASSERT_TRUE(second);
        EXPECT_EQ(second == first, c.reused);
        EXPECT_EQ(first->retired.load(), !c.reused);
        EXPECT_EQ(state->engine_cache.engines.empty(), !c.reused);
        EXPECT_EQ(current_server_handle(*state), second);
        if (c.latch && !c.reused) {
            EXPECT_TRUE(second->launch_plan.reason.starts_with("gate_wpcf_latched")) << second->launch_plan.reason;
        }
    }
}

TEST(EnsureServer, PlacementLineAndGpuIdOnlyOnGpuRoutes)
{
    SummarizationState state;
    auto runtime = machine_runtime({});
    diag::Capture capture;
    SharedHandle gpu = ensure_server_for_run(state, "/m/a.gguf", four_b(kGpu), "supported", 8192, runtime);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->gpu_id, kGpu);
    ASSERT_TRUE(gpu->launch_inputs);
    // The readings used for the decision are stored with the handle, so they stay available after
    // the machine's memory has changed.
    EXPECT_EQ(gpu->launch_inputs->vram_free_mib, 20000u);
    EXPECT_EQ(gpu->launch_inputs->ram_available_mib, 64000u);
    EXPECT_EQ(gpu->launch_inputs->model_id, "qwen3-4b-instruct");
    const std::string line = capture.texts().at(0);
    EXPECT_TRUE(line.starts_with("[SummarizationState] Plaatsing: route=gpu_all reden=")) << line;
    EXPECT_NE(line.find(" ctx=8192 lagen="), std::string::npos) << line;

    state.cpu_fallback->store(true);
    // The other model file rules out reuse. The selection still names a GPU, but the handle must
    // not carry its id when the plan runs on the CPU.
    SharedHandle cpu = ensure_server_for_run(state, "/m/b.gguf", four_b(kGpu), "supported", 8192, runtime);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->launch_plan.route, PlacementRoute::Cpu);
    EXPECT_FALSE(cpu->gpu_id);
}

// A missing engine layout gives a null handle, no log line and an unchanged state, so the caller
// has to test the result before using it.
TEST(EnsureServer, NoLayoutGivesNoHandleAndAnEmptySlot)
{
    SummarizationState state;
    Machine machine;
    machine.layout_ok = false;
    diag::Capture capture;
    EXPECT_FALSE(ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 8192, machine_runtime(machine)));
    EXPECT_FALSE(state.server);
    EXPECT_TRUE(capture.texts().empty());
}

TEST(EnsureServer, AnUnconfirmedStopHandsBackTheRetiredHandleAndNotesIt)
{
    SummarizationState state;
    auto runtime = machine_runtime({});
    SharedHandle first = ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 8192, runtime);
    ASSERT_TRUE(first);
    // The stub keeps running until this flag is set, so the attempt to stop it below cannot be
    // confirmed.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    first->child = std::make_unique<StubChild>(ended);

    diag::Capture capture;
    // The other context size forces a replacement. Because the old process may still hold its
    // memory, no second server is prepared and the caller gets the old handle back; a non-null
    // result therefore has to be checked for retired as well.
    SharedHandle again = ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 4096, runtime);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(first->retired);
    EXPECT_EQ(current_server_handle(state), first);
    EXPECT_TRUE(capture.contains("[SummarizationState] Vorige server niet bevestigd gestopt — geen nieuwe server"));
    // Taking the notes also empties the list, which the counts below depend on.
    EXPECT_EQ(engine_notes_take(state), std::vector<std::string>{"server_replace=stop_unconfirmed"});

    // With 16 ordinary notes already kept, no further note; deadline notes do not count.
    for (int i = 0; i < 16; ++i)
        state.notes->texts.push_back(i < 2 ? "termijn=x" : "note");
    ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 4096, runtime);
    // Two of the 16 notes are deadline notes, so only 14 count towards the limit and one more is
    // added, making 17.
    EXPECT_EQ(state.notes->texts.size(), 17u);
    for (int i = 0; i < 2; ++i)
        state.notes->texts.push_back("note");
    ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 4096, runtime);
    // The ordinary notes now number 14 + 1 + 2 = 17, past the limit of 16, so the call adds
    // nothing and the total stays at 17 + 2 = 19.
    EXPECT_EQ(state.notes->texts.size(), 19u);

    // The retired handle is never reused: once it ends, a new one replaces it.
    *ended = true;
    // File and context match those of the first handle, so its retired flag is the only thing that
    // prevents reuse.
    SharedHandle fresh = ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 8192, runtime);
    EXPECT_NE(fresh, first);
    EXPECT_FALSE(fresh->retired);
}

// Goes through the three outcomes in order on one state: no server, a child that will not end, and
// the same child once it has ended.
TEST(StopAfterJob, ReportsNoneStoppedOrUnconfirmed)
{
    auto state = std::make_shared<SummarizationState>();
    {
        diag::Capture capture;
        EXPECT_EQ(report_server_after_job(*state), (StopReport{std::nullopt, "none"}));
        EXPECT_TRUE(capture.texts().empty());
    }
    auto runtime = machine_runtime({});
    SharedHandle handle = ensure_server_for_run(*state, "/m/a.gguf", four_b(), "no_gpu", 8192, runtime);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    handle->child = std::make_unique<StubChild>(ended);
    {
        diag::Capture capture;
        StopReport report = report_server_after_job(*state);
        EXPECT_EQ(report.status, "stop_unconfirmed");
        EXPECT_EQ(report.ctx_fallback, ctx_fallback_summary(*handle));
        EXPECT_TRUE(capture.contains("[SummarizationState] Server na de taak: stop niet bevestigd"));
        // An unconfirmed stop keeps the handle in the state, so that a later stop can still reach
        // the process; the retired flag keeps new runs from using it.
        EXPECT_EQ(current_server_handle(*state), handle);  // kept, retired
        EXPECT_TRUE(handle->retired);
    }
    *ended = true;
    diag::Capture capture;
    // Unlike the report above, this path goes through the task guard, which holds the run lock.
    auto guard = acquire_summary_task_guard(state, {});
    ASSERT_TRUE(guard);
    EXPECT_EQ(stop_server_after_task(*guard).status, "stopped");
    EXPECT_TRUE(capture.contains("[SummarizationState] Server na de taak: gestopt"));
    EXPECT_FALSE(state->server);
    // The guard variable still exists here, so the lock was given up by the stop itself and not by
    // leaving the scope.
    EXPECT_FALSE(state->run_lock.held());
}

// Runs once with a child that ends and once with one that does not. Retiring the handle and
// emptying the engine cache happen in both cases; only the slot in the state depends on the
// confirmation.
TEST(GpuRelease, RetiresClearsAndStopsWithConfirmation)
{
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends);
        SummarizationState state;
        SharedHandle handle = ensure_server_for_run(state, "/m/a.gguf", four_b(), "no_gpu", 8192, machine_runtime({}));
        handle->child = std::make_unique<StubChild>(std::make_shared<std::atomic<bool>>(ends));
        state.engine_cache.engines["k"] = nullptr;
        diag::Capture capture;
        auto release = release_llm_for_gpu_transcription(state, {});
        ASSERT_TRUE(release);
        // The lock is still held after the call, even when the stop was not confirmed, so a
        // summary run cannot start a server in between.
        EXPECT_TRUE(state.run_lock.held());
        EXPECT_EQ(release->outcome, ends ? "stopped" : "stop_unconfirmed");
        EXPECT_TRUE(handle->retired);
        EXPECT_TRUE(state.engine_cache.engines.empty());
        // The slot is emptied only after a confirmed stop; otherwise the running child would no
        // longer be reachable through the state.
        EXPECT_EQ(state.server == nullptr, ends);
        EXPECT_TRUE(capture.contains(ends ? "[SummarizationState] llama-server gestopt vóór transcriptie op de videokaart"
                                          : "[SummarizationState] llama-server-stop niet bevestigd vóór transcriptie "
                                            "op de videokaart"));
    }
}

TEST(CpuFallbackNotice, NotifiesOnceTheLatchIsSetAndEndsOnStop)
{
    SummarizationState state;
    // Atomic because the notice thread raises it while the test thread reads it.
    std::atomic<int> notified{0};
    {
        // Leaving the block requests a stop and joins the thread, so the zero below is read after
        // the thread has finished and not by luck of timing.
        std::jthread notice([&](std::stop_token stop) {
            cpu_fallback_notice(state, [&] { ++notified; }, stop, std::chrono::milliseconds(5));
        });
    }  // stopped before the latch: no notice
    EXPECT_EQ(notified, 0);

    std::jthread notice([&](std::stop_token stop) {
        cpu_fallback_notice(state, [&] { ++notified; }, stop, std::chrono::milliseconds(5));
    });
    state.cpu_fallback->store(true);
    // A plain join requests no stop, so it returns only if the notice ends by itself after its
    // single call. A loop that kept notifying would hang here.
    notice.join();
    EXPECT_EQ(notified, 1);
}
