/*
 * Builds the list of CommandSpec rows: a name, a kind, the parameters by key and ArgKind, and a
 * handler to start with. The builders cmd(), raw() and streamed_raw() all install a handler that
 * only returns an error, so a row can be called before a subsystem has supplied its own body.
 * command_table() then swaps in a working handler for get_version_info and returns the list. Names
 * are the link to the rest of the program: handler maps are keyed by them, and
 * add_diarization_checks() finds its row and parameters by comparing text, so a spelling changed
 * here must change there too.
 */
#include "app/command_table.h"

#include "common/version.h"


namespace scribolant::app {

namespace {

using K = ArgKind;

// Makes the starting handler of a row. The lambda holds its own copy of the name, since it is
// called after the builder has returned, and it looks at neither the states nor the arguments of
// the call, so it answers the same whatever was sent.
Handler unavailable(std::string name)
{
    return [name](Invocation&) -> Result<Answer, std::string> { return Err(unavailable_text(name)); };
}

// Fills the spec by position: name, kind, parameters, the raw-body flag as false, and the handler.
// A command without parameters, such as logout, leaves the last argument out and gets an empty
// list.
CommandSpec cmd(std::string name, CommandKind kind, std::vector<Param> params = {})
{
    // name is copied here, not moved like params, because it is used twice. Braced initialisers
    // run from left to right, so a move into the first field would leave unavailable() with a
    // moved-from string, and the error could no longer name the command.
    CommandSpec spec{name, kind, std::move(params), false, unavailable(name)};
    return spec;
}

// For a command that takes its body raw instead of as named arguments: the parameter list is empty
// and the fourth field, false in cmd(), is true.
CommandSpec raw(std::string name, CommandKind kind)
{
    CommandSpec spec{name, kind, {}, true, unavailable(name)};
    return spec;
}

CommandSpec streamed_raw(std::string name, CommandKind kind)
{
    CommandSpec spec = raw(std::move(name), kind);
    // Not among the fields the builders fill by position, so rows from cmd() and raw() keep the
    // default. In this table only write_pipeline_wav sets it.
    spec.streamed_body = true;
    return spec;
}

// Short names for the rows below; being in the unnamed namespace, they stay out of other files.
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

} // namespace

std::string unavailable_text(std::string_view command)
{
    // The name goes in parentheses at the end, so the answer shows which command was called:
    // reprobe_gpu gives a text ending in (reprobe_gpu). The view is turned into a string first so
    // that it can be joined with +.
    return "Deze functie is in deze versie nog niet beschikbaar (" + std::string(command) + ")";
}

// A fixed text, not asked of the library at run time, so it has to be edited by hand when the
// shell changes.
std::string shell_version() { return "webkitgtk-4.1"; }

// Each call builds a new list and returns it by value, so a caller may alter its rows, as
// add_diarization_checks() does, without touching another caller's.
std::vector<CommandSpec> command_table()
{
    // Keys and kinds must agree with how a handler reads its arguments: delete_model reads modelId
    // with args.text() and is declared K::Text, while get_model_file_status reads modelIds with
    // args.texts() and is declared K::TextList. Whether a command is synchronous is decided by the
    // second argument alone; the group headings have no effect.
    std::vector<CommandSpec> t = {
        // Decoded in the router itself.
        cmd("register_user", Sync, {{"email", K::Text}, {"password", K::Text}}),
        cmd("verify_password", Sync, {{"email", K::Text}, {"password", K::Text}}),
        cmd("change_password", Sync, {{"currentPassword", K::Text}, {"newPassword", K::Text}}),
        cmd("has_registered_user", Sync),
        cmd("is_password_verified_once", Sync, {{"email", K::Text}}),
        cmd("check_auth_session", Sync),
        cmd("generate_backup_key", Sync, {{"userId", K::Text}, {"masterPassword", K::Text}}),
        cmd("restore_from_backup_key", Sync, {{"backupKey", K::Record}, {"masterPassword", K::Text}}),

        // Synchronous wrappers.
        cmd("get_version_info", Sync),
        cmd("is_on_battery", Sync),
        cmd("get_system_ram_gb", Sync),
        cmd("get_summarization_config", Sync),
        cmd("save_summarization_config", Sync, {{"config", K::Record}}),
        cmd("logout", Sync),
        cmd("check_persistent_session", Sync),
        cmd("clear_auth_session", Sync),
        cmd("get_idb_encryption_key", Sync),
        cmd("export_recovery_key", Sync),
        cmd("store_idb_encryption_key", Sync, {{"rawKeyBase64", K::Text}}),
        cmd("restore_from_recovery_key", Sync, {{"base64", K::Text}}),
        cmd("get_pipeline_status", Sync, {{"sessionId", K::Text}}),
        cmd("clear_pipeline_checkpoint", Sync, {{"sessionId", K::Text}}),
        cmd("find_interrupted_pipelines", Sync),
        cmd("get_active_pipeline_info", Sync, {{"sessionId", K::Text}}),
        cmd("set_processing_priority", Sync, {{"sessionId", K::Text}, {"priority", K::Priority}}),
        cmd("get_word_lists", Sync),
        cmd("save_word_list", Sync, {{"name", K::Text}, {"terms", K::TextList}, {"sourceFilename", K::OptText}}),
        cmd("update_word_list", Sync, {{"id", K::Text}, {"name", K::Text}, {"terms", K::TextList}}),
        cmd("delete_word_list", Sync, {{"id", K::Text}}),
        cmd("toggle_word_list_active", Sync, {{"id", K::Text}, {"active", K::Flag}}),
        cmd("import_word_list_file", Sync, {{"path", K::Text}}),
        cmd("delete_model", Sync, {{"modelId", K::Text}}),
        cmd("cleanup_obsolete_models", Sync),
        cmd("cleanup_model_partials", Sync),
        cmd("cancel_model_download", Sync),
        cmd("get_models_directory", Sync),
        cmd("get_gpu_info", Sync),
        cmd("backup_start", Sync,
            {{"manifestJson", K::Text}, {"sessionsJson", K::TextList}, {"chunksMetadataJson", K::OptText}}),
        raw("backup_add_audio", Sync),
        cmd("backup_cancel", Sync),
        cmd("get_feedback_queue_status", Sync),
        cmd("clear_failed_feedback", Sync),
        cmd("get_default_export_path", Sync),

        // Asynchronous commands.
        cmd("select_folder", Async, {{"startPath", K::OptText}}),
        cmd("open_file_dialog", Async, {{"filterName", K::Text}, {"filterExtensions", K::TextList}}),
        cmd("save_file_dialog", Async,
            {{"suggestedName", K::Text},
             {"data", K::ByteList},
             {"filterName", K::Text},
             {"filterExtensions", K::TextList},
             {"directory", K::OptText}}),
        cmd("resolve_llm_model_path", Async, {{"engineType", K::Text}}),
        cmd("resolve_whisper_model_path", Async),
        cmd("enroll_windows_hello", Async),
        cmd("authenticate_windows_hello", Async, {{"userId", K::Text}}),
        cmd("check_windows_hello_available", Async),
        cmd("delete_windows_hello_credential", Async, {{"userId", K::Text}}),
        cmd("is_hello_reset_available", Async, {{"email", K::Text}}),
        cmd("reset_password_via_hello", Async, {{"email", K::Text}, {"newPassword", K::Text}}),
        cmd("start_background_pipeline", Async,
            {{"sessionId", K::Text},
             {"wavPath", K::OptText},
             {"wavData", K::OptByteList},
             {"priority", K::OptText},
             {"customInstructions", K::OptText},
             {"summarySections", K::SectionSwitches},
             {"recordingDate", K::OptText},
             {"existingSegments", K::OptRecordList},
             {"whisperOffsetMs", K::OptU64},
             {"bl6CompletionPct", K::OptU32},
             {"expectedSpeakers", K::OptU64},
             {"bl6ChunkBoundaries", K::OptRecord}}),
        cmd("continue_pipeline_summarization", Async,
            {{"sessionId", K::Text},
             {"wavPath", K::OptText},
             {"wavData", K::OptByteList},
             {"existingSegments", K::RecordList},
             {"customInstructions", K::OptText},
             {"summarySections", K::SectionSwitches},
             {"resumeStage", K::OptText},
             {"recordingDate", K::OptText},
             {"expectedSpeakers", K::OptU64},
             {"priority", K::OptText}}),
        cmd("force_clear_pipeline", Async, {{"sessionId", K::Text}}),
        streamed_raw("write_pipeline_wav", Async),
        raw("ingest_decode_add_chunk", Async),
        cmd("ingest_decode_finish", Async, {{"ingestId", K::Text}, {"ext", K::Text}, {"maxSamples", K::OptU64}}),
        cmd("ingest_cleanup", Async, {{"ingestId", K::Text}}),
        cmd("read_pcm_slice", Async, {{"ingestId", K::Text}, {"offsetSamples", K::U64}, {"lenSamples", K::U64}}),
        cmd("export_wav_start", Async,
            {{"defaultFilename", K::Text}, {"expectedBytes", K::U64}, {"directory", K::OptText}}),
        raw("export_wav_append", Async),
        cmd("export_wav_finish", Async, {{"exportId", K::U64}, {"appendCount", K::U64}, {"sampleRate", K::U32}}),
        cmd("export_wav_cancel", Async, {{"exportId", K::U64}}),
        cmd("transcribe_chunk", Async, {{"sessionId", K::Text}, {"wavPath", K::Text}, {"offsetMs", K::U64}}),
        cmd("generate_transcript_from_data", Async,
            {{"sessionId", K::Text}, {"wavData", K::ByteList}, {"modelPath", K::Text}, {"language", K::OptText}}),
        cmd("cancel_transcription", Async, {{"sessionId", K::Text}}),
        cmd("diarize_audio", Async,
            {{"sessionId", K::Text}, {"wavData", K::ByteList}, {"transcriptSegments", K::RecordList}, {"config", K::Record}}),
        cmd("cancel_diarization", Async, {{"sessionId", K::Text}}),
        cmd("extract_log_mel_features", Async, {{"audio", K::SampleList}, {"sampleRate", K::U32}}),
        cmd("generate_summary", Async,
            {{"sessionId", K::Text},
             {"transcript", K::RecordList},
             {"config", K::Record},
             {"customInstructions", K::OptText},
             {"summarySections", K::SectionSwitches},
             {"speakerNames", K::OptTextList},
             {"recordingDate", K::OptText}}),
        cmd("check_notulen_memory", Async,
            {{"transcript", K::RecordList},
             {"customInstructions", K::OptText},
             {"summarySections", K::SectionSwitches},
             {"recordingDate", K::OptText}}),
        cmd("cancel_summary", Async, {{"sessionId", K::Text}}),
        cmd("stop_llm_server", Async),
        cmd("download_model", Async, {{"modelId", K::Text}}),
        cmd("get_all_model_status", Async),
        cmd("get_model_file_status", Async, {{"modelIds", K::TextList}}),
        cmd("check_model_integrity", Async),
        cmd("verify_model_integrity_cmd", Async, {{"modelId", K::Text}}),
        cmd("get_system_info", Async),
        cmd("check_hardware_eligibility", Async),
        cmd("first_run_notice_check", Async),
        cmd("reprobe_gpu", Async),
        cmd("write_pipeline_log", Async, {{"sessionId", K::Text}}),
        cmd("write_error_log", Async, {{"sessionId", K::Text}, {"pipelineStep", K::Text}, {"errorMessage", K::Text}}),
        cmd("delete_session_logs", Async, {{"sessionId", K::Text}}),
        cmd("delete_session_logs_by_hash", Async, {{"hash", K::Text}}),
        cmd("delete_all_session_logs", Async),
        cmd("cleanup_expired_logs", Async, {{"retentionDays", K::U32}}),
        cmd("backup_finish", Async, {{"password", K::Text}}),
        cmd("backup_import_pick", Async),
        cmd("backup_import_start", Async, {{"operationId", K::U64}, {"password", K::Text}}),
        cmd("backup_import_read_audio", Async, {{"operationId", K::U64}, {"chunkId", K::Text}}),
        cmd("backup_import_finish", Async, {{"operationId", K::U64}}),
        cmd("backup_import_cancel", Async, {{"operationId", K::U64}}),
        cmd("backup_import_abandon", Async),
        cmd("submit_feedback", Async,
            {{"category", K::Text}, {"message", K::Text}, {"contactOptIn", K::Flag}, {"contactEmail", K::OptText}}),
        cmd("check_for_update", Async, {{"trigger", K::Record}}),
    };

    // By reference, so the new handler lands in the list itself and not in a copy of the row.
    for (CommandSpec& spec : t) {
        // Matched by text: if the row were renamed and this were not, nothing would match and the
        // command would keep its unavailable answer without any error here.
        if (spec.name == "get_version_info") {
            spec.handler = [](Invocation&) -> Result<Answer, std::string> {
                // Built anew on each call. The version comes from app_version and the shell from
                // shell_version(), while build_type is a literal.
                json::Value info = json::Value::object();
                info["version"] = app_version;
                info["build_type"] = "release";
                info["shell_version"] = shell_version();
                return Answer(info);
            };
        }
    }
    return t;
}

} // namespace scribolant::app
