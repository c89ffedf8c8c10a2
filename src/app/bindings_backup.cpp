/*
 * Connects the backup commands to two separate flows, with file work run on the blocking pool. An
 * export goes through start, add_audio and finish, or ends in cancel, and keeps its progress in
 * BackupState. An import begins with a pick that yields an operation id; start, read_audio, finish
 * and cancel name that id against BackupImportState. Dialogs go through ask(), and an answer of
 * JSON null tells the caller that no file was chosen.
 */
#include "app/bindings_backup.h"

#include "auth/auth_state.h"
#include "backup/backup_export.h"
#include "backup/backup_import.h"
#include "common/blocking_pool.h"
#include "common/diag.h"
#include "platform/dialogs.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "summarization/word_lists/word_lists.h"

#include <filesystem>
#include <memory>

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;
namespace fs = std::filesystem;

// Fails when the AuthState is not registered or when require_auth_text() refuses it; handlers wrap
// the call in TRY so that either error ends the command.
Status<std::string> pass_gate(Invocation& inv)
{
    auto state = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    return auth::require_auth_text(*state);
}

// Runs file work on the blocking pool and waits for it.
template <typename F>
auto on_pool(F&& work) -> std::invoke_result_t<F&>
{
    // Waiting here is what lets callers capture locals by reference. The work has to return a
    // Result with a string error, because a failed task is reported through that same type.
    auto outcome = blocking_pool().spawn(std::forward<F>(work)).wait();
    if (!outcome)
        return Err(std::string("Bestandsbewerking mislukt."));
    return std::move(outcome).value();
}

Result<fs::path, std::string> temp_subfolder(std::string_view name)
{
    auto root = platform::temp_dir();
    if (!root)
        return Err("Kan temp directory niet aanmaken: " + platform::user_folder_error_text(root.error()));
    // Only the path is joined here; creating the subfolder is left to the code that receives it.
    return *root / std::string(name);
}

// Used for saving only. The import dialog builds its own filter, which also accepts zip.
const platform::FileFilter kBackupFilter{"Scribolant back-up", {"sbbackup"}};

// Asks the window's dialog on the blocking pool; unavailable without one.
platform::DialogAnswer ask(Invocation& inv, const std::function<platform::DialogAnswer(platform::DialogProvider&)>& f)
{
    // The answer has three forms: an error, an empty choice, or a path. A missing provider and a
    // failed pool task give the same error text. The local shared pointer keeps the provider alive
    // until the dialog returns.
    auto provider = inv.states.get<platform::DialogProvider>("dialogs", inv.call.name);
    if (!provider)
        return Err(std::string(platform::dialog_unavailable_text));
    auto answer = blocking_pool().spawn([&] { return f(**provider); }).wait();
    if (!answer)
        return Err(std::string(platform::dialog_unavailable_text));
    return std::move(answer).value();
}

// The word lists to back up: none when no store file exists.
Result<std::optional<std::string>, std::string> word_lists_for_backup()
{
    auto path = summarization::word_lists_path();
    if (!path)
        return Err("Back-up afgebroken — pad naar woordenlijsten niet beschikbaar: " + path.error());
    std::error_code ec;
    // The error_code overload does not throw. An empty optional means there is nothing to add,
    // which the caller treats as success, while a failed export of existing lists aborts the
    // backup.
    if (!fs::exists(*path, ec))
        return std::optional<std::string>();
    auto text = summarization::export_word_lists();
    if (!text)
        return Err("Back-up afgebroken — woordenlijsten konden niet worden geëxporteerd: " + text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::shared_ptr<backup::BackupImportState>, std::string> import_state(Invocation& inv)
{
    return inv.states.get<backup::BackupImportState>("state", inv.call.name);
}

} // namespace

void add_backup_handlers(std::map<std::string, Handler>& h)
{
    h["backup_start"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(inv.states.get<backup::BackupState>("state", inv.call.name));
        auto folder = TRY(temp_subfolder(backup::kArchiveFolderName));
        TRY(on_pool([&] {
            return backup::backup_start(*state, folder, inv.args.text("manifestJson"), inv.args.texts("sessionsJson"),
                                        inv.args.opt_text("chunksMetadataJson"));
        }));
        return Answer(json::Value());
    };
    h["backup_add_audio"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        // A missing header stays nullopt and a body that is not raw stays null; backup_add_audio()
        // receives both as they are.
        std::optional<std::string> header;
        if (auto text = inv.call.text_header("chunk-id"))
            header = std::string(*text);
        const std::string* body = inv.call.raw_body();
        auto state = TRY(inv.states.get<backup::BackupState>("state", inv.call.name));
        TRY(on_pool([&] { return backup::backup_add_audio(*state, header, body); }));
        return Answer(json::Value());
    };
    h["backup_cancel"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(inv.states.get<backup::BackupState>("state", inv.call.name));
        backup::backup_cancel(*state);
        return Answer(json::Value());
    };
    h["backup_finish"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(inv.states.get<backup::BackupState>("state", inv.call.name));
        const std::string& password = inv.args.text("password");
        // Checked before anything touches the export, so a rejected password leaves the state as
        // it was and finish can be called again with another one.
        TRY(backup::validate_backup_password(password));
        auto word_lists = on_pool([&] { return word_lists_for_backup(); });
        if (!word_lists) {
            backup::backup_cancel(*state);  // the export ends once the password passed
            return Err(std::move(word_lists).error());
        }
        auto archive = TRY(on_pool([&] { return backup::backup_finish_archive(*state, password, *word_lists); }));
        // The archive goes before a new export may start and reuse its name.
        struct Remove {
            // Declared after archive and state, so it is destroyed before them and its references
            // are still valid in the destructor.
            backup::FinishedArchive& archive;
            backup::BackupState& state;
            // Runs on each way out from here on: a dialog error, a dismissed dialog, a failed
            // write or a success. Later returns therefore need no cleanup of their own.
            ~Remove()
            {
                archive.discard();
                backup::backup_finish_done(state);
            }
        } remove{archive, *state};
        platform::SaveFileDialog dialog{"Back-up opslaan", backup::default_backup_file_name(), kBackupFilter, {}};
        auto chosen = TRY(ask(inv, [&](platform::DialogProvider& p) { return p.pick_save_file(dialog); }));
        // Dismissing the dialog ends the export too: the archive is discarded and null is
        // answered.
        if (!chosen)
            return Answer(json::Value());
        const fs::path records = platform::data_dir() / backup::kExportRecordsFolderName;
        TRY(on_pool([&] { return backup::write_encrypted_backup(archive, *chosen, password, records); }));
        diag::out("[Backup] Opgeslagen (versleuteld): " + chosen->string());
        return Answer(json::Value(chosen->string()));
    };

    h["backup_import_pick"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(import_state(inv));
        // The operation is claimed before the dialog opens, so from here on each path must either
        // complete or cancel this id.
        auto id = TRY(backup::import_pick_begin(*state));
        platform::OpenFileDialog dialog{"Back-up importeren", {"Scribolant back-up", {"sbbackup", "zip"}}, {}};
        // Not wrapped in TRY, because an early return would leave the operation open; the id is
        // cancelled first and the error passed on after that.
        auto chosen = ask(inv, [&](platform::DialogProvider& p) { return p.pick_open_file(dialog); });
        if (!chosen) {
            backup::import_cancel(*state, id);
            return Err(std::move(chosen).error());
        }
        // A dismissed dialog also comes through here, as an empty choice, so the pick is closed in
        // both cases. The caller gets null when nothing was picked.
        auto picked = backup::import_pick_complete(*state, id, *chosen);
        return Answer(picked ? json::Value(*picked) : json::Value());
    };
    h["backup_import_start"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(import_state(inv));
        // The callback hands the word lists back to their own module, so the backup code needs no
        // knowledge of how they are stored.
        backup::ImportEnvironment env{TRY(temp_subfolder("restore")), [](std::string_view json) {
                                          return summarization::word_lists_restore(json);
                                      }};
        auto result = TRY(on_pool([&] {
            return backup::import_start(*state, env, inv.args.integer("operationId"), inv.args.text("password"));
        }));
        return Answer(std::move(result));
    };
    h["backup_import_read_audio"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(import_state(inv));
        // The audio is moved into the Answer as bytes, one chunk per call, instead of being packed
        // into JSON.
        auto bytes = TRY(on_pool([&] {
            return backup::import_read_audio(*state, inv.args.integer("operationId"), inv.args.text("chunkId"));
        }));
        return Answer(std::move(bytes));
    };
    // Finish, cancel and abandon do not call pass_gate(), so an import can still be closed when
    // the login check would refuse.
    h["backup_import_finish"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(import_state(inv));
        backup::import_finish(*state, inv.args.integer("operationId"));
        return Answer(json::Value());
    };
    h["backup_import_cancel"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(import_state(inv));
        backup::import_cancel(*state, inv.args.integer("operationId"));
        return Answer(json::Value());
    };
    // Takes no operation id, unlike cancel, so it also serves a caller that no longer knows which
    // import is open.
    h["backup_import_abandon"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(import_state(inv));
        backup::import_abandon(*state);
        return Answer(json::Value());
    };
}

} // namespace scribolant::app
