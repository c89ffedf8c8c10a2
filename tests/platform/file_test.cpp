/*
 * Exercises the file wrapper and folder syncing on real files in temporary folders, then checks
 * how failures are worded. Each file operation returns either a value or an error code, and the
 * tests read both sides. The error text functions split one failure in two: a Dutch sentence for
 * the user and the system's words for the diagnostic log.
 */
#include "platform/file.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace platform = scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

TEST(FileHandles, AppendAndTruncateNeverFollowALink)
{
    const fs::path dir = make_temp_dir("files");
    write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "link");

    // The open itself fails on the link, even though its target exists and is writable. Following
    // it would append to, or empty, a file somewhere else.
    EXPECT_EQ(platform::File::open_append(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(platform::File::create_truncate(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(dir / "target"), "keep");

    // The file is opened anew for each piece: the first round creates it, the second must continue
    // at the end, giving "abcd".
    for (const char* piece : {"ab", "cd"}) {
        auto file = platform::File::open_append(dir / "appended");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(piece));
    }
    EXPECT_EQ(read_file(dir / "appended"), "abcd");
    // A new file is readable and writable by its owner alone, with no bits for group or others.
    EXPECT_EQ(fs::status(dir / "appended").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(platform::File::create_truncate(dir / "appended")->write_all("x"));
    EXPECT_EQ(read_file(dir / "appended"), "x");
}

TEST(FileHandles, SeekAndFolderSync)
{
    const fs::path dir = make_temp_dir("files");
    write_file(dir / "data", "0123456789");
    auto file = platform::File::open_read(dir / "data");
    ASSERT_TRUE(file);
    // seek returns the new position from the start. Reading three bytes from 4 gives "456"; two
    // back from the end of ten bytes is 8.
    EXPECT_EQ(file->seek(4).value(), 4u);
    char buffer[3];
    ASSERT_EQ(file->read_some(buffer, 3).value(), 3u);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(file->seek(-2, platform::File::From::End).value(), 8u);
    EXPECT_EQ(file->seek(100).value(), 100u);  // past the end is no failure
    // Reading past the end gives zero bytes, not an error, while a position before the start is
    // refused.
    EXPECT_EQ(file->read_some(buffer, 3).value(), 0u);
    EXPECT_FALSE(file->seek(-1));

    EXPECT_TRUE(platform::sync_folder(dir));
    EXPECT_EQ(platform::sync_folder(dir / "missing").error(), std::errc::no_such_file_or_directory);
    // A regular file is refused too, so a caller can't sync a file by this route unnoticed.
    EXPECT_EQ(platform::sync_folder(dir / "data").error(), std::errc::not_a_directory);
}

// A failed file operation as the user reads it: Dutch, saying what to do;
// the system's own words go to the log with the step.
TEST(FileErrors, TheUserReadsDutchAndTheLogKeepsTheSystemText)
{
    // The last case has no sentence of its own and gets the general one, which points to the
    // diagnostic log.
    struct Case {
        std::errc error;
        const char* user;
    } cases[] = {
        {std::errc::no_space_on_device, "de schijf is vol. Maak ruimte vrij en probeer het opnieuw."},
        {std::errc::permission_denied,
         "Scribolant heeft daar geen toegang. Controleer de rechten op uw gebruikersmap en probeer het opnieuw."},
        {std::errc::read_only_file_system,
         "de schijf kan alleen gelezen worden. Controleer de schijf en probeer het opnieuw."},
        {std::errc::too_many_files_open,
         "er ging iets mis met een bestand op de schijf. Probeer het opnieuw; de details staan in het "
         "diagnoselogboek."},
    };
    for (const Case& c : cases) {
        const std::error_code error = std::make_error_code(c.error);
        // A fresh capture for each case, so a line logged by an earlier case can't satisfy this
        // check.
        scribolant::diag::Capture log;
        EXPECT_EQ(platform::user_error_text(error, "stap /a/b"), c.user);
        EXPECT_TRUE(log.contains("[Platform] stap /a/b: " + platform::system_error_text(error)));
    }
    scribolant::diag::Capture log;
    // The English text goes whole to the log; the user's sentence must not contain any of its
    // "cannot".
    const std::string folder = platform::user_folder_error_text("cannot create the folder /x: Permission denied");
    EXPECT_EQ(folder.find("cannot"), std::string::npos) << folder;
    EXPECT_TRUE(log.contains("[Platform] cannot create the folder /x: Permission denied"));
}
