#include "shell/http_bridge.h"

#include "app/event_sink.h"
#include "app/router.h"
#include "common/crypto.h"
#include "shell/command_path.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace scribolant::shell {

namespace {

constexpr std::string_view ipc_prefix = "/ipc";

// One event stream's queue; the server thread of the connection drains it.
struct Subscriber {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> frames;
    bool closed = false;
};

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

struct HttpBridge::Impl {
    app::Router& router;
    app::EventSink& events;
    AssetSource assets;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string token = crypto::to_hex(crypto::random_bytes(32));

    std::mutex subscribers_mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    int event_subscription = 0;

    Impl(app::Router& r, app::EventSink& e, AssetSource a) : router(r), events(e), assets(std::move(a)) {}

    bool host_allowed(const httplib::Request& req) const
    {
        std::string host = req.get_header_value("Host");
        std::string suffix = ":" + std::to_string(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool origin_allowed(const httplib::Request& req) const
    {
        if (!req.has_header("Origin"))
            return true;  // not a cross-site browser request
        std::string origin = req.get_header_value("Origin");
        std::string suffix = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
    }

    bool token_ok(const std::string& presented) const { return crypto::constant_time_equal(presented, token); }

    // 403 / 401 before anything is dispatched.
    bool admit(const httplib::Request& req, httplib::Response& res, const std::string& presented)
    {
        if (!host_allowed(req) || !origin_allowed(req)) {
            res.status = 403;
            res.set_content("\"Forbidden\"", "application/json");
            return false;
        }
        if (!token_ok(presented)) {
            res.status = 401;
            res.set_content("\"Unauthorized\"", "application/json");
            return false;
        }
        return true;
    }

    void handle_ipc(const httplib::Request& req, httplib::Response& res)
    {
        std::string auth = req.get_header_value("Authorization");
        std::string presented = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        if (!admit(req, res, presented))
            return;

        // The raw request target, decoded once exactly as the window transport
        // decodes its command path, so both answer odd names alike.
        std::optional<std::string> name = command_name(std::string_view(req.target).substr(ipc_prefix.size()));
        if (!name) {
            res.status = 400;
            res.set_content(app::Reply::error("Invalid command name").body, "application/json");
            return;
        }

        app::Call call;
        call.name = std::move(*name);
        for (const auto& [name, value] : req.headers)
            call.headers[lower(name)] = value;
        if (req.get_header_value("Content-Type") == "application/octet-stream") {
            call.payload = req.body;
        } else {
            auto node = router.parse_payload(call.name, req.body);
            if (!node) {
                res.status = 400;
                res.set_content(app::Reply::error(node.error().text()).body, "application/json");
                return;
            }
            call.payload = std::move(node).value();
        }

        std::promise<app::Reply> promise;
        auto answered = promise.get_future();
        std::string called = call.name;
        bool handled = router.dispatch(std::move(call), [&promise](app::Reply reply) { promise.set_value(std::move(reply)); });
        if (!handled) {
            res.status = 400;
            res.set_content(app::Reply::error(app::Router::not_found_text(called)).body, "application/json");
            return;
        }
        app::Reply reply = answered.get();
        switch (reply.kind) {
        case app::Reply::Kind::Json:
            res.status = 200;
            res.set_content(reply.body, "application/json");
            break;
        case app::Reply::Kind::Bytes:
            res.status = 200;
            res.set_content(reply.body, "application/octet-stream");
            break;
        case app::Reply::Kind::Error:
            res.status = 400;
            res.set_content(reply.body, "application/json");
            break;
        }
    }

    void handle_events(const httplib::Request& req, httplib::Response& res)
    {
        if (!admit(req, res, req.get_param_value("token")))
            return;
        auto subscriber = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(subscribers_mutex);
            subscribers.push_back(subscriber);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [subscriber](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(subscriber->mutex);
                subscriber->wake.wait_for(lock, std::chrono::seconds(15),
                                          [&] { return subscriber->closed || !subscriber->frames.empty(); });
                if (subscriber->closed)
                    return false;
                if (subscriber->frames.empty()) {
                    // A comment line keeps the connection alive and notices
                    // a page that went away.
                    return sink.write(": keep-alive\n\n", 14);
                }
                while (!subscriber->frames.empty()) {
                    std::string frame = std::move(subscriber->frames.front());
                    subscriber->frames.pop_front();
                    if (!sink.write(frame.data(), frame.size()))
                        return false;
                }
                return true;
            },
            [this, subscriber](bool) { drop(subscriber); });
        // Opening line so that the page knows the stream is live.
        std::lock_guard lock(subscriber->mutex);
        subscriber->frames.push_back(": connected\n\n");
    }

    void drop(const std::shared_ptr<Subscriber>& subscriber)
    {
        std::lock_guard lock(subscribers_mutex);
        std::erase(subscribers, subscriber);
    }

    void broadcast(const std::string& name, const json::Value& payload)
    {
        std::string frame = "event: " + name + "\ndata: " + json::write(payload, json::Style::Compact) + "\n\n";
        std::lock_guard lock(subscribers_mutex);
        for (const auto& subscriber : subscribers) {
            {
                std::lock_guard inner(subscriber->mutex);
                subscriber->frames.push_back(frame);
            }
            subscriber->wake.notify_all();
        }
    }

    void handle_asset(const httplib::Request& req, httplib::Response& res)
    {
        if (!host_allowed(req)) {
            res.status = 403;
            return;
        }
        std::optional<AssetResponse> asset = assets ? assets(req.path) : std::nullopt;
        if (!asset) {
            res.status = 404;
            return;
        }
        for (const auto& [name, value] : asset->headers)
            res.set_header(name, value);
        res.set_content(asset->body, asset->content_type);
    }
};

HttpBridge::HttpBridge(app::Router& router, app::EventSink& events, AssetSource assets)
    : m_impl(std::make_unique<Impl>(router, events, std::move(assets)))
{
    Impl* impl = m_impl.get();
    // Every name under /ipc/ reaches the router, which answers unknown ones;
    // the name is taken from the raw target in handle_ipc.
    impl->server.Post(R"(/ipc/.*)",
                      [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_ipc(req, res); });
    impl->server.Get("/events", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_events(req, res); });
    impl->server.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_asset(req, res); });
    impl->event_subscription =
        impl->events.subscribe([impl](const std::string& name, const json::Value& payload) { impl->broadcast(name, payload); });
}

HttpBridge::~HttpBridge() { stop(); }

bool HttpBridge::start()
{
    m_impl->port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (m_impl->port <= 0)
        return false;
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    while (!m_impl->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpBridge::stop()
{
    if (!m_impl)
        return;
    m_impl->events.unsubscribe(m_impl->event_subscription);
    {
        std::lock_guard lock(m_impl->subscribers_mutex);
        for (const auto& subscriber : m_impl->subscribers) {
            std::lock_guard inner(subscriber->mutex);
            subscriber->closed = true;
            subscriber->wake.notify_all();
        }
    }
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

int HttpBridge::port() const { return m_impl->port; }
const std::string& HttpBridge::token() const { return m_impl->token; }
std::string HttpBridge::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/#token=" + m_impl->token;
}

} // namespace scribolant::shell
