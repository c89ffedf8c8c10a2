// The orphaned llama-server on its fixed port. These tests take
// 127.0.0.1:8847, each in a network namespace of its own where the machine
// allows one and one at a time (RUN_SERIAL) where not; they skip when
// something else holds the port.

#include "app/startup.h"
#include "common/diag.h"
#include "platform/process_probe.h"
#include "port_listener.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace app = scribolant::app;
namespace diag = scribolant::diag;
namespace platform = scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::start_listener;
using scribolant::testing::write_file;

TEST(OrphanedLlamaServer, IsConfirmedAndKilledOnItsPort)
{
    if (platform::loopback_port_accepts(app::llama_server_port, std::chrono::seconds(1)))
        GTEST_SKIP() << "127.0.0.1:8847 is in use";
    auto listener = start_listener(app::llama_server_port);
    if (!listener)
        GTEST_SKIP() << "127.0.0.1:8847 cannot be bound";

    const fs::path dir = make_temp_dir("run");
    write_file(dir / "app.pid", "4294967295");  // the previous run has ended
    write_file(dir / "llama-server.pid", std::to_string(listener->child.pid()) + "\n");

    diag::Capture capture;
    app::clean_up_after_previous_run({dir / "app.pid", dir / "llama-server.pid", dir / "exe"});

    EXPECT_TRUE(capture.contains("[Startup] Orphaned llama-server confirmed and killed (PID " +
                                 std::to_string(listener->child.pid()) + ")"))
        << ::testing::PrintToString(capture.texts());
    EXPECT_FALSE(fs::exists(dir / "llama-server.pid"));
    auto status = listener->child.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "the listener is still running";
    EXPECT_EQ(status->kind, platform::ExitStatus::Kind::Signaled);
}
