// The data-protection key in the user's keyring: a keyring daemon runs in a
// private D-Bus session for the steps "with the keyring"; the other steps run
// without any session bus, as on a server.

#include "platform/folders.h"
#include "platform/protected_store.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace st = scribolant::testing;
using namespace scribolant::platform;

namespace {

std::string helper() { return (st::build_dir() / "tests" / "platform_key_helper").string(); }

st::ProgramResult with_keyring(const std::vector<std::string>& args)
{
    // The login keyring lives in the sandbox's data folder and opens with
    // the same password every time.
    // The helper starts only once the daemon owns the service's name (asked
    // earlier, the bus would start a second daemon on the same keyring
    // file), and the daemon is ended with the session.
    std::vector<std::string> argv = {
        "dbus-run-session", "--", "sh", "-c",
        "printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & daemon=$!; "
        "ready=0; for i in $(seq 600); do "
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && "
        "{ ready=1; break; }; sleep 0.05; done; "
        "rc=4; if [ $ready = 1 ]; then \"$0\" \"$@\"; rc=$?; fi; kill $daemon; wait $daemon; exit $rc",
        helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    return st::run_program(argv);
}

st::ProgramResult without_keyring(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    return st::run_program(argv);
}

fs::path location_file() { return data_dir() / "data_protection.location"; }

} // namespace

TEST(KeyInKeyring, IsKeptOnlyThereAndNeverRemadeWhenTheKeyringIsGone)
{
    const fs::path sealed = st::make_temp_dir("sealed") / "notulen.bin";
    auto seal = with_keyring({"seal", sealed.string()});
    ASSERT_EQ(seal.exit_code, 0) << seal.err;
    EXPECT_FALSE(fs::exists(data_protection_key_path()));
    EXPECT_EQ(st::read_file(location_file()), "keyring\n");
    EXPECT_EQ(with_keyring({"open", sealed.string()}).out, "geheime notulen\n");

    // Without the keyring (another session, a copy of the home folder):
    // nothing opens, start-up stops with its text, and no key is made.
    EXPECT_NE(without_keyring({"open", sealed.string()}).exit_code, 0);
    EXPECT_NE(without_keyring({"seal", (sealed.parent_path() / "nieuw.bin").string()}).exit_code, 0);
    auto check = without_keyring({"check"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.err.find("kept in the keyring of your session, which cannot be reached"), std::string::npos)
        << check.err;
    EXPECT_FALSE(fs::exists(data_protection_key_path()));

    // With the keyring back, everything opens again.
    EXPECT_EQ(with_keyring({"check"}).exit_code, 0);
    EXPECT_EQ(with_keyring({"open", sealed.string()}).out, "geheime notulen\n");
}

TEST(KeyInKeyring, AKeyFileIsMovedInOnceTheKeyringIsThere)
{
    const fs::path sealed = st::make_temp_dir("sealed") / "notulen.bin";
    // No keyring: the key file is the fallback.
    ASSERT_EQ(without_keyring({"seal", sealed.string()}).exit_code, 0);
    ASSERT_TRUE(fs::exists(data_protection_key_path()));
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_EQ(without_keyring({"check"}).exit_code, 0);

    // The next start in a session with a keyring moves it there.
    EXPECT_EQ(with_keyring({"open", sealed.string()}).out, "geheime notulen\n");
    EXPECT_FALSE(fs::exists(data_protection_key_path()));
    EXPECT_EQ(st::read_file(location_file()), "keyring\n");
    EXPECT_EQ(with_keyring({"open", sealed.string()}).out, "geheime notulen\n");
    EXPECT_NE(without_keyring({"open", sealed.string()}).exit_code, 0);
}
