/*
 * Picks one usable GPU by running the program as short-lived children: one lists the devices, then
 * one per candidate confirms it, and the survivors are ranked by free memory. A single deadline is
 * passed to each child in turn, so time spent on one is lost to the next. Both entry points go
 * through probe_gpus, which takes the process-wide claim first and hands it back with the summary,
 * so the flag stays set while the caller stores the result. The start-up task stores through the
 * ready signal; the reprobe merges directly under the state's mutex.
 */
#include "gpu/gpu_probe_run.h"

#include "common/utf8.h"
#include "gpu/detail/child_output.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <algorithm>
#include <atomic>

namespace scribolant::gpu {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the verify children started as well as the reported candidate count.
constexpr std::size_t kMaxCandidates = 8;

std::atomic<bool> g_probe_in_progress{false};

// For runs that failed: the counts stay 0 and the optional members empty, as ProbeSummary requires
// of a status other than Ok.
ProbeSummary summary_with(ProbeStatus status)
{
    ProbeSummary summary;
    summary.status = status;
    return summary;
}

UsableGpu usable_from(const ProbeDevice& d)
{
    // Filled by position. Neighbouring members share a type (major and minor, total and free), so
    // a swapped pair would still compile.
    return {d.index, d.uuid, d.name, d.compute_capability_major, d.compute_capability_minor, d.total_vram_mb,
            d.free_vram_mb};
}

ProbeSummary run_probe(const fs::path& program, const ProbeOptions& options)
{
    // Fixed once for all children. With the defaults, a list child and two verify children of 4 s
    // each leave the next child 3 s, not 5.
    const auto deadline = Clock::now() + options.overall;
    auto output = run_probe_child(deadline, program, {"--gpu-probe"}, {}, options.limits);
    if (!output)
        return summary_with(output.error() == ProbeRunError::Timeout ? ProbeStatus::Timeout : ProbeStatus::Error);
    std::optional<ProbePayload> payload = read_probe_payload(*output);
    if (!payload)
        return summary_with(ProbeStatus::Error);

    // The status starts as Ok, so a machine without usable CUDA is a successful probe with zero
    // counts, not an error.
    ProbeSummary summary;
    summary.driver_version = payload->driver_version;
    if (!payload->cuda_available)
        return summary;
    // Compute mode plays no part here: a device of an allowed capability in another mode is
    // neither counted as rejected nor a candidate.
    for (const ProbeDevice& d : payload->devices)
        if (d.functional && !is_allowed_compute_capability(d.compute_capability_major, d.compute_capability_minor))
            ++summary.whitelist_rejected;
    const std::vector<ProbeDevice> candidates = select_probe_candidates(payload->devices);
    summary.candidates_considered = static_cast<std::uint32_t>(std::min(candidates.size(), kMaxCandidates));
    summary.devices_enumerated = static_cast<std::uint32_t>(payload->devices.size());

    std::vector<UsableGpu> accepted;
    for (std::size_t i = 0; i < candidates.size() && i < kMaxCandidates; ++i) {
        const ProbeDevice& candidate = candidates[i];
        // The identifier goes onto a command line and into
        // CUDA_VISIBLE_DEVICES: one that is not a GPU identifier could name
        // other devices there, so it starts nothing.
        if (!is_gpu_uuid_arg(candidate.uuid))
            continue;
        auto verify = run_probe_child(deadline, program, {"--gpu-probe", "--verify", candidate.uuid},
                                      {{"CUDA_VISIBLE_DEVICES", candidate.uuid}}, options.limits);
        // Running out of time ends the whole probe and drops devices already accepted; any other
        // failure costs only this candidate.
        if (!verify && verify.error() == ProbeRunError::Timeout)
            return summary_with(ProbeStatus::Timeout);
        if (!verify)
            continue;
        std::optional<VerifyPayload> answer = read_verify_payload(*verify);
        // With one device made visible, the child must report exactly one and name the same
        // identifier. The comparison is exact, so a difference in letter case also refuses it.
        if (answer && answer->cuda_available && answer->device_count == 1 && answer->usable &&
            answer->uuid == candidate.uuid)
            accepted.push_back(usable_from(candidate));
    }
    // Free memory comes from the list child, and 0 (not measured) sorts last. The identifier
    // breaks ties: with 6000 MiB on both GPU-b and GPU-a, GPU-a wins whatever the listing order.
    std::stable_sort(accepted.begin(), accepted.end(), [](const UsableGpu& a, const UsableGpu& b) {
        if (a.free_vram_mb != b.free_vram_mb)
            return a.free_vram_mb > b.free_vram_mb;
        return a.uuid < b.uuid;
    });
    if (!accepted.empty())
        summary.usable_gpu = accepted.front();
    return summary;
}

} // namespace

Result<std::string, ProbeRunError> run_probe_child(Clock::time_point deadline, const fs::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& extra_env,
                                                   const ProbeChildLimits& limits)
{
    const auto start = Clock::now();
    // Checked before anything is launched, which also keeps the time span computed below positive.
    if (start >= deadline)
        return Err(ProbeRunError::Timeout);
    const auto end = start + std::min<Clock::duration>(deadline - start, limits.child);

    platform::LaunchOptions launch;
    launch.program = program;
    launch.args = args;
    launch.stdin_mode = platform::Stdio::Null;
    launch.stderr_mode = platform::Stdio::Null;
    platform::configure_sidecar_command(launch);
    // Applied after the sidecar configuration, so an entry given here replaces one of the same
    // name.
    for (const auto& [key, value] : extra_env)
        launch.environment[key] = value;

    auto output = detail::capture_child_output(std::move(launch), end, limits.max_output);
    if (!output)
        return Err(output.error() == detail::ChildOutputError::Timeout ? ProbeRunError::Timeout : ProbeRunError::Failed);
    if (output->read_failed || !utf8::is_valid(output->bytes))
        return Err(ProbeRunError::Failed);
    return std::move(output->bytes);
}

bool is_allowed_compute_capability(std::uint32_t major, std::uint32_t minor)
{
    // Exact pairs, not minimums: 8.7 is refused although 8.6 and 8.9 are accepted.
    return (major == 7 && minor == 5) || (major == 8 && (minor == 0 || minor == 6 || minor == 9)) ||
           (major == 12 && minor == 0);
}

std::vector<ProbeDevice> select_probe_candidates(const std::vector<ProbeDevice>& devices)
{
    std::vector<ProbeDevice> out;
    for (const ProbeDevice& d : devices)
        if (d.functional && is_allowed_compute_capability(d.compute_capability_major, d.compute_capability_minor) &&
            d.compute_mode == ComputeMode::Default)
            out.push_back(d);
    return out;
}

// The source stops holding the flag, so its destructor cannot clear it while the new owner is
// still probing.
ProbeClaim::ProbeClaim(ProbeClaim&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}

ProbeClaim& ProbeClaim::operator=(ProbeClaim&& other) noexcept
{
    if (this != &other) {
        // A claim already held here must be given up first, or the flag would stay set with no
        // owner to clear it.
        if (m_held)
            g_probe_in_progress.store(false);
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

ProbeClaim::~ProbeClaim()
{
    if (m_held)
        g_probe_in_progress.store(false);
}

std::optional<ProbeClaim> ProbeClaim::take()
{
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous callers only one gets a claim. The
    // claim object is built only after that succeeds, because its destructor clears the flag.
    if (!g_probe_in_progress.compare_exchange_strong(expected, true))
        return std::nullopt;
    return ProbeClaim();
}

std::optional<ProbeRun> probe_gpus(const ProbeOptions& options)
{
    std::optional<ProbeClaim> claim = ProbeClaim::take();
    if (!claim)
        return std::nullopt;
    const fs::path program = options.program.empty() ? platform::exe_path() : options.program;
    // Still returns a run, with status Error: an empty result is reserved for another probe being
    // in progress.
    if (program.empty())
        return ProbeRun{summary_with(ProbeStatus::Error), std::move(*claim)};
    ProbeSummary summary = run_probe(program, options);
    return ProbeRun{std::move(summary), std::move(*claim)};
}

void startup_gpu_probe_task(GpuState& state, GpuProbeReady& ready, const ProbeOptions& options)
{
    if (!options.driver_present.value_or(nvcuda_present())) {
        store_gpu_probe_result(ready, state, ProbeSummary{});
        return;
    }
    // Declared outside the try block so that the claim lives until the summary is stored.
    std::optional<ProbeRun> run;
    try {
        run = probe_gpus(options);
    } catch (...) {
        return;  // nothing stored: waiters give up after their time
    }
    if (run)
        store_gpu_probe_result(ready, state, run->summary);
}

Result<json::Value, std::string> reprobe_gpu(GpuState& state, const ProbeOptions& options)
{
    std::optional<ProbeRun> run;
    try {
        run = probe_gpus(options);
    } catch (...) {
        return Err(std::string("GPU-probe-taak afgebroken"));
    }
    // Locked only after the children have ended, so readers of the state are not held up by a
    // probe. It is needed without a run too, since the information is read below.
    std::lock_guard lock(state.mutex);
    if (run)
        merge_probe_into_gpu_info(state.info, run->summary);
    return gpu_info_value(state.info);
}

} // namespace scribolant::gpu
