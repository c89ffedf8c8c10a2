#pragma once
// The browser transport: the page and its commands over HTTP on 127.0.0.1,
// for tests and diagnosis. The wire form is fixed:
//   start-up prints   Serving on http://127.0.0.1:<port>/#token=<64 hex digits>
//   a command is      POST /ipc/<command>, Authorization: Bearer <token>, the
//                     JSON arguments as body (a raw-body command sends
//                     Content-Type: application/octet-stream and its headers)
//   success           200 with the JSON answer (or the bytes of a raw answer)
//   rejection         400 with the rejection as JSON
//   events            GET /events?token=<token>, server-sent events
//                     "event: <name>" and "data: <payload JSON>"
// Every request must carry the per-launch token (compared in constant time)
// and a Host of this server; a browser's Origin must be this server's own.
// Failures get 401 (token) or 403 (Host, Origin) and dispatch nothing. The
// token is never logged.

#include "shell/assets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace scribolant::app {
class Router;
class EventSink;
}

namespace scribolant::shell {

// Serves the page's files: the response for a request path, or nothing (404).
using AssetSource = std::function<std::optional<AssetResponse>(const std::string& path)>;

// Anyone on the machine can connect, so connections are served in two kinds.
// Until a request head has shown the token, a connection is untrusted: one
// event-loop thread reads its head and sends it a page file or a refusal,
// within deadlines and a cap of its own. A request that shows the token goes
// with its connection to a thread of the token holder's own budget, which
// untrusted connections never take. The defaults are the product's.
struct HttpLimits {
    // Untrusted connections held at once; a new one past the cap ends the
    // one that has made no progress for the longest time, or, while that one
    // still moves on, waits with its request read for a place (parked).
    std::size_t untrusted_connections = 256;
    // Connections waiting for a place, each a descriptor and its answer
    // owed (a few hundred bytes); past it a newcomer is let go.
    std::size_t parked_connections = 4096;
    // Token holder's connections served at once; more wait for a free one.
    std::size_t trusted_connections = 256;
    // A whole request head of an untrusted connection, from its connection
    // or from its previous answer.
    std::chrono::milliseconds head_timeout{2000};
    // An answer to an untrusted connection of which no byte was taken.
    std::chrono::milliseconds write_stall_timeout{5000};
    // Declared body sizes of the requests being received, summed; a request
    // that would pass it is refused before its body is read.
    std::uint64_t bodies_in_flight = 2560ull * 1024 * 1024;
    // The clock of the untrusted connections' deadlines and progress: the
    // steady clock when empty. A test moves its own, so that a deadline is
    // met when the test lets time pass and never while the test is merely
    // slow; the loop looks at it at least once a second.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class HttpBridge {
public:
    HttpBridge(app::Router& router, app::EventSink& events, AssetSource assets = {}, HttpLimits limits = {});
    ~HttpBridge();
    HttpBridge(const HttpBridge&) = delete;
    HttpBridge& operator=(const HttpBridge&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and serves on a thread of its own.
    // Returns false when the port cannot be bound.
    bool start();
    void stop();

    int port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>/#token=<token>"
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace scribolant::shell
