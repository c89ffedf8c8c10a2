/*
 * Tests the process probe, the loopback port check and the thread runner against real processes,
 * sockets and threads. The port test starts a helper that prints the port it listens on, so
 * reading its pipe both gives the number and waits for the helper to get that far. Children are
 * waited for before the checks that expect them to be gone.
 */
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_probe.h"
#include "platform/thread.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace platform = scribolant::platform;
using namespace std::chrono_literals;

TEST(ProcessProbe, RunningMeansAProcessWithThatIdExists)
{
    EXPECT_TRUE(platform::is_process_running(platform::current_pid()));
    EXPECT_TRUE(platform::is_process_running(1));  // init, someone else's
    // Ids that would address process groups or nothing.
    EXPECT_FALSE(platform::is_process_running(0));
    // As signed 32-bit ids this and the next value are -2147483648 and -1, and kill() takes -1 to
    // mean every process it may signal.
    EXPECT_FALSE(platform::is_process_running(0x80000000u));
    EXPECT_FALSE(platform::is_process_running(0xFFFFFFFFu));

    platform::LaunchOptions options;
    options.program = "/bin/true";
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const std::uint32_t pid = child->pid();
    // The wait also reaps the child; until then an ended process keeps its id as a zombie and
    // would still exist.
    ASSERT_TRUE(child->wait_for(30s));
    EXPECT_FALSE(platform::is_process_running(pid));
}

TEST(ProcessProbe, LoopbackPortAcceptsOnlyWhileSomethingListens)
{
    platform::LaunchOptions options;
    options.program = scribolant::testing::build_dir() / "tests" / "platform_child_helper";
    options.args = {"listen", "127.0.0.1"};
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string line;
    char c = 0;
    // Reads up to the newline, the end of the pipe or an error. The limit of 8 is ample for a
    // port, which has at most five digits.
    while (line.size() < 8) {
        auto n = child->stdout_pipe->read_some(&c, 1);
        if (!n || *n == 0 || c == '\n')
            break;
        line += c;
    }
    ASSERT_FALSE(line.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(line));
    EXPECT_TRUE(platform::loopback_port_accepts(port, 1s));
    (void)child->kill();
    ASSERT_TRUE(child->wait_for(30s));
    EXPECT_FALSE(platform::loopback_port_accepts(port, 1s));
}

TEST(ThreadWithStack, RunsTheWorkOnAThreadWithTheRequestedStack)
{
    constexpr std::size_t eight_mib = 8 * 1024 * 1024;
    std::thread::id worker;
    std::size_t stack = 0;
    auto status = platform::run_on_thread_with_stack(eight_mib, [&] {
        worker = std::this_thread::get_id();
        pthread_attr_t attributes;
        // Measured from inside the worker. If the attributes cannot be read, stack stays 0 and the
        // size check below fails.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
    });
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_GE(stack, eight_mib);

    // An exception thrown by the work must reach the caller; one that escaped on the worker thread
    // would end the whole program.
    EXPECT_THROW((void)platform::run_on_thread_with_stack(eight_mib, [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
}
