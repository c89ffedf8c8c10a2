/*
 * Registers the commands that delete session logs and those that write pipeline and error logs,
 * all behind the login gate. The four deletions differ only in how they select files: by session
 * id, by hash, everything, or by age. They check their input first and then hand a task to
 * run_deletion(), which answers with the deleted and failed figures. The two writers collect three
 * shared states into LogStates and answer with the path of the log.
 */
#include "app/bindings_logs.h"

#include "auth/auth_state.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "pipeline_log/pipeline_log.h"
#include "common/blocking_pool.h"
#include "platform/ids.h"
#include "session_logs/session_logs.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;
using session_logs::LogDeletionResult;

// Upper bound for retentionDays: 100 years of 365 days.
constexpr std::uint32_t max_retention_days = 36500;

Status<std::string> pass_gate(Invocation& inv)
{
    auto state = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    return auth::require_auth_text(*state);
}

// Runs a deletion on the blocking pool; the command's thread only waits.
template <typename F>
Outcome run_deletion(F&& work)
{
    // The outer result tells whether the task ran, the inner one whether the deletion could be
    // carried out. Items that failed within a completed run are no error; they are reported in the
    // answer next to the deleted figure.
    auto outcome = blocking_pool().spawn(std::forward<F>(work)).wait();
    if (!outcome)
        return Err_text("cleanup task failed");
    Result<LogDeletionResult, std::string> result = std::move(outcome).value();
    if (!result)
        return Err(std::move(result).error());
    return Answer(json::Value::object({{"deleted", result->deleted}, {"failed", result->failed}}));
}

// Shared by the commands that take an id and a hash. It runs inside the pool task, so the folder
// lookup happens there as well.
Result<LogDeletionResult, std::string> delete_for_hash(const std::string& hash)
{
    const std::filesystem::path folder = TRY(session_logs::session_log_dir());
    return session_logs::delete_logs_for_hash(folder, hash);
}

// The collector, the GPU record and the memory figure a log is built from.
struct LogStates {
    // Shared ownership keeps the three states alive while a log is being written.
    std::shared_ptr<pipeline_log::PipelineLogState> collector;
    std::shared_ptr<gpu::GpuState> gpu;
    std::shared_ptr<config::RamState> ram;

    pipeline_log::LogSources sources() const
    {
        // Built from the dereferenced pointers, so keep the LogStates object alive while the
        // sources are in use. The clock is passed as a function, which means the time is read when
        // it is called and not when the sources are made.
        return {*collector, *gpu, *ram, [] { return std::chrono::system_clock::now(); }};
    }
};

Result<LogStates, std::string> log_states(Invocation& inv)
{
    LogStates states;
    // The lookups stop at the first state that is missing, so the caller sees that one error and
    // no half-filled LogStates gets out.
    states.collector = TRY(inv.states.get<pipeline_log::PipelineLogState>("pipelineLogState", inv.call.name));
    states.gpu = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
    states.ram = TRY(inv.states.get<config::RamState>("ramState", inv.call.name));
    return states;
}

} // namespace

void add_session_log_handlers(std::map<std::string, Handler>& h)
{
    h["delete_session_logs"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const std::string id = inv.args.text("sessionId");
        // Sanitizing serves only as a test: an id with nothing left after it is refused. The hash
        // below is taken from the id as it was given.
        if (platform::sanitize_id(id).empty())
            return Err_text("invalid session id");
        const std::string hash = session_logs::session_log_hash(id);
        // The hash is captured by value, so the task does not depend on this handler's locals.
        return run_deletion([hash] { return delete_for_hash(hash); });
    };
    h["delete_session_logs_by_hash"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const std::string hash = inv.args.text("hash");
        // This hash comes straight from the caller instead of from session_log_hash(), so its form
        // is checked before it is used to select files.
        if (!session_logs::is_session_hash(hash))
            return Err_text("invalid session hash");
        return run_deletion([hash] { return delete_for_hash(hash); });
    };
    h["delete_all_session_logs"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        return run_deletion([]() -> Result<LogDeletionResult, std::string> {
            const std::filesystem::path folder = TRY(session_logs::session_log_dir());
            return session_logs::delete_all_session_log_files(folder);
        });
    };
    h["write_pipeline_log"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const LogStates states = TRY(log_states(inv));
        // Written on the command's own thread; unlike the deletions, the two writers do not use
        // the pool.
        auto path = pipeline_log::write_pipeline_log(states.sources(), inv.args.text("sessionId"));
        if (!path)
            return Err(std::move(path).error());
        return Answer(json::Value(*path));
    };
    h["write_error_log"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const LogStates states = TRY(log_states(inv));
        auto path = pipeline_log::write_error_log(states.sources(), inv.args.text("sessionId"),
                                                  inv.args.text("pipelineStep"), inv.args.text("errorMessage"));
        if (!path)
            return Err(std::move(path).error());
        return Answer(json::Value(*path));
    };
    h["cleanup_expired_logs"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const std::uint64_t days = inv.args.integer("retentionDays");
        // Both ends are allowed, so 1 and 36500 pass while 0 and 36501 are refused. A period of 30
        // days puts the cutoff 720 hours back.
        if (days < 1 || days > max_retention_days)
            return Err_text("invalid retention period");
        // Far below the clock's range, so the subtraction cannot overflow.
        const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days);
        // The cutoff is fixed before the task is queued, so waiting for a pool thread does not
        // shift it. It uses the file clock, which makes it directly comparable with file
        // modification times.
        return run_deletion([cutoff]() -> Result<LogDeletionResult, std::string> {
            const std::filesystem::path folder = TRY(session_logs::session_log_dir());
            return session_logs::delete_expired_session_logs(folder, cutoff);
        });
    };
}

} // namespace scribolant::app
