#include "platform/process_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scribolant::platform {

bool is_process_running(std::uint32_t pid)
{
    // kill(0) and negative ids address process groups, never one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return false;
    // Signal 0 delivers nothing: kill just checks that the target exists and may be signalled. A
    // process that has exited but has not been reaped still counts as existing.
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM;  // exists, owned by someone else
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        // A non-blocking connect reports its progress through poll, which is what bounds the wait
        // by the timeout.
        pollfd waiter{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also makes the socket writable, so readiness alone proves
            // nothing; SO_ERROR holds the real outcome of the connect.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

} // namespace scribolant::platform
