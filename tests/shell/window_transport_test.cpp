// The window transport's request handling without a display: command URIs,
// the sender check, the mapping of requests to the router and of its answers
// to responses, page files and event scripts.

#include "shell/window_transport.h"
#include "shell/command_path.h"

#include "app/event_sink.h"
#include "app/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace sc = scribolant;
using sc::app::ArgKind;
using sc::app::CommandKind;
using sc::platform::CommandRequest;
using sc::platform::SchemeResponse;

namespace {

std::string header(const SchemeResponse& response, std::string_view name)
{
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return "<none>";
}

// A router with a small command table and no window. Member order matters: router is declared
// last, so it is built after the registry, the event sink and the counter, and destroyed before
// them. The handlers capture this, so a Fixture has to stay where it was built.
struct Fixture {
    sc::app::StateRegistry states;
    sc::app::EventSink events;
    // Atomic because asynchronous handlers count on the router's pool while the test thread reads
    // the value.
    std::atomic<int> runs{0};
    sc::app::Router router{states, events, table()};

    // Runs while router is being initialised. Each handler adds to runs before it does anything
    // else, even when it then refuses, so runs == 0 shows that no handler was entered.
    std::vector<sc::app::CommandSpec> table()
    {
        std::vector<sc::app::CommandSpec> specs;
        specs.push_back({"echo", CommandKind::Sync, {{"text", ArgKind::Text}}, false,
                         [this](sc::app::Invocation& inv) -> sc::Result<sc::app::Answer, std::string> {
                             ++runs;
                             return sc::app::Answer(sc::json::Value(inv.args.text("text")));
                         }});
        specs.push_back({"nothing", CommandKind::Sync, {}, false,
                         [this](sc::app::Invocation&) -> sc::Result<sc::app::Answer, std::string> {
                             ++runs;
                             return sc::app::Answer(sc::json::Value());
                         }});
        specs.push_back({"refuse", CommandKind::Sync, {}, false,
                         [this](sc::app::Invocation&) -> sc::Result<sc::app::Answer, std::string> {
                             ++runs;
                             return sc::Err(std::string("Niet geauthenticeerd — ontgrendel de app eerst"));
                         }});
        specs.push_back({"raw", CommandKind::Sync, {}, true,
                         [this](sc::app::Invocation& inv) -> sc::Result<sc::app::Answer, std::string> {
                             ++runs;
                             // The payload holds either bytes or something else. get_if gives null
                             // when it does not hold a string, and that is how a JSON call to this
                             // command ends in the handler's own refusal.
                             const auto* body = std::get_if<std::string>(&inv.call.payload);
                             if (!body)
                                 return sc::Err(std::string("Verwacht raw binary body, geen JSON"));
                             // Puts the session-id header in front of the body, or "-" when it is
                             // absent, so one answer shows that both headers and bytes came
                             // through: "s-1" and two bytes give the six bytes "s-1:" plus the
                             // body.
                             auto id = inv.call.headers.find("session-id");
                             return sc::app::Answer((id == inv.call.headers.end() ? "-" : id->second) + ":" + *body);
                         }});
        sc::app::CommandSpec stream{"stream", CommandKind::Async, {}, true,
                                    [this](sc::app::Invocation& inv) -> sc::Result<sc::app::Answer, std::string> {
                                        ++runs;
                                        // Without a stream the command was given its body some
                                        // other way. The error "held" makes such a call fail
                                        // visibly in the tests that expect "streamed:".
                                        if (!inv.call.body_stream)
                                            return sc::Err(std::string("held"));
                                        std::string body;
                                        char buffer[4096];
                                        // Reads until the stream reports 0 bytes, its normal end.
                                        // A body that ends short comes back as an error instead,
                                        // so partial bytes are never answered as if they were
                                        // whole.
                                        for (;;) {
                                            auto n = inv.call.body_stream->read(buffer, sizeof buffer);
                                            if (!n)
                                                return sc::Err("De WAV is niet volledig ontvangen: " + n.error());
                                            if (*n == 0) {
                                                const auto& stream = *inv.call.body_stream;
                                                if (stream.promises("sha256"))
                                                    body += "|" + stream.trailer("sha256").value_or("<none>");
                                                return sc::app::Answer("streamed:" + body);
                                            }
                                            // A read may fill less than the buffer, and the bytes
                                            // may include NUL, so exactly *n bytes are appended.
                                            body.append(buffer, *n);
                                        }
                                    }};
        // Set before the push_back, which stores a copy: a change to stream after that would not
        // reach the table.
        stream.streamed_body = true;
        specs.push_back(stream);
        specs.push_back({"later", CommandKind::Async, {}, false,
                         [this](sc::app::Invocation&) -> sc::Result<sc::app::Answer, std::string> {
                             ++runs;
                             return sc::app::Answer(sc::json::Value::object({{"done", true}}));
                         }});
        return specs;
    }

    // Runs one request and waits for its one answer (asynchronous commands
    // answer from the router's pool).
    SchemeResponse handle(CommandRequest request)
    {
        // Shared with the callback, so that an answer arriving after the wait below has given up
        // still has a live promise to write to. A second answer to the same request would make
        // set_value throw.
        auto promise = std::make_shared<std::promise<SchemeResponse>>();
        auto answered = promise->get_future();
        sc::shell::handle_command(router, std::move(request),
                                  [promise](SchemeResponse response) { promise->set_value(std::move(response)); });
        // Turns a lost answer into a failed expectation instead of a test run that hangs. No case
        // expects status -1, so it cannot pass for a real response.
        if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return {-1, "", {}, "no answer"};
        return answered.get();
    }
};

// Builds a request that passes the sender check: both the origin header and page_uri belong to the
// app's page. Tests start from this and change only what they are about. Request header names are
// written in lower case here, as the lookups in the fixture's handlers are.
CommandRequest post(std::string path, std::string body, std::string type = "application/json")
{
    CommandRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.body = std::move(body);
    request.headers["content-type"] = std::move(type);
    request.headers["origin"] = "scribolant://app";
    request.page_uri = "scribolant://app/";
    return request;
}

} // namespace

TEST(WindowTransport, CommandNameComesFromThePath)
{
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    // The name is the single path segment after the leading slash, with percent escapes decoded:
    // %3A becomes ":" and %7C becomes "|", in either hex case. An empty name, a second segment, a
    // query, or an escape that is cut off or not hex gives no name. So does %00, although its
    // digits are valid, because it decodes to a NUL byte.
    const std::vector<Case> cases = {
        {"/check_auth_session", "check_auth_session"},
        {"/plugin%3Alog%7Clog", "plugin:log|log"},
        {"/plugin%3adialog%7cask", "plugin:dialog|ask"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"echo", std::nullopt},
        {"/a/b", std::nullopt},
        {"/a?b=1", std::nullopt},
        {"/%4", std::nullopt},
        {"/%zz", std::nullopt},
        {"/abc%", std::nullopt},
        {"/a%00b", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sc::shell::command_name(c.path), c.name) << c.path;
}

TEST(WindowTransport, OnlyThePagesOwnOriginMaySendCommands)
{
    struct Case {
        std::string page_uri;
        // nullopt means that the header is not sent at all, which is accepted when the page itself
        // is right. That differs from the text "null", which browsers send for an opaque origin
        // and which is refused.
        std::optional<std::string> origin;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"scribolant://app/", "scribolant://app", true},
        {"scribolant://app", std::nullopt, true},
        {"scribolant://app/index.html#help/start", std::nullopt, true},
        {"scribolant://app.evil/", std::nullopt, false},
        {"scribolant://application/", std::nullopt, false},
        {"SCRIBOLANT://app/", std::nullopt, false},
        {"http://localhost/", std::nullopt, false},
        {"", std::nullopt, false},
        {"scribolant://app/", "null", false},
        {"scribolant://app/", "http://localhost:1420", false},
    };
    for (const auto& c : cases) {
        CommandRequest request = post("/echo", "{}");
        request.page_uri = c.page_uri;
        // post() has already set an origin, so it has to go before the cases without one can be
        // tried.
        request.headers.erase("origin");
        if (c.origin)
            request.headers["origin"] = *c.origin;
        EXPECT_EQ(sc::shell::command_sender_allowed(request), c.allowed) << c.page_uri << " " << c.origin.value_or("-");
    }
}

TEST(WindowTransport, RequestsMapToTheRouterAndItsAnswersToResponses)
{
    Fixture f;
    struct Case {
        const char* name;
        CommandRequest request;
        int status;
        std::string content_type;
        std::string body;
    };
    // The length is given explicitly because the body starts with a NUL, which would otherwise end
    // the literal and leave an empty body.
    CommandRequest raw = post("/raw", std::string("\0\xff", 2), "application/octet-stream");
    raw.headers["session-id"] = "s-1";
    // A JSON result is sent as JSON text and a string answer from a raw command as plain bytes.
    // Each refusal, whether it comes from the handler, the argument decoding, the name lookup or
    // the path, has the same form: status 400 with the message as a JSON string, hence the quotes
    // inside the expected bodies.
    const std::vector<Case> cases = {
        {"JSON arguments", post("/echo", R"({"text":"hallo"})"), 200, "application/json", R"("hallo")"},
        {"no result is null", post("/nothing", "{}"), 200, "application/json", "null"},
        {"empty body is no arguments", post("/nothing", ""), 200, "application/json", "null"},
        {"raw body and headers", raw, 200, "application/octet-stream", std::string("s-1:\0\xff", 6)},
        {"raw command given JSON", post("/raw", "{}"), 400, "application/json", R"("Verwacht raw binary body, geen JSON")"},
        {"command's own refusal", post("/refuse", "{}"), 400, "application/json",
         R"("Niet geauthenticeerd — ontgrendel de app eerst")"},
        {"asynchronous command", post("/later", "{}"), 200, "application/json", R"({"done":true})"},
        {"decoding error", post("/echo", R"({"text":5})"), 400, "application/json",
         R"("invalid args `text` for command `echo`: invalid type: integer `5`, expected a string")"},
        {"unknown name", post("/nope", "{}"), 400, "application/json",
         "\"" + sc::app::Router::not_found_text("nope") + "\""},
        {"broken JSON", post("/echo", "{"), 400, "application/json", R"("EOF while parsing an object at line 1 column 1")"},
        {"broken name", post("/%zz", "{}"), 400, "application/json", R"("Invalid command name")"},
    };
    for (const auto& c : cases) {
        SchemeResponse response = f.handle(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.content_type, c.content_type) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        // Checked on refusals as well: without this header a browser keeps a cross-origin response
        // from the calling script, and the page could not read the error text.
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "scribolant://app") << c.name;
    }
}

// A pieced body takes several requests. The command request has an empty body and announces an id
// and the total length; each piece names that id and its byte offset and is answered with 204. The
// command's real answer comes on the first request, once the body is complete.
TEST(WindowTransport, ARawBodyInPiecesReachesItsCommandByteForByte)
{
    struct Case {
        const char* command;
        std::size_t size;
        std::string prefix;  // of the fixture command's answer
    };
    // 3017 bytes make pieces at offsets 0, 1000, 2000 and 3000, the last of only 17 bytes. 1000
    // bytes make exactly one full piece, so no empty piece follows it.
    const std::vector<Case> cases = {
        {"raw", 3 * 1000 + 17, "s-2:"},         // takes its bytes whole
        {"stream", 3 * 1000 + 17, "streamed:"},  // reads them as they come
        {"stream", 1000, "streamed:"},
    };
    constexpr std::size_t piece = 1000;
    int n = 0;
    for (const auto& c : cases) {
        Fixture f;
        std::string body(c.size, '\0');
        // Because 131 is odd, the pattern runs through all 256 byte values before it repeats: 7,
        // 138, 13 and so on, NUL included. Its period of 256 does not divide the piece size, so
        // full pieces differ from each other and a swapped or repeated one would show in the
        // comparison.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(i * 131 + 7);
        // A fresh id for each case, so that a piece cannot be matched to the body of an earlier
        // one.
        const std::string id = "upload-" + std::to_string(++n);
        CommandRequest command = post(std::string("/") + c.command, "", "application/octet-stream");
        command.headers["session-id"] = "s-2";
        command.headers["scribolant-body-id"] = id;
        command.headers["scribolant-body-length"] = std::to_string(body.size());
        // handle() blocks until the command answers, and that takes the pieces, so the command
        // request needs a thread of its own. Nothing orders the two threads: the first piece may
        // be handled before the command request, and 204 is expected either way. f is declared
        // before the future, whose destructor waits for the task, so the reference stays valid.
        auto answered = std::async(std::launch::async, [&f, command] { return f.handle(command); });
        for (std::size_t at = 0; at < body.size(); at += piece) {
            CommandRequest part = post(std::string("/") + c.command, body.substr(at, piece), "application/octet-stream");
            part.headers["scribolant-piece-of"] = id;
            part.headers["scribolant-piece-offset"] = std::to_string(at);
            EXPECT_EQ(f.handle(part).status, 204) << c.command << " piece at " << at;
        }
        // Taken only after the last piece has been sent; waiting for it earlier would block the
        // thread that has to send them.
        SchemeResponse response = answered.get();
        EXPECT_EQ(response.status, 200) << c.command;
        EXPECT_EQ(response.body, c.prefix + body) << c.command;
    }
}

TEST(WindowTransport, APiecedBodyThatStopsShortIsRefusedWithoutReachingTheNextCall)
{
    Fixture f;
    CommandRequest command = post("/stream", "", "application/octet-stream");
    command.headers["scribolant-body-id"] = "short";
    command.headers["scribolant-body-length"] = "10";
    auto answered = std::async(std::launch::async, [&f, command] { return f.handle(command); });
    CommandRequest part = post("/stream", "12345", "application/octet-stream");
    part.headers["scribolant-piece-of"] = "short";
    part.headers["scribolant-piece-offset"] = "0";
    EXPECT_EQ(f.handle(part).status, 204);
    CommandRequest wrong = post("/stream", "67890", "application/octet-stream");
    wrong.headers["scribolant-piece-of"] = "short";
    // Five bytes have come, so the only offset that continues the body is 5. At 4 the piece is
    // answered with 409 and the body can no longer become complete.
    wrong.headers["scribolant-piece-offset"] = "4";  // overlaps what came
    EXPECT_EQ(f.handle(wrong).status, 409);
    SchemeResponse response = answered.get();
    EXPECT_EQ(response.status, 400);
    // Only the handler's own words are compared, since the reason after the colon is supplied by
    // the stream. The text shows that the command was already running and got the error from
    // read().
    EXPECT_NE(response.body.find("De WAV is niet volledig ontvangen: "), std::string::npos) << response.body;
}

// A digest the page computes as it sends comes with the last piece, under
// the name the command request promised; a page whose body's source fails
// says so, and the command answers at once instead of after the stall time.
TEST(WindowTransport, HeadersAfterAPiecedBodyAndAnAbandonedOneReachTheCommand)
{
    struct Case {
        const char* name;
        const char* promised;  // the command request's trailer header, or none
        bool abandon;          // after the first piece
        std::string answer;    // prefix of the answer body
    };
    // The promised name is matched without regard to blanks or capitals: " SHA256 " is found by
    // the handler as "sha256". The abandoned case starts with a quote because a refusal is a JSON
    // string, whereas the streamed answers are plain bytes.
    const std::vector<Case> cases = {
        {"promised and sent", " SHA256 ", false, "streamed:0123456789|d1"},
        {"sent, never promised", nullptr, false, "streamed:0123456789"},
        {"abandoned", "sha256", true, "\"De WAV is niet volledig ontvangen: de pagina brak het verzenden af"},
    };
    int n = 0;
    for (const auto& c : cases) {
        Fixture f;
        const std::string id = "late-" + std::to_string(++n);
        CommandRequest command = post("/stream", "", "application/octet-stream");
        command.headers["scribolant-body-id"] = id;
        command.headers["scribolant-body-length"] = "10";
        if (c.promised)
            command.headers["scribolant-body-trailer"] = c.promised;
        auto answered = std::async(std::launch::async, [&f, command] { return f.handle(command); });
        CommandRequest first = post("/stream", "01234", "application/octet-stream");
        first.headers["scribolant-piece-of"] = id;
        first.headers["scribolant-piece-offset"] = "0";
        EXPECT_EQ(f.handle(first).status, 204) << c.name;
        if (c.abandon) {
            // Giving up is a request with the body's id and no bytes or offset. It is itself
            // answered with 204; the failure goes to the command request, which gets status 400.
            CommandRequest stop = post("/stream", "", "application/octet-stream");
            stop.headers["scribolant-piece-of"] = id;
            stop.headers["scribolant-body-abandoned"] = "1";
            EXPECT_EQ(f.handle(stop).status, 204) << c.name;
        } else {
            CommandRequest last = post("/stream", "56789", "application/octet-stream");
            last.headers["scribolant-piece-of"] = id;
            last.headers["scribolant-piece-offset"] = "5";
            // The part of the header name after "scribolant-trailer-" is the name under which the
            // handler asks for the value.
            last.headers["scribolant-trailer-sha256"] = "d1";
            EXPECT_EQ(f.handle(last).status, 204) << c.name;
        }
        SchemeResponse response = answered.get();
        EXPECT_EQ(response.status, c.abandon ? 400 : 200) << c.name;
        // Compares only the length of the expected text, because the abandoned case lists just the
        // start of its message.
        EXPECT_EQ(response.body.substr(0, c.answer.size()), c.answer) << c.name;
    }
}

// A command that takes its bytes whole holds them in memory: a pieced body
// past 64 MiB is refused before any piece is held; one of exactly 64 MiB
// waits for its pieces (here it gets a wrong one and ends short).
TEST(WindowTransport, APiecedBodyForAHeldCommandIsBounded)
{
    struct Case {
        const char* name;
        // Only the announced length. 64ull << 20 is 67108864 bytes, yet the test never builds a
        // body of that size.
        std::uint64_t length;
        const char* answer;  // in the command's refusal
    };
    const std::vector<Case> cases = {
        {"at the cap", 64ull << 20, "De gegevens zijn niet volledig ontvangen: "},
        {"one byte past it", (64ull << 20) + 1, "te groot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string id = std::string("held-cap-") + std::to_string(c.length);
        CommandRequest command = post("/raw", "", "application/octet-stream");
        command.headers["scribolant-body-id"] = id;
        command.headers["scribolant-body-length"] = std::to_string(c.length);
        auto answered = std::async(std::launch::async, [&f, command] { return f.handle(command); });
        CommandRequest wrong = post("/raw", "12345", "application/octet-stream");
        wrong.headers["scribolant-piece-of"] = id;
        // The first piece has to start at 0, so 5 leaves a gap. Both cases answer it with 409: at
        // the cap it does not fit the body that is waiting, and past the cap no body was accepted
        // for it to join.
        wrong.headers["scribolant-piece-offset"] = "5";
        EXPECT_EQ(f.handle(wrong).status, 409);
        SchemeResponse response = answered.get();
        EXPECT_EQ(response.status, 400);
        EXPECT_NE(response.body.find(c.answer), std::string::npos) << response.body;
        // A command that takes its bytes whole is not entered until they are all there, so both
        // refusals come from the transport. A streaming command would have counted a run by now.
        EXPECT_EQ(f.runs.load(), 0);
    }
}

TEST(WindowTransport, RefusedRequestsDispatchNothing)
{
    Fixture f;
    // Each of the three requests is a valid echo call apart from one property: the page, the
    // origin or the method. Had one been dispatched with its arguments, the counter would show it.
    CommandRequest foreign = post("/echo", R"({"text":"x"})");
    foreign.page_uri = "https://example.org/";
    CommandRequest foreign_origin = post("/echo", R"({"text":"x"})");
    foreign_origin.headers["origin"] = "https://example.org";
    CommandRequest get = post("/echo", "");
    get.method = "GET";  // a navigation or an <img src>, never a command

    EXPECT_EQ(f.handle(foreign).status, 403);
    EXPECT_EQ(f.handle(foreign_origin).status, 403);
    EXPECT_EQ(f.handle(get).status, 405);
    EXPECT_EQ(f.runs.load(), 0);
}

TEST(WindowTransport, PreflightAdmitsThePagesHeadersOnly)
{
    Fixture f;
    // A browser sends OPTIONS ahead of a request with custom headers. The path names a real
    // command, so the zero count at the end shows that asking for permission does not run it.
    CommandRequest preflight = post("/raw", "");
    preflight.method = "OPTIONS";
    preflight.headers["access-control-request-headers"] = "content-type, session-id, sha256";
    SchemeResponse response = f.handle(preflight);
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "scribolant://app");
    EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "content-type, session-id, sha256");

    // A value that would smuggle a header line of its own is not echoed.
    preflight.headers["access-control-request-headers"] = "content-type\r\nSet-Cookie: x=1";
    // The line break makes the whole value unusable, so the header is left out entirely instead of
    // being cut at the break.
    EXPECT_EQ(header(f.handle(preflight), "Access-Control-Allow-Headers"), "<none>");
    EXPECT_EQ(f.runs.load(), 0);
}

TEST(WindowTransport, PageFilesAnswerWithTheirHeaders)
{
    // No asset stands for a file that was not found.
    SchemeResponse missing = sc::shell::page_response(std::nullopt);
    EXPECT_EQ(missing.status, 404);

    SchemeResponse page = sc::shell::page_response(
        sc::shell::AssetResponse{"<!doctype html>", "text/html; charset=utf-8", {{"Content-Security-Policy", "default-src 'self'"}}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html>");
    EXPECT_EQ(header(page, "Content-Security-Policy"), "default-src 'self'");
}

TEST(WindowTransport, EventScriptsCarryNameAndPayloadAsJson)
{
    // The check on window.__scribolant_event makes the script do nothing in a page that has not
    // defined the function, where a bare call would throw. The payload can stand in the call as it
    // is because JSON text is also a JavaScript expression.
    EXPECT_EQ(sc::shell::event_script("pipeline:stage-changed", sc::json::Value::object({{"session_id", "s-1"}})),
              R"(window.__scribolant_event && window.__scribolant_event("pipeline:stage-changed", {"session_id":"s-1"});)");
    // A quote in a name or payload stays inside its string literal.
    std::string script = sc::shell::event_script(R"(x"); alert(1); (")", sc::json::Value(R"(");bad();(")"));
    EXPECT_EQ(script, R"(window.__scribolant_event && window.__scribolant_event("x\"); alert(1); (\"", "\");bad();(\"");)");
}

TEST(WindowTransport, DialogsWithoutAnOpenWindowAreRefusedInDutch)
{
    // A new slot with no window put in it. The host is built on the slot all the same, and asking
    // or telling through it comes back as an error rather than waiting for a dialog nobody can
    // see.
    auto slot = std::make_shared<sc::shell::WindowSlot>();
    sc::shell::ShellHost host = sc::shell::window_host(slot);
    sc::shell::DialogRequest request{"Woordenlijst verwijderen?", "Woordenlijst verwijderen", "warning", {}, {}};

    auto asked = host.ask(request);
    // Stops the test here on an unexpected success, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), sc::shell::no_window_text());
    auto told = host.message(request);
    ASSERT_FALSE(told);
    EXPECT_EQ(told.error(), sc::shell::no_window_text());
}
