/*
 * Provides loopback TCP in two styles: calls that wait up to a deadline, and calls that return at
 * once for use with an epoll loop. A connection, listener, waker or poller owns its descriptor and
 * closes it when destroyed, with -1 meaning none. In the loop, the poller reports keys chosen by
 * the caller, who then uses try_accept, try_read or try_write. A waker is an eventfd that lets
 * another thread interrupt either kind of wait.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scribolant::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int remaining_ms(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline must become 0,
    // which still checks once.
    if (left.count() <= 0)
        return 0;
    // The cap keeps the value within an int; callers compare the clock again and go on waiting if
    // the deadline is further off.
    return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false on timeout.
Result<bool, std::string> wait_for(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = remaining_ms(deadline);
        int n = ::poll(&p, 1, ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err(errno_text(errno));
        }
        // Errors and hang-ups also count as ready, so the caller's next recv or send meets and
        // reports them.
        if (n > 0)
            return true;
        if (ms == 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Waker::wake()
{
    // Writing adds to the eventfd's counter, so several wakes before the next read merge into one.
    // The write can fail for a full counter, but then the descriptor is already readable and the
    // waiter wakes anyway.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_fd, &one, sizeof one);
}

TcpConnection::~TcpConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

Result<std::unique_ptr<TcpConnection>, std::string> TcpConnection::connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Err("socket: " + errno_text(errno));
    // The connection takes the descriptor before connecting, so the error return below closes it.
    auto connection = std::make_unique<TcpConnection>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Err("connect: " + errno_text(errno));
    return connection;
}

// Tries to read before looking at the deadline, so data that has already arrived is delivered even
// when time is up. A result of 0 for a non-empty buffer means the peer has finished sending.
Result<std::size_t, std::string> TcpConnection::read_some(char* into, std::size_t size, Deadline deadline)
{
    for (;;) {
        ssize_t n = ::recv(m_fd, into, size, MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Err(errno_text(errno));
        auto ready = TRY(wait_for(m_fd, POLLIN, deadline));
        if (!ready)
            return Err(std::string("timed out"));
    }
}

// Returns Ok once the kernel has accepted every byte, not when the peer has received them. After
// an error or timeout, part of the data may already be on its way, so repeating the whole call
// could send it twice.
Status<std::string> TcpConnection::write_all(std::string_view data, Deadline deadline)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take less than it was offered: if 4 of 10 bytes go out, the next round
            // offers the other 6.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Err(errno_text(errno));
        auto ready = TRY(wait_for(m_fd, POLLOUT, deadline));
        if (!ready)
            return Err(std::string("timed out"));
    }
    return Ok{};
}

TcpConnection::Event TcpConnection::wait(Waker& waker, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{m_fd, static_cast<short>(POLLIN | POLLRDHUP), 0}, {waker.m_fd, POLLIN, 0}};
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int n = ::poll(fds, 2, remaining_ms(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Event::Closed;
        if (n == 0) {
            // The wait is capped and rounded down to milliseconds, so poll can come back before
            // the deadline.
            if (std::chrono::steady_clock::now() < deadline)
                continue;
            return Event::Timeout;
        }
        // Hang-up is tested first, so Closed is reported even when unread bytes or a wake are
        // pending as well.
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return Event::Closed;
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter to zero; left alone, it would make the next wait return
            // Woken at once.
            std::uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(waker.m_fd, &count, sizeof count);
            return Event::Woken;
        }
        return Event::Input;
    }
}

// Ends traffic in both directions but keeps the descriptor open, so a thread waiting on it is
// roused and its number cannot be reused meanwhile. Closing is left to the destructor.
void TcpConnection::shutdown()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

// Three outcomes need telling apart: an empty optional means nothing has arrived yet, 0 means the
// peer has finished sending, and an error means the connection failed.
Result<std::optional<std::size_t>, std::string> TcpConnection::try_read(char* into, std::size_t size)
{
    for (;;) {
        ssize_t n = ::recv(m_fd, into, size, MSG_DONTWAIT);
        if (n >= 0)
            return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::optional<std::size_t>();
        return Err(errno_text(errno));
    }
}

// May take just part of the data; the caller keeps the rest. For non-empty data, 0 means the send
// buffer is full, so wait for the poller to report output.
Result<std::size_t, std::string> TcpConnection::try_write(std::string_view data)
{
    for (;;) {
        ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::size_t{0};
        return Err(errno_text(errno));
    }
}

void TcpConnection::abort()
{
    if (m_fd < 0)
        return;
    // Lingering for zero seconds makes close drop unsent data and reset the connection instead of
    // ending it in the normal way.
    linger reset{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(m_fd);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    m_fd = -1;
}

TcpListener::~TcpListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool loopback_port_taken(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The server we would start sets the same option; without it a closed
    // connection of an earlier run would read as a holder.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only EADDRINUSE counts as taken; a bind that fails for another reason gives false.
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

Result<std::unique_ptr<TcpListener>, std::string> TcpListener::listen_loopback(int backlog,
                                                                              std::chrono::seconds quiet_wait)
{
    std::unique_ptr<TcpListener> listener(new TcpListener());
    // Non-blocking, so that an accept after a peer gave up waits for nothing.
    listener->m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->m_fd < 0)
        return Err("socket: " + errno_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which is read back with getsockname below.
    address.sin_port = 0;
    if (::bind(listener->m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Err("bind: " + errno_text(errno));
    // TCP_DEFER_ACCEPT: the handshake's last step waits in the system's
    // queue of half-open connections until data comes, or the time is up.
    const int quiet_seconds = static_cast<int>(quiet_wait.count());
    if (quiet_seconds > 0 &&
        ::setsockopt(listener->m_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &quiet_seconds, sizeof quiet_seconds) != 0)
        return Err("setsockopt TCP_DEFER_ACCEPT: " + errno_text(errno));
    if (::listen(listener->m_fd, backlog) != 0)
        return Err("listen: " + errno_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(listener->m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Err("getsockname: " + errno_text(errno));
    listener->m_port = ntohs(address.sin_port);
    return listener;
}

Result<std::unique_ptr<TcpConnection>, TcpListener::Backlog> TcpListener::try_accept()
{
    for (;;) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // Sends small writes at once instead of holding them back to be merged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_unique<TcpConnection>(fd);
        }
        // A peer that gave up while queued is no fault of the listener, so the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Err(Backlog::Empty);
        // Reported apart from Failed because the shortage can pass while the listener itself still
        // works.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return Err(Backlog::OutOfDescriptors);
        return Err(Backlog::Failed);
    }
}

namespace {

bool epoll_set(int epoll_fd, int op, int fd, std::uint64_t key, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

std::uint32_t events_of(TcpPoller::Interest interest)
{
    // A connection is watched for one direction at a time. Without EPOLLET, readiness is reported
    // again on each wait until it is dealt with; epoll adds errors and full hang-ups unasked.
    return interest == TcpPoller::Interest::Read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
}

} // namespace

TcpPoller::TcpPoller() : m_fd(::epoll_create1(EPOLL_CLOEXEC)) {}

TcpPoller::~TcpPoller()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TcpPoller::watch(TcpConnection& connection, std::uint64_t key, Interest interest)
{
    return epoll_set(m_fd, EPOLL_CTL_ADD, connection.m_fd, key, events_of(interest));
}

// Replaces both the key and the interest of a connection already being watched; one that was not
// added fails.
bool TcpPoller::rewatch(TcpConnection& connection, std::uint64_t key, Interest interest)
{
    return epoll_set(m_fd, EPOLL_CTL_MOD, connection.m_fd, key, events_of(interest));
}

void TcpPoller::unwatch(TcpConnection& connection)
{
    // After abort there is no descriptor left to remove.
    if (connection.m_fd >= 0)
        ::epoll_ctl(m_fd, EPOLL_CTL_DEL, connection.m_fd, nullptr);
}

bool TcpPoller::watch(TcpListener& listener, std::uint64_t key)
{
    return epoll_set(m_fd, EPOLL_CTL_ADD, listener.m_fd, key, EPOLLIN);
}

void TcpPoller::unwatch(TcpListener& listener) { ::epoll_ctl(m_fd, EPOLL_CTL_DEL, listener.m_fd, nullptr); }

bool TcpPoller::watch(Waker& waker, std::uint64_t key) { return epoll_set(m_fd, EPOLL_CTL_ADD, waker.m_fd, key, EPOLLIN); }

// To be called after the waker's key is reported; until the counter is read, each wait returns at
// once.
void TcpPoller::drain(Waker& waker)
{
    std::uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(waker.m_fd, &count, sizeof count);
}

std::vector<TcpPoller::Ready> TcpPoller::wait(std::chrono::milliseconds timeout, int max)
{
    std::vector<epoll_event> events(static_cast<std::size_t>(max));
    // Clamping turns a negative timeout into an immediate check and limits one wait to a minute.
    // On failure or interruption n is -1, so the result is empty, just as after a timeout; max has
    // to be positive.
    int n = ::epoll_wait(m_fd, events.data(), max, static_cast<int>(std::clamp<long long>(timeout.count(), 0, 60'000)));
    std::vector<Ready> ready;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
        Ready r;
        r.key = events[static_cast<std::size_t>(i)].data.u64;
        // Hang-ups count as input so that the caller reads and finds the end of the stream or the
        // error there.
        r.input = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0;
        r.output = (e & EPOLLOUT) != 0;
        r.failed = (e & EPOLLERR) != 0;
        ready.push_back(r);
    }
    return ready;
}

} // namespace scribolant::platform
