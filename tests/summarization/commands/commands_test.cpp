// cancel_summary, stop_llm_server and check_notulen_memory bodies.
#include "summarization/commands/memory_check.h"
#include "summarization/commands/server_commands.h"
#include "summarization/commands/server_prep.h"

#include "common/diag.h"
#include "run_fixtures.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;
using namespace scribolant::summarization::testing;
using model_manifest::ModelSelection;

// The registration puts the token in state.tokens under the session id, and cancel_summary looks
// it up there. The entry has to survive a cancel, or the second one would report no active job.
TEST(CancelSummary, CancelsTheRegisteredTokenEachTimeAndLeavesTheEntry)
{
    SummarizationState state;
    diag::Capture capture;
    cancel_summary(state, "s1");
    SummaryRunRegistration run(state, "s1");
    cancel_summary(state, "s1");
    cancel_summary(state, "s1");
    // Session ids are matched exactly, including case, so this finds nothing.
    cancel_summary(state, "S1");
    EXPECT_TRUE(run.token().stop_requested());
    // One entry is left: the cancels for unknown ids added none, and the successful ones removed
    // none.
    EXPECT_EQ(state.tokens.size(), 1u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"[Command] cancel_summary: s1", "[Command]   No active job",
                                        "[Command] cancel_summary: s1", "[Command]   Cancellation sent",
                                        "[Command] cancel_summary: s1", "[Command]   Cancellation sent",
                                        "[Command] cancel_summary: S1", "[Command]   No active job"}));
}

TEST(SummaryRegistration, ANewerRunOfTheSessionKeepsItsEntry)
{
    SummarizationState state;
    // Held by pointer so that the older run can end while the newer one lives; as plain locals
    // they would be destroyed in the opposite order.
    auto older = std::make_unique<SummaryRunRegistration>(state, "s1");
    SummaryRunRegistration newer(state, "s1");
    // Both runs use the same key, and the newer one has taken over the entry. Removing by id alone
    // here would leave the newer run impossible to cancel.
    older.reset();  // the older run ends
    diag::Capture capture;
    cancel_summary(state, "s1");
    EXPECT_TRUE(newer.token().stop_requested());
    // Gives up the entry ahead of the destructor, so the empty table can be checked while the
    // object still exists.
    newer.release();
    EXPECT_EQ(state.tokens.size(), 0u);
}

TEST(StopLlmServer, StopsTheChildKeepsTheHandleAndRemovesThePidFile)
{
    const auto pid_file = scribolant::testing::make_temp_dir() / "llama-server.pid";
    SummarizationState state;
    {
        diag::Capture capture;
        stop_llm_server(state);
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{"[Command] stop_llm_server", "[Command]   No server running"}));
    }
    Machine machine;
    machine.pid_file = pid_file;
    // Preparation only creates the handle; no child process is attached until a test or a first
    // request does so.
    SharedHandle handle = ensure_server_for_run(
        state, "/m/a.gguf", ModelSelection{"qwen3-4b-instruct", "q8_0", "t", std::nullopt, -1, 8192, false}, "no_gpu",
        8192, machine_runtime(machine));
    ASSERT_TRUE(handle);

    // Never started: only the two command lines, and the pid file still goes.
    scribolant::testing::write_file(pid_file, "4242");
    {
        diag::Capture capture;
        stop_llm_server(state);
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{"[Command] stop_llm_server", "[Command]   Server stopped"}));
        EXPECT_FALSE(std::filesystem::exists(pid_file));
    }

    // The previous stop removed the file, so it is written again to show that this path deletes it
    // too.
    scribolant::testing::write_file(pid_file, "4242");
    // The flag is already true, so the stub reports its exit at the first wait and the stop counts
    // as confirmed.
    handle->child = std::make_unique<StubChild>(std::make_shared<std::atomic<bool>>(true));
    handle->verified = true;
    diag::Capture capture;
    stop_llm_server(state);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[Command] stop_llm_server", "[LlamaServer] Stopping server...",
                                                         "[LlamaServer] Server stopped", "[Command]   Server stopped"}));
    EXPECT_FALSE(handle->child);
    EXPECT_FALSE(handle->verified);
    // Stopping on command is not retiring. A retired handle would be refused by the next
    // preparation, which is expected to get this same one back.
    EXPECT_FALSE(handle->retired);
    EXPECT_EQ(current_server_handle(state), handle);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    // The next run's preparation takes the same handle; its first request starts the child again.
    EXPECT_EQ(ensure_server_for_run(state, "/m/a.gguf",
                                    ModelSelection{"qwen3-4b-instruct", "q8_0", "t", std::nullopt, -1, 8192, false},
                                    "no_gpu", 8192, machine_runtime(machine)),
              handle);
}

namespace {

// One row of the memory check table. Only the start and end of the reason are compared, because
// what lies between can depend on the placement figures.
struct MemoryCase {
    const char* name;
    std::uint64_t ram_mib;
    std::optional<std::string> gpu_id;
    bool latch;
    bool warn;
    std::string reason_start;
    std::string reason_end;
};

// Builds the check's services around a fixed 4B selection: 99 GPU layers when a GPU id is given,
// -1 otherwise. word_terms returns an error, and the check is still expected to answer.
MemoryCheckServices services_for(const Machine& machine, const std::optional<std::string>& gpu_id)
{
    MemoryCheckServices services;
    services.select_model = [gpu_id]() -> Result<ModelSelection, std::string> {
        return ModelSelection{"qwen3-4b-instruct", "q8_0", "t", gpu_id, gpu_id ? 99 : -1, 8192, false};
    };
    services.gate_code = [] { return std::string("no_gpu"); };
    services.word_terms = [](std::size_t) -> Result<std::vector<std::string>, std::string> { return Err(std::string("x")); };
    services.runtime = machine_runtime(machine);
    return services;
}

} // namespace

TEST(MemoryCheck, ReserveGpuRouteAndLatch)
{
    // What the CPU route needs for f16 at this context, measured on plenty of RAM.
    const auto& constants = model_manifest::load_builtin_manifest().placement;
    MemoryCheckRequest request;
    request.transcript = {TranscriptSegment{"1", 0, 1, "Goedemorgen allemaal.", std::string("Jan")}};
    // Measured rather than written down, so the RAM figures in the table follow the manifest when
    // its constants change.
    std::uint64_t f16_need = 0;
    {
        Machine plenty;
        diag::Capture quiet;
        SummarizationState state;
        ModelSelection s{"qwen3-4b-instruct", "q8_0", "t", std::nullopt, -1, 8192, false};
        // The context must be planned from the same request that the check receives; another
        // context would need a different amount of memory and shift the thresholds below.
        const auto planned_ctx = plan_run_context(s, request.transcript, {}, constants).ctx;
        LaunchSizing sizing = plan_server_launch(state, s, "no_gpu", 0.0, planned_ctx, *machine_runtime(plenty));
        // Without this the need could belong to a plan without f16, and the rows about f16 would
        // rest on the wrong number.
        ASSERT_TRUE(sizing.plan.kv_f16);
        f16_need = sizing.plan.ram_need_mib;
    }
    // Leaves 100 MiB over after the margin and the f16 need. The first row expects that to be too
    // little and the second, with 400 MiB over, expects it to be enough, so the reserve lies
    // between those two.
    const auto fits_without_reserve = static_cast<std::uint64_t>(constants.ram_margin_cpu_4b_mib) + f16_need + 100;

    // A shortage for f16 alone is enough to warn, as the first row shows. With a GPU plan 100 MiB
    // of RAM brings no warning, but the latch sends the same selection to the CPU route and the
    // warning returns.
    const std::vector<MemoryCase> cases = {
        {"f16 fits only without the reserve", fits_without_reserve, std::nullopt, false, true, "gate_no_gpu+",
         "+cpu_f16_ram_short"},
        {"f16 fits with the reserve", fits_without_reserve + 300, std::nullopt, false, false, "gate_no_gpu+",
         "+cpu_f16_fits"},
        {"nothing fits", 100, std::nullopt, false, true, "gate_no_gpu+", "cpu_f16_ram_short+cpu_q8_ram_short"},
        {"GPU plan on tight RAM", 100, std::string("GPU-12345678-1234-1234-1234-123456789abc"), false, false, "gpu_",
         ""},
        {"latched", 100, std::string("GPU-12345678-1234-1234-1234-123456789abc"), true, true, "gate_wpcf_latched+", ""},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        SummarizationState state;
        state.cpu_fallback->store(c.latch);
        Machine machine;
        machine.ram_mib = c.ram_mib;
        diag::Capture capture;
        auto warn = check_notulen_memory(state, services_for(machine, c.gpu_id), request);
        // This tests that the result holds an answer rather than an error; the answer itself is
        // the bool read on the next line.
        ASSERT_TRUE(warn);
        EXPECT_EQ(*warn, c.warn);
        const std::string line = capture.texts().back();
        // " reden=" is 7 characters long, so the value starts 7 after its position and the length
        // leaves those 7 out. In " reden=ab waarschuwen=" the marks are at 0 and 9, which gives 9
        // - 0 - 7 = 2 characters, "ab".
        const std::string reason = line.substr(line.find(" reden=") + 7, line.find(" waarschuwen=") - line.find(" reden=") - 7);
        EXPECT_TRUE(line.starts_with("[Command] Geheugencontrole: route=")) << line;
        EXPECT_TRUE(line.ends_with(std::string(" waarschuwen=") + (c.warn ? "true" : "false"))) << line;
        EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
        EXPECT_TRUE(reason.ends_with(c.reason_end)) << reason;
        // The check only calculates; it must not leave a server handle in the state.
        EXPECT_FALSE(state.server);
    }
}

// Without a selection there is nothing to plan, so the error text reaches the caller unchanged
// instead of turning into a yes or no.
TEST(MemoryCheck, ASelectionFailureIsTheAnswer)
{
    SummarizationState state;
    MemoryCheckServices services = services_for({}, std::nullopt);
    services.select_model = []() -> Result<ModelSelection, std::string> {
        return Err(std::string("Model manifest missing entry: qwen3-4b-instruct"));
    };
    auto warn = check_notulen_memory(state, services, {});
    ASSERT_FALSE(warn);
    EXPECT_EQ(warn.error(), "Model manifest missing entry: qwen3-4b-instruct");
}
