/*
 * Runs the application's commands in-process through a real router and compares the JSON text of
 * each reply, error texts included. A fixture owns the state registry, the event sink and the
 * router, and its call helper turns the router's callback into a return value. Tests of protected
 * commands first call them without a session to see the refusal, then register a user and go on
 * with the session that opens. The store folders come from process-wide environment variables that
 * each fixture overwrites, so two fixtures must not be in use at the same time in one process.
 */
#include "app/bindings.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "auth/auth_state.h"
#include "backup/backup_import.h"
#include "platform/dialogs.h"
#include "pipeline/manager/manager_state.h"
#include "session_logs/session_logs.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "pipeline_log/pipeline_log_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <future>

using namespace scribolant::app;
namespace json = scribolant::json;
namespace auth = scribolant::auth;

namespace {

struct Bound {
    StateRegistry states;
    EventSink events;
    // Built from the two members above, so it must stay declared after them: members are
    // initialised in declaration order and destroyed in reverse.
    Router router{states, events, bound_command_table()};

    // The folders are set before the environment and the states are built, so whatever these read
    // from the variables while being constructed is already the temporary location.
    Bound()
    {
        // Each fixture gets its own account store and data folder.
        setenv("XDG_CONFIG_HOME", scribolant::testing::make_temp_dir("config").c_str(), 1);
        // setenv copies the text, so the temporary string need only live for this call. The final
        // 1 overwrites the value an earlier fixture left behind.
        setenv("XDG_DATA_HOME", scribolant::testing::make_temp_dir("data").c_str(), 1);
        auth::AuthEnvironment env = auth::AuthEnvironment::system();
        env.password_cost = 4;  // keeps registration quick
        states.add(std::make_shared<auth::AuthState>(env));
        states.add(std::make_shared<scribolant::pipeline::PipelineManagerState>());
    }

    // Dispatches one command and blocks until its reply arrives, whether the callback runs inside
    // dispatch or on another thread. The payload must be valid JSON, and the default stands for a
    // command without arguments. A handler has to reply exactly once: get() waits for the first
    // reply, and a second set_value would throw.
    Reply call(const std::string& name, const std::string& payload = "{}")
    {
        std::promise<Reply> got;
        auto future = got.get_future();
        EXPECT_TRUE(router.dispatch(Call{name, json::parse(payload).value(), {}}, [&](Reply r) { got.set_value(r); }));
        return future.get();
    }
};

} // namespace

TEST(BoundCommands, SignInFlowThroughTheRouter)
{
    Bound b;
    EXPECT_EQ(b.call("check_auth_session").body, "false");
    EXPECT_EQ(b.call("has_registered_user").body, "false");
    // Decoding comes before the gate.
    EXPECT_EQ(b.call("change_password").body,
              "\"invalid args `currentPassword` for command `change_password`: command change_password missing "
              "required key currentPassword\"");
    // This command has no missing key to report for an empty payload, so the reply is the gate's
    // own refusal.
    EXPECT_EQ(b.call("get_idb_encryption_key").body, "\"Niet geauthenticeerd — ontgrendel de app eerst\"");

    Reply registered = b.call("register_user", R"({"email":"Anne@Voorbeeld.nl","password":"lang genoeg 1"})");
    // An assertion rather than an expectation, because the lines below index into the parsed
    // reply.
    ASSERT_EQ(registered.kind, Reply::Kind::Json) << registered.body;
    auto token = json::parse(registered.body).value();
    ASSERT_TRUE(token.is_object());
    // The size together with the two indexed keys pins both the set of fields and their order in
    // the reply.
    ASSERT_EQ(token.size(), 2u);
    EXPECT_EQ(token.key(0), "token");
    EXPECT_EQ(token.key(1), "timestamp");
    EXPECT_EQ(token.items()[0].string().size(), 44u);

    EXPECT_EQ(b.call("check_auth_session").body, "true");
    EXPECT_EQ(b.call("has_registered_user").body, "true");
    EXPECT_EQ(b.call("logout").body, "null");
    // After logout the two checks answer differently: false from this one, null from
    // check_persistent_session.
    EXPECT_EQ(b.call("check_auth_session").body, "false");
    EXPECT_EQ(b.call("check_persistent_session").body, "null");
}

TEST(BoundCommands, CheckpointCommandsDecodeThenPassTheGate)
{
    Bound b;
    // The same command is sent in three situations: without its key it fails in decoding, with the
    // key but no session it stops at the gate, and after registration it reaches its own code and
    // answers null.
    EXPECT_EQ(b.call("get_pipeline_status").body,
              "\"invalid args `sessionId` for command `get_pipeline_status`: command get_pipeline_status missing "
              "required key sessionId\"");
    EXPECT_EQ(b.call("get_pipeline_status", R"({"sessionId":"s1"})").body,
              "\"Niet geauthenticeerd — ontgrendel de app eerst\"");
    ASSERT_EQ(b.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    EXPECT_EQ(b.call("get_pipeline_status", R"({"sessionId":"s1"})").body, "null");
    // Clearing succeeds although no checkpoint was ever stored for s1, so callers need not look
    // first.
    EXPECT_EQ(b.call("clear_pipeline_checkpoint", R"({"sessionId":"s1"})").body, "null");
    EXPECT_EQ(b.call("find_interrupted_pipelines").body, "[]");
    EXPECT_EQ(b.call("get_active_pipeline_info", R"({"sessionId":"s1"})").body, "null");
    // Variant names are case-sensitive: "Foreground" is refused while decoding, and the message
    // quotes it as it was sent.
    EXPECT_EQ(b.call("set_processing_priority", R"({"sessionId":"s1","priority":"Foreground"})").body,
              "\"invalid args `priority` for command `set_processing_priority`: unknown variant `Foreground`, "
              "expected `background` or `foreground`\"");
    // The lower-case spelling decodes and a session is open, so this error comes from the command
    // itself; no pipeline was started for s1. Only the kind is compared.
    EXPECT_EQ(b.call("set_processing_priority", R"({"sessionId":"s1","priority":"foreground"})").kind,
              Reply::Kind::Error);
}

// No user is registered here, so these replies are also what a caller gets before signing in.
TEST(BoundCommands, UnavailableFacilitiesSaySo)
{
    Bound b;
    Reply hello = b.call("check_windows_hello_available");
    EXPECT_EQ(hello.kind, Reply::Kind::Json);
    // Searching for fragments leaves the rest of the record and its field order free to change.
    EXPECT_NE(hello.body.find("\"available\":false"), std::string::npos) << hello.body;
    EXPECT_NE(hello.body.find("Windows Hello niet beschikbaar op dit apparaat"), std::string::npos) << hello.body;
    EXPECT_EQ(b.call("is_hello_reset_available", R"({"email":"a@b.nl"})").body, "false");
    // No window, so no dialog; a cancel would be null, this is an error.
    EXPECT_EQ(b.call("select_folder").body,
              "\"Bestandsdialoog kan niet worden geopend: er is geen venster\"");
    Reply key = b.call("restore_from_backup_key", R"({"backupKey":"x","masterPassword":"p"})");
    // rfind with position 0 can only match at the very start, so a result of 0 means the body
    // begins with this text. What follows "string" is left open.
    EXPECT_EQ(key.body.rfind("\"invalid args `backupKey` for command `restore_from_backup_key`: invalid type: string", 0), 0u)
        << key.body;
}

TEST(BoundCommands, MachineFactsAnswer)
{
    Bound b;
    std::string battery = b.call("is_on_battery").body;
    // The answer depends on the machine running the test, so either boolean passes.
    EXPECT_TRUE(battery == "true" || battery == "false") << battery;
    Reply ram = b.call("get_system_ram_gb");
    ASSERT_EQ(ram.kind, Reply::Kind::Json) << ram.body;
    // stoull throws when the text does not start with a number, which is why the reply kind is
    // asserted first.
    EXPECT_GT(std::stoull(ram.body), 0u);
}

TEST(BoundCommands, ModelPathsAnswerWithTheirTexts)
{
    Bound b;
    Reply unknown = b.call("resolve_llm_model_path", R"({"engineType":"x"})");
    EXPECT_EQ(unknown.kind, Reply::Kind::Error);
    EXPECT_EQ(unknown.body, "\"Unknown engine type: x\"");
    EXPECT_EQ(b.call("resolve_whisper_model_path").body, "\"Whisper model niet gevonden.\"");
    // The path differs per machine, so only the kind is checked; the body is printed on failure.
    Reply dir = b.call("get_models_directory");
    EXPECT_EQ(dir.kind, Reply::Kind::Json) << dir.body;
}

TEST(BoundCommands, SettingsRecordIsCheckedWhileDecoding)
{
    Bound b;
    EXPECT_EQ(b.call("get_summarization_config").body, "null");
    // The number 5 stands where a settings record belongs. It is refused in decoding, so no
    // session is needed to get this message.
    Reply bad = b.call("save_summarization_config", R"({"config":5})");
    EXPECT_EQ(bad.kind, Reply::Kind::Error);
    EXPECT_EQ(bad.body.rfind("\"invalid args `config` for command `save_summarization_config`: invalid type: integer `5`", 0), 0u)
        << bad.body;
}

TEST(BoundCommands, WordListsPassTheGateAndKeepNoTermInTheClear)
{
    Bound b;
    const std::string gate = "\"Niet geauthenticeerd — ontgrendel de app eerst\"";
    // Must be computed after the fixture exists, since its constructor sets the variable read
    // here.
    const auto folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "scribolant";
    for (const char* command : {"get_word_lists", "delete_word_list", "import_word_list_file"}) {
        // Each command gets arguments that decode. Otherwise the reply would be an "invalid args"
        // text and the gate would not be reached.
        const std::string args = std::string(command) == "get_word_lists" ? "{}"
                                 : std::string(command) == "delete_word_list" ? R"({"id":"x"})"
                                                                               : R"({"path":"/etc/hostname"})";
        EXPECT_EQ(b.call(command, args).body, gate) << command;
    }
    EXPECT_EQ(b.call("save_word_list", R"({"name":"Lijst","terms":["Gemeente"]})").body, gate);
    // A refused save must leave neither the store nor its lock file, so the gate has to come
    // before any work on disk.
    EXPECT_FALSE(std::filesystem::exists(folder / "word_lists.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "word_lists.lock"));

    ASSERT_EQ(b.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    EXPECT_EQ(b.call("get_word_lists").body, "[]");
    // The name and terms are trimmed, and terms differing only in case count as duplicates, with
    // the first spelling kept: " Gemeente", "gemeente" and "GEMEENTE " become the single term
    // "Gemeente".
    Reply saved = b.call("save_word_list", R"({"name":" Gemeentes ","terms":[" Gemeente","gemeente","GEMEENTE "]})");
    ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
    const json::Value list = json::Value::parse(saved.body);
    EXPECT_EQ(list["name"], "Gemeentes");
    EXPECT_EQ(list["terms"], json::Value::array({"Gemeente"}));
    EXPECT_EQ(list["source_filename"], nullptr);
    const std::string stored = scribolant::testing::read_file(folder / "word_lists.json");
    // "Gemeente" is also the start of the list name "Gemeentes", so this search would find either
    // the term or the name in plain text.
    EXPECT_EQ(stored.find("Gemeente"), std::string::npos);

    const std::string id = list["id"];
    // The id is spliced in without escaping, so it must contain no quote or backslash. An id of 7
    // would give {"id":"7","active":false}.
    EXPECT_EQ(b.call("toggle_word_list_active", R"({"id":")" + id + R"(","active":false})").body, "null");
    EXPECT_EQ(b.call("delete_word_list", R"({"id":"onbekend"})").body, "\"Woordenlijst met id 'onbekend' niet gevonden\"");
    EXPECT_EQ(b.call("save_word_list", R"({"name":"  ","terms":["a"]})").body, "\"Naam mag niet leeg zijn\"");
    // The id is that of an existing list, so the refusal is about the terms: " " trims to nothing
    // and no term is left.
    EXPECT_EQ(b.call("update_word_list", R"({"id":")" + id + R"(","name":"x","terms":[" "]})").body,
              "\"Woordenlijst bevat geen geldige termen\"");
    EXPECT_EQ(b.call("delete_word_list", R"({"id":")" + id + R"("})").body, "null");
    // An empty result also shows that the rejected save with the blank name stored nothing.
    EXPECT_EQ(b.call("get_word_lists").body, "[]");
}

TEST(BoundCommands, SessionLogDeletionsPassTheGateAndCount)
{
    Bound b;
    const std::string gate = "\"Niet geauthenticeerd — ontgrendel de app eerst\"";
    EXPECT_EQ(b.call("delete_all_session_logs").body, gate);
    EXPECT_EQ(b.call("cleanup_expired_logs", R"({"retentionDays":30})").body, gate);
    ASSERT_EQ(b.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);

    // The files are written directly, not through a command, so that the deletion below has a
    // known number to count.
    for (const char* id : {"abc", "abc-bl6-chunk-2"})
        ASSERT_TRUE(scribolant::session_logs::write_session_log_file(id, scribolant::session_logs::pipeline_log,
                                                                     "2026-01-14T10-00-00", "x"));
    // Deleting "abc" also takes the log of "abc-bl6-chunk-2", whose id extends it, hence a count
    // of 2.
    EXPECT_EQ(b.call("delete_session_logs", R"({"sessionId":"abc"})").body, R"({"deleted":2,"failed":0})");
    EXPECT_EQ(b.call("delete_session_logs", R"({"sessionId":"///"})").body, "\"invalid session id\"");
    EXPECT_EQ(b.call("delete_session_logs_by_hash", R"({"hash":"ABC"})").body, "\"invalid session hash\"");
    // The values just outside the accepted range: 0 is refused, and so is 36501, while 36500 is
    // accepted below.
    for (const char* days : {"0", "36501"})
        EXPECT_EQ(b.call("cleanup_expired_logs", std::string(R"({"retentionDays":)") + days + "}").body,
                  "\"invalid retention period\"");
    // Both files went with the deletion by session id, so this call and the next report zero
    // counts, which is a normal reply and not an error.
    EXPECT_EQ(b.call("cleanup_expired_logs", R"({"retentionDays":36500})").body, R"({"deleted":0,"failed":0})");
    EXPECT_EQ(b.call("delete_all_session_logs").body, R"({"deleted":0,"failed":0})");
}

TEST(BoundCommands, PipelineAndErrorLogsThroughTheRouter)
{
    Bound b;
    // These tests need more states than the fixture adds; they are registered before the first
    // call that uses them.
    b.states.add(std::make_shared<scribolant::pipeline_log::PipelineLogState>());
    b.states.add(std::make_shared<scribolant::gpu::GpuState>(scribolant::gpu::GpuInfo{}));
    b.states.add(std::make_shared<scribolant::config::RamState>());
    EXPECT_EQ(b.call("write_pipeline_log", R"({"sessionId":"abc"})").body,
              "\"Niet geauthenticeerd — ontgrendel de app eerst\"");
    ASSERT_EQ(b.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);

    Reply written = b.call("write_pipeline_log", R"({"sessionId":"abc"})");
    ASSERT_EQ(written.kind, Reply::Kind::Json) << written.body;
    // The reply is a JSON string, so it is parsed to remove the quotes and escapes before it is
    // used as a path.
    const std::string path = json::Value::parse(written.body).get<std::string>();
    // Only the prefix is fixed; the rest of the file name is left open.
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("pipeline_abc_"));
    // The call gave nothing but the session id, and the log still ends by recording completion.
    EXPECT_TRUE(scribolant::testing::read_file(path).ends_with("completed=true\n"));

    Reply error = b.call("write_error_log",
                         R"({"sessionId":"abc","pipelineStep":"transcribing","errorMessage":"Transcriptie mislukt: x"})");
    ASSERT_EQ(error.kind, Reply::Kind::Json) << error.body;
    const std::string error_text = scribolant::testing::read_file(json::Value::parse(error.body).get<std::string>());
    // The message is cut before the colon: "Transcriptie mislukt: x" is stored as "Transcriptie
    // mislukt". The newline in the search text proves that the ": x" part is not on that line.
    EXPECT_NE(error_text.find("error_message=Transcriptie mislukt\n"), std::string::npos);

    // Deleted logs stay deleted: a later write is skipped and answers "".
    EXPECT_EQ(b.call("delete_session_logs", R"({"sessionId":"abc"})").body, R"({"deleted":2,"failed":0})");
    EXPECT_EQ(b.call("write_pipeline_log", R"({"sessionId":"abc"})").body, "\"\"");
}

namespace {

// Answers every file dialog with the next queued path (none: cancelled).
struct QueuedDialogs : scribolant::platform::DialogProvider {
    // One queue serves all three kinds of dialog, so paths must be queued in the order in which
    // the commands open them.
    std::vector<std::optional<std::filesystem::path>> answers;
    scribolant::platform::DialogAnswer next()
    {
        // An empty optional means the user cancelled, which differs from the error given when no
        // dialog can be opened.
        if (answers.empty())
            return std::optional<std::filesystem::path>();
        // Copied out first, because erasing the front element would invalidate a reference to it.
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    scribolant::platform::DialogAnswer pick_folder(const scribolant::platform::FolderDialog&) override { return next(); }
    scribolant::platform::DialogAnswer pick_open_file(const scribolant::platform::OpenFileDialog&) override { return next(); }
    scribolant::platform::DialogAnswer pick_save_file(const scribolant::platform::SaveFileDialog&) override { return next(); }
};

} // namespace

TEST(BoundCommands, BackupTravelsWithItsWordListsAndRestoresThemSealed)
{
    Bound b;
    auto dialogs = std::make_shared<QueuedDialogs>();
    // The template argument registers the object under the interface type; deduction would use
    // QueuedDialogs instead.
    b.states.add<scribolant::platform::DialogProvider>(dialogs);
    b.states.add(std::make_shared<scribolant::backup::BackupState>());
    b.states.add(std::make_shared<scribolant::backup::BackupImportState>());
    const std::string gate = "\"Niet geauthenticeerd — ontgrendel de app eerst\"";
    // The manifest and the sessions are JSON texts carried inside JSON strings, hence the escaped
    // quotes. After decoding, the manifest is {"version":1}.
    const std::string start_args =
        R"({"manifestJson":"{\"version\":1}","sessionsJson":["{\"sessionId\":\"s1\"}"],"chunksMetadataJson":null})";
    EXPECT_EQ(b.call("backup_start", start_args).body, gate);

    ASSERT_EQ(b.call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    ASSERT_EQ(b.call("save_word_list", R"({"name":"Lijst","terms":["Gemeente"]})").kind, Reply::Kind::Json);
    ASSERT_EQ(b.call("backup_start", start_args).body, "null");
    // "zwak" has only four characters and lacks a capital, a digit and a special character. The
    // refusal leaves the backup active, so the next finish with a better password can complete it.
    EXPECT_EQ(b.call("backup_finish", R"({"password":"zwak"})").body,
              "\"Het back-upwachtwoord voldoet niet aan de eisen (minimaal 8 tekens, met een hoofdletter, kleine "
              "letter, cijfer en speciaal teken).\"");
    const auto target = scribolant::testing::make_temp_dir("saved") / "b.sbbackup";
    dialogs->answers = {target};
    // The reply is the chosen path as a JSON string; building the expected text with the JSON
    // writer gives it the same escaping.
    EXPECT_EQ(b.call("backup_finish", R"({"password":"Sterk wachtwoord 1"})").body,
              json::write(json::Value(target.string()), json::Style::Compact));
    // A successful finish ends the backup, so repeating it finds none.
    EXPECT_EQ(b.call("backup_finish", R"({"password":"Sterk wachtwoord 1"})").body, "\"Geen actieve back-up\"");

    // A new profile: no word-list store yet, so the lists come back sealed.
    setenv("XDG_CONFIG_HOME", scribolant::testing::make_temp_dir("config2").c_str(), 1);
    // Read again after the variable changed, so it names the new profile's folder and not the one
    // that held the original list.
    const auto folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "scribolant";
    dialogs->answers = {target};
    Reply picked = b.call("backup_import_pick");
    ASSERT_EQ(picked.kind, Reply::Kind::Json) << picked.body;
    // Kept as raw JSON text and spliced unquoted into the later payloads, so it keeps whatever
    // JSON type the reply used.
    const std::string op = picked.body;
    // A wrong password does not end the operation: the next call uses the same id and succeeds.
    EXPECT_EQ(b.call("backup_import_start", R"({"operationId":)" + op + R"(,"password":"Fout wachtwoord 1"})").body,
              "\"Het wachtwoord is onjuist. Controleer het wachtwoord en probeer het opnieuw.\"");
    Reply started = b.call("backup_import_start", R"({"operationId":)" + op + R"(,"password":"Sterk wachtwoord 1"})");
    ASSERT_EQ(started.kind, Reply::Kind::Json) << started.body;
    const json::Value result = json::Value::parse(started.body);
    // Each session comes back as the JSON text that was backed up, so the array holds a string and
    // not an object.
    EXPECT_EQ(result["sessions"], json::Value::array({R"({"sessionId":"s1"})"}));
    EXPECT_EQ(result["word_lists_restored"], true);
    // The file must now exist in the new folder, and the restored term must not be readable in it.
    const std::string stored = scribolant::testing::read_file(folder / "word_lists.json");
    EXPECT_EQ(stored.find("Gemeente"), std::string::npos);
    EXPECT_EQ(b.call("backup_import_finish", R"({"operationId":)" + op + "}").body, "null");
}
