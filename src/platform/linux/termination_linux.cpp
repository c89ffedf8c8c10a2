#include "platform/termination.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace scribolant::platform {

namespace {

// The handler's only work is one write(2), which is async-signal-safe.
int g_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(g_pipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

} // namespace

void catch_termination_signals()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Reading blocks; only the handler's end must never block.
    ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int wait_for_caught_termination()
{
    unsigned char number = 0;
    for (;;) {
        const ssize_t n = ::read(g_pipe[0], &number, 1);
        if (n == 1)
            return number;
        if (n < 0 && errno == EINTR)
            continue;
        // No pipe: nothing can wake us; wait for a signal the plain way.
        ::pause();
    }
}

} // namespace scribolant::platform
