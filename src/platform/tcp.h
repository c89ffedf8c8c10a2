#pragma once
// Loopback TCP for the browser transport: a listening socket on 127.0.0.1
// and its connections, with every wait bounded by a deadline or a wake.
// Descriptors are close-on-exec; writes never raise SIGPIPE.

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    friend class TcpPoller;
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

    // Never-blocking forms for an event loop. try_read: the bytes read, 0
    // when the peer closed its side, nothing when no byte is there now.
    // try_write: the bytes the socket took now (0 when its buffer is full).
    Result<std::optional<std::size_t>, std::string> try_read(char* into, std::size_t size);
    Result<std::size_t, std::string> try_write(std::string_view data);

    // Closes with a reset: what is still unsent is dropped at once instead of
    // waiting in the kernel for a peer that does not read.
    void abort();

private:
    friend class TcpPoller;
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
    // that wait to be accepted. With `quiet_wait` above zero, a connection
    // that sends nothing is handed to accept only after about that long
    // (the system holds it meanwhile), so that silent connections cost the
    // server nothing while they are silent.
    static Result<std::unique_ptr<TcpListener>, std::string> listen_loopback(
        int backlog, std::chrono::seconds quiet_wait = std::chrono::seconds(0));

    int port() const { return m_port; }

    // A connection waiting to be accepted, without blocking (an event loop
    // watches the listener with a TcpPoller).
    enum class Backlog { Empty, OutOfDescriptors, Failed };
    Result<std::unique_ptr<TcpConnection>, Backlog> try_accept();

private:
    friend class TcpPoller;
    TcpListener() = default;
    int m_fd = -1;
    int m_port = 0;
};

// Readiness of many connections at once (an event loop). Each watched object
// carries a key of the caller's; an object is unwatched by closing it or by
// unwatch(). One thread uses a poller.
class TcpPoller {
public:
    TcpPoller();
    ~TcpPoller();
    TcpPoller(const TcpPoller&) = delete;
    TcpPoller& operator=(const TcpPoller&) = delete;

    // Watches for input (and hang-up), or for room to write.
    enum class Interest { Read, Write };
    bool watch(TcpConnection& connection, std::uint64_t key, Interest interest);
    bool rewatch(TcpConnection& connection, std::uint64_t key, Interest interest);
    void unwatch(TcpConnection& connection);
    bool watch(TcpListener& listener, std::uint64_t key);
    void unwatch(TcpListener& listener);
    bool watch(Waker& waker, std::uint64_t key);
    // Reads the wakes so far, after the waker's key was reported.
    static void drain(Waker& waker);

    struct Ready {
        std::uint64_t key = 0;
        bool input = false;   // readable, or the peer closed (a read tells which)
        bool output = false;  // room to write
        bool failed = false;  // reset or error on the socket
    };
    // Up to `max` ready objects, waiting at most `timeout`; none on timeout.
    std::vector<Ready> wait(std::chrono::milliseconds timeout, int max = 256);

private:
    int m_fd = -1;
};

} // namespace scribolant::platform
