/*
 * Lets summary-run code work through its decisions without a real server process or model. The
 * machine values feed the runtime, the runtime goes into server preparation, and the resulting
 * handle can be given the stub child or be passed to the stub engine. Tests keep control through
 * shared flags and counters that outlive the handover of the objects.
 */
#pragma once
// Steerable pieces for the summary-run tests: a runtime whose memory
// readings, layout and pid file the test sets, a child that ends (or not)
// when told, and an engine that only names itself.

#include "summarization/commands/run_steps.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/run.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace scribolant::summarization::testing {

// The defaults describe a machine with ample memory, so a test sets only what it wants to be
// scarce. An empty vram_free_mib means that the free video memory is unknown, which differs from
// zero.
struct Machine {
    std::uint64_t ram_mib = 64000;
    std::optional<std::uint64_t> vram_free_mib = 20000;
    bool layout_ok = true;
    std::filesystem::path pid_file = "/nonexistent/llama-server.pid";
};

inline std::shared_ptr<LlamaRuntime> machine_runtime(const Machine& machine)
{
    // Works on a copy of the default runtime: the members not replaced below keep their default
    // behaviour, and the default itself stays unchanged.
    auto runtime = std::make_shared<LlamaRuntime>(*default_llama_runtime());
    // The lambdas capture values, not the Machine. Changing the Machine later has no effect on
    // this runtime; a new one has to be made.
    runtime->available_ram_mib = [ram = machine.ram_mib] { return std::optional<std::uint64_t>(ram); };
    runtime->query_free_vram_mib = [vram = machine.vram_free_mib](const std::string&) { return vram; };
    runtime->resolve_layout =
        [ok = machine.layout_ok]() -> Result<engines_layout::ResolvedEngines, engines_layout::EnginesLayoutError> {
        if (!ok)
            return Err(engines_layout::EnginesLayoutError{engines_layout::EnginesLayoutError::Kind::TreeMismatch, "geen bin-root"});
        return engines_layout::ResolvedEngines{};
    };
    runtime->pid_file_path = [path = machine.pid_file] { return std::optional<std::filesystem::path>(path); };
    // Keeps tests with a child that refuses to end short, since a stop attempt gives up after 20
    // ms.
    runtime->stop_attempt_limit = std::chrono::milliseconds(20);
    return runtime;
}

// A child that ignores termination until `ended` is set.
class StubChild final : public ServerChild {
public:
    // The flag is shared because the child moves into a handle; the test keeps its own pointer and
    // can end the child afterwards.
    explicit StubChild(std::shared_ptr<std::atomic<bool>> ended) : m_ended(std::move(ended)) {}
    std::uint32_t pid() const override { return 4242; }
    // Reports success even though the child goes on running, so code under test cannot take an
    // accepted termination for an exit.
    Status<std::string> terminate() override
    {
        ++*terminations;
        return Ok{};
    }
    // Answers at once and ignores the timeout, so a caller that polls sets its own pace.
    std::optional<int> wait_for(std::chrono::milliseconds) override
    {
        return *m_ended ? std::optional<int>(0) : std::nullopt;
    }
    Result<std::optional<int>, std::string> try_exit() override
    {
        // The exit code differs from the 0 of wait_for, which shows by which call the end was
        // noticed.
        return *m_ended ? std::optional<int>(-9) : std::nullopt;
    }
    std::shared_ptr<std::atomic<int>> terminations = std::make_shared<std::atomic<int>>(0);

private:
    std::shared_ptr<std::atomic<bool>> m_ended;
};

// One answer per run, from `answer`; none given: no minutes.
using RunAnswer = std::function<Result<MeetingSummary, SummarizationError>(const SummarizeRequest&, std::stop_token)>;

// Keeps the configuration and server handle it was created with, so a test can see what reached
// the engine.
class NamedEngine final : public SummarizationEngine {
public:
    explicit NamedEngine(SummarizationConfig config, SharedHandle server, RunAnswer answer = {})
        : m_config(std::move(config)), m_answer(std::move(answer))
    {
        m_record.model_path = m_config.model_paths.empty() ? "" : m_config.model_paths.front();
        m_record.backend = ServerBackend{std::move(server)};
    }
    Result<MeetingSummary, SummarizationError> summarize(
        const SummarizeRequest& request, std::stop_token stop,
        const std::function<void(std::uint64_t, std::uint64_t)>&) const override
    {
        if (!m_answer)
            return Err(SummarizationError::empty_transcript());
        // The progress callback is left unnamed and is never called; a test that needs progress
        // cannot get it from this engine.
        return m_answer(request, stop);
    }
    std::string engine_id() const override { return "instruct"; }
    std::string technical_model() const override { return "stub-model"; }
    std::uint64_t context_size() const override { return m_config.max_context_length; }
    const Qwen3Engine& qwen3() const override { return m_record; }
    const SummarizationConfig& config() const { return m_config; }

private:
    SummarizationConfig m_config;
    RunAnswer m_answer;
    Qwen3Engine m_record;
};

} // namespace scribolant::summarization::testing
