#include "shell/http_bridge.h"
#include "shell/window_transport.h"

#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

using namespace scribolant;

namespace {

struct Served {
    app::StateRegistry states;
    app::EventSink events;
    app::Router router{states, events, app::command_table()};
    std::atomic<int> runs{0};
    shell::HttpBridge bridge{router, events, [](const std::string& path) -> std::optional<shell::AssetResponse> {
                                 if (path != "/")
                                     return std::nullopt;
                                 return shell::AssetResponse{"<!doctype html><title>t</title>", "text/html",
                                                             {{"Content-Security-Policy", "default-src 'self'"}}};
                             }};

    Served()
    {
        router.set_handler("get_version_info", [this](app::Invocation&) -> Result<app::Answer, std::string> {
            ++runs;
            return app::Answer(json::Value::object({{"version", "1.0.0"}}));
        });
        router.set_handler("write_pipeline_wav", [this](app::Invocation& inv) -> Result<app::Answer, std::string> {
            ++runs;
            const auto& body = std::get<std::string>(inv.call.payload);
            return app::Answer(json::Value(std::to_string(body.size()) + ":" + inv.call.headers.at("session-id") + ":" +
                                           inv.call.headers.at("sha256") + ":" + (body == std::string("\0\xff\x01", 3) ? "same" : "diff")));
        });
        EXPECT_TRUE(bridge.start());
    }

    httplib::Client client() { return httplib::Client("127.0.0.1", bridge.port()); }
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
    auto raw = s.client().Post("/ipc/write_pipeline_wav", headers, std::string("\0\xff\x01", 3), "application/octet-stream");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body, "\"3:sessie-1:abc123:same\"");
}

TEST(HttpBridge, EventsReachTheStream)
{
    Served s;
    auto denied = s.client().Get("/events?token=" + std::string(64, 'f'));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 401);

    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", s.bridge.port());
        c.set_read_timeout(10, 0);
        c.Get("/events?token=" + s.bridge.token(), [&](const char* data, size_t len) {
            received.append(data, len);
            if (received.find("data: {\"progress\":42}\n\n") != std::string::npos) {
                done = true;
                return false;
            }
            return true;
        });
    });
    // Emit until the stream has subscribed and carried one event.
    for (int i = 0; i < 200 && !done; ++i) {
        s.events.emit("download-progress", json::Value::object({{"progress", 42}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
    EXPECT_TRUE(done);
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
