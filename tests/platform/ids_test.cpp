/*
 * Checks how a session id is reduced to characters fit for a file name, and how paths are resolved
 * and stripped of the Windows verbatim prefix. The id cases are plain text in and out; the path
 * test builds a real folder with a link to it.
 */
#include "platform/ids.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace scribolant;

TEST(SanitizeId, KeepsOnlySafeCharactersUpTo64)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string letters70(70, 'k');
    // Characters are dropped before the length is cut: 40 dots and 70 letters give 64 letters,
    // where cutting first would leave 24. The result can be empty, so a caller must be ready for
    // that.
    const std::vector<Case> cases = {
        {"a30f-77_x.y/z", "a30f-77_xyz"},
        {std::string(100, 'a'), std::string(64, 'a')},
        {std::string(40, '.') + letters70, std::string(64, 'k')},
        {" . \xc3\xa9\xc3\xab\\", ""},
        {"", ""},
        {"../../etc/passwd", "etcpasswd"},
        {"sessie-\xd9\xa3-1", "sessie--1"},  // a non-ASCII digit is dropped
        {"A-Z_a-z_0-9", "A-Z_a-z_0-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::sanitize_id(c.in), c.out);
    }
}

TEST(Canonicalize, ResolvesLinksAndStripsTheVerbatimPrefix)
{
    fs::path dir = scribolant::testing::make_temp_dir("canon");
    scribolant::testing::write_file(dir / "models" / "a.gguf", "x");
    fs::create_directory_symlink(dir / "models", dir / "link");

    auto resolved = platform::canonicalize_without_verbatim_prefix(dir / "link" / "." / "a.gguf");
    ASSERT_TRUE(resolved);
    // The expected path is resolved as well, because the temporary folder may itself lie behind a
    // link.
    EXPECT_EQ(*resolved, fs::canonical(dir / "models" / "a.gguf"));

    auto missing = platform::canonicalize_without_verbatim_prefix(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));

    // The four leading characters go and the rest stays as it was; a path without them is returned
    // unchanged.
    EXPECT_EQ(platform::strip_verbatim_prefix("\\\\?\\D:\\models\\a.gguf"), "D:\\models\\a.gguf");
    EXPECT_EQ(platform::strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\m"), "UNC\\server\\share\\m");
    EXPECT_EQ(platform::strip_verbatim_prefix("/plain/path"), "/plain/path");
}
