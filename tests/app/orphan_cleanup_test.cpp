// The previous-instance check and the clean-up of what an earlier run left.

#include "app/startup.h"
#include "common/diag.h"
#include "platform/file.h"
#include "port_listener.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace app = scribolant::app;
namespace diag = scribolant::diag;
namespace platform = scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::start_listener;
using scribolant::testing::write_file;

namespace {

// Every test gets a temporary folder of its own. files() only puts paths together: a pid file
// exists once the test has written it, and not before.
struct Folder {
    fs::path dir = make_temp_dir("run");
    app::PreviousRunFiles files(std::uint16_t port) const
    {
        return {dir / "app.pid", dir / "llama-server.pid", dir / "exe", port};
    }
};

// A port that nothing listens on: the system's pick, let go again.
std::uint16_t closed_port()
{
    // Port 0 lets the system choose, which avoids a fixed number that some other program may hold.
    auto listener = start_listener(0);
    EXPECT_TRUE(listener);
    if (!listener)
        return 1;
    (void)listener->child.kill();
    (void)listener->child.wait_for(std::chrono::seconds(10));
    // The listener has been killed and waited for by now, so its socket is closed and the number
    // is all that remains of it.
    return listener->port;
}

} // namespace

// Blanks around the number and one leading plus are accepted; any other stray character refuses
// the text as a whole, so "4711a" does not become 4711. The value must fit 32 bits: 4294967295 is
// the largest that passes and 4294967296 is refused instead of wrapping to 0.
TEST(PidText, ReadsTheFormsAPidFileHolds)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"4711", 4711u},
        {"  4711\n", 4711u},
        {"\t+4711\r\n", 4711u},
        {"4294967295", 4294967295u},
        {"0", 0u},
        {"-4711", std::nullopt},
        {"4711a", std::nullopt},
        {"47 11", std::nullopt},
        {"++4711", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::parse_pid_text(c.text), c.pid) << '"' << c.text << '"';
}

TEST(PreviousRun, ALiveInstanceSkipsEveryCleanUp)
{
    // The listener is a perfect match for an orphan, with its own pid in the file and its own port
    // in use. The live pid in app.pid is thus the one thing that can spare it.
    Folder f;
    auto listener = start_listener(0);
    ASSERT_TRUE(listener);
    // The test's own process plays the earlier instance, since it is certain to be running. The
    // plus and the newline show that the file is read as leniently as parse_pid_text allows.
    write_file(f.dir / "app.pid", " +" + std::to_string(platform::current_pid()) + "\n");
    write_file(f.dir / "llama-server.pid", std::to_string(listener->child.pid()));

    diag::Capture capture;
    app::clean_up_after_previous_run(f.files(listener->port));

    EXPECT_TRUE(capture.contains("[Startup] Previous app instance (PID " + std::to_string(platform::current_pid()) +
                                 ") is still running — skipping orphan cleanup"));
    EXPECT_TRUE(fs::exists(f.dir / "llama-server.pid"));
    // try_wait gives nothing while the child still runs, so a value here would mean that it has
    // ended.
    EXPECT_FALSE(listener->child.try_wait()) << "the listener was touched";
    (void)listener->child.kill();
    (void)listener->child.wait_for(std::chrono::seconds(10));
}

TEST(PreviousRun, PidFilesThatNameNothingAreHandledWithoutKilling)
{
    const std::uint16_t port = closed_port();
    struct Case {
        const char* name;
        // No value means that the file is not written at all, which differs from a file whose text
        // is no number.
        std::optional<std::string> app_pid;
        std::optional<std::string> llama_pid;
        bool llama_pid_stays;
    } cases[] = {
        // An ended run (this id is never a process) and no server file.
        {"no llama-server.pid", "4294967295", std::nullopt, false},
        {"not a number", std::nullopt, "llama", false},
        {"nothing listening", "-4711", "12345", false},
    };
    for (const Case& c : cases) {
        Folder f;
        if (c.app_pid)
            write_file(f.dir / "app.pid", *c.app_pid);
        if (c.llama_pid)
            write_file(f.dir / "llama-server.pid", *c.llama_pid);
        diag::Capture capture;
        app::clean_up_after_previous_run(f.files(port));
        // Where a server file was written it must be gone afterwards, although no process was
        // killed for it.
        EXPECT_EQ(fs::exists(f.dir / "llama-server.pid"), c.llama_pid_stays) << c.name;
        for (const std::string& line : capture.texts())
            EXPECT_EQ(line.find("[Startup]"), std::string::npos) << c.name << ": " << line;
    }
}

TEST(PreviousRun, APortOwnedByAnotherProcessIsLeftAlone)
{
    Folder f;
    auto listener = start_listener(0);
    ASSERT_TRUE(listener);
    // A clean-up that trusted the file alone would kill the test itself. The pid in the file must
    // also be the owner of the port.
    const std::uint32_t stale = platform::current_pid();  // alive, but not the listener
    write_file(f.dir / "llama-server.pid", std::to_string(stale));

    diag::Capture capture;
    app::clean_up_after_previous_run(f.files(listener->port));

    EXPECT_TRUE(capture.contains("[Startup] PID file says " + std::to_string(stale) + " but port " +
                                 std::to_string(listener->port) + " is owned by PID " +
                                 std::to_string(listener->child.pid()) + " — skipping (PID reuse)"))
        << ::testing::PrintToString(capture.texts());
    // The stale file is removed even though the kill is skipped.
    EXPECT_FALSE(fs::exists(f.dir / "llama-server.pid"));
    EXPECT_FALSE(listener->child.try_wait());
    (void)listener->child.kill();
    (void)listener->child.wait_for(std::chrono::seconds(10));
}

TEST(PreviousRun, AWhisperCliOfALivingInstanceOfTheSameInstallationIsLeftAlone)
{
    // Another profile's instance, or a shell, runs whisper-cli from our own
    // folder while this one starts with no earlier run of its own.
    Folder f;
    // This lies below the exe folder that files() reports, so the copy counts as an engine of this
    // installation. Copying sleep gives a process with the right program path that simply stays
    // alive.
    const fs::path engines = f.dir / "exe" / "bin" / "engines";
    fs::create_directories(engines);
    fs::copy_file("/bin/sleep", engines / "whisper-cli");
    platform::LaunchOptions options;
    options.program = engines / "whisper-cli";
    options.args = {"60"};
    auto running = platform::spawn(options);
    ASSERT_TRUE(running) << running.error();

    diag::Capture capture;
    // There is no app.pid here, so the check for a live instance cannot be what spares the child.
    // What sets it apart from an orphan is its parent, this test, which is still running.
    app::clean_up_after_previous_run(f.files(closed_port()));

    EXPECT_FALSE(running->try_wait()) << "a child of a living process was ended";
    for (const std::string& line : capture.texts())
        EXPECT_EQ(line.find("orphaned whisper-cli"), std::string::npos) << line;
    (void)running->kill();
    (void)running->wait_for(std::chrono::seconds(10));
}
