/*
 * Turns a table of command descriptions into one that can be run, by giving rows their handlers
 * and, for some, a check on an argument. A handler here typically fetches shared state from the
 * invocation, reads its arguments by name, calls a domain function and folds the result into an
 * answer or an error text. Nothing is kept here between calls; shared state comes from the
 * registry the invocation carries. Commands that need a signed-in user pass one common gate before
 * their body. Binding changes the table in place, so it comes before the table is handed to a
 * router.
 */
#include "app/bindings.h"

#include "app/bindings_audio.h"
#include "app/bindings_backup.h"
#include "app/bindings_logs.h"
#include "app/bindings_models.h"
#include "app/command_table.h"
#include "app/diarization_bindings.h"
#include "app/pipeline_bindings.h"
#include "auth/auth_state.h"
#include "auth/backup_key.h"
#include "auth/hello.h"
#include "auth/idb_key.h"
#include "auth/password_reset.h"
#include "app/startup.h"
#include "app/summary_bindings.h"
#include "app/transcription_bindings.h"
#include "config/dialog_commands.h"
#include "platform/dialogs.h"
#include "platform/hello.h"
#include "platform/power_supply.h"
#include "auth/password_login.h"
#include "auth/persistent_login.h"
#include "config/config.h"
#include "config/model_paths.h"
#include "feedback/feedback_client.h"
#include "feedback/feedback_queue.h"
#include "version/update_check.h"
#include "gpu/gpu_probe_run.h"
#include "gpu/gpu_state.h"
#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/manager_state.h"
#include "summarization/settings/settings.h"
#include "summarization/word_lists/word_list_import.h"
#include "summarization/word_lists/word_lists.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;

// The lookup goes by type, and the caller gets a shared pointer, so the state stays alive for as
// long as the handler holds it. A failed lookup travels back as the error text of the command.
Result<std::shared_ptr<auth::AuthState>, std::string> auth_state(Invocation& inv)
{
    return inv.states.get<auth::AuthState>("authState", inv.call.name);
}

Result<std::shared_ptr<pipeline::PipelineManagerState>, std::string> pipeline_state(Invocation& inv)
{
    return inv.states.get<pipeline::PipelineManagerState>("pipelineManagerState", inv.call.name);
}

// The transport that shows windows registers the native dialogs; without
// one, dialogs cannot open.
Result<std::shared_ptr<platform::DialogProvider>, std::string> dialogs(Invocation& inv)
{
    // The lookup's own error is dropped here and replaced by the fixed text, so the caller reads
    // that dialogs are unavailable rather than that a state is missing.
    auto provider = inv.states.get<platform::DialogProvider>("dialogs", inv.call.name);
    if (!provider)
        return Err(std::string(platform::dialog_unavailable_text));
    return provider;
}

// Keeps three outcomes apart: an error stays an error, a path becomes a JSON string, and a success
// without a path becomes an empty JSON value. A caller must therefore not take the empty value for
// a failure.
Outcome path_answer(Result<std::optional<std::string>, std::string> result)
{
    if (!result)
        return Err(std::move(result).error());
    // One star opens the Result and reaches the optional, the second reaches the string. A result
    // holding "/tmp/a" answers "/tmp/a"; one holding nullopt answers the empty value.
    return Answer(*result ? json::Value(**result) : json::Value());
}

Outcome null_answer() { return Answer(json::Value()); }

// Fits every T that a JSON value can be built from directly. Types that need their own conversion
// have a separate helper, such as the one for word lists, or convert in the handler.
template <typename T>
Outcome value_answer(Result<T, std::string> result)
{
    if (!result)
        return Err(std::move(result).error());
    return Answer(json::Value(std::move(result).value()));
}

// For commands that succeed without anything to report: success becomes the empty JSON value, and
// only the failure carries text.
Outcome status_answer(Status<std::string> status)
{
    if (!status)
        return Err(std::move(status).error());
    return null_answer();
}

// The value is already JSON here, so it is moved into the answer as it is, without a second
// wrapping.
Outcome json_answer(Result<json::Value, std::string> result)
{
    if (!result)
        return Err(std::move(result).error());
    return Answer(std::move(result).value());
}

Outcome word_list_answer(Result<summarization::WordList, std::string> list)
{
    if (!list)
        return Err(std::move(list).error());
    return Answer(summarization::word_list_value(*list));
}

// Commands whose wrapper passes the gate after decoding, before the body.
Outcome gated(Invocation& inv, const std::function<Outcome()>& body)
{
    // TRY leaves this function with the error when a step fails, so the body does not run if the
    // state is missing or the gate refuses. Arguments that a handler reads inside its body are
    // likewise read only after the gate.
    auto state = TRY(auth_state(inv));
    TRY(auth::require_auth_text(*state));
    // The body runs before this function returns, which is why handlers may pass lambdas that
    // capture their locals by reference. Keeping the body for later would leave those references
    // dangling.
    return body();
}

// Shared by registration, password sign-in, biometric sign-in and the biometric reset, so all four
// answer in the same shape.
Outcome token_answer(Result<auth::AuthTokenResponse, std::string> result)
{
    if (!result)
        return Err(std::move(result).error());
    return Answer(auth::auth_token_response_value(*result));
}

// Builds a fresh map from command name to handler. Names must match the table's spelling exactly,
// because bind_commands joins the two by name and passes over a handler whose name has no row.
std::map<std::string, Handler> handlers()
{
    std::map<std::string, Handler> h;

    // Accounts and sign-in.
    h["register_user"] = [](Invocation& inv) -> Outcome {
        // Once TRY has passed, state holds the looked-up pointer and can be dereferenced below.
        // The other handlers that need a state follow the same order: look up first, then read
        // arguments and call.
        auto state = TRY(auth_state(inv));
        return token_answer(auth::register_user(inv.args.text("email"), inv.args.text("password"), *state));
    };
    h["verify_password"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return token_answer(auth::verify_password(inv.args.text("email"), inv.args.text("password"), *state));
    };
    h["change_password"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(
            auth::change_password(inv.args.text("currentPassword"), inv.args.text("newPassword"), *state));
    };
    // Takes nothing from the invocation, so this answer does not depend on a registered auth
    // state.
    h["has_registered_user"] = [](Invocation&) -> Outcome { return value_answer(auth::has_registered_user()); };
    h["is_password_verified_once"] = [](Invocation& inv) -> Outcome {
        return value_answer(auth::is_password_verified_once(inv.args.text("email")));
    };
    h["check_auth_session"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return Answer(json::Value(auth::check_auth_session(*state)));
    };
    h["clear_auth_session"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(auth::clear_auth_session(*state));
    };
    h["logout"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(auth::logout(*state));
    };
    h["check_persistent_session"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        // The result has two layers: the call can fail, or it can succeed without an email. The
        // second case is an ordinary answer, the empty JSON value, and not an error.
        auto email = auth::check_persistent_session(*state);
        if (!email)
            return Err(std::move(email).error());
        return Answer(*email ? json::Value(**email) : json::Value());
    };

    // The page's storage key.
    h["get_idb_encryption_key"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return value_answer(auth::get_idb_encryption_key(*state));
    };
    h["export_recovery_key"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return value_answer(auth::export_recovery_key(*state));
    };
    h["store_idb_encryption_key"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(auth::store_idb_encryption_key(inv.args.text("rawKeyBase64"), *state));
    };
    h["restore_from_recovery_key"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(auth::restore_from_recovery_key(inv.args.text("base64"), *state));
    };

    // Biometric unlock (not available on this platform) and the reset through it.
    h["check_windows_hello_available"] = [](Invocation&) -> Outcome {
        return Answer(auth::hello_availability_value(auth::check_windows_hello_available(platform::system_hello())));
    };
    h["enroll_windows_hello"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(auth::enroll_windows_hello(std::nullopt, *state, platform::system_hello()));
    };
    h["authenticate_windows_hello"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return token_answer(
            auth::authenticate_windows_hello(inv.args.text("userId"), std::nullopt, *state, platform::system_hello()));
    };
    h["delete_windows_hello_credential"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return status_answer(
            auth::delete_windows_hello_credential(inv.args.text("userId"), *state, platform::system_hello()));
    };
    h["is_hello_reset_available"] = [](Invocation& inv) -> Outcome {
        return Answer(json::Value(auth::is_hello_reset_available(inv.args.text("email"), platform::system_hello())));
    };
    h["reset_password_via_hello"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        return token_answer(auth::reset_password_via_hello(inv.args.text("email"), inv.args.text("newPassword"),
                                                           std::nullopt, *state, platform::system_hello()));
    };

    // Backup key.
    h["generate_backup_key"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(auth_state(inv));
        auto key = auth::generate_backup_key(inv.args.text("userId"), inv.args.text("masterPassword"), *state);
        if (!key)
            return Err(std::move(key).error());
        return Answer(auth::backup_key_data_value(*key));
    };
    h["restore_from_backup_key"] = [](Invocation& inv) -> Outcome {
        // The check set in bind_commands reads the same record but hands back only an error, not
        // the key it read, so the record is read again here. A handler's error is plain text,
        // hence only the message is passed on.
        auto key = auth::read_backup_key_data(inv.args.record("backupKey"));
        if (!key)
            return Err(key.error().message);
        return value_answer(auth::restore_from_backup_key(*key, inv.args.text("masterPassword")));
    };

    // File dialogs.
    h["select_folder"] = [](Invocation& inv) -> Outcome {
        auto provider = TRY(dialogs(inv));
        return path_answer(config::select_folder(inv.args.opt_text("startPath"), *provider));
    };
    h["open_file_dialog"] = [](Invocation& inv) -> Outcome {
        auto provider = TRY(dialogs(inv));
        return path_answer(
            config::open_file_dialog(inv.args.text("filterName"), inv.args.texts("filterExtensions"), *provider));
    };
    h["save_file_dialog"] = [](Invocation& inv) -> Outcome {
        // The auth state is looked up before the dialogs, so when both are missing the caller gets
        // the error about the auth state.
        auto state = TRY(auth_state(inv));
        auto provider = TRY(dialogs(inv));
        return path_answer(config::save_file_dialog(inv.args.text("suggestedName"), inv.args.bytes("data"),
                                                    inv.args.text("filterName"), inv.args.texts("filterExtensions"),
                                                    inv.args.opt_text("directory"), *state, *provider));
    };

    // Machine facts.
    h["is_on_battery"] = [](Invocation&) -> Outcome { return Answer(json::Value(platform::on_battery())); };
    h["get_system_ram_gb"] = [](Invocation&) -> Outcome { return value_answer(get_system_ram_gb()); };

    // Word lists: every command passes the sign-in gate before touching a file.
    const auto now = [] { return std::chrono::system_clock::now(); };
    h["get_word_lists"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [] {
            auto lists = summarization::get_word_lists();
            // This lambda declares no return type, so both returns must have the same one. Err and
            // Answer differ, and each is therefore wrapped in Outcome.
            if (!lists)
                return Outcome(Err(std::move(lists).error()));
            // Starting from an array means that having no lists answers an empty array, which the
            // page can loop over like a filled one.
            json::Value value = json::Value::array();
            for (const auto& list : *lists)
                value.push_back(summarization::word_list_value(list));
            return Outcome(Answer(std::move(value)));
        });
    };
    // The clock is captured by value because the handler outlives the local variable in this
    // function. The inner lambda can take it by reference, since gated runs it before returning.
    h["save_word_list"] = [now](Invocation& inv) -> Outcome {
        return gated(inv, [&] {
            return word_list_answer(summarization::save_word_list(inv.args.text("name"), inv.args.texts("terms"),
                                                                  inv.args.opt_text("sourceFilename"), now));
        });
    };
    h["update_word_list"] = [now](Invocation& inv) -> Outcome {
        return gated(inv, [&] {
            return word_list_answer(summarization::update_word_list(inv.args.text("id"), inv.args.text("name"),
                                                                    inv.args.texts("terms"), now));
        });
    };
    h["delete_word_list"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [&] { return status_answer(summarization::delete_word_list(inv.args.text("id"))); });
    };
    h["toggle_word_list_active"] = [now](Invocation& inv) -> Outcome {
        return gated(inv, [&] {
            return status_answer(summarization::toggle_word_list_active(inv.args.text("id"), inv.args.flag("active"), now));
        });
    };
    h["import_word_list_file"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [&] { return value_answer(summarization::import_word_list_file(inv.args.text("path"))); });
    };

    // Feedback: queued first, sent at once when possible.
    h["get_feedback_queue_status"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [] { return Outcome(Answer(feedback::feedback_queue_status_value(feedback::feedback_queue_status()))); });
    };
    h["clear_failed_feedback"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [] { return status_answer(feedback::clear_failed_feedback()); });
    };
    h["submit_feedback"] = [](Invocation& inv) -> Outcome {
        // The declared return type does the work of the Outcome wrapping used elsewhere: the Err
        // and the Answer below both convert to it.
        return gated(inv, [&]() -> Outcome {
            auto result = feedback::submit_feedback(inv.args.text("category"), inv.args.text("message"),
                                                    inv.args.flag("contactOptIn"), inv.args.opt_text("contactEmail"),
                                                    feedback::system_clock());
            if (!result)
                return Err(std::move(result).error());
            return Answer(json::Value::object({{"status", result->status}, {"queuePending", result->queue_pending}}));
        });
    };

    h["check_for_update"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [&]() -> Outcome {
            auto trigger = version::read_update_trigger(inv.args.record("trigger"));
            if (!trigger)
                return Err(trigger.error().message);
            return Answer(version::update_check_value(version::check_for_update(*trigger)));
        });
    };

    // Settings of the setup wizard.
    h["get_summarization_config"] = [](Invocation&) -> Outcome {
        auto config = config::load_app_config();
        if (!config)
            return Err(std::move(config).error());
        // Only the summarization part of the loaded configuration goes into the answer; the other
        // settings stay out of it.
        return Answer(summarization::summarization_entry_value(config->summarization));
    };
    h["save_summarization_config"] = [](Invocation& inv) -> Outcome {
        // The record is converted completely before anything is saved, so one that cannot be read
        // returns here and the save is not reached.
        auto settings = summarization::summarization_config_from_node(inv.args.record("config"));
        if (!settings)
            return Err(settings.error().message);
        return status_answer(config::save_summarization_settings(*settings));
    };

    // Checkpoints.
    h["get_pipeline_status"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [&] { return json_answer(pipeline::get_pipeline_status(inv.args.text("sessionId"))); });
    };
    h["clear_pipeline_checkpoint"] = [](Invocation& inv) -> Outcome {
        return gated(inv, [&] { return json_answer(pipeline::clear_pipeline_checkpoint(inv.args.text("sessionId"))); });
    };

    h["find_interrupted_pipelines"] = [](Invocation& inv) -> Outcome {
        // The manager is looked up outside the gate, so a missing manager is reported before the
        // sign-in is examined. The pipeline commands below keep the same order.
        auto manager = TRY(pipeline_state(inv));
        return gated(inv, [&] { return json_answer(pipeline::find_interrupted_pipelines(*manager)); });
    };
    h["get_active_pipeline_info"] = [](Invocation& inv) -> Outcome {
        auto manager = TRY(pipeline_state(inv));
        return gated(inv, [&] {
            return Outcome(Answer(pipeline::get_active_pipeline_info(*manager, inv.args.text("sessionId"))));
        });
    };
    h["set_processing_priority"] = [](Invocation& inv) -> Outcome {
        auto manager = TRY(pipeline_state(inv));
        return gated(inv, [&] {
            // A name that matches no priority ends here with the Dutch text for an invalid
            // priority, before the manager is asked to change anything.
            auto priority = pipeline::priority_from_json_name(inv.args.text("priority"));
            if (!priority)
                return Outcome(Err(std::string("Ongeldige prioriteit")));
            return status_answer(
                pipeline::set_processing_priority(*manager, inv.args.text("sessionId"), *priority));
        });
    };

    // Model paths.
    h["resolve_llm_model_path"] = [](Invocation& inv) -> Outcome {
        return value_answer(config::resolve_llm_model_path(inv.args.text("engineType")));
    };
    h["resolve_whisper_model_path"] = [](Invocation&) -> Outcome {
        return value_answer(config::resolve_whisper_model_path());
    };
    h["get_models_directory"] = [](Invocation&) -> Outcome { return value_answer(config::get_models_directory()); };

    // The GPU.
    h["get_gpu_info"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        return Answer(gpu::gpu_info_value(gpu::gpu_info_snapshot(*state)));
    };
    h["reprobe_gpu"] = [](Invocation& inv) -> Outcome {
        // The state lookup comes first, then the gate, and the probe runs only after both. Reading
        // the snapshot in get_gpu_info has no such gate in its handler.
        auto state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        return gated(inv, [&] { return json_answer(gpu::reprobe_gpu(*state)); });
    };

    // The other command groups add to the same map. It holds one handler per name, so a group that
    // assigns a name already present replaces the earlier handler.
    add_pipeline_handlers(h);
    add_audio_handlers(h);
    add_backup_handlers(h);
    add_transcription_handlers(h);
    add_session_log_handlers(h);
    add_diarization_handlers(h);
    add_model_handlers(h);
    add_summary_handlers(h);
    return h;
}

} // namespace

// Works on the rows the table already has and adds none itself. A row without a matching handler
// keeps whatever handler it came with.
void bind_commands(std::vector<CommandSpec>& table)
{
    auto bodies = handlers();
    // These run before the loop, so for the three commands named in the loop, the check set there
    // is the one that stays on the first parameter.
    add_pipeline_checks(table);
    add_diarization_checks(table);
    add_summary_checks(table);
    // The three rows singled out below must have their record as the first parameter, because the
    // check goes on params[0]. Whoever reorders those parameters in the table must change the
    // index here too.
    for (CommandSpec& spec : table) {
        // A record argument is checked by its owner's reader while the
        // arguments are decoded, so a bad one is refused before the body.
        if (spec.name == "restore_from_backup_key")
            spec.params[0].check = [](const json::Node& node) -> std::optional<json::Error> {
                // An empty optional means the record is accepted. The key that was read is
                // discarded; only a failure leaves the check, as the full JSON error rather than
                // just its message.
                auto key = auth::read_backup_key_data(node);
                if (key)
                    return std::nullopt;
                return key.error();
            };
        if (spec.name == "check_for_update")
            spec.params[0].check = [](const json::Node& node) -> std::optional<json::Error> {
                auto trigger = version::read_update_trigger(node);
                if (trigger)
                    return std::nullopt;
                return trigger.error();
            };
        if (spec.name == "save_summarization_config")
            spec.params[0].check = [](const json::Node& node) -> std::optional<json::Error> {
                auto settings = summarization::summarization_config_from_node(node);
                if (settings)
                    return std::nullopt;
                return settings.error();
            };
        // The handler is copied out of the map, not moved, so the map entry stays usable if
        // another row has the same name.
        auto it = bodies.find(spec.name);
        if (it != bodies.end())
            spec.handler = it->second;
    }
}

std::vector<CommandSpec> bound_command_table()
{
    // This is a local copy, so binding does not alter what command_table() supplies. Callers that
    // want to set handlers themselves can start from that unbound table instead.
    auto table = command_table();
    bind_commands(table);
    return table;
}

} // namespace scribolant::app
