// The summary run guard as a summarizing task holds it: the normal end, a
// drop on a task-pool thread (background stop) and a drop elsewhere
// (retire only), beside the plain hold a GPU transcription takes.
#include "summarization/commands/run_lock.h"
#include "summarization/commands/summarization_state.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "summarization/llama_server/llama_server.h"

#include <gtest/gtest.h>

#include <thread>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// A server that counts what the guard does to it; its stop waits for the
// gate when one is given.
class FakeServer final : public LlamaServerInstance {
public:
    void stop(std::stop_token) override { ++stops; }
    void retire() override { retired = true; }
    bool stop_confirmed() override
    {
        if (gate) {
            std::unique_lock lock(gate_mutex);
            gate_open.wait(lock, [&] { return *gate; });
        }
        ++stops;
        return confirm;
    }
    void open_gate()
    {
        {
            std::lock_guard lock(gate_mutex);
            *gate = true;
        }
        gate_open.notify_all();
    }

    std::atomic<bool> retired{false};
    std::atomic<int> stops{0};
    bool confirm = true;
    std::optional<bool> gate;
    std::mutex gate_mutex;
    std::condition_variable gate_open;
};

std::shared_ptr<SummarizationState> state_with(std::shared_ptr<LlamaServerInstance> server)
{
    auto state = std::make_shared<SummarizationState>();
    state->server = std::move(server);
    state->engine_cache.engines["qwen3-4b-instruct"] = nullptr;
    return state;
}

SummaryRunGuard task_guard(const std::shared_ptr<SummarizationState>& state)
{
    auto guard = acquire_summary_task_guard(state, {});
    EXPECT_TRUE(guard && guard->holds());
    return std::move(*guard);
}

} // namespace

TEST(TaskGuard, NormalEndStopsTheServerAndLeavesTheGuardEmpty)
{
    struct Case {
        bool server;
        bool confirm;
        std::string outcome;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {true, true, "stopped", {"[SummarizationState] Server na de taak: gestopt"}},
        {true, false, "stop_unconfirmed", {"[SummarizationState] Server na de taak: stop niet bevestigd"}},
        {false, true, "none", {}},
    };
    for (const Case& c : cases) {
        auto server = std::make_shared<FakeServer>();
        server->confirm = c.confirm;
        auto state = state_with(c.server ? server : nullptr);
        diag::Capture capture;
        {
            SummaryRunGuard guard = task_guard(state);
            EXPECT_EQ(stop_server_after_task(guard).status, c.outcome);
            EXPECT_FALSE(guard.holds());
        }  // the empty guard is dropped here: nothing more happens
        EXPECT_EQ(capture.texts(), c.lines) << c.outcome;
        EXPECT_FALSE(state->run_lock.held());
        EXPECT_EQ(server->retired, c.server);
        EXPECT_EQ(server->stops, c.server ? 1 : 0);
        // An unconfirmed stop keeps the retired handle for the next preparation to stop again.
        EXPECT_EQ(state->server != nullptr, c.outcome == "stop_unconfirmed");
        EXPECT_EQ(state->engine_cache.engines.empty(), c.server) << "the cache is cleared with the server only";
    }
}

TEST(TaskGuard, PlainHoldOnlyGivesTheLockBack)
{
    auto server = std::make_shared<FakeServer>();
    auto state = state_with(server);
    diag::Capture capture;
    {
        auto hold = acquire_run_lock_or_cancel(*state, {});
        ASSERT_TRUE(hold);
        EXPECT_TRUE(state->run_lock.held());
    }
    EXPECT_FALSE(state->run_lock.held());
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_FALSE(server->retired);
    EXPECT_EQ(server->stops, 0);
}

// The pool thread that drops the guard is done while the stop still waits
// at the gate: the drop never waits for the background task.
TEST(TaskGuard, DroppedOnAPoolThreadHandsTheStopToABackgroundTask)
{
    auto server = std::make_shared<FakeServer>();
    server->gate = false;
    auto state = state_with(server);
    diag::Capture capture;
    auto guard = std::make_shared<std::optional<SummaryRunGuard>>(task_guard(state));
    auto dropped = blocking_pool().spawn([guard] { guard->reset(); });
    ASSERT_TRUE(dropped.wait());
    EXPECT_TRUE(state->run_lock.held()) << "the permit stays with the background task until its stop ends";
    server->open_gate();

    auto next = acquire_run_lock_or_cancel(*state, {});  // waits for the permit
    ASSERT_TRUE(next);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "[SummarizationState] Server na de taak: gestopt",
                                   "[SummarizationState] Taak zonder afronding beëindigd; server: stopped"}));
    EXPECT_TRUE(server->retired);
    EXPECT_EQ(server->stops, 1);
    EXPECT_TRUE(state->engine_cache.engines.empty());
}

// Off the pools the guard only retires the handle (when the slot is free),
// so the engine holding it gets EngineRetired, and frees the permit at once.
TEST(TaskGuard, DroppedOffThePoolsRetiresTheHandleAndFreesThePermit)
{
    auto handle = llama_server_handle_new("/m/x.gguf", PlacementPlan{}, false, std::nullopt, std::nullopt);
    auto state = state_with(handle);
    {
        diag::Capture capture;
        { SummaryRunGuard guard = task_guard(state); }
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"[SummarizationState] Taak beëindigd zonder runtime; server geretireerd"});
    }
    EXPECT_TRUE(handle->retired);
    EXPECT_FALSE(state->run_lock.held());
    EXPECT_EQ(state->server, handle) << "nothing is stopped off the pools";
    auto refused = start_llama_server(handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SummarizationError::Kind::EngineRetired);

    // The slot busy elsewhere: the handle stays as it is, the line and the
    // release still come.
    auto busy_server = std::make_shared<FakeServer>();
    auto busy = state_with(busy_server);
    diag::Capture busy_capture;
    {
        std::lock_guard slot(busy->server_mutex);
        std::thread([guard = task_guard(busy)]() mutable { SummaryRunGuard dropped = std::move(guard); }).join();
    }
    EXPECT_FALSE(busy_server->retired);
    EXPECT_FALSE(busy->run_lock.held());
    EXPECT_EQ(busy_capture.texts(),
              std::vector<std::string>{"[SummarizationState] Taak beëindigd zonder runtime; server geretireerd"});
}
