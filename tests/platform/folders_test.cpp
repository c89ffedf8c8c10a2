/*
 * Checks where the program's folders lie, how they are created and when they are refused. The
 * tests steer the lookups through environment variables, each held by a scoped guard, and point
 * them at temporary folders so that the user's own are left alone. The refusal tests first plant a
 * link, file, mode or owner, and then ask for the folder. A refusal must name its reason, and
 * where a link was planted nothing may appear behind it.
 */
#include "platform/folders.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

// Restores one environment variable when the test ends.
class ScopedEnv {
public:
    // A null value unsets the variable for the guard's lifetime. The name is kept as a pointer, so
    // it has to outlive the guard; the literals used here do.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied, since the pointer from getenv may no longer hold after setenv.
        // The flag tells a variable that was unset from one that was set to an empty text.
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
    // Zeroed first, so a failed lstat gives mode 0 and the comparison with 0700 fails instead of
    // reading garbage. lstat reports on a link itself, not on its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(Folders, FollowTheXdgVariablesWithHomeDefaults)
{
    fs::path root = scribolant::testing::make_temp_dir("xdg");
    {
        // The guards live in this block, so the variables are restored before the next block sets
        // its own.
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

TEST(Folders, TemporaryRootIsCreatedPrivateBelowTheCache)
{
    // Three separate folders, so the test can tell which variable decided the result.
    fs::path root = scribolant::testing::make_temp_dir("cache");
    fs::path runtime = scribolant::testing::make_temp_dir("runtime");
    fs::path tmp = scribolant::testing::make_temp_dir("tmp");
    {
        ScopedEnv cache("XDG_CACHE_HOME", root.c_str());
        ScopedEnv run("XDG_RUNTIME_DIR", runtime.c_str());  // small and RAM-backed: never chosen
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());           // does not choose it either
        auto dir = platform::temp_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, root / "scribolant" / "tmp");
        EXPECT_TRUE(fs::is_directory(*dir));
        EXPECT_EQ(mode_of(*dir), 0700u);
        EXPECT_TRUE(platform::temp_dir());  // a second start accepts its own folder
        EXPECT_TRUE(fs::is_empty(runtime));
        EXPECT_TRUE(fs::is_empty(tmp));
    }
    {
        fs::path home = scribolant::testing::make_temp_dir("home");
        ScopedEnv h("HOME", home.c_str());
        ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
        auto dir = platform::temp_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, home / ".cache" / "scribolant" / "tmp");
    }
}

TEST(Folders, UnsafeTemporaryRootsAreRefused)
{
    struct Case {
        const char* name;
        const char* planted;  // below the cache folder
        // A plain function pointer, so the lambdas in the table can't capture anything; they get
        // the path as their argument.
        void (*plant)(const fs::path& at);
        const char* expected;
    };
    // Puts a real folder beside the path and a link to it at the path. For scribolant/tmp that is
    // scribolant/tmp-elsewhere, with tmp linking to it.
    const auto link_elsewhere = [](const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_directory(at.string() + "-elsewhere");
        fs::create_directory_symlink(at.string() + "-elsewhere", at);
    };
    const std::vector<Case> cases = {
        {"symbolic link", "scribolant/tmp", link_elsewhere, "is a symbolic link"},
        {"our cache folder a link", "scribolant", link_elsewhere, "is a symbolic link"},
        {"plain file", "scribolant/tmp",
         [](const fs::path& at) {
             fs::create_directories(at.parent_path());
             scribolant::testing::write_file(at, "x");
         },
         "is not a folder"},
        {"open to others", "scribolant/tmp",
         [](const fs::path& at) {
             // chmod is needed because create_directories leaves the mode to the umask, and the
             // expected message names the exact mode.
             fs::create_directories(at);
             ::chmod(at.c_str(), 0755);
         },
         "is open to other users (mode 0755"},
        {"group writable", "scribolant/tmp",
         [](const fs::path& at) {
             fs::create_directories(at);
             ::chmod(at.c_str(), 0770);
         },
         "is open to other users (mode 0770"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = scribolant::testing::make_temp_dir("cache");
        fs::path at = root / c.planted;
        c.plant(at);
        ScopedEnv cache("XDG_CACHE_HOME", root.c_str());
        auto dir = platform::temp_dir();
        ASSERT_FALSE(dir);
        EXPECT_NE(dir.error().find(c.expected), std::string::npos) << dir.error();
        // The message must name the folder at fault: with scribolant itself a link, that is
        // scribolant and not the tmp below it.
        EXPECT_NE(dir.error().find(at.string()), std::string::npos) << dir.error();
        // If a link had been followed, a tmp folder would now stand in its target.
        EXPECT_FALSE(fs::exists(at.string() + "-elsewhere/tmp"));
    }
}

TEST(Folders, ForeignOwnerIsRefused)
{
    // Without root the owner can't be changed, so the test is skipped rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a folder's owner needs root";
    for (const char* planted : {"scribolant", "scribolant/tmp"}) {
        SCOPED_TRACE(planted);
        fs::path root = scribolant::testing::make_temp_dir("cache");
        fs::path at = root / planted;
        // The folder gets mode 0700 before the owner changes, so the mode can't be the reason for
        // the refusal.
        fs::create_directories(at);
        ::chmod(at.c_str(), 0700);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        ScopedEnv cache("XDG_CACHE_HOME", root.c_str());
        auto dir = platform::temp_dir();
        ASSERT_FALSE(dir);
        EXPECT_NE(dir.error().find("belongs to another user"), std::string::npos) << dir.error();
    }
}

TEST(Folders, ExecutableFolderIsKnown)
{
    EXPECT_TRUE(fs::is_regular_file(platform::exe_path()));
    EXPECT_EQ(platform::exe_dir(), platform::exe_path().parent_path());
}

TEST(Folders, HomeComesFromThePasswordDatabaseWithoutAnAbsoluteHome)
{
    struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, because getpwuid returns shared storage that a later lookup may overwrite.
    const fs::path account_home = entry->pw_dir;
    // With these unset, the config and data folders must be derived from the home folder found
    // below.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    // Unset, empty and relative values all count as no home folder. The cast lets the list settle
    // on one element type, since a bare nullptr has a type of its own.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "."}) {
        SCOPED_TRACE(home ? home : "(unset)");
        ScopedEnv h("HOME", home);
        auto known = platform::home_folder();
        ASSERT_TRUE(known) << known.error();
        EXPECT_EQ(*known, account_home);
        EXPECT_EQ(platform::config_dir(), account_home / ".config" / "scribolant");
        EXPECT_EQ(platform::data_dir(), account_home / ".local" / "share" / "scribolant");
    }
}

TEST(Folders, LinksBelowOurFoldersAreRefused)
{
    fs::path root = scribolant::testing::make_temp_dir("ours");
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    ScopedEnv data("XDG_DATA_HOME", (root / "data").c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").c_str());
    // Creates the real temporary root first, because two of the planted links lie below it.
    auto temp = platform::temp_dir();
    ASSERT_TRUE(temp) << temp.error();

    // The link and the wanted folder may differ: with a link at sessions and sessions/def asked
    // for, the refusal must name sessions, so each level on the way down has to be checked.
    struct Case {
        const char* name;
        fs::path link;    // planted as a link to a folder elsewhere
        fs::path wanted;  // the folder the core then asks for
    };
    const std::vector<Case> cases = {
        {"logs folder", platform::data_dir() / "logs", platform::data_dir() / "logs"},
        {"session folder", *temp / "sessions" / "abc", *temp / "sessions" / "abc"},
        {"a level above the folder", *temp / "sessions", *temp / "sessions" / "def"},
        {"config subfolder", platform::config_dir() / "sessions", platform::config_dir() / "sessions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path elsewhere = scribolant::testing::make_temp_dir("elsewhere");
        fs::create_directories(c.link.parent_path());
        // The session case leaves a real sessions folder as the parent of abc, and the next case
        // needs a link in its place.
        fs::remove_all(c.link);  // a real folder an earlier case made
        fs::create_directory_symlink(elsewhere, c.link);
        auto made = platform::ensure_dir(c.wanted);
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().find(c.link.string() + " is a symbolic link"), std::string::npos) << made.error();
        // An empty target shows that the refusal came before anything was made through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // Removes the link and not its target. The logs path is used again below and would be
        // refused if the link stayed.
        fs::remove(c.link);
    }

    // Real folders are made, mode 0700; the roots themselves and folders the
    // user chose elsewhere may lie behind links.
    auto logs = platform::ensure_dir(platform::data_dir() / "logs" / "deeper");
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(mode_of(*logs), 0700u);
    const fs::path chosen = scribolant::testing::make_temp_dir("chosen");
    // This link lies outside the config, data and temporary folders, so it is followed and export
    // ends up in its target.
    fs::create_directory_symlink(chosen, root / "chosen-link");
    EXPECT_TRUE(platform::ensure_dir(root / "chosen-link" / "export"));
    EXPECT_TRUE(fs::is_directory(chosen / "export"));
}
