// The backup commands through the browser transport of the real executable,
// the save and open dialogs answered from a file (--dialog-answers): an
// export written by one profile and restored into another, the export's and
// the import's refusals, the start-up sweep and the restore sweep on SIGTERM.

#include "backup_files.h"
#include "common/json/json.h"
#include "support/run_program.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
namespace json = scribolant::json;
namespace st = scribolant::testing;
using scribolant::backup::test::encrypted_backup;
using scribolant::backup::test::kBackupPassword;
using scribolant::backup::test::Member;
using scribolant::backup::test::members_of;
using scribolant::backup::test::write_zip;

namespace {

// The core answers a refusal with a JSON string, so the expected bodies carry their own quotation
// marks.
const std::string kGate = "\"Niet geauthenticeerd — ontgrendel de app eerst\"";
const std::string kRule = "\"Het back-upwachtwoord voldoet niet aan de eisen (minimaal 8 tekens, met een hoofdletter, "
                          "kleine letter, cijfer en speciaal teken).\"";
const std::string kWrong = "\"Het wachtwoord is onjuist. Controleer het wachtwoord en probeer het opnieuw.\"";
const std::string kNoRestore = "\"Geen actieve herstelbewerking\"";
const std::string kBusy = "\"Er is al een herstelbewerking bezig.\"";
const std::string kPickBusy = "\"Er is al een herstelbewerking bezig. Rond die eerst af of annuleer.\"";

// Text as a compact JSON string, escapes included. It serves both ways: to put a password into a
// request and to compare an answer that is a path.
std::string quoted(const std::string& text) { return json::write(json::Value(text), json::Style::Compact); }

// One user profile (configuration, data, cache) and its core, whose dialogs
// answer from the profile's answers file.
class Profile {
public:
    // `before_start` may plant files in the temporary root before the core starts.
    explicit Profile(const std::string& name, const std::function<void(Profile&)>& before_start = {})
        : m_root(st::make_temp_dir(name))
    {
        // Creates the answers file empty, so that the path given on the command line exists before
        // the core starts.
        std::ofstream{answers_file()};
        // At this point m_root is set but no core runs: the callback may use the path helpers,
        // while a request would find no port.
        if (before_start)
            before_start(*this);
        start();
    }
    // A new core on the same profile, as the user starts the application again.
    void start()
    {
        // The three folders and the answers file hang off m_root, so a second start finds the
        // account, the data and the leftovers of the first.
        m_served = st::start_served_core(st::private_executable(),
                                         {{"XDG_CONFIG_HOME", (m_root / "config").string()},
                                          {"XDG_DATA_HOME", (m_root / "data").string()},
                                          {"XDG_CACHE_HOME", (m_root / "cache").string()}},
                                         {"--dialog-answers", answers_file().string()});
        EXPECT_NE(m_served.port, 0) << m_served.output;
    }
    ~Profile()
    {
        // Port 0 marks a profile without a running core. stop() and kill() set it, so the
        // destructor does not signal a pid that has already gone.
        if (m_served.port != 0)
            stop();
    }

    // SIGTERM and the exit that follows.
    void stop()
    {
        ::kill(static_cast<pid_t>(m_served.child.pid()), SIGTERM);
        // The exit does its own clean-up first, so the wait is generous; checks on the folders
        // after stop() rely on the process having ended.
        EXPECT_TRUE(m_served.child.wait_for(std::chrono::seconds(120)));
        m_served.port = 0;
    }
    // SIGKILL: nothing of the core runs after it.
    void kill()
    {
        ::kill(static_cast<pid_t>(m_served.child.pid()), SIGKILL);
        // Waiting here too means that the files found afterwards are final and that a following
        // start() does not meet the old process.
        EXPECT_TRUE(m_served.child.wait_for(std::chrono::seconds(120)));
        m_served.port = 0;
    }
    int pid() { return static_cast<int>(m_served.child.pid()); }
    const fs::path& root() const { return m_root; }

    // The next dialog's answer.
    void answer(const std::string& line) { std::ofstream(answers_file(), std::ios::app) << line << "\n"; }

    // "<status> <body>"; JSON arguments unless a chunk id is given.
    httplib::Result post(const std::string& command, const std::string& body,
                         const std::optional<std::string>& chunk_id = std::nullopt)
    {
        // A client for each request keeps calls from different threads apart, which the kill test
        // needs: there a finish is still waiting in a second thread. The 300 seconds cover slow
        // key derivation and large archives.
        httplib::Client client = scribolant::testing::patient_client(m_served.port, std::chrono::seconds(300));
        httplib::Headers headers{{"Authorization", "Bearer " + m_served.token}};
        if (chunk_id)
            headers.emplace("chunk-id", *chunk_id);
        // The chunk id decides the content type as well: with it the body is raw PCM, without it a
        // JSON object.
        return client.Post("/ipc/" + command, headers, body, chunk_id ? "application/octet-stream" : "application/json");
    }
    // What a failed request met, and what the core said meanwhile.
    std::string why_no_answer(const httplib::Result& r)
    {
        if (r)
            return {};
        // Keeps the last 3000 bytes: a text of 3500 starts at 500, a shorter one at 0 and so stays
        // whole.
        auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
        return ": " + httplib::to_string(r.error()) + "; the core's output ends: " + tail(m_served.later->text()) +
               "; its standard error ends: " + tail(m_served.errors->text());
    }
    // The answer's body, the status checked.
    std::string call(const std::string& command, const std::string& body = "{}", int status = 200)
    {
        auto r = post(command, body);
        // An ASSERT needs a function that returns void, so a missing answer is recorded here and
        // "no answer" is returned, which also fails the caller's comparison and keeps r from being
        // read.
        EXPECT_TRUE(r) << command << why_no_answer(r);
        if (!r)
            return "no answer";
        EXPECT_EQ(r->status, status) << command << " " << body.substr(0, 200) << ": " << r->body;
        return r->body;
    }
    // Refusals come with status 400, so a command that unexpectedly succeeds fails on the status
    // as well as on the text.
    std::string fails(const std::string& command, const std::string& body = "{}") { return call(command, body, 400); }
    std::string audio(const std::string& chunk_id, const std::string& bytes, int status = 200)
    {
        // The bytes go as the whole body and the id in the header, so PCM with zero bytes needs no
        // escaping.
        auto r = post("backup_add_audio", bytes, chunk_id);
        EXPECT_TRUE(r) << chunk_id << why_no_answer(r);
        if (!r)
            return "no answer";
        EXPECT_EQ(r->status, status) << chunk_id << ": " << r->body;
        return r->body;
    }

    // Registering also unlocks the core, so the gated commands work right after it. It is for a
    // new profile; after a restart the account exists and sign_in_again() verifies the password
    // instead.
    void sign_in() { call("register_user", R"({"email":"an@voorbeeld.nl","password":"lang genoeg 1"})"); }
    // The account of sign_in(), after a restart.
    void sign_in_again() { call("verify_password", R"({"email":"an@voorbeeld.nl","password":"lang genoeg 1"})"); }

    std::string output() { return m_served.later->text(); }
    // The core prints from another process, so its line may arrive after the answer to the
    // request; this waits for the text where output() takes what is there now.
    bool printed(const std::string& text) { return m_served.later->wait_for(text); }
    fs::path word_lists() { return m_root / "config" / "scribolant" / "word_lists.json"; }
    fs::path temp(const std::string& folder) { return m_root / "cache" / "scribolant" / "tmp" / folder; }
    fs::path data(const std::string& name) { return m_root / "data" / "scribolant" / name; }
    bool temp_empty(const std::string& folder)
    {
        // A folder that was not made yet counts as empty. The test for existence comes first
        // because is_empty throws on a missing path.
        return !fs::exists(temp(folder)) || fs::is_empty(temp(folder));
    }

private:
    fs::path answers_file() { return m_root / "answers.txt"; }

    fs::path m_root;
    st::ServedCore m_served;
};

std::string start_args(const std::vector<std::string>& sessions, const std::optional<std::string>& metadata)
{
    // Each session travels as a string holding JSON text, not as a nested object; that is how a
    // test can send "geen json" as a session.
    json::Value texts = json::Value::array({});
    for (const auto& s : sessions)
        texts.push_back(json::Value(s));
    // Without metadata the key is still sent, with an empty json::Value in place of the text.
    return json::write(json::Value::object({{"manifestJson", R"({"version":1,"include_audio":true})"},
                                            {"sessionsJson", texts},
                                            {"chunksMetadataJson", metadata ? json::Value(*metadata) : json::Value()}}),
                       json::Style::Compact);
}

std::string finish_args(const std::string& password)
{
    return json::write(json::Value::object({{"password", password}}), json::Style::Compact);
}

// The id goes in as it stands, so the body that a pick answered can be used directly. `more` has
// to bring its own comma: id 1 with ,"chunkId":"x" gives {"operationId":1,"chunkId":"x"}.
std::string op_args(const std::string& id, const std::string& more = "")
{
    return "{\"operationId\":" + id + more + "}";
}

// The backup decrypted by the independent reader, its members in order.
std::vector<Member> members_by_oracle(const fs::path& backup, const std::string& password)
{
    // The script prints the plain ZIP on its standard output. Reading with separate code matters:
    // a mistake shared by the core's own writing and reading would cancel out in a round trip.
    const auto read = st::run_program({"/usr/bin/python3",
                                       (st::source_dir() / "tests/fixtures/backup_crypto/make_vectors.py").string(),
                                       "--read", backup.string(), password});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    const fs::path archive = st::make_temp_dir("oracle") / "plain.zip";
    // The stream is a temporary, so it is closed at the end of this statement and the archive is
    // complete when members_of opens it.
    std::ofstream(archive, std::ios::binary) << read.out;
    return members_of(archive);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BackupServe, ExportRefusalsThenASavedBackupTheOracleReads)
{
    Profile core("export");
    // Before signing in, even a start with no sessions meets the gate.
    EXPECT_EQ(core.fails("backup_start", start_args({}, std::nullopt)), kGate);
    core.sign_in();
    EXPECT_EQ(core.fails("backup_finish", finish_args("Abcdefg1!")), "\"Geen actieve back-up\"");

    // Two sessions of one id: nothing is kept.
    const std::string duplicate = core.fails("backup_start", start_args({R"({"sessionId":"s1"})", R"({"sessionId":"s1"})"}, {}));
    // Sessions are counted from 0, so the second one is "sessie 1". The text after the colon is
    // the cause and is left open here.
    EXPECT_TRUE(duplicate.starts_with("\"Zip fout sessie 1: ")) << duplicate;
    EXPECT_TRUE(core.temp_empty("backup"));

    // Three little-endian 16-bit samples: 1, 32767 and -32768. The length is given because the
    // bytes contain zeros, at which a plain C string would end.
    const std::string pcm("\x01\x00\xff\x7f\x00\x80", 6);
    // One session that is not JSON, one whose id has no usable character and one good one. The
    // member list further down shows what becomes of them: the first is stored as session-0, the
    // second is left out, the third keeps its id.
    EXPECT_EQ(core.call("backup_start", start_args({"geen json", R"({"sessionId":"!!!"})", R"({"sessionId":"s-2"})"},
                                                   std::string("[{\"chunk\":1}]"))),
              "null");
    // A second start is refused and the running export goes on, as the audio added next shows.
    EXPECT_EQ(core.fails("backup_start", start_args({}, {})),
              "\"Er is al een back-up bezig. Annuleer de huidige back-up eerst.\"");
    // The slash is dropped, so this chunk ends up as audio/ab.pcm. An id of slashes leaves nothing
    // and is refused without ending the export.
    EXPECT_EQ(core.audio("a/b", pcm), "null");
    EXPECT_EQ(core.audio("///", pcm, 400), "\"Chunk ID is leeg na sanitisatie\"");
    // fails() sends JSON without a chunk-id header, and the command misses the header before it
    // looks at any bytes.
    EXPECT_EQ(core.fails("backup_add_audio", "{}"), "\"Ontbrekende 'chunk-id' header\"");
    // Refused passwords keep the export.
    for (const std::string password : {"Abcdefg1", "Abcdefg1\xc3\xa9"})
        EXPECT_EQ(core.fails("backup_finish", finish_args(password)), kRule) << password;
    // 1025 capitals break the character rule too, yet the answer is about the length, so that
    // check comes first. In the loop above, "é" does not count as the special character.
    EXPECT_EQ(core.fails("backup_finish", finish_args(std::string(1025, 'A'))), "\"Het back-upwachtwoord is te lang.\"");

    // The save dialog closed: no file, no archive, no export.
    core.answer("");
    // An empty line stands for a closed dialog. That is an answer of null with status 200, not an
    // error, and it ends the export: the same finish then finds none.
    EXPECT_EQ(core.call("backup_finish", finish_args("Abcdefg1!")), "null");
    EXPECT_TRUE(core.temp_empty("backup"));
    EXPECT_EQ(core.fails("backup_finish", finish_args("Abcdefg1!")), "\"Geen actieve back-up\"");

    // Again, saved this time; no word-list store, so no word lists.
    EXPECT_EQ(core.call("backup_start", start_args({"geen json", R"({"sessionId":"!!!"})", R"({"sessionId":"s-2"})"},
                                                   std::string("[{\"chunk\":1}]"))),
              "null");
    EXPECT_EQ(core.audio("a/b", pcm), "null");
    // The name is new in an empty folder, so what the oracle reads below was written by this
    // finish.
    const fs::path target = st::make_temp_dir("saved") / "mijn.sbbackup";
    core.answer(target.string());
    // The same password passes once a path is chosen, and the answer is that path as a JSON
    // string.
    EXPECT_EQ(core.call("backup_finish", finish_args("Abcdefg1!")), quoted(target.string()));
    EXPECT_TRUE(core.temp_empty("backup"));
    // Order counts here: manifest, sessions, chunk metadata, then audio. The PCM has to come back
    // byte for byte, its zeros included.
    EXPECT_EQ(members_by_oracle(target, "Abcdefg1!"),
              (std::vector<Member>{{"manifest.json", R"({"version":1,"include_audio":true})", true},
                                   {"sessions/session-0.json", "geen json", true},
                                   {"sessions/s-2.json", R"({"sessionId":"s-2"})", true},
                                   {"chunks_metadata.json", R"([{"chunk":1}])", true},
                                   {"audio/ab.pcm", pcm, false}}));
    // The text stops at the prefix of the proposed name, so the check holds whatever follows it.
    EXPECT_TRUE(core.printed("[Dialog] save \"Back-up opslaan\" scribolant-backup-")) << core.output();
}

TEST(BackupServe, WordListsAndAudioTravelToANewProfile)
{
    const fs::path target = st::make_temp_dir("saved") / "b.sbbackup";
    // A size that is easy to recognise: the same 70000 returns as byte_len when the backup is
    // opened.
    const std::string pcm(70'000, '\x5a');
    {
        // The inner block ends this profile, and its core with it, before the new one starts; the
        // backup file is what passes between them.
        Profile old_profile("old");
        old_profile.sign_in();
        old_profile.call("save_word_list", R"({"name":"Lijst","terms":["Gemeenteraad"]})");
        EXPECT_EQ(old_profile.call("backup_start", start_args({R"({"sessionId":"s1"})"}, {})), "null");
        EXPECT_EQ(old_profile.audio("s1_0", pcm), "null");
        old_profile.answer(target.string());
        EXPECT_EQ(old_profile.call("backup_finish", finish_args(kBackupPassword)), quoted(target.string()));
    }

    Profile fresh("new");
    // Abandon is answered even before signing in and with nothing to abandon, whereas the pick is
    // behind the gate.
    EXPECT_EQ(fresh.call("backup_import_abandon"), "null");
    EXPECT_EQ(fresh.fails("backup_import_pick"), kGate);
    fresh.sign_in();
    fresh.answer(target.string());
    const std::string id = fresh.call("backup_import_pick");
    // A null means that no file was picked; going on would put null in the place of the operation
    // id below.
    ASSERT_NE(id, "null");
    EXPECT_TRUE(fresh.printed("[Dialog] open \"Back-up importeren\" - -> " + target.string())) << fresh.output();
    // A wrong password does not use up the pick: the next start, with the same id and the right
    // password, succeeds. No half-decrypted file may stay behind in between.
    EXPECT_EQ(fresh.fails("backup_import_start", op_args(id, R"(,"password":"Fout wachtwoord 1")")), kWrong);
    EXPECT_TRUE(fresh.temp_empty("restore"));
    const std::string started = fresh.call("backup_import_start", op_args(id, ",\"password\":" + quoted(kBackupPassword)));
    const json::Value result = json::Value::parse(started);
    // The sessions come back as the strings that were sent, not as parsed objects.
    EXPECT_EQ(result["sessions"], json::Value::array({R"({"sessionId":"s1"})"})) << started;
    EXPECT_EQ(json::write(result["audio_chunks"], json::Style::Compact), R"([{"chunk_id":"s1_0","byte_len":70000}])");
    // This profile had no word-list store yet, so the lists are taken from the backup; the second
    // import below shows the other case.
    EXPECT_EQ(result["word_lists_restored"], true);
    // Sealed: not a term in the clear.
    EXPECT_FALSE(contains(st::read_file(fresh.word_lists()), "Gemeenteraad"));
    // The file hides the term while the command returns it, so the restored store was sealed in a
    // way that this profile can open.
    EXPECT_TRUE(contains(fresh.call("get_word_lists"), "Gemeenteraad"));

    // post() is used instead of call() because the content type is checked too: audio comes back
    // as raw bytes, not as JSON.
    auto read = fresh.post("backup_import_read_audio", op_args(id, R"(,"chunkId":"s1_0")"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(read->body, pcm);
    // The decrypted archive has no name there: a kill leaves nothing.
    EXPECT_TRUE(fresh.temp_empty("restore"));
    EXPECT_EQ(fresh.call("backup_import_finish", op_args(id)), "null");
    EXPECT_TRUE(fresh.temp_empty("restore"));

    // Once more: the store exists now and stays as it is.
    const std::string sealed = st::read_file(fresh.word_lists());
    fresh.answer(target.string());
    const std::string again = fresh.call("backup_import_pick");
    // The same backup with the same password now reports false, because restoring would replace
    // lists the user already has.
    EXPECT_EQ(json::Value::parse(fresh.call("backup_import_start",
                                            op_args(again, ",\"password\":" + quoted(kBackupPassword))))["word_lists_restored"],
              false);
    // Comparing the sealed bytes is stricter than comparing the lists: a rewrite with the same
    // content would probably differ here.
    EXPECT_EQ(st::read_file(fresh.word_lists()), sealed);
    // Abandon takes no id and ends whatever import is open, here one that is ready.
    EXPECT_EQ(fresh.call("backup_import_abandon"), "null");
    EXPECT_TRUE(fresh.temp_empty("restore"));
}

TEST(BackupServe, ImportStateTableAndRefusedFiles)
{
    const fs::path dir = st::make_temp_dir("files");
    const std::string v1 = R"({"version":1})";
    // A small valid backup with one audio member of four bytes, used for each row of the table.
    const fs::path good = encrypted_backup(dir, "good", {{"manifest.json", v1}, {"audio/x.pcm", "abcd"}});
    Profile core("table");
    core.sign_in();

    // Idle.
    EXPECT_EQ(core.fails("backup_import_start", op_args("1", R"(,"password":"x")")),
              "\"Geen back-upbestand gekozen. Kies eerst een back-upbestand.\"");
    EXPECT_EQ(core.fails("backup_import_read_audio", op_args("1", R"(,"chunkId":"x")")), kNoRestore);
    // With no import open, finish and cancel still answer null, so a page may send them twice.
    EXPECT_EQ(core.call("backup_import_finish", op_args("1")), "null");
    EXPECT_EQ(core.call("backup_import_cancel", op_args("1")), "null");
    // The dialog closed: still Idle.
    core.answer("");
    EXPECT_EQ(core.call("backup_import_pick"), "null");

    // Picked.
    core.answer(good.string());
    const std::string id = core.call("backup_import_pick");
    // Operation ids are numbers that this test does not drive up by 1000, so this one belongs to
    // no import.
    const std::string other = std::to_string(std::stoull(id) + 1000);  // never reached here
    EXPECT_EQ(core.fails("backup_import_pick"), kPickBusy);
    // An empty password gets its own sentence and leaves the pick in place, as the calls after it
    // show.
    EXPECT_EQ(core.fails("backup_import_start", op_args(id, R"(,"password":"")")),
              "\"Voer het wachtwoord in waarmee de back-up is versleuteld.\"");
    // The password is right here, so the refusal comes from the id alone.
    EXPECT_EQ(core.fails("backup_import_start", op_args(other, ",\"password\":" + quoted(kBackupPassword))), kBusy);
    // The id is the right one, but nothing has been decrypted before a start, so there is no
    // restore to read from.
    EXPECT_EQ(core.fails("backup_import_read_audio", op_args(id, R"(,"chunkId":"x")")), kNoRestore);
    // Cancelling a picked file returns to Idle; the start that follows fails as if nothing had
    // been chosen.
    EXPECT_EQ(core.call("backup_import_cancel", op_args(id)), "null");
    EXPECT_EQ(core.fails("backup_import_start", op_args(id, ",\"password\":" + quoted(kBackupPassword))),
              "\"Geen back-upbestand gekozen. Kies eerst een back-upbestand.\"");

    // Ready.
    core.answer(good.string());
    const std::string ready = core.call("backup_import_pick");
    core.call("backup_import_start", op_args(ready, ",\"password\":" + quoted(kBackupPassword)));
    EXPECT_EQ(core.fails("backup_import_pick"), kPickBusy);
    // Once the archive is open, a second start is refused even with the id and the password that
    // opened it.
    EXPECT_EQ(core.fails("backup_import_start", op_args(ready, ",\"password\":" + quoted(kBackupPassword))), kBusy);
    // In this state a cancel answers null but changes nothing: the read after it still returns the
    // audio. A finish or an abandon is what ends an open restore.
    EXPECT_EQ(core.call("backup_import_cancel", op_args(ready)), "null");
    EXPECT_EQ(core.call("backup_import_read_audio", op_args(ready, R"(,"chunkId":"x")")), "abcd");
    EXPECT_EQ(core.call("backup_import_finish", op_args(other)), "null");
    // The open archive has no name in the folder, and goes with the abandon.
    EXPECT_TRUE(core.temp_empty("restore"));
    EXPECT_EQ(core.call("backup_import_abandon"), "null");
    // After the abandon the old id is dead, although the same read succeeded a moment ago.
    EXPECT_EQ(core.fails("backup_import_read_audio", op_args(ready, R"(,"chunkId":"x")")), kNoRestore);
    EXPECT_TRUE(core.temp_empty("restore"));

    // Files the start refuses, and the largest audio member it takes.
    write_zip(dir / "plain.zip", {{"manifest.json", v1}});
    struct Case {
        const char* name;
        fs::path file;
        std::string error;  // empty: accepted
    };
    // The audio limit is 33554432 bytes, which is 32 MiB. The two big members sit on either side
    // of it: 33554433 is refused and 33554432 is accepted.
    const Case cases[] = {
        {"plain zip", dir / "plain.zip", "\"Dit bestand is geen geldige Scribolant-back-up.\""},
        {"version 2", encrypted_backup(dir, "v2", {{"manifest.json", R"({"version":2})"}}),
         "\"Niet-ondersteunde back-upversie: 2. Deze app ondersteunt versie 1.\""},
        {"no version", encrypted_backup(dir, "v0", {{"manifest.json", "{}"}}),
         "\"Niet-ondersteunde back-upversie: 0. Deze app ondersteunt versie 1.\""},
        {"audio over the limit",
         encrypted_backup(dir, "big", {{"manifest.json", v1}, {"audio/big.pcm", std::string(33'554'433, '\0')}}),
         "\"Entry 'audio/big.pcm' overschrijdt limiet (33554432 bytes max)\""},
        {"audio at the limit",
         encrypted_backup(dir, "max", {{"manifest.json", v1}, {"audio/big.pcm", std::string(33'554'432, '\0')}}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one core, so each picks its own file and ends with an abandon; without
        // that the next pick would be refused as busy.
        core.answer(c.file.string());
        const std::string op = core.call("backup_import_pick");
        auto r = core.post("backup_import_start", op_args(op, ",\"password\":" + quoted(kBackupPassword)));
        ASSERT_TRUE(r);
        if (c.error.empty()) {
            EXPECT_EQ(r->status, 200) << r->body;
        } else {
            // The refusals for version and size need the decrypted archive, so the empty folder
            // checked next shows that it was let go again.
            EXPECT_EQ(r->body, c.error);
            EXPECT_TRUE(core.temp_empty("restore"));
        }
        EXPECT_EQ(core.call("backup_import_abandon"), "null");
    }
}

// Restore archives modified `age` ago (negative: in the future).
void plant_aged(const fs::path& folder, const std::string& name, std::chrono::seconds age)
{
    // The file is written before its time is set, since writing would make it new again.
    std::ofstream(folder / name) << "x";
    const auto at = std::chrono::system_clock::now() - age;
    // The file clock may have another epoch than the system clock, so the time is converted rather
    // than copied. A negative age gives a time that has yet to come.
    fs::last_write_time(folder / name, std::chrono::file_clock::from_sys(
                                           std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)));
}

TEST(BackupServe, StartUpSweepsStaleRestoreFilesAndASignalledExitItsOwn)
{
    const fs::path dir = st::make_temp_dir("files");
    const fs::path good = encrypted_backup(dir, "good", {{"manifest.json", R"({"version":1})"}});
    // The private temporary root as the core makes it: folders open to the owner only.
    Profile core("signal", [](Profile& p) {
        // The callback runs before the core exists, so the test makes these folders itself and
        // then narrows the rights on each level.
        fs::create_directories(p.temp("restore"));
        for (const fs::path& f : {p.temp("restore").parent_path().parent_path(), p.temp("restore").parent_path(),
                                  p.temp("restore")})
            fs::permissions(f, fs::perms::owner_all);
        // 3601 seconds is swept and 3000 is kept, so the limit lies between them. A time in the
        // future gives a negative age and is kept too. The second name looks like a real archive
        // and goes by its age as well.
        plant_aged(p.temp("restore"), "stale.tmp", std::chrono::seconds(3601));
        plant_aged(p.temp("restore"), "restore-1-7.zip.tmp", std::chrono::seconds(7200));
        plant_aged(p.temp("restore"), "recent.tmp", std::chrono::seconds(3000));
        plant_aged(p.temp("restore"), "future.tmp", std::chrono::seconds(-600));
    });
    core.sign_in();
    core.answer(good.string());
    const std::string id = core.call("backup_import_pick");
    core.call("backup_import_start", op_args(id, ",\"password\":" + quoted(kBackupPassword)));
    // Another process's archive (pid 1 is never ours) and one more of our own.
    const fs::path foreign = core.temp("restore") / "restore-1-0.zip.tmp";
    const fs::path own = core.temp("restore") / ("restore-" + std::to_string(core.pid()) + "-99.zip.tmp");
    std::ofstream(foreign) << "x";
    std::ofstream(own) << "x";
    auto names = [&] {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(core.temp("restore")))
            left.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        return left;
    };
    // The two kept, foreign and own; the import's archive has no name.
    ASSERT_EQ(names().size(), 4u);

    // The exit on SIGTERM removes the archive with the core's own pid. The foreign one stays, and
    // so do the two files that the start-up sweep had kept.
    core.stop();
    EXPECT_EQ(names(), (std::vector<std::string>{"future.tmp", "recent.tmp", "restore-1-0.zip.tmp"}));
}

// kill -9 while the export is open and again while it writes the chosen
// file: what reached the disk is sealed or encrypted, and the next start
// removes all of it; the user's earlier file stays as it was. A killed
// import's work folder goes at that start too.
TEST(BackupServe, KilledExportsLeaveNothingReadableAndTheNextStartSweepsThem)
{
    const std::string secret = "Notulen: de fusie gaat door";
    // Each piece carries its own offset (SPRAAK-0;SPRAAK-9;SPRAAK-18; and so on), so a stretch
    // taken from the middle is text that could be recognised if it reached the disk in the clear.
    const std::string pcm = [] {
        std::string bytes;
        while (bytes.size() < 30'000'000)
            bytes += "SPRAAK-" + std::to_string(bytes.size()) + ";";
        return bytes;
    }();
    Profile core("killed");
    core.sign_in();
    const std::string session = R"({"sessionId":"s1","tekst":")" + secret + R"("})";
    EXPECT_EQ(core.call("backup_start", start_args({session}, std::nullopt)), "null");
    EXPECT_EQ(core.audio("c1", pcm), "null");
    // The name contains the pid of the core that is about to be killed, so the path is fixed now;
    // after the restart core.pid() is another number.
    const fs::path archive = core.temp("backup") / ("backup-" + std::to_string(core.pid()) + ".zip.tmp");
    const std::string sealed = st::read_file(archive);
    // More bytes than the audio itself means that the chunk has reached the file; on a shorter
    // file the search below would prove little.
    EXPECT_GT(sealed.size(), pcm.size());
    // A ZIP in the clear names its members; its four-byte signature would
    // turn up in 30 MB of sealed bytes by chance once in some 140 runs.
    for (const std::string& part : {secret, pcm.substr(10'000'000, 64), std::string("manifest.json"), std::string("audio/c1.pcm")})
        EXPECT_EQ(sealed.find(part), std::string::npos) << part.substr(0, 20);
    core.kill();
    // The kill must really leave the archive behind, or its absence after the next start would say
    // nothing about the sweep.
    EXPECT_TRUE(fs::exists(archive));

    // Killed while it writes the chosen file: beside it the staging file.
    const fs::path chosen = st::make_temp_dir("chosen") / "mijn back-up.sbbackup";
    // A file under the chosen name from before the export, with a text that is easy to compare
    // once the writing has been cut off.
    st::write_file(chosen, "vorige back-up");
    core.start();
    EXPECT_FALSE(fs::exists(archive)) << "a killed export's archive outlived the next start";
    // The account was registered by the killed core and has survived it, so the password is
    // verified here instead of registered again.
    core.sign_in_again();
    EXPECT_EQ(core.call("backup_start", start_args({session}, std::nullopt)), "null");
    // Three chunks give the finish some 90 MB to encrypt, which leaves time to kill it before it
    // is done.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(core.audio("c" + std::to_string(i), pcm), "null");
    core.answer(chosen.string());
    // Built after the restart, so it holds the new core's pid. The string stays the same through
    // the second kill, and the last check therefore looks for the files of the killed core.
    const std::string staging_prefix = chosen.filename().string() + ".tmp-" + std::to_string(core.pid()) + "-";
    auto staging = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(chosen.parent_path()))
            if (entry.path().filename().string().starts_with(staging_prefix))
                found.push_back(entry.path());
        return found;
    };
    // The request blocks until the core answers, so it gets a thread of its own. Its result is
    // dropped, since the kill breaks the connection.
    std::thread finish([&] { (void)core.post("backup_finish", finish_args(kBackupPassword)); });
    // The key derivation alone takes a good part of a second before the
    // first encrypted byte; the staging file exists from its start.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Checking every 200 microseconds lets the kill fall soon after the staging file appears,
    // while the writing still goes on.
    while (staging().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_FALSE(staging().empty()) << "the export never began writing beside the chosen file";
    core.kill();
    finish.join();
    // The old text under the chosen name shows that the new backup is written beside it and had
    // not yet taken its place. Different content would mean that the kill came too late to test
    // anything.
    ASSERT_EQ(st::read_file(chosen), "vorige back-up") << "the export finished before the kill";
    EXPECT_FALSE(staging().empty());

    // What an import killed a moment ago leaves.
    const fs::path ingest = core.temp("ingest") / "imp-1";
    // Planted by the test in the layout of an import's work folder. The files are new, so they
    // have to go without waiting for any age.
    st::write_file(ingest / "source.wav", "RIFF");
    st::write_file(ingest / "decoded.pcm", std::string(64, '\0'));
    core.start();
    // This file lies in a folder of the user's choice, outside the profile, and the next start has
    // to find it there all the same.
    EXPECT_TRUE(staging().empty()) << "a killed export's staging file outlived the next start";
    EXPECT_EQ(st::read_file(chosen), "vorige back-up");
    EXPECT_TRUE(core.temp_empty("backup"));
    // Whether the folder is missing or empty makes no difference: no entry may be left of an
    // export that has been cleaned up.
    EXPECT_TRUE(!fs::exists(core.data("backup-exports")) || fs::is_empty(core.data("backup-exports")));
    EXPECT_FALSE(fs::exists(ingest)) << "a killed import's files outlived the next start";
}

} // namespace
