/*
 * Turns SIGINT and SIGTERM into a blocking wait. Block them before starting other threads, which
 * inherit the mask; otherwise a signal could end the process instead of reaching the waiter.
 */
#include "platform/signals.h"

#include <csignal>
#include <pthread.h>

namespace scribolant::platform {

namespace {
sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void block_termination_signals()
{
    sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination()
{
    sigset_t set = termination_set();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

} // namespace scribolant::platform
