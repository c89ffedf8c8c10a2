/*
 * Turns four meeting-run commands into calls on the pipeline and the WAV writer. Each handler
 * passes the authentication gate first, and the three run commands then gather the managed states
 * into one RunEnvironment before they read their arguments. add_pipeline_checks hangs record
 * readers on the command table, and the handlers rely on it: they read the same nodes again and
 * treat a failure there as no data. A missing state or a refusal leaves through TRY as error text,
 * before a run is started or cleared.
 */
#include "app/pipeline_bindings.h"

#include "app/event_sink.h"
#include "app/pipeline_stage_bindings.h"
#include "app/task_launcher.h"
#include "audio_ingest/pipeline_wav.h"
#include "auth/auth_state.h"
#include "diarization/commands/diarization_state.h"
#include "pipeline/manager/force_clear.h"
#include "pipeline/manager/start_commands.h"
#include "pipeline_log/pipeline_log_state.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/bl6_stitch/bl6_stitch.h"
#include "transcription/commands/transcription_state.h"

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;

// The command's name goes along with the parameter's, so a failed lookup can say which command
// asked for which state.
template <typename T>
Result<std::shared_ptr<T>, std::string> state(Invocation& inv, std::string_view param)
{
    return inv.states.get<T>(param, inv.call.name);
}

// Handlers call this before anything else. Decoding has already happened by then, so malformed
// arguments are answered ahead of a refusal here.
Status<std::string> pass_gate(Invocation& inv)
{
    auto auth = TRY(state<auth::AuthState>(inv, "authState"));
    TRY(auth::require_auth_text(*auth));
    return Ok{};
}

// The application handle as a run holds it. Stages registered as a state
// (a test's fakes) are used; without them the meeting stages over this
// application's states.
Result<pipeline::RunEnvironment, std::string> run_environment(Invocation& inv)
{
    // The lookups run in this order and the first missing state ends the build, so its text is the
    // one the caller sees.
    pipeline::RunEnvironment env = pipeline::run_environment_defaults();
    env.manager = TRY(state<pipeline::PipelineManagerState>(inv, "pipelineManagerState"));
    env.pipeline_log = TRY(state<pipeline_log::PipelineLogState>(inv, "pipelineLogState"));
    env.transcription = TRY(state<transcription::TranscriptionState>(inv, "transcriptionState"));
    env.diarization = TRY(state<diarization::DiarizationState>(inv, "diarizationState"));
    env.summarization = TRY(state<summarization::SummarizationState>(inv, "summarizationState"));
    if (inv.states.has<pipeline::PipelineStages>())
        env.stages = TRY(state<pipeline::PipelineStages>(inv, "pipelineStages"));
    else
        env.stages = bound_meeting_stages(inv.states, inv.events);
    // The sink is captured by reference while the environment is moved into the run, so the sink
    // must outlive any run that may still emit.
    EventSink& events = inv.events;
    env.emit = [&events](std::string_view name, const json::Value& payload) { events.emit(std::string(name), payload); };
    return env;
}

Result<pipeline::RunLauncher, std::string> launcher(Invocation& inv)
{
    auto tasks = TRY(state<TaskLauncher>(inv, "taskLauncher"));
    return pipeline::RunLauncher(tasks->start);
}

// Absent gives nullopt and an empty list gives an empty vector, so the two stay apart. The bytes
// are moved out of the arguments, not copied: a second call for the same key would find an empty
// vector.
std::optional<std::vector<std::uint8_t>> opt_bytes(Args& args, std::string_view key)
{
    if (!args.has(key))
        return std::nullopt;
    return args.take_bytes(key);
}

// Args::sections returns an empty map for an absent key, so has() is tested first to keep "not
// sent" distinct from "sent with no switches".
std::optional<std::map<std::string, bool>> opt_sections(const Args& args, std::string_view key)
{
    if (!args.has(key))
        return std::nullopt;
    return args.sections(key);
}

// Already checked while decoding.
std::vector<transcription::TranscriptSegment> segments_of(const json::Node& node)
{
    // A read failure becomes an empty list, not an error, so this depends on add_pipeline_checks
    // having been applied to the table the call was decoded with.
    auto segments = transcription::read_transcript_segments(node);
    return segments ? std::move(segments).value() : std::vector<transcription::TranscriptSegment>{};
}

Outcome start_background(Invocation& inv)
{
    Args& a = inv.args;
    TRY(pass_gate(inv));
    auto env = TRY(run_environment(inv));
    auto launch = TRY(launcher(inv));

    pipeline::StartArguments args;
    args.session_id = a.text("sessionId");
    args.wav_path = a.opt_text("wavPath");
    args.wav_data = opt_bytes(a, "wavData");
    args.priority = a.opt_text("priority");
    args.custom_instructions = a.opt_text("customInstructions");
    args.summary_sections = opt_sections(a, "summarySections");
    args.recording_date = a.opt_text("recordingDate");
    if (const json::Node* segments = a.opt_record("existingSegments"))
        args.existing_segments = segments_of(*segments);
    args.whisper_offset_ms = a.opt_integer("whisperOffsetMs");
    args.bl6_completion_pct = a.opt_integer("bl6CompletionPct");
    args.expected_speakers = a.opt_integer("expectedSpeakers");
    if (const json::Node* boundaries = a.opt_record("bl6ChunkBoundaries")) {
        // Read a second time because the arguments keep the node, not the parsed boundaries. A
        // failure here would leave the field unset and tell the caller nothing.
        auto read = transcription::read_bl6_boundaries(*boundaries);
        if (read)
            args.bl6_chunk_boundaries = std::move(read).value();
    }
    // The arguments and the environment are moved away here, so nothing below may use them. The
    // null answer carries nothing of the run's outcome.
    TRY(pipeline::start_background_pipeline(std::move(args), std::move(env), launch));
    return Answer(json::Value());
}

Outcome continue_summarization(Invocation& inv)
{
    Args& a = inv.args;
    TRY(pass_gate(inv));
    auto env = TRY(run_environment(inv));
    auto launch = TRY(launcher(inv));

    pipeline::ContinueArguments args;
    args.session_id = a.text("sessionId");
    args.wav_path = a.opt_text("wavPath");
    args.wav_data = opt_bytes(a, "wavData");
    // Unlike in start_background, the segments are required: record() throws when the key was not
    // decoded.
    args.existing_segments = segments_of(a.record("existingSegments"));
    args.custom_instructions = a.opt_text("customInstructions");
    args.summary_sections = opt_sections(a, "summarySections");
    args.resume_stage = a.opt_text("resumeStage");
    args.recording_date = a.opt_text("recordingDate");
    args.expected_speakers = a.opt_integer("expectedSpeakers");
    args.priority = a.opt_text("priority");
    TRY(pipeline::continue_pipeline_summarization(std::move(args), std::move(env), launch));
    return Answer(json::Value());
}

Outcome force_clear(Invocation& inv)
{
    TRY(pass_gate(inv));
    // The whole environment is built, so a clear is refused when a state that a run needs is
    // missing.
    auto env = TRY(run_environment(inv));
    pipeline::force_clear_pipeline(env, inv.args.text("sessionId"));
    return Answer(json::Value());
}

Outcome write_wav(Invocation& inv)
{
    TRY(pass_gate(inv));
    const Call& call = inv.call;
    // The body as it arrives (the browser transport), or as held (the window).
    std::optional<audio_ingest::RawBody> body;
    std::string json_debug;
    // The lambda is used after this block ends. That holds because `stream` refers to
    // call.body_stream, which lives until the handler returns.
    if (const auto& stream = call.body_stream)
        body.emplace(stream->size(), [&stream](char* into, std::size_t size) { return stream->read(into, size); });
    else if (call.has_bytes())
        body.emplace(std::get<std::string>(call.payload));
    else
        json_debug = json::write(json::to_value(std::get<json::Node>(call.payload)), json::Style::Compact);
    // The window's page may send the digest after the body, computed as it sent.
    std::function<std::optional<std::string>()> sha256_after_body;
    // Handed over as a function because a trailer can be read only after the body has been.
    // Without a promised digest the function stays empty and must be tested before it is called.
    if (call.body_stream && call.body_stream->promises("sha256"))
        sha256_after_body = [&stream = call.body_stream] { return stream->trailer("sha256"); };
    // A call that came with JSON arguments passes a null body and its compact JSON text instead.
    auto path = TRY(audio_ingest::write_pipeline_wav(call.headers, body ? &*body : nullptr, json_debug, sha256_after_body));
    return Answer(json::Value(std::move(path)));
}

} // namespace

void add_pipeline_checks(std::vector<CommandSpec>& table)
{
    for (CommandSpec& spec : table) {
        if (spec.name != "start_background_pipeline" && spec.name != "continue_pipeline_summarization")
            continue;
        for (Param& param : spec.params) {
            if (param.key == "existingSegments")
                param.check = [](const json::Node& node) -> std::optional<json::Error> {
                    // check_record runs this once for each element of a record list, so it reads a
                    // single segment, while segments_of reads the whole array.
                    auto segment = transcription::read_transcript_segment(node);
                    if (segment)
                        return std::nullopt;
                    return segment.error();
                };
            if (param.key == "bl6ChunkBoundaries")
                param.check = [](const json::Node& node) -> std::optional<json::Error> {
                    // The same reader as in start_background, so what passes here also reads
                    // there.
                    auto boundaries = transcription::read_bl6_boundaries(node);
                    if (boundaries)
                        return std::nullopt;
                    return boundaries.error();
                };
        }
    }
}

void add_pipeline_handlers(std::map<std::string, Handler>& h)
{
    h["start_background_pipeline"] = start_background;
    h["continue_pipeline_summarization"] = continue_summarization;
    h["force_clear_pipeline"] = force_clear;
    h["write_pipeline_wav"] = write_wav;
}

} // namespace scribolant::app
