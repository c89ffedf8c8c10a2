#include "backup/backup_export.h"

#include "backup_crypto/backup_crypto.h"
#include "platform/file.h"
#include "backup_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant;
using namespace scribolant::backup;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

using test::members_of;

const std::string kPassword = "Sterk wachtwoord 1";

// The plaintext of a backup file.
std::string decrypt(const std::string& file)
{
    std::size_t at = 0;
    backup_crypto::ByteReader reader = [&](char* buffer, std::size_t size) -> Result<std::size_t, std::error_code> {
        std::size_t n = std::min(size, file.size() - at);
        std::memcpy(buffer, file.data() + at, n);
        at += n;
        return n;
    };
    std::string plain;
    BufferedWriter out(
        [&](std::string_view b) -> Status<std::error_code> {
            plain.append(b);
            return Ok{};
        },
        8192);
    auto done = backup_crypto::decrypt_backup_stream(reader, out, kPassword);
    EXPECT_TRUE(done) << done.error().display();
    return plain;
}

} // namespace

TEST(BackupExport, WritesMembersInOrderAndTheEncryptedFileDecryptsToThem)
{
    auto dir = make_temp_dir("backup");
    BackupState state;
    std::vector<std::string> sessions = {R"({"sessionId":"abc-1","t":"x"})", "geen json", R"({"sessionId":"!!!"})",
                                         R"({"sessionId":7})"};
    ASSERT_TRUE(backup_start(state, dir / "tmp", R"({"version":1})", sessions, std::string("[]")));
    std::string pcm(70000, '\x11');
    ASSERT_TRUE(backup_add_audio(state, std::string("a/b"), &pcm));
    auto archive = backup_finish_archive(state, kPassword, std::string(R"({"lists":[]})"));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(state.session, nullptr);
    // While the archive is being saved a new export would truncate it.
    EXPECT_EQ(backup_start(state, dir / "tmp", "{}", {}, std::nullopt).error(),
              "Er is al een back-up bezig. Annuleer de huidige back-up eerst.");

    auto target = dir / "out" / "mijn.sbbackup";
    ASSERT_TRUE(write_encrypted_backup(*archive, target, kPassword, dir / "records"));
    EXPECT_TRUE(fs::is_empty(dir / "records")) << "the export's record outlived it";
    const std::string plain = decrypt(read_file(target));
    EXPECT_EQ(plain.size(), archive->size());
    write_file(dir / "plain.zip", plain);
    auto members = members_of(dir / "plain.zip");
    const std::vector<std::pair<std::string, bool>> expected = {
        {"manifest.json", true},        {"sessions/abc-1.json", true}, {"sessions/session-1.json", true},
        {"sessions/session-3.json", true}, {"chunks_metadata.json", true}, {"audio/ab.pcm", false},
        {"word_lists.json", true}};
    ASSERT_EQ(members.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(members[i].name, expected[i].first);
        EXPECT_EQ(members[i].deflated, expected[i].second) << members[i].name;
    }
    EXPECT_EQ(members[2].content, "geen json");
    EXPECT_TRUE(members[5].content == pcm);

    archive->discard();
    backup_finish_done(state);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    ASSERT_TRUE(backup_start(state, dir / "tmp", "{}", {}, std::nullopt));
    backup_cancel(state);
}

// Every export's bytes reach the temporary file sealed under a key that
// only the process holds: a kill at any moment leaves nothing readable.
TEST(BackupExport, TheTemporaryArchiveNeverHoldsTheBackupInTheClear)
{
    auto dir = make_temp_dir("backup");
    BackupState state;
    const std::string secret = "Notulen: de fusie gaat door";
    std::string pcm;
    while (pcm.size() < 3'000'000)
        pcm += "SPRAAK-" + std::to_string(pcm.size()) + ";";
    ASSERT_TRUE(backup_start(state, dir, R"({"version":1})", {R"({"sessionId":"s1","tekst":")" + secret + R"("})"},
                             std::string(R"({"chunks":["c1"]})")));
    ASSERT_TRUE(backup_add_audio(state, std::string("c1"), &pcm));
    const fs::path temp = backup_archive_path(dir);
    // A ZIP in the clear names its members in every header and in its
    // directory. Its four-byte signatures are no sign of one: sealed bytes
    // hold any four bytes by chance, once in some 4 GB.
    auto in_the_clear = [&](const std::string& bytes) {
        for (const std::string& part : {std::string("manifest.json"),
                                        std::string("sessions/s1.json"), std::string("chunks_metadata"),
                                        pcm.substr(1'000'000, 64), std::string("\"version\":1")})
            if (bytes.find(part) != std::string::npos)
                return part;
        return std::string();
    };
    EXPECT_EQ(in_the_clear(read_file(temp)), "");
    EXPECT_GT(fs::file_size(temp), pcm.size());  // the audio is there, sealed

    auto archive = backup_finish_archive(state, kPassword, std::string(R"({"lists":["geheim"]})"));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(in_the_clear(read_file(temp)), "");  // nor its directory
    // What the user gets is the archive itself, byte for byte a ZIP.
    ASSERT_TRUE(write_encrypted_backup(*archive, dir / "out.sbbackup", kPassword, dir / "records"));
    const std::string plain = decrypt(read_file(dir / "out.sbbackup"));
    EXPECT_EQ(plain.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_NE(plain.find(pcm.substr(1'000'000, 64)), std::string::npos);
    archive->discard();
    EXPECT_FALSE(fs::exists(temp));
    backup_finish_done(state);
}

TEST(BackupExport, RefusalsKeepOrDropTheExportAsTheyShould)
{
    auto dir = make_temp_dir("backup");
    BackupState state;
    EXPECT_EQ(backup_finish_archive(state, kPassword, std::nullopt).error(), "Geen actieve back-up");
    const std::string small = "pcm";
    EXPECT_EQ(backup_add_audio(state, std::string("x"), &small).error(),
              "Geen actieve back-up — roep backup_start eerst aan");

    // A repeated session id fails the start and leaves nothing behind.
    auto dup = backup_start(state, dir, "{}", {R"({"sessionId":"s"})", R"({"sessionId":"s"})"}, std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().rfind("Zip fout sessie 1: ", 0), 0u) << dup.error();
    EXPECT_EQ(state.session, nullptr);
    EXPECT_TRUE(fs::is_empty(dir));

    ASSERT_TRUE(backup_start(state, dir, "{}", {}, std::nullopt));
    EXPECT_EQ(backup_start(state, dir, "{}", {}, std::nullopt).error(),
              "Er is al een back-up bezig. Annuleer de huidige back-up eerst.");
    const std::pair<std::optional<std::string>, std::string> headers[] = {
        {std::nullopt, "Ontbrekende 'chunk-id' header"},
        {std::string("a\nb"), "Ontbrekende 'chunk-id' header"},
        {std::string("///"), "Chunk ID is leeg na sanitisatie"},
    };
    for (const auto& [header, text] : headers)
        EXPECT_EQ(backup_add_audio(state, header, &small).error(), text);
    EXPECT_EQ(backup_add_audio(state, std::string("x"), nullptr).error(), "Verwacht raw binary body");
    // An audio chunk the import would refuse fails the export instead of
    // producing a file that can never be restored; the export stays open.
    const std::string over(kAudioMemberLimit + 1, '\0'), at_limit(kAudioMemberLimit, '\0');
    EXPECT_EQ(backup_add_audio(state, std::string("big"), &over).error(), kTooLargeToRestore);
    EXPECT_TRUE(backup_add_audio(state, std::string("ok"), &at_limit));
    EXPECT_NE(state.session, nullptr);

    // A password that fails the rule keeps the export for another try.
    EXPECT_FALSE(backup_finish_archive(state, "zwak", std::nullopt));
    EXPECT_NE(state.session, nullptr);
    backup_cancel(state);
    EXPECT_EQ(state.session, nullptr);
    EXPECT_TRUE(fs::is_empty(dir));
    backup_cancel(state);  // nothing to cancel is fine
}

TEST(BackupExport, PasswordRule)
{
    const std::string rule = "Het back-upwachtwoord voldoet niet aan de eisen (minimaal 8 tekens, met een "
                             "hoofdletter, kleine letter, cijfer en speciaal teken).";
    const std::pair<std::string, std::string> cases[] = {
        {"Abcdefg1", rule},
        {"Abcdefg1!", ""},
        {"Abcdef 1", ""},
        {"Abcdefg1\xc3\xa9", rule},           // an accented letter is a letter
        {"Abcdefg1\xd9\xa3", rule},           // an Arabic-Indic digit is a digit
        {"Abc!1", rule},                      // too short
        {"ABCDEFG1!", rule},                  // no lower case
        {std::string(1021, 'a') + "A1!!", "Het back-upwachtwoord is te lang."},
        {std::string(1020, 'a') + "A1!!", ""},
    };
    for (const auto& [password, text] : cases) {
        auto r = validate_backup_password(password);
        EXPECT_EQ(r ? std::string() : r.error(), text) << password.substr(0, 20);
    }
    auto name = default_backup_file_name();
    EXPECT_EQ(name.rfind("scribolant-backup-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("scribolant-backup-2026-01-01.sbbackup").size());
}

// A temporary archive changed under the export (a bit flipped on the disk)
// fails the save: the chosen file keeps its old contents and nothing is left
// beside it. A target that cannot be written is said in Dutch.
TEST(BackupExport, FailedEncryptedWriteKeepsTheTarget)
{
    auto dir = make_temp_dir("backup");
    BackupState state;
    const std::string pcm(3'000'000, '\x22');
    ASSERT_TRUE(backup_start(state, dir / "tmp", "{}", {}, std::nullopt));
    ASSERT_TRUE(backup_add_audio(state, std::string("c1"), &pcm));
    auto archive = backup_finish_archive(state, kPassword, std::nullopt);
    ASSERT_TRUE(archive) << archive.error();
    {
        std::string sealed = read_file(archive->path());
        sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 1);
        write_file(archive->path(), sealed);
    }
    write_file(dir / "uit" / "doel.sbbackup", "oud");
    auto r = write_encrypted_backup(*archive, dir / "uit" / "doel.sbbackup", kPassword, dir / "records");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Bestandsbewerking mislukt.");
    EXPECT_EQ(read_file(dir / "uit" / "doel.sbbackup"), "oud");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "uit"), fs::directory_iterator()), 1);

    write_file(dir / "een-bestand", "x");
    r = write_encrypted_backup(*archive, dir / "een-bestand" / "doel.sbbackup", kPassword, dir / "records");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Back-up opslaan mislukt: er ging iets mis met een bestand op de schijf. Probeer het "
                         "opnieuw; de details staan in het diagnoselogboek.");
    archive->discard();
    backup_finish_done(state);
}

// A process id that no process holds: a child that has ended and been
// reaped (its id could come back only after the whole pid range).
std::uint32_t ended_pid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// At start-up what exports of ended processes left goes: their sealed
// temporary archives and, through their records, the staging files beside
// their targets. A living process's files, other names and other targets stay.
TEST(BackupExport, StartUpSweepsWhatKilledExportsLeft)
{
    auto dir = make_temp_dir("backup");
    const std::string gone = std::to_string(ended_pid());
    const std::string own = std::to_string(::getpid());
    const std::string living = "1";
    const fs::path temp = dir / "tmp", records = dir / "records", chosen = dir / "Mijn documenten";
    struct File {
        fs::path path;
        bool stays;
    };
    const std::vector<File> files = {
        {temp / ("backup-" + gone + ".zip.tmp"), false},
        {temp / ("backup-" + own + ".zip.tmp"), true},
        {temp / ("backup-" + living + ".zip.tmp"), true},
        {temp / "backup-x.zip.tmp", true},
        {temp / ("restore-" + gone + "-0.zip.tmp"), true},
        {chosen / ("mijn back-up.sbbackup.tmp-" + gone + "-0"), false},
        {chosen / ("mijn back-up.sbbackup.tmp-" + gone + "-17"), false},
        {chosen / ("mijn back-up.sbbackup.tmp-" + gone + "-1x"), true},
        {chosen / ("mijn back-up.sbbackup.tmp-" + living + "-0"), true},
        {chosen / ("andere.sbbackup.tmp-" + gone + "-0"), true},
        {chosen / "mijn back-up.sbbackup", true},
        {records / ("export-" + gone + ".target"), false},
        {records / ("export-" + living + ".target"), true},
    };
    for (const File& f : files)
        write_file(f.path, "x");
    write_file(records / ("export-" + gone + ".target"), (chosen / "mijn back-up.sbbackup").string());
    write_file(records / ("export-" + living + ".target"), (chosen / "mijn back-up.sbbackup").string());
    // A link with a staging name is no file of ours; it and what it points to stay.
    write_file(dir / "elders", "x");
    fs::create_symlink(dir / "elders", chosen / ("mijn back-up.sbbackup.tmp-" + gone + "-5"));

    cleanup_abandoned_exports(temp, records);
    for (const File& f : files)
        EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;
    EXPECT_TRUE(fs::is_symlink(chosen / ("mijn back-up.sbbackup.tmp-" + gone + "-5")));
    EXPECT_TRUE(fs::exists(dir / "elders"));
}
