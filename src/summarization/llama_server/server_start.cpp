/*
 * Brings up a llama-server child process for a handle and returns its base URL after health,
 * listener, module and video memory checks. start_llama_server either reuses a verified living
 * server or stops the old one, then runs the steps of StartCall in a loop: launch, health_wait,
 * check_modules, launch_summary_and_spill. A step that asks for another round has already seen the
 * child end and stored a new placement plan in the handle, so the next launch() simply reads that
 * plan. Child slot, plan and CPU latch live in the shared handle, with child_mutex guarding the
 * slot. A detached thread drains the child's standard error meanwhile.
 */
#include "summarization/llama_server/llama_server.h"

#include "common/child_stop.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "engines_layout/module_check.h"
#include "platform/folders.h"
#include "summarization/termijn_stap/local_http.h"

#include <cstdio>
#include <thread>

namespace scribolant::summarization {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) { diag::out("[LlamaServer] " + line); }

// Escapes just quotes and backslashes; control characters pass through unchanged. The three
// characters a"b come out as "a\"b", outer quotes included.
std::string debug_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// "CudaOutsideCudaDir { module: \"libcublas.so.12\" }", or the bare name.
std::string violation_debug(const engines_layout::ModuleCheckFailure& failure)
{
    std::string text(failure.name());
    using Kind = engines_layout::ModuleCheckFailure::Kind;
    // These four kinds get the module name added; for the others the bare kind name is the whole
    // text.
    if (failure.kind == Kind::UnexpectedCudaInCpuMode || failure.kind == Kind::CudaOutsideCudaDir ||
        failure.kind == Kind::RequiredCudaMissing || failure.kind == Kind::CrossEngineCudaLoaded)
        text += " { module: " + debug_string(failure.module) + " }";
    return text;
}

// Reads the child's standard error to its end (so the child never blocks on
// a full pipe), decoding bytes that are not UTF-8 lossily; keeps the
// relevant lines while its launch is the current one.
void stderr_pump(platform::File stream, std::shared_ptr<sidecar_stderr::StderrCapture> capture,
                 std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t mine)
{
    // Bounds the memory an unfinished line can take: output without newlines is handed on in
    // pieces once more than 65536 bytes are waiting.
    constexpr std::size_t kLongestLine = 64 * 1024;
    std::string pending;
    // A pump from an earlier launch keeps draining its pipe but drops its lines here, because
    // launch() has raised the shared counter past the pump's own number.
    const auto take_line = [&](std::string_view raw) {
        if (generation->load() != mine)
            return;
        // Decoding waits for the collected line, so a multi-byte character split over two reads is
        // whole again by the time it is decoded.
        std::string line = utf8::decode_lossy(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                                 line.back() == '\t'))
            line.pop_back();
        if (line.empty() || !sidecar_stderr::is_relevant_llama_stderr_line(line))
            return;
        (void)sidecar_stderr::stderr_capture_push(*capture, sidecar_stderr::sanitize_stderr_line(line));
    };
    char buffer[8192];
    while (true) {
        // A read error and the end of the stream (zero bytes) both end the pump.
        auto got = stream.read_some(buffer, sizeof buffer);
        if (!got || *got == 0)
            break;
        pending.append(buffer, *got);
        std::size_t from = 0;
        // After this loop, from stands just past the last newline. With "ab\ncd" pending, "ab" is
        // taken, from becomes 3, and the erase below leaves "cd" for the next read to complete.
        for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
            take_line(std::string_view(pending).substr(from, end - from));
        pending.erase(0, from);
        if (pending.size() > kLongestLine) {
            take_line(pending);
            pending.clear();
        }
    }
    // A child that dies in the middle of a line leaves text without a newline; it is still
    // captured.
    if (!pending.empty())
        take_line(pending);
}

// Failures are logged and go no further, so a start goes on without a PID file. A runtime that
// gives no path skips the step. An existing file is truncated first, so digits of a longer old
// number cannot remain.
void write_pid_file(const LlamaServerHandle& handle, std::uint32_t pid)
{
    const auto path = handle.runtime->pid_file_path();
    if (!path)
        return;
    if (auto made = platform::ensure_dir(path->parent_path()); !made) {
        diag::err("[LlamaServer] Failed to create PID file directory: " + made.error());
        return;
    }
    auto file = platform::File::create_truncate(*path);
    if (!file) {
        diag::err("[LlamaServer] Failed to write PID file " + path->string() + ": " + file.error().message());
        return;
    }
    if (auto written = file->write_all(std::to_string(pid)); !written)
        diag::err("[LlamaServer] Failed to write PID file " + path->string() + ": " + written.error().message());
}

// The startup failures for which decide() chooses between a CPU restart and a terminal error.
enum class Trigger { HealthTimeout, Exited, ModuleReadiness };

// State of one start_llama_server call, kept across its relaunches. fallback_done and
// spill_replanned are never reset, which limits decide() to one CPU restart and the spill step to
// one attempt at a milder plan. In contrast, pid, gpu_mode and both instants are rewritten by
// launch().
struct StartCall {
    SharedHandle handle;
    std::stop_token stop;
    engines_layout::ResolvedEngines layout;
    bool fallback_done = false;
    bool spill_replanned = false;
    // Free video memory as read before the first launch of this call; relaunches keep comparing
    // against this same reading.
    std::optional<std::uint64_t> vram_before;
    std::optional<std::uint32_t> pid;
    bool gpu_mode = false;
    // Taken before the spawn, so the load time in the summary includes process creation.
    // ready_instant is taken after it and starts the health deadline.
    Clock::time_point launch_instant;
    Clock::time_point ready_instant;

    LlamaServerHandle& h() { return *handle; }

    // Restart on the CPU (true), or the terminal error.
    Result<bool, SummarizationError> decide(Trigger trigger, bool kill_confirmed, int code,
                                            const std::string& violation)
    {
        // An unconfirmed kill rules out a restart, since the old process could still hold the port
        // and video memory; it also takes precedence as the reason. An exit needs no such proof,
        // the child having been seen to end. Only module readiness tests gpu_mode, because
        // health_wait() handles CPU timeouts and exits itself and never brings them here. The
        // reason is used just when restart is false.
        bool restart = false;
        std::string reason;
        switch (trigger) {
        case Trigger::HealthTimeout:
            restart = kill_confirmed && !fallback_done;
            reason = !kill_confirmed ? "KillFailed" : "SecondViolation";
            break;
        case Trigger::Exited:
            restart = !fallback_done;
            reason = "SecondViolation";
            break;
        case Trigger::ModuleReadiness:
            restart = kill_confirmed && !fallback_done && gpu_mode;
            reason = !kill_confirmed ? "KillFailed" : fallback_done ? "SecondViolation" : "NoLowerFallback";
            break;
        }
        const std::string exited = "startup:ExitedDuringStartup{code=" + std::to_string(code) + "}";
        if (!restart) {
            switch (trigger) {
            case Trigger::HealthTimeout:
                llama_event_push(h(), "startup:HealthTimeout -> Terminal(" + reason + ")");
                return Err(SummarizationError::engine_terminally_refused("WP-CF: GPU-startup-timeout — terminaal (" +
                                                                         reason + ")"));
            case Trigger::Exited:
                llama_event_push(h(), exited + " -> Terminal(" + reason + ")");
                return Err(SummarizationError::engine_terminally_refused("WP-CF: GPU-startup-exit — terminaal (" +
                                                                         reason + ")"));
            case Trigger::ModuleReadiness:
                break;
            }
            llama_event_push(h(), "module-readiness:" + violation + " -> Terminal(" + reason + ")");
            return Err(SummarizationError::engine_terminally_refused("engines-v1 readiness-schending — terminaal (" +
                                                                     reason + "): " + violation));
        }
        switch (trigger) {
        case Trigger::HealthTimeout:
            say("WP-CF: GPU-startfout (HealthTimeout) — bevestigd beëindigd; CPU-herstart (ngl=0)");
            llama_event_push(h(), "startup:HealthTimeout -> RestartOnCpu (latch=true)");
            break;
        case Trigger::Exited:
            say("WP-CF: GPU-startfout (ExitedDuringStartup code=" + std::to_string(code) + ") — CPU-herstart (ngl=0)");
            llama_event_push(h(), exited + " -> RestartOnCpu (latch=true)");
            break;
        case Trigger::ModuleReadiness:
            say("engines-v1 GPU-readiness-schending — bevestigd beëindigd; CPU-herstart (ngl=0)");
            llama_event_push(h(), "module-readiness:" + violation + " -> FellBackToCpu (latch=true)");
            break;
        }
        *h().cpu_fallback = true;
        // The replacement plan keeps the context size of the failed one. The latch set above
        // outlives this call: a later start on the same handle sees it and replans to the CPU as
        // well.
        const PlacementPlan plan = llama_state_snapshot(h());
        llama_plan_set(h(), placement_replan_cpu(h(), plan.ctx, "wpcf"));
        fallback_done = true;
        return true;
    }

    // Starts one child from the plan now in the handle and puts it in the slot, without waiting
    // for it to be ready. An error here ends the whole start; there is no CPU fallback for a
    // failed spawn.
    Status<SummarizationError> launch()
    {
        // Every earlier child of this handle is gone by now: a holder of the
        // port is another program, and a child started anyway would only die
        // at its bind (or, worse, the other program would be asked for minutes).
        if (h().runtime->port_taken && h().runtime->port_taken(h().port)) {
            say("Port " + std::to_string(h().port) + " is in use by another program — start refused");
            return Err(SummarizationError::inference_failed(llama_port_taken_detail(h().port)));
        }
        // Read afresh at each launch, because decide() or the spill step may have replaced the
        // plan since the last round.
        const PlacementPlan plan = llama_state_snapshot(h());
        gpu_mode = plan.route != PlacementRoute::Cpu;
        const std::string port = std::to_string(h().port);
        if (gpu_mode)
            say("Starting server on port " + port + " with GPU offload: " + std::to_string(plan.gpu_layers) + "/" +
                std::to_string(plan.layer_count) + " layers");
        else
            say("Starting server on port " + port + " in CPU-only mode");
        say("  Model: " + h().model_path);
        say("  Binary: " + layout.llama_server_exe.string());
        say("  Threads: " + std::to_string(plan.threads));
        launch_instant = Clock::now();

        h().stderr_capture->reset();
        // Raising the counter silences the pumps of earlier launches; the new pump gets this value
        // as its own number.
        const std::uint64_t generation = ++*h().pump_generation;

        platform::LaunchOptions options;
        options.program = layout.llama_server_exe;
        // A GPU launch runs from the "cuda" folder beside the executable, a CPU launch from the
        // executable's own folder.
        options.working_dir = gpu_mode ? layout.llama_server_exe.parent_path() / "cuda"
                                       : layout.llama_server_exe.parent_path();
        options.args = llama_server_args(h(), plan);
        // Limits the child to the chosen device. CUDA numbers the visible devices from 0 again, so
        // inside the child this one is device 0.
        if (gpu_mode && h().gpu_id)
            options.environment["CUDA_VISIBLE_DEVICES"] = *h().gpu_id;
        platform::configure_sidecar_command(options);
        options.stdin_mode = platform::Stdio::Null;
        options.stdout_mode = platform::Stdio::Null;
        // A pipe has to be drained, or the child blocks once it is full; stderr_pump does that
        // from just after the spawn.
        options.stderr_mode = platform::Stdio::Pipe;

        std::optional<platform::File> stderr_pipe;
        auto spawned = h().runtime->spawn(options, stderr_pipe);
        if (!spawned)
            return Err(SummarizationError::inference_failed("Failed to start llama-server: " + spawned.error()));
        std::unique_ptr<ServerChild> child = std::move(spawned).value();
        // A process id of 0 counts as unknown. healthy_and_ours() cannot succeed without an id, so
        // such a child is never accepted as ready.
        pid = child->pid() ? std::optional<std::uint32_t>(child->pid()) : std::nullopt;
        say("Process spawned (PID: " + (pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None")) + ")");
        // The detached thread may outlive this call and the handle, so it gets shared ownership of
        // the capture and the counter instead of a reference to the handle.
        if (stderr_pipe)
            std::thread(stderr_pump, std::move(*stderr_pipe), h().stderr_capture, h().pump_generation, generation)
                .detach();
        if (pid) {
            platform::assign_to_job_object(*pid);
            write_pid_file(h(), *pid);
        }
        {
            // The stop functions and llama_process_alive() use the slot under this same mutex, so
            // the child is moved in under it.
            std::lock_guard lock(h().child_mutex);
            h().child = std::move(child);
        }
        ready_instant = Clock::now();
        return Ok{};
    }

    // Healthy, and the listener on the port is our child: a foreign listener
    // on the port must never receive a transcript.
    bool healthy_and_ours()
    {
        // Asked first, so the owner of the port is looked up only after something there has
        // answered.
        if (!llama_health_check(h(), stop))
            return false;
        // An owner that cannot be determined counts as foreign, just like one with another process
        // id.
        const auto owner = h().runtime->port_owner(h().port);
        return pid && owner && *owner == *pid;
    }

    enum class Wait { Ready, Relaunch };

    // Polls until the child is confirmed healthy, ends, or runs past the deadline. Each round
    // tests stop request, deadline, exit and health in that order. Relaunch means decide() has
    // already stored a CPU plan.
    Result<Wait, SummarizationError> health_wait()
    {
        const auto& runtime = *h().runtime;
        while (true) {
            if (stop.stop_requested())
                return Err(SummarizationError::user_cancelled());
            // Strictly greater, and tested before health, so an answer that would come after the
            // deadline is no longer asked for.
            if (Clock::now() - ready_instant > runtime.health_deadline) {
                if (!gpu_mode) {
                    llama_server_stop(h(), stop);
                    return Err(SummarizationError::inference_failed("llama-server startup timed out after 120s"));
                }
                // The child must be gone before decide() may plan a CPU restart on the same port.
                // The code 0 and empty text passed along are unused for this trigger.
                const bool confirmed = llama_stop_attempt(h());
                TRY(decide(Trigger::HealthTimeout, confirmed, 0, {}));
                return Wait::Relaunch;
            }
            // The child's exit is looked at before any health answer counts.
            std::optional<int> exit_code;
            {
                std::lock_guard lock(h().child_mutex);
                if (h().child) {
                    // Three results are possible: an error when the status cannot be read, an
                    // empty value while the child runs, or its exit code.
                    auto exited = h().child->try_exit();
                    if (!exited)
                        return Err(SummarizationError::inference_failed("Failed to check server status: " +
                                                                        exited.error()));
                    if (*exited) {
                        // The code is copied out and the slot emptied under the lock; decide()
                        // runs after the lock is released.
                        exit_code = **exited;
                        h().child.reset();
                    }
                }
            }
            if (exit_code) {
                if (!gpu_mode)
                    return Err(SummarizationError::inference_failed("llama-server exited during startup with code: " +
                                                                    std::to_string(*exit_code)));
                TRY(decide(Trigger::Exited, true, *exit_code, {}));
                return Wait::Relaunch;
            }
            if (healthy_and_ours()) {
                const auto waited = std::chrono::duration<float>(Clock::now() - ready_instant).count();
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waited));
                say(std::string("Server ready in ") + seconds + "s (health check OK)");
                // One good answer is not enough: after a pause both health and port owner must
                // hold again. If the second look fails, the loop goes on under the same deadline.
                if (!pause_or_stopped(runtime.health_pause, stop))
                    return Err(SummarizationError::user_cancelled());
                if (healthy_and_ours()) {
                    say("Health check confirmed after 500ms delay");
                    return Wait::Ready;
                }
                say("WARNING: Health check failed on confirmation, retrying...");
            }
            if (!pause_or_stopped(runtime.health_pause, stop))
                return Err(SummarizationError::user_cancelled());
        }
    }

    // Polls the child's module list until the required names are all present, as libraries may
    // still be loading after the health check passes. With no required names the first readable
    // list is returned. At the deadline the last attempt decides: a readable but incomplete list
    // gives SnapshotDeadlinePassed, an unreadable one SnapshotCaptureFailed. A stop request also
    // gives SnapshotCaptureFailed.
    engines_layout::ModuleSnapshot module_snapshot(const engines_layout::ModuleExpectations& expectations)
    {
        if (!pid)
            return engines_layout::SnapshotProcessGone{};
        const auto& runtime = *h().runtime;
        const auto deadline = Clock::now() + runtime.module_deadline;
        while (true) {
            auto modules = runtime.list_modules(*pid);
            if (modules) {
                const bool complete = std::all_of(
                    expectations.required_modules.begin(), expectations.required_modules.end(),
                    [&](const std::string& required) {
                        return std::any_of(modules->begin(), modules->end(), [&](const auto& m) {
                            // Names match regardless of case, so "LibCublas.so.12" satisfies
                            // "libcublas.so.12". The size test must come first, because std::equal
                            // with three iterators would read past a shorter required name.
                            return m.name.size() == required.size() &&
                                   std::equal(m.name.begin(), m.name.end(), required.begin(), [](char a, char b) {
                                       // std::tolower is undefined for negative values, which a
                                       // plain char above 127 can have; hence the cast.
                                       return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b));
                                   });
                        });
                    });
                if (complete)
                    return std::move(modules).value();
            }
            // Tested after the listing, so at least one attempt is made even with a zero deadline.
            if (Clock::now() >= deadline) {
                if (modules)
                    return engines_layout::SnapshotDeadlinePassed{};
                return engines_layout::SnapshotCaptureFailed{};
            }
            if (!pause_or_stopped(runtime.module_pause, stop))
                return engines_layout::SnapshotCaptureFailed{};
        }
    }

    // Nothing: verified. Otherwise relaunch (true) or the error.
    Result<bool, SummarizationError> check_modules()
    {
        const auto mode = gpu_mode ? engines_layout::EngineRunMode::LlamaCuda : engines_layout::EngineRunMode::LlamaCpu;
        const auto expectations = engines_layout::engine_module_expectations(mode, layout, h().runtime->system_dirs());
        // The snapshot may be a list or one of the failure states; both go through the same check,
        // so a failed capture is judged there too.
        const auto violation = engines_layout::verify_loaded_modules(module_snapshot(expectations), mode, expectations);
        if (!violation)
            return false;
        // The child is stopped before the decision, whatever that turns out to be, and the outcome
        // of the stop is part of it.
        const bool confirmed = llama_stop_attempt(h());
        TRY(decide(Trigger::ModuleReadiness, confirmed, 0, violation_debug(*violation)));
        return true;
    }

    // Relaunch (true) after suspected spill, or ready (false).
    Result<bool, SummarizationError> launch_summary_and_spill()
    {
        const PlacementPlan plan = llama_state_snapshot(h());
        const auto load_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launch_instant).count());
        // Stays "n.v.t." for CPU launches and when launch inputs or a GPU id are missing; no spill
        // is then suspected.
        std::string spill_check = "n.v.t.";
        std::optional<std::uint64_t> after;
        if (gpu_mode && h().launch_inputs && h().gpu_id) {
            after = h().runtime->query_free_vram_mib(*h().gpu_id);
            // Spill is suspected when free memory after loading lies below the floor. With the
            // default of 128 MiB, 100 free is "suspected" and 128 is "ok". A failed query gives
            // "unavailable", which does not cause a relaunch.
            const double floor = h().runtime->manifest ? h().runtime->manifest->placement.spill_free_floor_mib : 128.0;
            spill_check = !after ? "unavailable" : floor > static_cast<double>(*after) ? "suspected" : "ok";
        }
        std::optional<std::uint64_t> ram;
        {
            std::lock_guard lock(h().ram_mutex);
            ram = h().ram_reading;
        }
        // Stored before the spill decision, so a launch that is about to be replaced leaves its
        // figures in the status too.
        llama_status_update(h(), llama_launch_summary(plan, h().model_path, load_ms, vram_before, after, ram,
                                                      spill_check));
        if (spill_check != "suspected")
            return false;
        // Without proof that the child ended its video memory may still be taken, so no new plan
        // is tried.
        if (!llama_stop_attempt(h()))
            return Err(SummarizationError::engine_terminally_refused("overboeking videogeheugen: kill niet bevestigd"));
        std::optional<PlacementPlan> next;
        // The first suspicion asks for a lighter plan and goes to the CPU if there is none; a
        // second goes straight to the CPU. The flag is set even when no lighter plan was found.
        if (!spill_replanned) {
            next = llama_spill_replan(h(), plan, vram_before, after.value_or(0));
            spill_replanned = true;
            if (!next)
                next = placement_replan_cpu(h(), plan.ctx, "spill");
        } else {
            next = placement_replan_cpu(h(), plan.ctx, "spill");
        }
        llama_plan_set(h(), *next);
        say("Overboeking videogeheugen vermoed — herstart als " + std::string(placement_route_text(next->route)) +
            " (" + std::to_string(next->gpu_layers) + "/" + std::to_string(next->layer_count) + ")");
        return true;
    }
};

} // namespace

// True for any 2xx answer. It tells that something on the port is healthy, not which process it
// is; healthy_and_ours() adds that check.
bool llama_health_check(const LlamaServerHandle& handle, std::stop_token stop)
{
    LocalHttpRequest request;
    request.method = "GET";
    request.path = "/health";
    request.limit = handle.runtime->health_request_limit;
    request.stop = std::move(stop);
    auto response = local_http_call(llama_base_url(handle), request);
    return response && response->status >= 200 && response->status <= 299;
}

Result<std::string, SummarizationError> start_llama_server(const SharedHandle& handle, std::stop_token stop)
{
    LlamaServerHandle& h = *handle;
    if (h.retired)
        return Err(SummarizationError::engine_retired(
            "server-instantie geretireerd (vervangen) — herwerf de huidige server"));
    // Resolved before anything is stopped, so a layout error leaves a running server untouched.
    auto layout = h.runtime->resolve_layout();
    if (!layout)
        return Err(llama_layout_error(layout.error().display()));

    // Reuse needs an answer on the port, an earlier complete verification and a child that still
    // runs. An answer alone could come from another program.
    if (llama_health_check(h, stop) && h.verified && llama_process_alive(h)) {
        say("Server already running on port " + std::to_string(h.port));
        return llama_base_url(h);
    }

    const PlacementPlan running = llama_state_snapshot(h);
    // Reaching this point with a verified GPU server means it was lost after a good start. That is
    // treated like a GPU startup failure and latches the CPU; other leftovers are simply stopped
    // in the else branch.
    if (running.route != PlacementRoute::Cpu && !*h.cpu_fallback && h.verified) {
        // An empty slot counts as confirmed, so a crashed child that was already cleared passes
        // here.
        if (!llama_stop_attempt(h)) {
            llama_event_push(h, "verified-loss -> Terminal(KillFailed)");
            return Err(SummarizationError::engine_terminally_refused("WP-CF: GPU-crash — kill niet bevestigd (KillFailed)"));
        }
        say("WP-CF: onverwacht verlies van geverifieerde GPU-server — bevestigd beëindigd; CPU-herstart (ngl=0)");
        llama_event_push(h, "verified-loss -> RestartOnCpu (latch=true)");
        *h.cpu_fallback = true;
    } else {
        llama_server_stop(h, stop);
    }

    StartCall call;
    call.handle = handle;
    call.stop = stop;
    call.layout = std::move(layout).value();
    {
        // Read again, since the latch may have been set just above or by an earlier call while the
        // plan still names a GPU route.
        const PlacementPlan plan = llama_state_snapshot(h);
        if (plan.route != PlacementRoute::Cpu && *h.cpu_fallback)
            llama_plan_set(h, placement_replan_cpu(h, plan.ctx, "wpcf_latched"));
    }
    {
        std::lock_guard lock(h.vram_mutex);
        call.vram_before = h.vram_free_reading;
    }

    // An error from a step leaves the function through TRY; a relaunch request starts again at
    // launch(), so the new child goes through each check anew.
    while (true) {
        TRY(call.launch());
        if (TRY(call.health_wait()) == StartCall::Wait::Relaunch)
            continue;
        if (TRY(call.check_modules()))
            continue;
        if (TRY(call.launch_summary_and_spill()))
            continue;
        // Set after the last check has passed, because a later start relies on it both for reuse
        // and for recognising a lost GPU server.
        h.verified = true;
        return llama_base_url(h);
    }
}

} // namespace scribolant::summarization
