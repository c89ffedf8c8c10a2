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

class HttpBridge {
public:
    HttpBridge(app::Router& router, app::EventSink& events, AssetSource assets = {});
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
