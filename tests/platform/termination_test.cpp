#include "platform/termination.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// A thread that leaves both signals unblocked, as threads of the web engine
// do, must not let SIGTERM end the process: the application's shutdown gets
// it instead.
TEST(Termination, ACaughtSignalReachesTheWaiterWhateverTheThreadMasks)
{
    scribolant::platform::catch_termination_signals();

    std::atomic<bool> stop{false};
    std::thread unmasked([&] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(scribolant::platform::wait_for_caught_termination(), SIGTERM);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_EQ(scribolant::platform::wait_for_caught_termination(), SIGINT);
    stop = true;
    unmasked.join();
}
