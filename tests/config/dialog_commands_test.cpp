/*
 * Tests the dialog commands without a window: ScriptedDialogs hands out queued answers in order
 * and records each request, so a test can check both what was asked and what came back. The folder
 * and open commands only pass on a path, while the save command also needs a session, may create
 * the start folder and writes the data. A test queues its answers before the call. The real files
 * live in a temporary folder made anew for each test.
 */
#include "config/dialog_commands.h"

#include "auth/password_login.h"
#include "common/diag.h"
#include "platform/folders.h"
#include "scripted_dialogs.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace scribolant::config {
namespace {

namespace fs = std::filesystem;
using test::Cancel;
using test::CannotShow;
using test::ScriptedDialogs;

const std::string not_signed_in = "Niet geauthenticeerd \u2014 ontgrendel de app eerst";
const std::string read_only_text = "Bestand opslaan mislukt: Permission denied (os error 13)";

// Goes by the string's own length, so zero bytes in the data are kept.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class DialogCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ignored;
        // Settings of an earlier test must not carry over into this one.
        fs::remove_all(platform::config_dir(), ignored);
        dir = scribolant::testing::make_temp_dir("dialogs");
    }

    // Registering is enough to open the session; no separate login follows. The caller owns the
    // state and must keep it alive during the saves. EXPECT is used because a gtest ASSERT cannot
    // return from a function that has a return value.
    std::unique_ptr<auth::AuthState> signed_in()
    {
        auth::AuthEnvironment env = auth::AuthEnvironment::system();
        env.password_cost = 4;
        auto state = std::make_unique<auth::AuthState>(env);
        auto registered = auth::register_user("jan@voorbeeld.nl", "wachtwoord1", *state);
        EXPECT_TRUE(registered) << registered.error();
        return state;
    }

    // Fixes the name, label and extension, so a test varies only the data, the start folder and
    // the session.
    Result<std::optional<std::string>, std::string> save(const std::string& data,
                                                         const std::optional<std::string>& directory,
                                                         auth::AuthState& state)
    {
        return save_file_dialog("notulen.docx", bytes_of(data), "Word-document", {"docx"}, directory, state,
                                dialogs);
    }

    fs::path dir;
    ScriptedDialogs dialogs;
    // Members are built before SetUp runs, so diagnostics are captured for the whole test.
    diag::Capture quiet;
};

TEST_F(DialogCommandsTest, FolderDialogStartsOnlyInAnExistingPathTakenAsGiven)
{
    const fs::path existing = dir / "export";
    fs::create_directories(existing);
    struct Case {
        std::string name;
        std::optional<std::string> start;
        std::optional<fs::path> start_folder;
    };
    // The start text is used as it stands: one leading space makes it a path that does not exist,
    // and the dialog gets no start folder. The save dialog differs here, as it trims its
    // directory.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt},
        {"existing folder", existing.string(), existing},
        {"missing folder", (dir / "ontbreekt").string(), std::nullopt},
        {"empty text", "", std::nullopt},
        {"not trimmed", " " + existing.string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the records of the previous case, so index 0 and the count of one belong to this
        // call.
        dialogs = ScriptedDialogs{};
        dialogs.answers.push_back(dir / "gekozen");
        auto answer = select_folder(c.start, dialogs);
        ASSERT_TRUE(answer) << answer.error();
        // The folder "gekozen" was never made: the chosen path is returned without a check that it
        // exists.
        EXPECT_EQ(*answer, (dir / "gekozen").string());
        ASSERT_EQ(dialogs.folders.size(), 1u);
        EXPECT_EQ(dialogs.folders[0].title, "Selecteer exportmap");
        EXPECT_EQ(dialogs.folders[0].start_folder, c.start_folder);
    }
}

TEST_F(DialogCommandsTest, CancelledDialogsAnswerNothingAndFailuresToShowAreReported)
{
    // Used up in this order by the three calls below. A cancel is a success without a value, so
    // callers have to test the result and then the optional inside it; a dialog that cannot be
    // shown is an error, and its text is passed on unchanged.
    dialogs.answers = {Cancel{}, Cancel{}, CannotShow{"Bestandsdialoog kan niet worden geopend: er is geen venster"}};
    auto folder = select_folder(std::nullopt, dialogs);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(*folder);
    auto file = open_file_dialog("Audio", {"wav"}, dialogs);
    ASSERT_TRUE(file);
    EXPECT_FALSE(*file);
    auto failed = open_file_dialog("Audio", {"wav"}, dialogs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Bestandsdialoog kan niet worden geopend: er is geen venster");
}

TEST_F(DialogCommandsTest, OpenDialogHasOneFilterInOrderAndReadsNothing)
{
    const fs::path missing = dir / "bestaat-niet.mp3";
    dialogs.answers.push_back(missing);
    auto answer = open_file_dialog("Audiobestanden", {"wav", "mp3", "M4A"}, dialogs);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, missing.string());
    ASSERT_EQ(dialogs.opens.size(), 1u);
    EXPECT_EQ(dialogs.opens[0].title, "Bestand selecteren");
    EXPECT_EQ(dialogs.opens[0].filter.name, "Audiobestanden");
    // The extensions reach the dialog in the given order and case; "M4A" is not lowered.
    EXPECT_EQ(dialogs.opens[0].filter.extensions, (std::vector<std::string>{"wav", "mp3", "M4A"}));
    EXPECT_FALSE(dialogs.opens[0].start_folder);
}

TEST_F(DialogCommandsTest, PathsThatAreNoValidTextAnswerWithReplacementCharacters)
{
    dialogs.answers.push_back(dir / "verslag-\xff.txt");
    auto answer = open_file_dialog("Tekst", {"txt"}, dialogs);
    ASSERT_TRUE(answer);
    // The byte ff cannot occur in UTF-8, so it becomes U+FFFD, the three bytes ef bf bd. The
    // returned text can be shown, but it no longer names the file that was picked.
    EXPECT_EQ(*answer, (dir / "verslag-\xef\xbf\xbd.txt").string());
}

TEST_F(DialogCommandsTest, SaveWithoutSessionShowsNothingAndCreatesNothing)
{
    // Nobody registers on this state, so it holds no session.
    auth::AuthState nobody(auth::AuthEnvironment::system());
    dialogs.answers.push_back(dir / "uit.docx");
    auto answer = save("inhoud", (dir / "nieuw").string(), nobody);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), not_signed_in);
    EXPECT_EQ(dialogs.shown(), 0u);
    // The session check has to come before the start folder is made and before a dialog shows; a
    // later check would leave this folder behind.
    EXPECT_FALSE(fs::exists(dir / "nieuw"));
    EXPECT_FALSE(fs::exists(dir / "uit.docx"));
}

TEST_F(DialogCommandsTest, SaveDialogStartFolder)
{
    auto state = signed_in();
    struct Case {
        std::string name;
        std::optional<std::string> directory;
        std::optional<fs::path> start_folder;
    };
    // Blanks only, U+00A0 included, count as no directory. A missing folder is created with its
    // parents from the trimmed text, and a path that is a file gives no start folder and no error.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt},
        {"blanks only", " \t\u00a0", std::nullopt},
        {"missing folder with parents, trimmed", "  " + (dir / "a" / "b").string() + " ", dir / "a" / "b"},
        {"a file, not a folder", (dir / "bestand").string(), std::nullopt},
    };
    // Must exist before the loop; the list above holds only its path.
    scribolant::testing::write_file(dir / "bestand", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs = ScriptedDialogs{};
        // Cancelling keeps these cases to the start folder: no data is written.
        dialogs.answers.push_back(Cancel{});
        auto answer = save("inhoud", c.directory, *state);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(*answer);
        ASSERT_EQ(dialogs.saves.size(), 1u);
        const platform::SaveFileDialog& shown = dialogs.saves[0];
        EXPECT_EQ(shown.title, "Opslaan als");
        EXPECT_EQ(shown.suggested_name, "notulen.docx");
        EXPECT_EQ(shown.filter.name, "Word-document");
        EXPECT_EQ(shown.filter.extensions, std::vector<std::string>{"docx"});
        EXPECT_EQ(shown.start_folder, c.start_folder);
    }
    // Made before the dialog showed, kept although it was cancelled.
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_EQ(scribolant::testing::read_file(dir / "bestand"), "x");
}

TEST_F(DialogCommandsTest, SaveWritesTheWholeFile)
{
    auto state = signed_in();
    const fs::path target = dir / "notulen.docx";
    // The length is given because the text holds zero bytes; without it the string would stop
    // after the first four.
    const std::string binary("PK\x03\x04\0\0\xff\x80 binair", 14);
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::string data;
    };
    // The old lengths matter: after 10000 bytes are replaced by "kort", a file that was only
    // overwritten from the start would keep 9996 old bytes at its end.
    const std::vector<Case> cases = {
        {"new file", std::nullopt, binary},
        {"empty data", std::nullopt, ""},
        {"longer file replaced", std::string(10000, 'o'), "kort"},
        {"shorter file replaced", "kort", binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        if (c.before)
            scribolant::testing::write_file(target, *c.before);
        dialogs.answers.push_back(target);
        auto answer = save(c.data, std::nullopt, *state);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, target.string());
        // Checked apart from the content, since empty data must still create a file.
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(scribolant::testing::read_file(target), c.data);
    }
    // Nothing of the staging is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++entries;
    // The folder was empty at the start, so the one entry is the target.
    EXPECT_EQ(entries, 1u);
}

TEST_F(DialogCommandsTest, ReplacedFileKeepsItsPermissions)
{
    auto state = signed_in();
    const fs::path target = dir / "gedeeld.txt";
    scribolant::testing::write_file(target, "oud");
    // Read and write for the owner, read for the others, or 0644. It is set explicitly so the
    // umask has no say, and the new content has to come under the same mode.
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;
    fs::permissions(target, shared);
    dialogs.answers.push_back(target);
    ASSERT_TRUE(save("nieuw", std::nullopt, *state));
    EXPECT_EQ(fs::status(target).permissions(), shared);
}

TEST_F(DialogCommandsTest, FailedSavesLeaveTheExistingFileWhole)
{
    auto state = signed_in();
    const fs::path read_only = dir / "alleen-lezen.docx";
    scribolant::testing::write_file(read_only, "origineel");
    // On POSIX a rename over a file needs write permission on the folder, not on the file. The
    // save therefore has to refuse a read-only target on its own account, or the file would be
    // replaced here.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read);

    const fs::path folder = dir / "een-map";
    // The inner folder would reveal a target that was removed or emptied before the save failed.
    fs::create_directories(folder / "inhoud");

    // The staging name beside it would pass the file-name limit.
    const fs::path long_name = dir / (std::string(250, 'n') + ".txt");
    // The name is 254 bytes, within the usual limit of 255, so the file itself can be made; a
    // staging name only two bytes longer cannot.
    scribolant::testing::write_file(long_name, "origineel");

    struct Case {
        std::string name;
        fs::path target;
        std::string error;  // empty: only the prefix is fixed
    };
    const std::vector<Case> cases = {
        {"read-only file", read_only, read_only_text},
        {"a folder", folder, ""},
        {"name at the limit", long_name, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.answers.push_back(c.target);
        auto answer = save("vervangen", std::nullopt, *state);
        ASSERT_FALSE(answer);
        if (c.error.empty())
            EXPECT_EQ(answer.error().rfind("Bestand opslaan mislukt: ", 0), 0u) << answer.error();
        else
            EXPECT_EQ(answer.error(), c.error);
        // The user sees this text, so the name of the internal module must not show in it.
        EXPECT_EQ(answer.error().find("atomic_file"), std::string::npos) << answer.error();
    }
    // Checked after all the saves: a failure has to come before the old content is touched.
    EXPECT_EQ(scribolant::testing::read_file(read_only), "origineel");
    EXPECT_EQ(scribolant::testing::read_file(long_name), "origineel");
    EXPECT_TRUE(fs::is_directory(folder / "inhoud"));
}

} // namespace
} // namespace scribolant::config
