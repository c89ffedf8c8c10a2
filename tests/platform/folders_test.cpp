#include "platform/folders.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

// Restores one environment variable when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(Folders, FollowTheXdgVariablesWithHomeDefaults)
{
    fs::path root = scribolant::testing::make_temp_dir("xdg");
    {
        ScopedEnv config("XDG_CONFIG_HOME", (root / "c").c_str());
        ScopedEnv data("XDG_DATA_HOME", (root / "d").c_str());
        EXPECT_EQ(platform::config_dir(), root / "c" / "scribolant");
        EXPECT_EQ(platform::data_dir(), root / "d" / "scribolant");
    }
    {
        ScopedEnv home("HOME", (root / "h").c_str());
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        ScopedEnv data("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
        EXPECT_EQ(platform::config_dir(), root / "h" / ".config" / "scribolant");
        EXPECT_EQ(platform::data_dir(), root / "h" / ".local" / "share" / "scribolant");
    }
}

TEST(Folders, TemporaryRootIsCreatedPrivate)
{
    fs::path root = scribolant::testing::make_temp_dir("tmp");
    {
        ScopedEnv tmpdir("TMPDIR", root.c_str());
        auto dir = platform::temp_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, root / ("scribolant-" + std::to_string(::geteuid())));
        EXPECT_TRUE(fs::is_directory(*dir));
        EXPECT_EQ(mode_of(*dir), 0700u);
        EXPECT_TRUE(platform::temp_dir());  // a second start accepts its own folder
    }
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", root.c_str());
        auto dir = platform::temp_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, root / "scribolant");
    }
}

TEST(Folders, UnsafeTemporaryRootsAreRefused)
{
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at);
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [](const fs::path& at) {
             fs::create_directory(at.string() + "-elsewhere");
             fs::create_directory_symlink(at.string() + "-elsewhere", at);
         }, "is a symbolic link"},
        {"plain file", [](const fs::path& at) { scribolant::testing::write_file(at, "x"); }, "is not a folder"},
        {"open to others", [](const fs::path& at) { fs::create_directory(at); ::chmod(at.c_str(), 0755); },
         "is open to other users (mode 0755"},
        {"group writable", [](const fs::path& at) { fs::create_directory(at); ::chmod(at.c_str(), 0770); },
         "is open to other users (mode 0770"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = scribolant::testing::make_temp_dir("tmp");
        fs::path at = root / ("scribolant-" + std::to_string(::geteuid()));
        c.plant(at);
        ScopedEnv tmpdir("TMPDIR", root.c_str());
        auto dir = platform::temp_dir();
        ASSERT_FALSE(dir);
        EXPECT_NE(dir.error().find(c.expected), std::string::npos) << dir.error();
        EXPECT_NE(dir.error().find(at.string()), std::string::npos) << dir.error();
    }
}

TEST(Folders, ForeignOwnerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a folder's owner needs root";
    fs::path root = scribolant::testing::make_temp_dir("tmp");
    fs::path at = root / "scribolant-0";
    fs::create_directory(at);
    ::chmod(at.c_str(), 0700);
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    ScopedEnv tmpdir("TMPDIR", root.c_str());
    auto dir = platform::temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().find("belongs to another user"), std::string::npos) << dir.error();
}

TEST(Folders, ExecutableFolderIsKnown)
{
    EXPECT_TRUE(fs::is_regular_file(platform::exe_path()));
    EXPECT_EQ(platform::exe_dir(), platform::exe_path().parent_path());
}
