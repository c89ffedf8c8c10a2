#include "platform/file.h"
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

    EXPECT_EQ(platform::File::open_append(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(platform::File::create_truncate(dir / "link").error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(dir / "target"), "keep");

    for (const char* piece : {"ab", "cd"}) {
        auto file = platform::File::open_append(dir / "appended");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(piece));
    }
    EXPECT_EQ(read_file(dir / "appended"), "abcd");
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
    EXPECT_EQ(file->seek(4).value(), 4u);
    char buffer[3];
    ASSERT_EQ(file->read_some(buffer, 3).value(), 3u);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(file->seek(-2, platform::File::From::End).value(), 8u);
    EXPECT_EQ(file->seek(100).value(), 100u);  // past the end is no failure
    EXPECT_EQ(file->read_some(buffer, 3).value(), 0u);
    EXPECT_FALSE(file->seek(-1));

    EXPECT_TRUE(platform::sync_folder(dir));
    EXPECT_EQ(platform::sync_folder(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(platform::sync_folder(dir / "data").error(), std::errc::not_a_directory);
}
