/*
 * Takes one meeting from its request through the stages it still needs. It settles which WAV to
 * use, gets the segments from transcription or from the request, and hands over to the stages in
 * the environment; RunState carries path, duration and segments between the steps. The small
 * helpers tie stage changes, release and events to the run's generation, so a replaced run cannot
 * disturb its successor. The slot must be claimed beforehand, since run_pipeline neither claims
 * nor releases it.
 */
#include "pipeline/manager/run_pipeline.h"

#include "audio_ingest/pipeline_wav.h"
#include "audio_ingest/session_folder.h"
#include "common/diag.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/file.h"
#include "platform/ids.h"
#include "platform/power_supply.h"

#include <fmt/format.h>

#include <system_error>

namespace scribolant::pipeline {

namespace fs = std::filesystem;

namespace {

// Size of a plain PCM WAV header; what follows it is counted as samples.
constexpr std::uintmax_t wav_header_bytes = 44;
// 16000 samples a second times 2 bytes times 1 channel.
constexpr double wav_bytes_per_second = 32000.0;  // 16 kHz, mono, 16-bit

std::string unavailable(std::string_view what)
{
    return "Deze functie is in deze versie nog niet beschikbaar (" + std::string(what) + ")";
}

// Fails whichever stage is reached first, with an ordinary stage error, so env.stages can be
// called without a null check.
class UnavailableStages final : public PipelineStages {
public:
    Result<std::vector<transcription::TranscriptSegment>, PipelineError> transcribe(RunEnvironment&,
                                                                                    RunState&) override
    {
        return Err(PipelineError::transcription(unavailable("transcriptie")));
    }
    Status<PipelineError> diarize_to_review(RunEnvironment&, RunState&) override
    {
        return Err(PipelineError::diarization(unavailable("sprekersherkenning")));
    }
    Status<PipelineError> summarize_to_completion(RunEnvironment&, RunState&) override
    {
        return Err(PipelineError::summarization(unavailable("samenvatting")));
    }
};

// Writes the run's facts into the session's log entry.
void update_log_entry(RunEnvironment& env, const std::string& session_id,
                      const std::function<void(pipeline_log::PipelineLogEntry&)>& fill)
{
    // Without a log state, `fill` is not called and the run goes on.
    if (env.pipeline_log)
        pipeline_log::update_pipeline_log_entry(*env.pipeline_log, session_id, fill);
}

// Component by component: "sessions2" does not start with "sessions".
bool starts_with_path(const fs::path& path, const fs::path& prefix)
{
    // For the prefix "/data/sessions/" the components are "/", "data", "sessions" and an empty
    // last one. Without the break, that empty one would be compared with the next folder name and
    // a file inside would be refused. A path equal to the prefix passes; a shorter one fails at
    // path.end().
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty() && std::next(q) == prefix.end())
            break;  // a trailing separator
        if (p == path.end() || *p != *q)
            return false;
    }
    return true;
}

// Settles run.safe_id and run.audio_path or fails as a transcription error. A given path must
// exist and lie under the sessions root; given bytes are written into the session's folder.
Status<PipelineError> input_wav(RunState& run)
{
    const PipelineRequest& request = run.request;
    // The sanitised id is for the folder name; the manager and the log entry go by the id as
    // given.
    run.safe_id = platform::sanitize_id(request.session_id);
    if (run.safe_id.empty())
        return Err(PipelineError::transcription("Session ID is empty after sanitization"));

    auto sessions = audio_ingest::sessions_root();
    if (!sessions)
        return Err(PipelineError::transcription("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(sessions.error())));
    const fs::path folder = audio_ingest::session_folder(*sessions, run.safe_id);
    // The prefix has to be in canonical form like the WAV path it is compared with, or a sessions
    // root reached through a link would match none of its own files. If that fails, the raw root
    // is used.
    fs::path prefix = *sessions;
    if (auto canonical = platform::canonicalize_without_verbatim_prefix(*sessions))
        prefix = *canonical;
    diag::err("[DIAG] run_pipeline temp_dir: " + folder.string());
    diag::err("[DIAG] run_pipeline allowed_prefix (raw): " + sessions->string());
    diag::err("[DIAG] run_pipeline allowed_prefix (canon): " + prefix.string());

    // A path takes precedence over bytes: if it is given and refused, the run fails and wav_data
    // is not tried.
    if (request.wav_path) {
        const std::string& given = *request.wav_path;
        std::error_code error;
        const fs::file_status metadata = fs::status(given, error);
        // The error_code form does not throw; a missing file and one whose status cannot be read
        // give the same message.
        if (error || !fs::exists(metadata))
            return Err(PipelineError::transcription("WAV bestand niet gevonden: " + given));
        auto canonical = platform::canonicalize_without_verbatim_prefix(given);
        if (!canonical) {
            std::string text = platform::system_error_text(canonical.error());
            diag::err("[DIAG] run_pipeline canonicalize FAILED for " + given + ": " + text);
            return Err(PipelineError::transcription("Kan WAV pad niet canonicaliseren: " + text));
        }
        diag::err("[DIAG] run_pipeline canonical wav: " + canonical->string());
        // Judged on the canonical path, so "sessions/../x.wav" counts by where it leads, not by
        // how it begins.
        const bool inside = starts_with_path(*canonical, prefix);
        diag::err(fmt::format("[DIAG] run_pipeline starts_with check: {} starts_with {} = {}", canonical->string(),
                              prefix.string(), inside));
        if (!inside)
            return Err(PipelineError::transcription("WAV pad valt buiten verwachte directory: " + canonical->string()));
        // The size is for the log line only, so failing to read it does not end the run.
        std::uintmax_t size = fs::file_size(*canonical, error);
        if (error)
            size = 0;
        diag::out(fmt::format("[Pipeline] Using pre-written WAV: {} ({} bytes)", canonical->string(), size));
        // Later steps get the path that was checked, not the text that was given.
        run.audio_path = *canonical;
        return Ok{};
    }

    if (request.wav_data) {
        const auto& bytes = *request.wav_data;
        std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto written = audio_ingest::write_verified_wav(folder, body, std::nullopt);
        if (!written)
            return Err(PipelineError::transcription(written.error()));
        diag::out(fmt::format("[Pipeline] Wrote WAV fallback: {} ({} bytes)", written->path.string(), bytes.size()));
        run.audio_path = written->path;
        return Ok{};
    }
    return Err(PipelineError::transcription("Geen WAV-data: wav_path en wav_data zijn beide leeg"));
}

} // namespace

std::shared_ptr<PipelineStages> unavailable_stages() { return std::make_shared<UnavailableStages>(); }

// Gives each callback something callable, with events going nowhere. The manager is not set here,
// yet the run functions dereference it without a check, so the caller has to supply it.
RunEnvironment run_environment_defaults()
{
    RunEnvironment env;
    env.stages = unavailable_stages();
    env.emit = [](std::string_view, const json::Value&) {};
    env.acquire_power = [] { return platform::acquire_sleep_prevention(); };
    env.on_battery = [] { return platform::on_battery(); };
    return env;
}

bool run_set_stage(RunEnvironment& env, const RunState& run, std::optional<std::string_view> stage)
{
    return pipeline_manager_set_claim_stage(*env.manager, run.generation, stage);
}

bool run_finish(RunEnvironment& env, const RunState& run)
{
    // The slot holds the id as the page gave it, so the raw request id is compared, not safe_id.
    return pipeline_manager_finish_claim(*env.manager, run.request.session_id, run.generation);
}

bool run_is_current(RunEnvironment& env, const RunState& run)
{
    return pipeline_manager_is_latest(*env.manager, run.generation);
}

void run_emit(RunEnvironment& env, const RunState& run, std::string_view name, const json::Value& payload)
{
    // Events of a run that a later begin has replaced are dropped silently. A run that was cleared
    // without a successor is still the latest and is heard.
    if (env.emit && run_is_current(env, run))
        env.emit(name, payload);
}

double wav_duration_seconds(const fs::path& path)
{
    std::error_code error;
    std::uintmax_t size = fs::file_size(path, error);
    // The size is unsigned: below 44 the subtraction would wrap to a huge duration. A file of
    // 320044 bytes gives 320000 / 32000 = 10 seconds; 44 bytes or fewer, or an unreadable size,
    // gives 0.
    if (error || size <= wav_header_bytes)
        return 0.0;
    return static_cast<double>(size - wav_header_bytes) / wav_bytes_per_second;
}

std::string debug_optional_path(const std::optional<std::string>& path)
{
    if (!path)
        return "None";
    std::string out = "Some(\"";
    // Quotes and backslashes get a backslash in front, so C:\a is logged as Some("C:\\a") and the
    // end of the path stays clear.
    for (char c : *path) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\")";
}

Status<PipelineError> run_pipeline(RunEnvironment& env, RunState& run)
{
    const PipelineRequest& request = run.request;
    // A snapshot for the log lines and the log entry; a priority change during the run does not
    // alter it.
    run.start_priority = pipeline_manager_priority(*env.manager);
    // Released on every way out of the run, an exception included.
    std::optional<platform::SleepPreventionGuard> power;
    if (env.acquire_power)
        power = env.acquire_power();

    diag::err("[DIAG] run_pipeline called, session: " + request.session_id +
              ", wav_path: " + debug_optional_path(request.wav_path));
    const bool resumed = request.resume_stage.has_value();
    // An absent resume_stage equals neither text. Any other value, such as "transcribing", counts
    // as resumed in the log but still goes through transcription.
    const bool summarize_only = request.resume_stage == "summarizing";
    const bool diarize_from_segments = request.resume_stage == "diarizing";
    const std::string resume_label = request.resume_stage.value_or("fresh");
    diag::out(fmt::format("[Pipeline] Starting pipeline for session {} (priority: {}, resume_stage: {})",
                          request.session_id, priority_debug_name(run.start_priority), resume_label));

    // A missing callback counts as mains power and is logged as "ac".
    const bool battery = env.on_battery && env.on_battery();
    update_log_entry(env, request.session_id, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.processing_mode = std::string(priority_json_name(run.start_priority));
        entry.log_type = summarize_only ? "summary_only" : "full";
        entry.resumed_from_checkpoint = resumed;
        entry.power_source = battery ? "battery" : "ac";
        // A present but empty list counts as not applied, with 0 segments.
        entry.bl6_applied = request.existing_segments && !request.existing_segments->empty();
        entry.bl6_segments_count =
            request.existing_segments ? static_cast<std::uint32_t>(request.existing_segments->size()) : 0;
        entry.bl6_offset_ms = request.whisper_offset_ms.value_or(0);
        entry.bl6_completion_pct = request.bl6_completion_pct
                                       ? std::optional<double>(static_cast<double>(*request.bl6_completion_pct))
                                       : std::nullopt;
    });

    // Needed on every route, a summary-only resume included: without a usable WAV the run ends
    // here, before any stage.
    TRY(input_wav(run));
    run.audio_duration_s = wav_duration_seconds(run.audio_path);

    if (summarize_only || diarize_from_segments) {
        if (summarize_only)
            update_log_entry(env, request.session_id,
                             [&](pipeline_log::PipelineLogEntry& entry) { entry.audio_duration_s = run.audio_duration_s; });
        // Copied, so the request keeps its own list; an absent one becomes an empty list and the
        // run goes on.
        run.segments = request.existing_segments.value_or(std::vector<transcription::TranscriptSegment>{});
        diag::out(fmt::format("[Pipeline] Resuming — skipping transcription ({} existing segments)",
                              run.segments.size()));
    } else {
        run.segments = TRY(env.stages->transcribe(env, run));
    }

    // The first look at the stop token in this function, so a stop asked for while the WAV was
    // being settled is noticed here, or earlier by a transcription that watches it.
    if (run.stop.stop_requested()) {
        diag::out("[Pipeline] Cancelled before diarization");
        return Err(PipelineError::cancelled());
    }
    // Fresh runs and "diarizing" resumes end with this stage's result. The minutes need a separate
    // run whose resume_stage is "summarizing".
    if (!summarize_only)
        return env.stages->diarize_to_review(env, run);

    diag::out("[Pipeline] Resuming — skipping diarization (segments have speaker labels)");
    if (run.stop.stop_requested()) {
        diag::out("[Pipeline] Cancelled before summarization");
        return Err(PipelineError::cancelled());
    }
    return env.stages->summarize_to_completion(env, run);
}

} // namespace scribolant::pipeline
