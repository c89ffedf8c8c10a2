#pragma once
// Loopback TCP for the browser transport: a listening socket on 127.0.0.1
// and its connections, with every wait bounded by a deadline or a wake.
// Descriptors are close-on-exec; writes never raise SIGPIPE.

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace scribolant::platform {

using Deadline = std::chrono::steady_clock::time_point;

// Wakes one waiter blocked in TcpConnection::wait() from another thread.
// Thread-safe.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wake();

private:
    friend class TcpConnection;
    friend class TcpListener;
    int m_fd = -1;
};

// One accepted connection; closes itself when dropped. read_some/write_all
// belong to one thread; shutdown() may be called from any thread and makes
// the owner's pending and later calls fail at once.
class TcpConnection {
public:
    explicit TcpConnection(int fd) : m_fd(fd) {}
    // A client connection to 127.0.0.1:port (tests and tools).
    static Result<std::unique_ptr<TcpConnection>, std::string> connect_loopback(int port);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&&) = delete;
    TcpConnection(const TcpConnection&) = delete;

    // Up to `size` bytes; 0 when the peer closed its side. Fails with
    // "timed out" past the deadline.
    Result<std::size_t, std::string> read_some(char* into, std::size_t size, Deadline deadline);
    Status<std::string> write_all(std::string_view data, Deadline deadline);

    enum class Event { Input, Woken, Closed, Timeout };
    // Blocks until the peer sends or hangs up, the waker is woken, or the
    // timeout passes. A hang-up is reported as soon as the kernel sees it.
    Event wait(Waker& waker, std::chrono::milliseconds timeout);

    void shutdown();

private:
    int m_fd = -1;
};

// True when another socket holds 127.0.0.1:port, so a server of ours could
// not listen there (connections in TIME_WAIT do not count).
bool loopback_port_taken(int port);

class TcpListener {
public:
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // 127.0.0.1 on an ephemeral port, with room for `backlog` connections
    // that wait to be accepted.
    static Result<std::unique_ptr<TcpListener>, std::string> listen_loopback(int backlog);

    int port() const { return m_port; }
    // The next connection, or nothing once stop() was called.
    std::unique_ptr<TcpConnection> accept();
    // Ends accept() (now or at its next call). Thread-safe.
    void stop();

private:
    TcpListener() = default;
    int m_fd = -1;
    int m_port = 0;
    Waker m_stop;
};

} // namespace scribolant::platform
