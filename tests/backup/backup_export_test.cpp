#include "backup/backup_export.h"

#include "backup_crypto/backup_crypto.h"
#include "platform/file.h"
#include "backup_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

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
              "Er is al een backup bezig. Annuleer de huidige backup eerst.");

    auto members = members_of(archive->path);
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

    auto target = dir / "out" / "mijn.sbbackup";
    ASSERT_TRUE(write_encrypted_backup(archive->path, target, kPassword));
    auto file = read_file(target);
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
    ASSERT_TRUE(backup_crypto::decrypt_backup_stream(reader, out, kPassword));
    EXPECT_TRUE(plain == read_file(archive->path));
    fs::remove(archive->path);
    backup_finish_done(state);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    ASSERT_TRUE(backup_start(state, dir / "tmp", "{}", {}, std::nullopt));
    backup_cancel(state);
}

TEST(BackupExport, RefusalsKeepOrDropTheExportAsTheyShould)
{
    auto dir = make_temp_dir("backup");
    BackupState state;
    EXPECT_EQ(backup_finish_archive(state, kPassword, std::nullopt).error(), "Geen actieve backup");
    const std::string small = "pcm";
    EXPECT_EQ(backup_add_audio(state, std::string("x"), &small).error(),
              "Geen actieve backup — roep backup_start eerst aan");

    // A repeated session id fails the start and leaves nothing behind.
    auto dup = backup_start(state, dir, "{}", {R"({"sessionId":"s"})", R"({"sessionId":"s"})"}, std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().rfind("Zip fout sessie 1: ", 0), 0u) << dup.error();
    EXPECT_EQ(state.session, nullptr);
    EXPECT_TRUE(fs::is_empty(dir));

    ASSERT_TRUE(backup_start(state, dir, "{}", {}, std::nullopt));
    EXPECT_EQ(backup_start(state, dir, "{}", {}, std::nullopt).error(),
              "Er is al een backup bezig. Annuleer de huidige backup eerst.");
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

TEST(BackupExport, FailedEncryptedWriteKeepsTheTarget)
{
    auto dir = make_temp_dir("backup");
    write_file(dir / "doel.sbbackup", "oud");
    auto r = write_encrypted_backup(dir / "ontbreekt.zip", dir / "doel.sbbackup", kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Bronbestand voor versleuteling openen mislukt: ", 0), 0u);
    EXPECT_EQ(read_file(dir / "doel.sbbackup"), "oud");
}
