/*
 * Sends the page's log, opener, dialog and window commands through a real router and checks both
 * the reply and what reached the host. Each test makes its own Built, which registers
 * shell::builtin_commands over a host whose functions record their calls instead of opening
 * anything. Its call() dispatches one command by name with JSON arguments and waits for the reply,
 * after which the test reads the records. Built(true) leaves the host as headless_host() gives it,
 * and the same commands must then answer with an error.
 */
#include "shell/builtins.h"

#include "app/event_sink.h"
#include "app/router.h"
#include "common/diag.h"

#include <gtest/gtest.h>

#include <future>

namespace app = scribolant::app;
namespace diag = scribolant::diag;
namespace json = scribolant::json;
namespace shell = scribolant::shell;
using scribolant::Err;
using scribolant::Ok;
using scribolant::Result;
using scribolant::Status;

namespace {

// The host's functions capture this, so a Built must stay where it was constructed. The router is
// declared last and therefore destroyed first, while the registry, the sink and the records still
// exist.
struct Built {
    app::StateRegistry states;
    app::EventSink events;
    std::vector<shell::DialogRequest> dialogs;
    std::vector<std::string> opened;
    int closes = 0;
    std::unique_ptr<app::Router> router;

    explicit Built(bool headless = false)
    {
        shell::ShellHost host = shell::headless_host();
        if (!headless) {
            host.ask = [this](const shell::DialogRequest& r) -> Result<bool, std::string> {
                dialogs.push_back(r);
                // The title picks the answer: "ja" means yes, any other title or none means no.
                // Comparing with an optional lets a missing title count as unequal.
                return r.title == std::optional<std::string>("ja");
            };
            host.message = [this](const shell::DialogRequest& r) -> Status<std::string> {
                dialogs.push_back(r);
                return Ok{};
            };
            host.open_url = [this](const std::string& url) -> Status<std::string> {
                opened.push_back(url);
                return Ok{};
            };
            host.close_window = [this]() -> Status<std::string> {
                ++closes;
                return Ok{};
            };
        }
        router = std::make_unique<app::Router>(states, events, shell::builtin_commands(host));
    }

    // Turns the router's callback into a plain return value. The arguments must be valid JSON, and
    // the callback must run once, since a second set_value would throw.
    app::Reply call(const std::string& name, const std::string& args)
    {
        app::Call c;
        c.name = name;
        c.payload = json::parse(args).value();
        std::promise<app::Reply> promise;
        auto answered = promise.get_future();
        // The callback holds the promise by reference; waiting below keeps it alive until the
        // reply comes, on whichever thread. The failure text uses name because c has been moved
        // from.
        EXPECT_TRUE(router->dispatch(std::move(c), [&](app::Reply r) { promise.set_value(std::move(r)); })) << name;
        return answered.get();
    }
};

} // namespace

TEST(ShellBuiltins, LogWritesTagAndMessageOnlyOneLineEach)
{
    Built b;
    struct Case {
        const char* args;
        diag::Stream stream;
        const char* line;
    };
    // Together the cases fix the format: levels 4 and 5 go to Err, 1 and 3 to Out, a null location
    // adds no "(at ...)", a newline becomes a space, and keyValues and file are left out.
    const std::vector<Case> cases = {
        {R"({"level":4,"message":"[Bridge] x","location":"f@http://127.0.0.1/a.js:1:2","keyValues":{"token":"s3cr3t"},"file":"s3cr3t.js"})",
         diag::Stream::Err, "[Page] warning: [Bridge] x (at f@http://127.0.0.1/a.js:1:2)"},
        {R"({"level":5,"message":"[App] failed\nforged line"})", diag::Stream::Err, "[Page] error: [App] failed forged line"},
        {R"({"level":3,"message":"[App] started","location":null})", diag::Stream::Out, "[Page] info: [App] started"},
        {R"({"level":1,"message":"t"})", diag::Stream::Out, "[Page] trace: t"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, in place before the call, so the count below covers this
        // command alone.
        diag::Capture capture;
        app::Reply reply = b.call("plugin:log|log", c.args);
        EXPECT_EQ(reply.kind, app::Reply::Kind::Json) << reply.body;
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.args;
        EXPECT_EQ(lines[0].stream, c.stream) << c.args;
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].text.find("s3cr3t"), std::string::npos);
    }
}

TEST(ShellBuiltins, LogRefusesLevelsOutsideOneToFive)
{
    Built b;
    // 0 and 6 lie just outside the range at either end; a refused call must write no line.
    for (const char* args : {R"({"level":0,"message":"m"})", R"({"level":6,"message":"m"})"}) {
        diag::Capture capture;
        app::Reply reply = b.call("plugin:log|log", args);
        EXPECT_EQ(reply.kind, app::Reply::Kind::Error) << args;
        EXPECT_NE(reply.body.find("expected 1 to 5"), std::string::npos) << reply.body;
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(ShellBuiltins, OpenerScope)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://scribolant.nl/download", true},
        {"https://scribolant.nl/", true},
        {"ms-settings:sound", true},
        {"https://scribolant.nl", false},
        {"http://scribolant.nl/download", false},
        {"https://scribolant.nl.example.com/x", false},
        {"https://scribolant.nl@example.com/x", false},
        {"https://example.com/", false},
        {"mailto:info@scribolant.nl", false},
        {"ms-settings:privacy", false},
        {"ms-settings:sound2", false},
        {"https://scribolant.nl/a b", false},
        {"https://scribolant.nl/a\n--flag", false},
        {"file:///etc/passwd", false},
    };
    Built b;
    for (const Case& c : cases) {
        EXPECT_EQ(shell::opener_url_allowed(c.url), c.allowed) << c.url;
        // Written by the JSON writer because one address contains a newline, which must be escaped
        // to parse again in call().
        app::Reply reply = b.call("plugin:opener|open_url", json::write(json::Value::object({{"url", c.url}}), json::Style::Compact));
        EXPECT_EQ(reply.kind, c.allowed ? app::Reply::Kind::Json : app::Reply::Kind::Error) << c.url;
        if (!c.allowed) {
            EXPECT_EQ(reply.body, "\"Dit adres mag niet worden geopend\"");
        }
    }
    // The exact list shows that each allowed address reached the host once, in order, and no
    // refused one did.
    EXPECT_EQ(b.opened, (std::vector<std::string>{"https://scribolant.nl/download", "https://scribolant.nl/", "ms-settings:sound"}));
}

TEST(ShellBuiltins, DialogsPassTheirFieldsToTheHost)
{
    Built b;
    EXPECT_EQ(b.call("plugin:dialog|ask", R"({"message":"Doorgaan?","title":"ja","kind":"warning","yesButtonLabel":"Ja","noButtonLabel":"Nee"})").body, "true");
    // Null fields count as absent: the host gets no title and so answers false.
    EXPECT_EQ(b.call("plugin:dialog|ask", R"({"message":"Doorgaan?","title":null,"kind":null,"yesButtonLabel":null,"noButtonLabel":null})").body, "false");
    EXPECT_EQ(b.call("plugin:dialog|message", R"({"message":"Export mislukt","title":"Fout","kind":"error","okButtonLabel":"OK"})").body, "null");
    ASSERT_EQ(b.dialogs.size(), 3u);
    // The yes and no labels arrive as ok_label and cancel_label, the same fields a message uses
    // for its single button.
    EXPECT_EQ(b.dialogs[0].ok_label, std::optional<std::string>("Ja"));
    EXPECT_EQ(b.dialogs[0].cancel_label, std::optional<std::string>("Nee"));
    EXPECT_EQ(b.dialogs[0].kind, std::optional<std::string>("warning"));
    EXPECT_FALSE(b.dialogs[1].title);
    EXPECT_EQ(b.dialogs[2].message, "Export mislukt");
    EXPECT_EQ(b.dialogs[2].ok_label, std::optional<std::string>("OK"));
    EXPECT_FALSE(b.dialogs[2].cancel_label);

    // An unknown kind is refused before the host is asked, so the count of dialogs stays at 3.
    app::Reply bad = b.call("plugin:dialog|ask", R"({"message":"m","kind":"fatal"})");
    EXPECT_EQ(bad.kind, app::Reply::Kind::Error);
    EXPECT_EQ(b.dialogs.size(), 3u);
}

TEST(ShellBuiltins, ThePageClosesTheWindowThroughTheHost)
{
    Built b;
    app::Reply reply = b.call("plugin:window|close", "{}");
    EXPECT_EQ(reply.kind, app::Reply::Kind::Json);
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(b.closes, 1);
}

TEST(ShellBuiltins, WithoutAWindowDialogsAndOpenerRefuseClearly)
{
    Built b(true);
    // The arguments are ones the commands accept with a window, the address included, so the
    // refusal can only come from the missing window; the body checked below tells it apart from
    // the opener's own refusal.
    for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:dialog|ask", R"({"message":"m"})"},
             {"plugin:dialog|message", R"({"message":"m"})"},
             {"plugin:opener|open_url", R"({"url":"https://scribolant.nl/x"})"},
             {"plugin:window|close", "{}"}}) {
        app::Reply reply = b.call(name, args);
        EXPECT_EQ(reply.kind, app::Reply::Kind::Error) << name;
        EXPECT_EQ(reply.body, "\"Dit is niet beschikbaar zonder venster van Scribolant\"") << name;
    }
}
