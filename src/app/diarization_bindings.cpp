/*
 * Connects diarization to the router in two places: one function attaches checks to the
 * diarize_audio row of the command table, the other supplies the command bodies. The checks run
 * the diarization readers on the incoming records, and the handler then reads the same records
 * again to get typed values. Every handler passes the auth gate before it works on audio or
 * diarization state.
 */
#include "app/diarization_bindings.h"

#include "app/state_registry.h"
#include "auth/auth_state.h"
#include "diarization/commands/diarization_commands.h"
#include "pipeline_log/pipeline_log_state.h"
#include "session_logs/session_logs.h"

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;

// The gate first, then the command's own state.
Result<std::shared_ptr<diarization::DiarizationState>, std::string> gated_state(Invocation& inv)
{
    auto auth = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    // Must precede the lookup below, so a refused caller gets the gate's error even when the
    // diarization state is missing as well.
    TRY(auth::require_auth_text(*auth));
    return inv.states.get<diarization::DiarizationState>("diarizationState", inv.call.name);
}

} // namespace

void add_diarization_checks(std::vector<CommandSpec>& table)
{
    for (CommandSpec& spec : table) {
        if (spec.name != "diarize_audio")
            continue;
        for (Param& param : spec.params) {
            if (param.key == "config")
                param.check = record_check(diarization::read_diarization_config);
            // transcriptSegments is a list of records, so the check is given the reader for a
            // single segment, while the handler reads the whole list.
            if (param.key == "transcriptSegments")
                param.check = record_check(diarization::read_input_segment);
        }
    }
}

void add_diarization_handlers(std::map<std::string, Handler>& h)
{
    h["diarize_audio"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        diarization::DiarizeAudioRequest request;
        request.session_id = inv.args.text("sessionId");
        request.wav = inv.args.take_bytes("wavData");
        // The checks have read both already; these reads cannot fail.
        auto config = diarization::read_diarization_config(inv.args.record("config"));
        auto segments = diarization::read_input_segments(inv.args.record("transcriptSegments"));
        if (!config || !segments)
            return Err(std::string("invalid args for command `diarize_audio`"));
        request.config = std::move(config).value();
        request.segments = std::move(segments).value();

        diarization::DiarizeAudioContext context;
        // These callbacks are how diarize_audio() reaches the session logs; they capture nothing,
        // so they hold no reference to the call.
        context.begin_session_log_task = [](const std::string& session) {
            session_logs::begin_session_log_task(session);
        };
        context.write_report = [](std::string_view session, std::string_view timestamp, std::string_view data) {
            return session_logs::write_session_log_file(session, session_logs::diarization_diagnostics_json, timestamp,
                                                        data);
        };
        // No TRY here: the pipeline log is optional, and without it the pointer keeps its default
        // and the command still runs.
        if (auto log = inv.states.get<pipeline_log::PipelineLogState>("pipelineLogState", inv.call.name))
            context.pipeline_log = log->get();
        auto result = diarization::diarize_audio(*state, context, std::move(request));
        if (!result)
            return Err(std::move(result).error());
        return Answer(diarization::result_value(*result));
    };
    h["cancel_diarization"] = [](Invocation& inv) -> Outcome {
        // The same state object that diarize_audio works with, which is how a cancel can reach a
        // run in progress.
        auto state = TRY(gated_state(inv));
        diarization::cancel_diarization(*state, inv.args.text("sessionId"));
        return Answer(json::Value());
    };
    h["extract_log_mel_features"] = [](Invocation& inv) -> Outcome {
        // Feature extraction needs no diarization state, so it takes the gate alone instead of
        // gated_state().
        auto auth = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
        TRY(auth::require_auth_text(*auth));
        auto frames = diarization::extract_log_mel_features(inv.args.samples("audio"),
                                                            static_cast<std::uint32_t>(inv.args.integer("sampleRate")));
        if (!frames)
            return Err(std::move(frames).error());
        return Answer(std::move(frames).value());
    };
}

} // namespace scribolant::app
