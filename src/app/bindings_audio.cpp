/*
 * Registers the import and WAV export commands as lambdas that turn an Invocation into subsystem
 * calls and wrap what comes back in an Answer. Apart from get_default_export_path, each handler
 * passes pass_gate() before it reads any argument. The import commands work on an ingest id and
 * call straight through. The export commands share one WavExportState: export_wav_start opens a
 * session, append adds numbered blocks to it, and finish or cancel closes it. Their append, finish
 * and cancel work runs on the blocking pool while the calling thread waits.
 */
#include "app/bindings_audio.h"

#include "audio_ingest/upload_commands.h"
#include "auth/auth_state.h"
#include "common/blocking_pool.h"
#include "config/config.h"
#include "platform/dialogs.h"
#include "wav_export/temp_cleanup.h"
#include "wav_export/wav_export.h"

#include <functional>
#include <memory>

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;

// The authentication gate every command here passes first.
Status<std::string> pass_gate(Invocation& inv)
{
    auto state = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    return auth::require_auth_text(*state);
}

// Append, finish and cancel must reach the session that start opened, so all four look up the same
// WavExportState. The handlers call this before the gate, so a missing state is reported ahead of
// a refused login.
Result<std::shared_ptr<wav_export::WavExportState>, std::string> export_state(Invocation& inv)
{
    return inv.states.get<wav_export::WavExportState>("state", inv.call.name);
}

// Runs blocking file work on the blocking pool and waits for it. A task
// that fails there is the export's general write failure.
template <typename F>
auto run_blocking(F&& work) -> std::invoke_result_t<F&>
{
    // Two failures are kept apart: an empty outcome means the task itself failed, while an error
    // returned by the work sits inside the value and is passed on unchanged. The wait also keeps
    // the callers' by-reference captures valid, since their frame cannot end before the task does.
    auto outcome = blocking_pool().spawn(std::forward<F>(work)).wait();
    if (!outcome)
        return Err(wav_export::WavExportError::WriteFailed);
    return std::move(outcome).value();
}

// An Outcome carries its error as text, so the enum is turned into its message here.
Outcome export_failure(wav_export::WavExportError error) { return Err(wav_export::wav_export_error_message(error)); }

} // namespace

void add_audio_handlers(std::map<std::string, Handler>& h)
{
    // Import of audio files.
    h["ingest_decode_add_chunk"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        // The body is the audio itself, so the id and extension travel as headers. Nothing is
        // checked here; absent values go on to ingest_decode_add_chunk().
        const audio_ingest::RawPiece piece{inv.call.text_header("ingest-id"), inv.call.text_header("ext"),
                                           inv.call.raw_body()};
        TRY(audio_ingest::ingest_decode_add_chunk(piece));
        return Answer(json::Value());
    };
    h["ingest_decode_finish"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto status = TRY(audio_ingest::ingest_decode_finish(inv.args.text("ingestId"), inv.args.text("ext"),
                                                             inv.args.opt_integer("maxSamples")));
        return Answer(audio_ingest::ingest_status_value(status));
    };
    h["read_pcm_slice"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        // Offset and length count samples, not bytes. The result is moved into the Answer as raw
        // bytes instead of a JSON value.
        auto bytes = TRY(audio_ingest::read_pcm_slice(inv.args.text("ingestId"), inv.args.integer("offsetSamples"),
                                                      inv.args.integer("lenSamples")));
        return Answer(std::move(bytes));
    };
    h["ingest_cleanup"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        audio_ingest::ingest_cleanup(inv.args.text("ingestId"));
        return Answer(json::Value());
    };

    // WAV export.
    h["get_default_export_path"] = [](Invocation&) -> Outcome {
        auto folder = TRY(wav_export::default_export_dir());
        return Answer(json::Value(folder));
    };
    h["export_wav_start"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(export_state(inv));
        TRY(pass_gate(inv));
        wav_export::ExportEnvironment env;
        env.start_folder = config::ensure_parent_dir(inv.args.opt_text("directory"));
        // The dialog provider is optional: without one, ask_save_path stays unset and the start
        // still goes ahead.
        if (auto provider = inv.states.get<platform::DialogProvider>("dialogs", inv.call.name)) {
            // The callback owns a copy of the shared pointer, so the provider lives as long as env
            // does.
            env.ask_save_path = [provider = *provider](const platform::SaveFileDialog& dialog) {
                auto answer = blocking_pool().spawn([&] { return provider->pick_save_file(dialog); }).wait();
                if (!answer)
                    return platform::DialogAnswer(Err(std::move(answer).error()));
                return std::move(answer).value();
            };
        }
        auto started = TRY(wav_export::export_wav_start(*state, inv.args.text("defaultFilename"),
                                                        inv.args.integer("expectedBytes"), env));
        // An empty result is not an error; the caller gets JSON null and no session description.
        if (!started)
            return Answer(json::Value());
        return Answer(wav_export::export_start_result_value(*started));
    };
    h["export_wav_append"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(export_state(inv));
        TRY(pass_gate(inv));
        const auto id = wav_export::parse_u64_header(inv.call.text_header("export-id"));
        if (!id)
            return Err(std::string("Ontbrekende of ongeldige 'export-id' header"));
        const auto seq = wav_export::parse_u64_header(inv.call.text_header("seq"));
        if (!seq)
            return Err(std::string("Ontbrekende of ongeldige 'seq' header"));
        // A null pointer means the call did not bring a raw body, which differs from an empty
        // block.
        const std::string* body = inv.call.raw_body();
        if (!body)
            return Err(std::string("Verwacht raw binary body, geen JSON"));
        // A block of exactly max_block_bytes still passes. The check comes before the pool task,
        // so an oversized block never reaches the session.
        if (body->size() > wav_export::max_block_bytes)
            return Err(std::string("Audioblok te groot"));
        auto appended = run_blocking([&] { return wav_export::wav_export_append_block(*state, *id, *seq, *body); });
        if (!appended)
            return export_failure(appended.error());
        return Answer(json::Value());
    };
    h["export_wav_finish"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(export_state(inv));
        TRY(pass_gate(inv));
        auto finished = run_blocking([&] {
            return wav_export::wav_export_finish_session(*state, inv.args.integer("exportId"),
                                                         inv.args.integer("appendCount"),
                                                         static_cast<std::uint32_t>(inv.args.integer("sampleRate")));
        });
        if (!finished)
            return export_failure(finished.error());
        return Answer(json::Value(*finished));
    };
    h["export_wav_cancel"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(export_state(inv));
        TRY(pass_gate(inv));
        // Cancelling returns nothing, so run_blocking() does not fit: its return type follows the
        // work and must be able to hold an error. The pool failure is therefore mapped by hand to
        // the same WriteFailed.
        auto cancelled = blocking_pool().spawn([&] { wav_export::wav_export_cancel_slot(*state, inv.args.integer("exportId")); }).wait();
        if (!cancelled)
            return export_failure(wav_export::WavExportError::WriteFailed);
        return Answer(json::Value());
    };
}

} // namespace scribolant::app
