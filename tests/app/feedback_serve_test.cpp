// Feedback and the update check through the browser transport of the real
// executable, against the maker's endpoint stand-in (build/standins/maker-endpoint).

#include "common/json/json.h"
#include "support/sandbox.h"
#include "support/served_core.h"

#include <httplib.h>

#include "support/patient_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace json = scribolant::json;
namespace platform = scribolant::platform;
using namespace std::chrono_literals;

namespace {

// The stand-in, answering from `script` (rewritten by set()); its request
// lines are read in the background.
struct MakerEndpoint {
    fs::path script = scribolant::testing::make_temp_dir("maker") / "script.json";
    platform::Child child;
    // Zero means not running. The constructor leaves it so on any failure, and the test has to
    // check it before using the endpoint.
    int port = 0;
    // Shared with the background reader, which keeps appending to it while the test looks.
    std::shared_ptr<scribolant::testing::OutputLog> lines = std::make_shared<scribolant::testing::OutputLog>();

    // The script is written before the launch because the program gets its path as an argument.
    // Its first output line is the port it listens on; what follows are the request lines.
    explicit MakerEndpoint(const std::string& first)
    {
        set(first);
        platform::LaunchOptions options;
        options.program = scribolant::testing::build_dir() / "standins/maker-endpoint";
        options.args = {script.string()};
        options.environment = platform::current_environment();
        options.stdout_mode = platform::Stdio::Pipe;
        auto started = platform::spawn(options);
        if (!started)
            return;
        child = std::move(started).value();
        std::string head;
        char buffer[256];
        // A read can bring less than a line or more than one, so pieces are gathered until the
        // first newline. With "40123\n{..." the port becomes 40123, and the part from the brace on
        // goes into the log below, so no early request line is lost.
        while (head.find('\n') == std::string::npos) {
            auto n = child.stdout_pipe->read_some(buffer, sizeof buffer);
            if (!n || *n == 0)
                return;
            head.append(buffer, *n);
        }
        port = std::stoi(head.substr(0, head.find('\n')));
        lines->append(head.data() + head.find('\n') + 1, head.size() - head.find('\n') - 1);
        // The pipe is handed over here, so this has to stay the last use of it in the constructor.
        scribolant::testing::drain_in_background(std::move(child.stdout_pipe), lines);
    }
    ~MakerEndpoint() { stop(); }
    // Clearing the port makes a second call do nothing, which is needed because the test stops the
    // endpoint itself and the destructor calls this again.
    void stop()
    {
        if (port == 0)
            return;
        (void)child.kill();
        child.wait_for(10s);
        port = 0;
    }
    // The stream is a temporary that closes with this statement, so the full new script is on disk
    // before the next request is made.
    void set(const std::string& text) { std::ofstream(script, std::ios::binary | std::ios::trunc) << text; }
};

std::string answer(const std::string& status, const std::string& body, const std::string& extra = "")
{
    // The body is written as a JSON string, not as nested JSON: status 200 with body {} gives
    // {"status":200,"body":"{}"}. The extra text is pasted in raw and has to begin with its own
    // comma.
    return R"({"status":)" + status + R"(,"body":)" + json::write(json::Value(body), json::Style::Compact) + extra + "}";
}

} // namespace

TEST(FeedbackServe, SubmissionAndUpdateCheckAgainstTheStandIn)
{
    MakerEndpoint endpoint(R"({"/api/feedback":)" + answer("200", "{}") + "}");
    ASSERT_NE(endpoint.port, 0);
    const fs::path exe = scribolant::testing::private_executable();
    // The server learns the endpoint's address from its environment at launch, so the endpoint
    // must already be running and its port known.
    auto served = scribolant::testing::start_served_core(
        exe, {{"SCRIBOLANT_SERVER_URL", "http://127.0.0.1:" + std::to_string(endpoint.port)}});
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(60));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    auto call = [&](const std::string& command, const std::string& body) {
        auto reply = client.Post("/ipc/" + command, auth, body, "application/json");
        if (!reply)
            return std::string("(no reply)");
        auto value = json::parse_value(reply->body);
        // A successful object is reduced to its status field. Anything else comes back as the raw
        // body, so a failed comparison shows the error itself.
        return reply->status == 200 && value && value->is_object() ? std::string((*value)["status"]) : reply->body;
    };
    ASSERT_EQ(client.Post("/ipc/register_user", auth, R"({"email":"a@b.nl","password":"lang genoeg 1"})", "application/json")->status, 200);
    const std::string feedback = R"({"category":"IDEA","message":"Graag meer","contactOptIn":false,"contactEmail":null})";

    EXPECT_EQ(call("submit_feedback", feedback), "sent");
    // The request line arrives through the background reader and may come later than the reply to
    // the command.
    ASSERT_TRUE(endpoint.lines->wait_for("\"path\":\"/api/feedback\"", 30s));
    const std::string line = endpoint.lines->text().substr(0, endpoint.lines->text().find('\n'));
    const json::Value request = json::Value::parse(line);
    EXPECT_EQ(request["headers"]["user-agent"], "Scribolant/1.0.0");
    // The recorded body is a string inside the JSON line, so it needs a parse of its own.
    const json::Value payload = json::Value::parse(std::string(request["body"]));
    EXPECT_EQ(payload["message"], "Graag meer");
    EXPECT_TRUE(payload.contains("idempotency_key"));

    struct Case {
        std::string script, expected;
    };
    // Only a 200 counts as sent. Another success such as 201, a 429 and a server error keep the
    // item for later, while a 400 is final, even with an empty body.
    const std::vector<Case> feedback_cases = {
        {answer("201", "{}"), "queued"},
        {answer("429", "{}"), "queued"},
        {answer("500", "{}"), "queued"},
        {answer("400", R"({"error":"validation_error"})"), "failed"},
        {answer("400", ""), "failed"},
    };
    for (const Case& c : feedback_cases) {
        SCOPED_TRACE(c.script);
        endpoint.set(R"({"/api/feedback":)" + c.script + "}");
        EXPECT_EQ(call("submit_feedback", feedback), c.expected);
    }

    const std::string manifest = R"({"schema":1,"latest_version":"1.2.0","announced_version":"1.1.0"})";
    // An update is offered on the announced version: without one the answer is up-to-date,
    // although 1.2.0 is newer than the running 1.0.0. The too-large case has a short body and is
    // refused for the length it declares.
    const std::vector<Case> update_cases = {
        {answer("200", manifest), "update-available"},
        {answer("200", R"({"schema":1,"latest_version":"1.2.0"})"), "up-to-date"},
        {answer("500", "{}"), "failed update-check failed: http-status"},
        {answer("200", manifest, R"(,"declaredLength":20000)"), "failed update-check failed: too-large"},
        {R"({"redirect":"/version.json"})", "failed update-check failed: redirect"},
        {answer("200", "{}"), "failed update-check failed: invalid-json"},
        {answer("200", R"({"schema":2,"latest_version":"1.2.0"})"), "failed update-check failed: schema"},
    };
    for (const Case& c : update_cases) {
        SCOPED_TRACE(c.script);
        endpoint.set(R"({"/version.json":)" + c.script + "}");
        const std::string status = call("check_for_update", R"({"trigger":{"kind":"manual"}})");
        // The first word is the expected status and the rest is the expected log text: "failed
        // update-check failed: schema" splits into "failed" and "update-check failed: schema".
        // Without a space the whole text is the status and the log is not checked.
        const std::string expected_status = c.expected.substr(0, c.expected.find(' '));
        EXPECT_EQ(status, expected_status);
        if (c.expected.find(' ') != std::string::npos) {
            EXPECT_TRUE(served.errors->wait_for(c.expected.substr(c.expected.find(' ') + 1), 30s));
        }
    }
    // The manifest itself is good; only the five-second delay makes the start-up check fail, so
    // its time limit has to be shorter than that.
    endpoint.set(R"({"/version.json":)" + answer("200", manifest, R"(,"delayMs":5000)") + "}");
    EXPECT_EQ(call("check_for_update", R"({"trigger":{"kind":"startup","enabled":true}})"), "failed");
    EXPECT_TRUE(served.errors->wait_for("update-check failed: timeout", 30s));

    // Nobody listens any more: the item waits for the connection.
    endpoint.stop();
    // A refused connection is told apart from an error answer: a 500 gave "queued", this gives
    // "queued_offline".
    EXPECT_EQ(call("submit_feedback", feedback), "queued_offline");
    (void)served.child.kill();
}
