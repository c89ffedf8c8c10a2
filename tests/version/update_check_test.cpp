/*
 * Runs the update check against a local HTTP server and checks the verdict, the announced version
 * and text, and the logged reason for a failure. An Endpoint binds a free port and publishes its
 * address in SCRIBOLANT_SERVER_URL, so it must exist before check_for_update is called. Tests
 * change its fields between requests, and its handler reads them while answering. The last test
 * covers version parsing without a server.
 */
#include "version/update_check.h"

#include "common/diag.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace scribolant::version {
namespace {

using namespace std::chrono_literals;

// The maker's endpoint on this machine, answering /version.json as told.
struct Endpoint {
    httplib::Server server;
    std::thread thread;
    // The handler reads these fields on a server thread, so a test sets them before it calls
    // check_for_update and leaves them alone until the call returns.
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> declared_length;

    Endpoint()
    {
        server.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.status = status;
            // The redirect points back at the same path, so a client that followed it would go
            // round in circles; the table expects the failure "redirect".
            if (status == 301)
                res.set_header("Location", "/version.json");
            if (declared_length)
                res.set_header("Content-Length", *declared_length);
            res.set_content(body, "application/json");
        });
        // Binding comes first because the system picks the port, and the address can only be
        // published once that is known. The listening thread starts after the variable is set.
        const int port = server.bind_to_any_port("127.0.0.1");
        setenv("SCRIBOLANT_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server runs, so that a test's first request does not come too early.
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~Endpoint()
    {
        // stop() makes listen_after_bind return, which lets the join finish.
        server.stop();
        thread.join();
        unsetenv("SCRIBOLANT_SERVER_URL");
    }
};

// Only latest gets its quotes here. The other two are inserted as raw JSON, so a caller passes
// either null or a string with its own quotes, such as "\"1.1.0\"".
std::string manifest(const std::string& latest, const std::string& announced, const std::string& text = "null")
{
    return R"({"schema":1,"latest_version":")" + latest + R"(","announced_version":)" + announced +
           R"(,"announcement_text":)" + text + "}";
}

TEST(UpdateCheck, AnswersTable)
{
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string result;        // status, announced, text
        // An empty warning means that the log is not checked for that row.
        std::string warning = "";  // the reason logged
    };
    // The doubled backslash leaves the JSON escape \t in the body, which decodes to a real tab. A
    // newline in the text is kept, as the "announced" row shows, but a tab drops it.
    const std::string tab_text = "\"regel\\tmet tab\"";
    // The announced version decides, not the latest: a newer latest alone gives "up-to-date".
    // 1.0.0 is not offered and 1.1.0 is, so the table relies on the running version lying from
    // 1.0.0 up to but not including 1.1.0. An unusable text costs only the text, while an
    // announced version above the latest fails the whole check. A 404 counts as up to date if its
    // body says no_release.
    const std::vector<Case> cases = {
        {"newer latest, nothing announced", 200, R"({"schema":1,"latest_version":"1.2.0"})", "up-to-date"},
        {"announced", 200, manifest("1.2.0", "\"1.1.0\"", "\"Nieuw:\\nsneller\""),
         "update-available 1.1.0 Nieuw:\nsneller"},
        {"announced with a plus", 200, manifest("1.2.0", "\"+1.1.0\""), "update-available +1.1.0 (null)"},
        {"announced above latest", 200, manifest("1.2.0", "\"1.3.0\""), "failed", "announced-above-latest"},
        {"announced is current", 200, manifest("1.2.0", "\"1.0.0\""), "up-to-date"},
        {"a tab drops the text", 200, manifest("1.2.0", "\"1.1.0\"", tab_text), "update-available 1.1.0 (null)"},
        {"blank text", 200, manifest("1.2.0", "\"1.1.0\"", "\"   \""), "update-available 1.1.0 (null)"},
        {"301 characters", 200, manifest("1.2.0", "\"1.1.0\"", "\"" + std::string(301, 'a') + "\""),
         "update-available 1.1.0 (null)"},
        {"schema 2", 200, R"({"schema":2,"latest_version":"1.2.0"})", "failed", "schema"},
        {"bad version", 200, manifest("v1.2.0", "null"), "failed", "invalid-version"},
        {"not json", 200, "geen json", "failed", "invalid-json"},
        {"no release", 404, R"({"error":"no_release"})", "up-to-date"},
        {"empty 404", 404, "", "failed", "invalid-json"},
        {"other 404", 404, R"({"error":"gone"})", "failed", "http-status"},
        {"redirect", 301, "", "failed", "redirect"},
        {"204", 204, "", "failed", "http-status"},
    };
    Endpoint endpoint;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.status = c.status;
        endpoint.body = c.body;
        // A fresh capture for each row keeps an earlier row's warning from satisfying this one.
        diag::Capture out;
        const UpdateCheckResult result = check_for_update(UpdateTrigger::Manual);
        std::string got = result.status;
        if (result.status == "update-available")
            got += " " + result.announced + " " + result.text.value_or("(null)");
        EXPECT_EQ(got, c.result);
        if (!c.warning.empty()) {
            EXPECT_TRUE(out.contains("update-check failed: " + c.warning)) << c.warning;
        }
    }
}

TEST(UpdateCheck, LimitsAndTimeouts)
{
    Endpoint endpoint;
    endpoint.body = std::string(20000, ' ');
    diag::Capture out;
    EXPECT_EQ(check_for_update(UpdateTrigger::Manual).status, "failed");
    EXPECT_TRUE(out.contains("update-check failed: too-large"));
    // JSON allows trailing white space, so spaces pad the manifest to exactly 16384 bytes without
    // changing its meaning. One limit thus gets a body that just fits, and the 20000 spaces above
    // get refused for their size.
    endpoint.body = manifest("1.2.0", "\"1.1.0\"") + std::string(16384 - manifest("1.2.0", "\"1.1.0\"").size(), ' ');
    EXPECT_EQ(check_for_update(UpdateTrigger::Manual).status, "update-available");  // 16384 itself is allowed

    endpoint.body = manifest("1.2.0", "\"1.1.0\"");
    // Five seconds lies between the two limits: a startup check gives up before that, while a
    // manual one waits and gets its answer. The manual call therefore takes at least five seconds.
    endpoint.delay = 5s;
    EXPECT_EQ(check_for_update(UpdateTrigger::Startup).status, "failed");
    EXPECT_TRUE(out.contains("update-check failed: timeout"));
    EXPECT_EQ(check_for_update(UpdateTrigger::Manual).status, "update-available");
    EXPECT_EQ(check_for_update(UpdateTrigger::StartupDisabled).status, "skipped");
}

TEST(UpdateCheck, Versions)
{
    EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
    EXPECT_EQ(parse_version("10.0.12"), (Version{10, 0, 12}));
    // A plus sign is accepted before each number, which is why the table above can announce
    // "+1.1.0". A minus sign, a leading space, an empty part and a suffix are refused, and so is
    // 4294967296, one more than 32 bits hold.
    EXPECT_EQ(parse_version("+1.+1.0"), (Version{1, 1, 0}));
    for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", " 1.2.3", "1..3", "1.2.4294967296", "-1.2.3"})
        EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
}

} // namespace
} // namespace scribolant::version
