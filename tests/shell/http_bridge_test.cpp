#include "shell/http_bridge.h"
#include "shell/window_transport.h"

#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "platform/tcp.h"
#include "raw_body.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>
#include <future>
#include <thread>
#include <utility>

using namespace scribolant;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A page file larger than any socket buffer, shared like the embedded ones.
const std::shared_ptr<const std::string>& big_file()
{
    static const auto bytes = std::make_shared<const std::string>(8u << 20, 'b');
    return bytes;
}

// Page files "/gate-<name>.js" hold the event loop (which reads page files
// for connections without the token) until the test opens them, so that a
// test can act at a known point of one of its turns.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> entered;
    std::set<std::string> opened;

    void pass(const std::string& name)
    {
        std::unique_lock lock(mutex);
        entered.insert(name);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return opened.contains(name); });
    }
    bool wait_entered(const std::string& name)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered.contains(name); });
    }
    void open(const std::string& name)
    {
        std::lock_guard lock(mutex);
        opened.insert(name);
        changed.notify_all();
    }
};

// The server's clock in a test that moves it: time passes for the server's
// deadlines only when the test lets it, so a deadline is met when the test
// waits for it and never while the test is merely slow.
class MovedClock {
public:
    std::function<Clock::time_point()> function() const
    {
        return [passed = m_passed, start = m_start] { return start + Clock::duration(passed->load()); };
    }
    void pass(Clock::duration d) { *m_passed += d.count(); }

private:
    std::shared_ptr<std::atomic<Clock::rep>> m_passed = std::make_shared<std::atomic<Clock::rep>>(0);
    Clock::time_point m_start = Clock::now();
};

// Whose clock the server's deadlines for connections without the token
// follow: the test's, which stands still until the test lets time pass, or
// the real one.
enum class Time { Moved, Real };

struct Served {
    MovedClock clock;
    Gates gates;
    app::StateRegistry states;
    app::EventSink events;
    app::Router router{states, events, app::command_table()};
    std::atomic<int> runs{0};
    std::mutex body_mutex;
    std::string last_body;  // of the last raw command
    shell::HttpBridge bridge;

    explicit Served(shell::HttpLimits limits = {}, Time time = Time::Moved)
        : bridge(router, events,
                 [this](const std::string& path) -> std::optional<shell::AssetResponse> {
                     if (path.starts_with("/gate-")) {
                         gates.pass(path.substr(6, path.size() - 9));
                         return shell::AssetResponse{"gate", "text/javascript", {}};
                     }
                     if (path == "/big.js")
                         return shell::AssetResponse{{}, "text/javascript", {}, big_file()};
                     if (path != "/")
                         return std::nullopt;
                     return shell::AssetResponse{"<!doctype html><title>t</title>", "text/html",
                                                 {{"Content-Security-Policy", "default-src 'self'"}}};
                 },
                 on_clock(std::move(limits), time))
    {
        router.set_handler("get_version_info", [this](app::Invocation&) -> Result<app::Answer, std::string> {
            ++runs;
            return app::Answer(json::Value::object({{"version", "1.0.0"}}));
        });
        // One echo for a command whose body arrives as it comes and one whose
        // body is held whole first. A session id "early" answers without
        // reading the body.
        auto echo = [this](app::Invocation& inv) -> Result<app::Answer, std::string> {
            ++runs;
            if (inv.call.headers.at("session-id") == "early")
                return app::Answer(json::Value("early"));
            if (inv.call.headers.at("session-id") == "early-error")
                return Err(std::string("De WAV is niet volledig ontvangen"));
            const std::string body = test::raw_body_of(inv.call);
            {
                std::lock_guard lock(body_mutex);
                last_body = body;
            }
            return app::Answer(json::Value(std::to_string(body.size()) + ":" + inv.call.headers.at("session-id") + ":" +
                                           inv.call.headers.at("sha256") + ":" + (body == std::string("\0\xff\x01", 3) ? "same" : "diff")));
        };
        router.set_handler("write_pipeline_wav", echo);
        router.set_handler("ingest_decode_add_chunk", echo);
        EXPECT_TRUE(bridge.start());
    }

    // With limits no busy machine reaches while a command is answered.
    httplib::Client client()
    {
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_connection_timeout(60, 0);
        c.set_read_timeout(60, 0);
        c.set_write_timeout(60, 0);
        return c;
    }
    shell::HttpLimits on_clock(shell::HttpLimits limits, Time time) const
    {
        if (time == Time::Moved)
            limits.clock = clock.function();
        return limits;
    }
    httplib::Headers auth() { return {{"Authorization", "Bearer " + bridge.token()}}; }
};

} // namespace

TEST(HttpBridge, UrlCarriesTheTokenInItsFragment)
{
    Served s;
    auto page = s.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(s.client().Get("/nothing")->status, 404);
    EXPECT_EQ(s.bridge.token().size(), 64u);
    EXPECT_EQ(s.bridge.url(), "http://127.0.0.1:" + std::to_string(s.bridge.port()) + "/#token=" + s.bridge.token());
}

TEST(HttpBridge, AdmitsOnlyTheTokenHolderFromItsOwnOrigin)
{
    Served s;
    std::string own = "http://127.0.0.1:" + std::to_string(s.bridge.port());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"token", s.auth(), 200},
        {"token and own origin", {{"Authorization", "Bearer " + s.bridge.token()}, {"Origin", own}}, 200},
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
        {"token in another scheme", {{"Authorization", "Basic " + s.bridge.token()}}, 401},
        {"foreign origin", {{"Authorization", "Bearer " + s.bridge.token()}, {"Origin", "http://evil.example"}}, 403},
        {"other port", {{"Authorization", "Bearer " + s.bridge.token()}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"foreign host", {{"Authorization", "Bearer " + s.bridge.token()}, {"Host", "evil.example"}}, 403},
    };
    int expected_runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = s.client().Post("/ipc/get_version_info", c.headers, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            ++expected_runs;
            EXPECT_EQ(res->body, R"({"version":"1.0.0"})");
        }
        EXPECT_EQ(s.runs, expected_runs);
    }
}

TEST(HttpBridge, RejectionsAndRawBodies)
{
    Served s;
    auto unknown = s.client().Post("/ipc/no_such_command", s.auth(), "{}", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, "\"Command no_such_command not found\"");

    auto bad = s.client().Post("/ipc/read_pcm_slice", s.auth(), R"({"ingestId":"a","offsetSamples":-1})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body,
              "\"invalid args `offsetSamples` for command `read_pcm_slice`: invalid value: integer `-1`, expected u64\"");

    httplib::Headers headers = s.auth();
    headers.emplace("session-id", "sessie-1");
    headers.emplace("sha256", "abc123");
    // The same bytes whether the command reads them as they arrive or gets
    // them held whole.
    for (const char* command : {"/ipc/write_pipeline_wav", "/ipc/ingest_decode_add_chunk"}) {
        SCOPED_TRACE(command);
        auto raw = s.client().Post(command, headers, std::string("\0\xff\x01", 3), "application/octet-stream");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->status, 200);
        EXPECT_EQ(raw->body, "\"3:sessie-1:abc123:same\"");
    }
}

TEST(HttpBridge, EventsReachTheStream)
{
    Served s;
    auto denied = s.client().Get("/events?token=" + std::string(64, 'f'));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);

    // The stream is subscribed before its opening line is sent: one event
    // emitted after that line has come reaches it.
    std::string received;
    std::promise<void> opened;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", s.bridge.port());
        c.set_read_timeout(60, 0);
        bool told = false;
        c.Get("/events?token=" + s.bridge.token(), [&](const char* data, size_t len) {
            received.append(data, len);
            if (!told && received.find(": connected\n\n") != std::string::npos) {
                told = true;
                opened.set_value();
            }
            return received.find("data: {\"progress\":42}\n\n") == std::string::npos;
        });
        if (!told)
            opened.set_value();  // ended without its opening line: the check below fails
    });
    opened.get_future().wait();
    s.events.emit("download-progress", json::Value::object({{"progress", 42}}));
    reader.join();
    EXPECT_NE(received.find("event: download-progress\ndata: {\"progress\":42}\n\n"), std::string::npos);
}

TEST(HttpBridge, OddCommandNamesAreAnsweredAsTheWindowAnswersThem)
{
    Served s;
    struct Case {
        std::string path;  // after /ipc, as sent on the wire
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/get_version_info", 200, R"({"version":"1.0.0"})"},
        {"/register-user", 400, R"("Command register-user not found")"},
        {"/register_user%20", 400, R"("Command register_user  not found")"},
        {"/get%5Fversion%5Finfo", 200, R"({"version":"1.0.0"})"},
        {"/..", 400, R"("Command .. not found")"},
        {"/%2e%2e%2fconfig.json", 400, R"("Command ../config.json not found")"},
        {"/a/b", 400, R"("Invalid command name")"},
        {"/../assets", 400, R"("Invalid command name")"},
        {"/%zz", 400, R"("Invalid command name")"},
        {"/a%00b", 400, R"("Invalid command name")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto browser = s.client().Post("/ipc" + c.path, s.auth(), "{}", "application/json");
        ASSERT_TRUE(browser);
        EXPECT_EQ(browser->status, c.status);
        EXPECT_EQ(browser->body, c.body);

        platform::CommandRequest request;
        request.method = "POST";
        request.path = c.path;
        request.body = "{}";
        request.headers["content-type"] = "application/json";
        request.page_uri = "scribolant://app/";
        std::promise<platform::SchemeResponse> promise;
        auto answered = promise.get_future();
        shell::handle_command(s.router, request, [&promise](platform::SchemeResponse r) { promise.set_value(std::move(r)); });
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const platform::SchemeResponse window = answered.get();
        EXPECT_EQ(window.status, c.status);
        EXPECT_EQ(window.body, c.body);
    }
}

namespace {

// Bytes of resident memory the process has held at its peak since the last
// reset_peak_memory(), from /proc/self/status.
std::size_t status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<platform::TcpConnection> connect_to(Served& s)
{
    auto connection = platform::TcpConnection::connect_loopback(s.bridge.port());
    EXPECT_TRUE(connection) << connection.error();
    return std::move(connection).value();
}

// Everything the server sends until it closes the connection (or 30 s pass).
std::string read_to_end(platform::TcpConnection& connection)
{
    std::string got;
    char buffer[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (auto n = connection.read_some(buffer, sizeof buffer, deadline)) {
        if (*n == 0)
            break;
        got.append(buffer, *n);
    }
    return got;
}

// True once the server has ended the connection (a close or a reset), even
// with unread bytes still waiting on this side; false after 30 s. With a
// moved clock, time passes for the server meanwhile.
bool ended_by_server(platform::TcpConnection& connection, MovedClock* clock = nullptr)
{
    platform::Waker never;
    const auto give_up = Clock::now() + 30s;
    while (Clock::now() < give_up) {
        if (clock)
            clock->pass(100ms);
        switch (connection.wait(never, clock ? 20ms : 1s)) {
        case platform::TcpConnection::Event::Closed:
            return true;
        case platform::TcpConnection::Event::Input:
            std::this_thread::sleep_for(10ms);  // unread bytes wake every wait: look again shortly
            break;
        default:
            break;
        }
    }
    return false;
}

std::string head(Served& s, const std::string& target, const std::string& extra)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.bridge.port()) + "\r\n" + extra + "\r\n";
}

} // namespace

TEST(HttpBridge, RefusesBeforeReadingTheBodyAndCapsBodiesPerCommand)
{
    Served s;
    const std::string bearer = "Authorization: Bearer " + s.bridge.token() + "\r\n";
    struct Case {
        const char* name;
        std::string target;
        std::string headers;
        std::string status_line;
    };
    const std::vector<Case> cases = {
        {"no token, 1 GiB announced", "/ipc/get_version_info", "Content-Length: 1073741824\r\n", "HTTP/1.1 401 "},
        {"foreign origin", "/ipc/get_version_info", bearer + "Origin: http://evil.example\r\nContent-Length: 1073741824\r\n",
         "HTTP/1.1 403 "},
        {"JSON command past its cap", "/ipc/get_version_info", bearer + "Content-Length: 67108865\r\n", "HTTP/1.1 413 "},
        {"raw piece past its cap", "/ipc/ingest_decode_add_chunk",
         bearer + "Content-Type: application/octet-stream\r\nContent-Length: 16777217\r\n", "HTTP/1.1 413 "},
        {"whole WAV past its cap", "/ipc/write_pipeline_wav",
         bearer + "Content-Type: application/octet-stream\r\nContent-Length: 1073741825\r\n", "HTTP/1.1 413 "},
        {"byte list past its cap", "/ipc/save_file_dialog", bearer + "Content-Length: 2147483649\r\n", "HTTP/1.1 413 "},
        {"chunked body", "/ipc/get_version_info", bearer + "Transfer-Encoding: chunked\r\n", "HTTP/1.1 411 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the head is sent: the answer comes without waiting for a body.
        auto connection = connect_to(s);
        ASSERT_TRUE(connection->write_all(head(s, c.target, c.headers), Clock::now() + std::chrono::seconds(30)));
        std::string answer = read_to_end(*connection);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(s.runs, 0);

    // Sending the gigabyte anyway: the server stops taking it at once, and
    // the process does not grow with it.
    const std::size_t before = status_kib("VmRSS");
    reset_peak_memory();
    auto connection = connect_to(s);
    ASSERT_TRUE(connection->write_all(head(s, "/ipc/get_version_info", "Content-Length: 1073741824\r\n"),
                                      Clock::now() + std::chrono::seconds(30)));
    const std::string piece(1 << 20, 'x');
    std::size_t sent = 0;
    while (sent < (1u << 30) && connection->write_all(piece, Clock::now() + std::chrono::seconds(30)))
        sent += piece.size();
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LT(status_kib("VmHWM"), before + 16 * 1024);
    EXPECT_EQ(s.runs, 0);
    auto still = s.client().Post("/ipc/get_version_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

TEST(HttpBridge, IdleConnectionsAndOpenStreamsDoNotHoldCommandsBack)
{
    Served s;
    std::vector<std::unique_ptr<platform::TcpConnection>> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(connect_to(s));
    // Sixteen event streams, each with its opening line received.
    std::vector<std::unique_ptr<platform::TcpConnection>> streams;
    const std::string open_stream = "GET /events?token=" + s.bridge.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(s.bridge.port()) + "\r\n\r\n";
    auto open = [&]() -> std::string {
        auto stream = connect_to(s);
        EXPECT_TRUE(stream->write_all(open_stream, Clock::now() + std::chrono::seconds(30)));
        std::string got;
        char buffer[1024];
        while (got.find("\r\n\r\n") == std::string::npos || (got.find(" 200 ") != std::string::npos &&
                                                              got.find(": connected\n\n") == std::string::npos)) {
            auto n = stream->read_some(buffer, sizeof buffer, Clock::now() + std::chrono::seconds(30));
            if (!n || *n == 0)
                break;
            got.append(buffer, *n);
        }
        streams.push_back(std::move(stream));
        return got.substr(0, got.find("\r\n"));
    };
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(open(), "HTTP/1.1 200 OK");

    // The idle connections never reach their deadline here (the server's
    // clock stands still): a command they held back would wait for good.
    auto answer = s.client().Post("/ipc/get_version_info", s.auth(), "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    // Streams are capped; closing one frees its slot without waiting for the
    // next keep-alive line (15 s away).
    while (streams.size() < 32)
        ASSERT_EQ(open(), "HTTP/1.1 200 OK");
    EXPECT_EQ(open(), "HTTP/1.1 429 Too Many Requests");
    streams.pop_back();
    streams.front().reset();
    streams.erase(streams.begin());
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    std::string reopened;
    while ((reopened = open()) != "HTTP/1.1 200 OK" && Clock::now() < give_up) {
        streams.pop_back();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reopened, "HTTP/1.1 200 OK");

    // A connection that never shows the token is closed once its wait for
    // a head is over.
    EXPECT_TRUE(ended_by_server(*idle.front(), &s.clock));
    EXPECT_EQ(read_to_end(*idle.front()), "");
}

namespace {

std::string get_request(Served& s, const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.bridge.port()) + "\r\n\r\n";
}

// The status line of a command with the token over a new connection.
std::string command_status(Served& s)
{
    auto connection = connect_to(s);
    const std::string request = head(s, "/ipc/get_version_info",
                                     "Authorization: Bearer " + s.bridge.token() +
                                         "\r\nConnection: close\r\nContent-Length: 2\r\n") +
                                "{}";
    if (!connection->write_all(request, Clock::now() + 30s))
        return "unsent";
    const std::string answer = read_to_end(*connection);
    return answer.substr(0, answer.find("\r\n"));
}

} // namespace

TEST(HttpBridge, ConnectionsWithoutTheTokenHaveACapOfTheirOwn)
{
    shell::HttpLimits limits;
    limits.untrusted_connections = 4;
    limits.head_timeout = 60s;
    limits.write_stall_timeout = 60s;
    // Real time: the unread answers stall while the test waits for others.
    Served s(limits, Time::Real);

    // Twice the cap of page requests that are never read, then twice the cap
    // of connections that send nothing. The file is held once, not once per
    // answer.
    ASSERT_TRUE(big_file());
    const std::size_t before = status_kib("VmRSS");
    reset_peak_memory();
    std::vector<std::unique_ptr<platform::TcpConnection>> unread;
    std::vector<std::unique_ptr<platform::TcpConnection>> idle;
    for (int i = 0; i < 8; ++i) {
        // Each is being answered (its first bytes are here) before the next.
        unread.push_back(connect_to(s));
        ASSERT_TRUE(unread.back()->write_all(get_request(s, "/big.js"), Clock::now() + 30s));
        char first[16];
        auto n = unread.back()->read_some(first, sizeof first, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
    }
    for (int i = 0; i < 8; ++i)
        idle.push_back(connect_to(s));

    // The token holder is answered all the same, over new connections.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(command_status(s), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.runs, 3);
    EXPECT_LT(status_kib("VmHWM"), before + 24 * 1024);

    // Those without progress for the longest time made room: every unread
    // answer was dropped unfinished, long before its own deadline.
    for (auto& connection : unread)
        EXPECT_TRUE(ended_by_server(*connection));
    EXPECT_LT(read_to_end(*unread.front()).size(), big_file()->size());
    // So did the silent ones taken first, without an answer. (The system
    // hands silent connections over after a while, in no set order: which
    // ones were first is not known here, only how many must have gone.)
    platform::Waker never;
    std::vector<bool> ended(idle.size(), false);
    std::size_t ended_count = 0;
    const auto give_up = Clock::now() + 30s;
    while (ended_count < idle.size() - limits.untrusted_connections && Clock::now() < give_up) {
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (ended[i] || idle[i]->wait(never, 10ms) != platform::TcpConnection::Event::Closed)
                continue;
            ended[i] = true;
            ++ended_count;
            EXPECT_EQ(read_to_end(*idle[i]), "");
        }
    }
    EXPECT_EQ(ended_count, idle.size() - limits.untrusted_connections);
}

// At the cap, a new connection pushes out the one without progress for the
// longest time, but never one the same turn of the event loop took whose
// head has not come yet: a token holder's head may come just after its
// connection was taken, while a crowd of others is taken behind it.
TEST(HttpBridge, AConnectionIsNotPushedOutInTheTurnThatTookItBeforeItsHeadComes)
{
    shell::HttpLimits limits;
    limits.untrusted_connections = 3;
    limits.head_timeout = 60s;
    limits.write_stall_timeout = 60s;
    Served s(limits);
    auto started = [&](const std::string& request) {
        auto connection = connect_to(s);
        EXPECT_TRUE(connection->write_all(request, Clock::now() + 30s));
        return connection;
    };

    // Two answers nobody reads hold two places (their first bytes came).
    std::vector<std::unique_ptr<platform::TcpConnection>> unread;
    for (int i = 0; i < 2; ++i) {
        unread.push_back(started(get_request(s, "/big.js")));
        char first[16];
        auto n = unread.back()->read_some(first, sizeof first, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
    }
    // A turn begins with a connection whose page file holds the loop; behind
    // it wait the holder's connection with the first line of its head, one
    // that holds the loop again once the holder's connection is taken, and
    // more with part of a head.
    auto first_gate = started(get_request(s, "/gate-1.js"));
    ASSERT_TRUE(s.gates.wait_entered("1"));
    const std::string call = head(s, "/ipc/get_version_info",
                                  "Authorization: Bearer " + s.bridge.token() +
                                      "\r\nConnection: close\r\nContent-Length: 2\r\n") +
                             "{}";
    const std::size_t first_line = call.find("\r\n") + 2;
    auto holder = started(call.substr(0, first_line));
    auto second_gate = started(get_request(s, "/gate-2.js"));
    std::vector<std::unique_ptr<platform::TcpConnection>> crowd;
    for (int i = 0; i < 4; ++i)
        crowd.push_back(started("GET / HTTP/1.1\r\n"));
    s.gates.open("1");

    // The holder's connection is taken; the rest of its head comes while the
    // turn goes on taking the crowd.
    ASSERT_TRUE(s.gates.wait_entered("2"));
    ASSERT_TRUE(holder->write_all(call.substr(first_line), Clock::now() + 30s));
    s.gates.open("2");
    const std::string answer = read_to_end(*holder);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.runs, 1);
}

// At the cap, while every connection moves on, a newcomer with a whole
// request waits for a place instead of pushing out an answer that is being
// read (whose reader would only come back at once): both downloads end
// whole, and the newcomer is answered once a place is free. The server's
// clock stands still, so however slowly this side reads, no answer stalls.
TEST(HttpBridge, ANewcomerWaitsForAPlaceWhileEveryAnswerMovesOn)
{
    shell::HttpLimits limits;
    limits.untrusted_connections = 2;
    Served s(limits);
    const std::string whole_head = "HTTP/1.1 200 OK";
    std::vector<std::unique_ptr<platform::TcpConnection>> readers;
    std::vector<std::string> got(2);
    for (int i = 0; i < 2; ++i) {
        readers.push_back(connect_to(s));
        ASSERT_TRUE(readers.back()->write_all(get_request(s, "/big.js"), Clock::now() + 30s));
        char first[16];
        auto n = readers.back()->read_some(first, sizeof first, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
        got[i].assign(first, *n);
    }
    auto newcomer = connect_to(s);
    ASSERT_TRUE(newcomer->write_all(get_request(s, "/"), Clock::now() + 30s));
    // Both readers read on side by side, a little at a time, each to the
    // end of its file.
    auto body_size = [&](int i) {
        const std::size_t body = got[i].find("\r\n\r\n");
        return body == std::string::npos ? std::size_t{0} : got[i].size() - body - 4;
    };
    char buffer[64 * 1024];
    std::vector<bool> ended(2, false);
    while (!ended[0] || !ended[1]) {
        for (int i = 0; i < 2; ++i) {
            if (ended[i])
                continue;
            auto n = readers[i]->read_some(buffer, sizeof buffer, Clock::now() + 30s);
            if (n && *n > 0)
                got[i].append(buffer, *n);
            ended[i] = !n || *n == 0 || body_size(i) >= big_file()->size();
        }
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(body_size(i), big_file()->size()) << "reader " << i;
        EXPECT_EQ(got[i].substr(0, whole_head.size()), whole_head) << "reader " << i;
    }
    readers.clear();  // places come free
    auto n = newcomer->read_some(buffer, sizeof buffer, Clock::now() + 30s);
    ASSERT_TRUE(n && *n > 0);
    EXPECT_EQ(std::string(buffer, *n).substr(0, whole_head.size()), whole_head);
}

// Time passes for the server only while this side waits for a connection
// to end: a deadline is met then, and never while this side is slow to
// send or to read.
TEST(HttpBridge, SlowHeadsAndUnreadAnswersMeetTheirDeadlines)
{
    shell::HttpLimits limits;
    limits.head_timeout = 300ms;
    limits.write_stall_timeout = 300ms;
    Served s(limits);
    struct Case {
        const char* name;
        std::string sent;
        bool answered;  // some bytes of an answer come before the end
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", false},
        {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.bridge.port()) + "\r\n", false},
        {"an answer never read", get_request(s, "/big.js"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = connect_to(s);
        ASSERT_TRUE(connection->write_all(c.sent, Clock::now() + 30s));
        EXPECT_TRUE(ended_by_server(*connection, &s.clock));
        const std::string got = read_to_end(*connection);
        EXPECT_EQ(!got.empty(), c.answered);
        EXPECT_LT(got.size(), big_file()->size());
    }

    // A reader that reads gets the whole file, twice over one connection.
    auto reader = connect_to(s);
    ASSERT_TRUE(reader->write_all(get_request(s, "/big.js") + get_request(s, "/big.js"), Clock::now() + 30s));
    std::string got;
    char buffer[64 * 1024];
    const std::string head_end = "\r\n\r\n";
    while (got.size() < 2 * big_file()->size() + 400) {
        auto n = reader->read_some(buffer, sizeof buffer, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
        got.append(buffer, *n);
        const std::size_t second = got.find("HTTP/1.1 200 OK", 1);
        if (second != std::string::npos && got.size() >= second + got.find(head_end) + head_end.size() + big_file()->size())
            break;
    }
    const std::size_t first_body = got.find(head_end) + head_end.size();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(got.find("Content-Length: " + std::to_string(big_file()->size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(first_body, big_file()->size()), *big_file());
    EXPECT_EQ(got.find("HTTP/1.1 200 OK", 1), first_body + big_file()->size());

    EXPECT_EQ(command_status(s), "HTTP/1.1 200 OK");
}

// A head that came while the server's loop was late goes on: the head
// deadline judges the peer, not how long the loop waited for its turn on a
// busy machine. The server's clock jumps past the deadline at the loop's
// next look at it, and by then the head is there, unread.
TEST(HttpBridge, AHeadThatCameWhileTheLoopWasLateGoesOn)
{
    MovedClock moved;
    std::mutex hook_mutex;
    std::function<void()> hook;
    shell::HttpLimits limits;
    limits.head_timeout = 300ms;
    limits.write_stall_timeout = 60s;
    limits.clock = [&, time = moved.function()] {
        std::function<void()> run;
        {
            std::lock_guard lock(hook_mutex);
            run = std::exchange(hook, nullptr);
        }
        if (run)
            run();
        return time();
    };
    Served s(limits, Time::Real);

    // A first answer shows the connection taken; it then waits for its next head.
    auto connection = connect_to(s);
    ASSERT_TRUE(connection->write_all(get_request(s, "/"), Clock::now() + 30s));
    std::string first;
    char buffer[4096];
    while (first.find("</title>") == std::string::npos) {
        auto n = connection->read_some(buffer, sizeof buffer, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
        first.append(buffer, *n);
    }

    const std::string call = head(s, "/ipc/get_version_info",
                                  "Authorization: Bearer " + s.bridge.token() +
                                      "\r\nConnection: close\r\nContent-Length: 2\r\n") +
                             "{}";
    {
        std::lock_guard lock(hook_mutex);
        hook = [&] {
            EXPECT_TRUE(connection->write_all(call, Clock::now() + 30s));
            moved.pass(10s);
        };
    }
    const std::string answer = read_to_end(*connection);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.runs, 1);
}

TEST(HttpBridge, TheTokenHolderWaitsOnlyForItsOwnConnections)
{
    shell::HttpLimits limits;
    limits.trusted_connections = 1;
    limits.untrusted_connections = 2;
    Served s(limits);

    // The one connection of the budget stays open after its answer.
    auto kept = connect_to(s);
    const std::string call = head(s, "/ipc/get_version_info",
                                  "Authorization: Bearer " + s.bridge.token() + "\r\nContent-Length: 2\r\n") +
                             "{}";
    ASSERT_TRUE(kept->write_all(call, Clock::now() + 30s));
    std::string got;
    char buffer[4096];
    while (got.find(R"({"version":"1.0.0"})") == std::string::npos) {
        auto n = kept->read_some(buffer, sizeof buffer, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
        got.append(buffer, *n);
    }

    // Connections without the token come and go meanwhile; the next command
    // waits for the budget's connection, not for them.
    std::vector<std::unique_ptr<platform::TcpConnection>> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(connect_to(s));
    std::future<std::string> next = std::async(std::launch::async, [&] { return command_status(s); });
    kept.reset();
    EXPECT_EQ(next.get(), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.runs, 2);
}

TEST(HttpBridge, DeclaredBodiesCostNothingBeforeTheyArriveAndTheirSumIsCapped)
{
    shell::HttpLimits limits;
    limits.bodies_in_flight = (1ull << 30) + (1ull << 20);
    Served s(limits);
    const std::string auth = "Authorization: Bearer " + s.bridge.token() + "\r\n";
    const std::string raw = auth + "Content-Type: application/octet-stream\r\nsession-id: s\r\nsha256: h\r\n";

    const std::size_t before = status_kib("VmRSS");
    reset_peak_memory();
    // A whole WAV of 1 GiB as a byte list is announced; its body is allowed in.
    auto announced = connect_to(s);
    ASSERT_TRUE(announced->write_all(
        head(s, "/ipc/generate_transcript_from_data",
             auth + "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1073741824\r\n"),
        Clock::now() + 30s));
    std::string got;
    char buffer[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = announced->read_some(buffer, sizeof buffer, Clock::now() + 30s);
        ASSERT_TRUE(n && *n > 0);
        got.append(buffer, *n);
    }
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(announced->write_all("{\"wavData\":[" + std::string(3u << 20, '1'), Clock::now() + 30s));

    // With it in flight, the next held body would pass the sum: refused
    // before a byte of it is read, with a sentence that says so.
    const std::string body(5u << 19, '\x5a');  // 2.5 MiB
    auto second = connect_to(s);
    ASSERT_TRUE(second->write_all(
        head(s, "/ipc/ingest_decode_add_chunk", raw + "Content-Length: " + std::to_string(body.size()) + "\r\n"),
        Clock::now() + 30s));
    const std::string refused = read_to_end(*second);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("\"Er worden al te veel gegevens tegelijk ontvangen. Probeer het zo opnieuw.\""),
              std::string::npos)
        << refused;
    EXPECT_LT(status_kib("VmHWM"), before + 24 * 1024);

    // A body that its command takes as it arrives is never held, so it is
    // let in all the same.
    auto streamed = connect_to(s);
    ASSERT_TRUE(streamed->write_all(head(s, "/ipc/write_pipeline_wav",
                                         raw + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\n") +
                                        body,
                                    Clock::now() + 30s));
    const std::string streamed_answer = read_to_end(*streamed);
    EXPECT_EQ(streamed_answer.substr(0, streamed_answer.find("\r\n")), "HTTP/1.1 200 OK") << streamed_answer;

    // Once the announced body is given up, the other one fits, and arrives
    // whole through the growing buffer.
    announced.reset();
    std::string status;
    const auto give_up = Clock::now() + 30s;
    while (status != "HTTP/1.1 200 OK" && Clock::now() < give_up) {
        auto retry = connect_to(s);
        ASSERT_TRUE(retry->write_all(head(s, "/ipc/ingest_decode_add_chunk",
                                          raw + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\n"),
                                     Clock::now() + 30s));
        if (!retry->write_all(body, Clock::now() + 30s))
            continue;
        const std::string answer = read_to_end(*retry);
        status = answer.substr(0, answer.find("\r\n"));
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    std::lock_guard lock(s.body_mutex);
    EXPECT_EQ(s.last_body, body);
}

// A command that answers before reading its streamed body, with its answer
// or with an error: the rest of the body is never taken for a request of
// its own, the connection ends.
TEST(HttpBridge, AStreamedBodyLeftUnreadEndsTheConnection)
{
    Served s;
    struct Case {
        const char* session;
        std::string status_line;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"early", "HTTP/1.1 200 OK", "\"early\""},
        {"early-error", "HTTP/1.1 400 Bad Request", "\"De WAV is niet volledig ontvangen\""},
    };
    const std::string inner = head(s, "/ipc/get_version_info",
                                   "Authorization: Bearer " + s.bridge.token() +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n") +
                              "{}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        auto connection = connect_to(s);
        ASSERT_TRUE(connection->write_all(
            head(s, "/ipc/write_pipeline_wav",
                 "Authorization: Bearer " + s.bridge.token() +
                     "\r\nContent-Type: application/octet-stream\r\nsession-id: " + c.session +
                     "\r\nsha256: h\r\nContent-Length: " + std::to_string(inner.size() + 1) + "\r\n") +
                inner,
            Clock::now() + 30s));
        const std::string answer = read_to_end(*connection);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        EXPECT_EQ(answer.find("1.0.0"), std::string::npos) << answer;
    }
    EXPECT_EQ(s.runs, 2);
}

// Hand-offs whose senders send a byte now and then, more of them than the
// router's pool has threads: an asynchronous command and a cancel over the
// same server are answered meanwhile, and each hand-off still gets its body.
TEST(HttpBridge, SlowHandOffsHoldBackNoOtherCommand)
{
    Served s;
    std::atomic<int> cancels{0};
    s.router.set_handler("export_wav_cancel", [&](app::Invocation&) -> Result<app::Answer, std::string> {
        ++cancels;
        return app::Answer(json::Value());
    });
    const std::string body("\0\xff\x01", 3);
    std::vector<std::unique_ptr<platform::TcpConnection>> senders;
    for (int i = 0; i < 6; ++i) {
        senders.push_back(connect_to(s));
        ASSERT_TRUE(senders.back()->write_all(
            head(s, "/ipc/write_pipeline_wav",
                 "Authorization: Bearer " + s.bridge.token() +
                     "\r\nContent-Type: application/octet-stream\r\nsession-id: slow\r\nsha256: h\r\n"
                     "Connection: close\r\nContent-Length: 3\r\n") +
                body.substr(0, 1),
            Clock::now() + 30s));
    }

    auto client = s.client();
    client.set_read_timeout(60, 0);
    for (const char* name : {"export_wav_cancel", "get_version_info"}) {
        SCOPED_TRACE(name);
        auto answer = client.Post(std::string("/ipc/") + name, s.auth(), R"({"exportId":1})", "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(cancels, 1);

    for (auto& sender : senders) {
        ASSERT_TRUE(sender->write_all(body.substr(1), Clock::now() + 30s));
        const std::string answer = read_to_end(*sender);
        EXPECT_NE(answer.find("\"3:slow:h:same\""), std::string::npos) << answer;
    }
}

// Requests sent one after another without waiting are answered in order,
// also when there are more of them than one turn of the event loop answers
// and some are big: page files, missing ones, and at the end two commands
// with the token; the first takes the connection over with the bytes after
// it. Meanwhile a new connection's command is answered too.
TEST(HttpBridge, PipelinedRequestsAreAnsweredInOrderAcrossTurns)
{
    // Limits no busy machine reaches while this side reads.
    shell::HttpLimits limits;
    limits.head_timeout = 60s;
    limits.write_stall_timeout = 60s;
    Served s(limits);
    const std::string command = head(s, "/ipc/get_version_info",
                                      "Authorization: Bearer " + s.bridge.token() + "\r\nContent-Length: 2\r\n") +
                                "{}";
    std::string burst;
    std::vector<std::string> expected;  // status and body size of each answer
    for (int i = 0; i < 600; ++i) {
        if (i % 100 == 50) {
            burst += get_request(s, "/big.js");
            expected.push_back("200 " + std::to_string(big_file()->size()));
        } else if (i % 7 == 3) {
            burst += get_request(s, "/missing");
            expected.push_back("404 0");
        } else {
            burst += get_request(s, "/");
            expected.push_back("200 " + std::to_string(std::string("<!doctype html><title>t</title>").size()));
        }
    }
    burst += command + command;
    for (int i = 0; i < 2; ++i)
        expected.push_back("200 " + std::to_string(std::string(R"({"version":"1.0.0"})").size()));

    auto connection = connect_to(s);
    auto sent = std::async(std::launch::async,
                           [&] { return static_cast<bool>(connection->write_all(burst, Clock::now() + 60s)); });
    auto other = std::async(std::launch::async, [&] { return command_status(s); });

    std::string got;
    std::vector<std::string> answers;
    std::size_t need = 0;  // bytes of the answer at the front, once its head is here
    char buffer[64 * 1024];
    while (answers.size() < expected.size()) {
        const std::size_t end = need ? need : got.find("\r\n\r\n");
        if (!need && end != std::string::npos) {
            const std::size_t length_at = got.find("Content-Length: ");
            ASSERT_LT(length_at, end);
            need = end + 4 + std::stoul(got.substr(length_at + 16));
        }
        if (need && got.size() >= need) {
            const std::size_t head_end = got.find("\r\n\r\n");
            answers.push_back(got.substr(9, 3) + " " + std::to_string(need - head_end - 4));
            got.erase(0, need);
            need = 0;
            continue;
        }
        auto n = connection->read_some(buffer, sizeof buffer, Clock::now() + 60s);
        ASSERT_TRUE(n && *n > 0) << answers.size() << " answers";
        got.append(buffer, *n);
    }
    EXPECT_EQ(answers, expected);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(other.get(), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.runs, 3);
}
