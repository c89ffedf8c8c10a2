/*
 * Tests how the router turns a named call into exactly one reply. A payload is parsed for its
 * command, its arguments are checked against the command table, the handler runs, and its answer
 * or error comes back as JSON text. The fixture builds a router on empty states and lets tests
 * swap in handlers, so argument checks can be seen apart from real command code. Later tests cover
 * replies from other threads, streamed bodies that are slow to arrive, and the limits on how large
 * a parsed body may become.
 */
#include "app/body_pipe.h"
#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

using namespace scribolant::app;
namespace json = scribolant::json;

namespace {

// No states are registered, so tests that want a command to succeed mostly replace its handler
// first.
struct Fixture {
    StateRegistry states;
    EventSink events;
    Router router{states, events, command_table()};
    // Atomic because a handler may run on one of the router's threads while the test reads the
    // count.
    std::atomic<int> body_runs{0};

    // Replaces the handler with one that counts runs and echoes its args.
    void count(std::string_view name)
    {
        // The echo holds true or false for each parameter in the table, depending on whether the
        // call gave it. The handler reads no argument values, so a rejection in a test that uses
        // it comes from the router's own check.
        router.set_handler(name, [this](Invocation& inv) -> scribolant::Result<Answer, std::string> {
            ++body_runs;
            json::Value echo = json::Value::object();
            for (const Param& p : router.find(inv.call.name)->params)
                echo[p.key] = inv.args.has(p.key);
            return Answer(echo);
        });
    }

    // Dispatches and waits for the one reply.
    std::optional<Reply> call(std::string name, std::string payload_json)
    {
        // Parsing needs the command's name, because which keys are read as packed byte lists
        // depends on the command.
        auto node = router.parse_payload(name, payload_json);
        EXPECT_TRUE(node) << payload_json;
        return call_with(Call{std::move(name), std::move(node).value(), {}});
    }

    // Gives nothing when the router does not know the command, and otherwise the reply. It also
    // checks that there was no second one.
    std::optional<Reply> call_with(Call c)
    {
        // The promise and the counter are shared with the callback, so a reply that comes too late
        // still finds them alive.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        // Setting a promise twice would throw inside the router. Counting instead lets the test
        // report a second reply as an ordinary failure.
        auto replies = std::make_shared<std::atomic<int>>(0);
        bool handled = router.dispatch(std::move(c), [promise, replies](Reply r) {
            if (replies->fetch_add(1) == 0)
                promise->set_value(std::move(r));
        });
        if (!handled)
            return std::nullopt;
        Reply r = future.get();
        // The counter is read after the drain, so that a second reply from work still under way is
        // counted too.
        router.drain();
        EXPECT_EQ(*replies, 1);
        return r;
    }
};

// Builds the expected rejection as a JSON string. The writer adds the escapes, so callers pass
// quotes in the detail as they are.
std::string rejected(std::string_view key, std::string_view name, std::string_view detail)
{
    return json::write(json::Value("invalid args `" + std::string(key) + "` for command `" + std::string(name) +
                                   "`: " + std::string(detail)),
                       json::Style::Compact);
}

} // namespace

TEST(Router, TableHoldsEveryCommandOnce)
{
    auto table = command_table();
    // Adding or removing a command means changing this number, and the one below when the command
    // takes a raw body.
    EXPECT_EQ(table.size(), 100u);
    std::set<std::string> names;
    // insert reports false for a name that is already there, so a duplicate is named in the
    // failure.
    for (const auto& spec : table)
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    int raw = 0;
    // raw_body counts as 1 or 0 in the sum.
    for (const auto& spec : table)
        raw += spec.raw_body;
    EXPECT_EQ(raw, 4);
}

TEST(Router, NamesMatchExactly)
{
    Fixture f;
    // A capital, a trailing space and the empty name are each unknown: names are neither trimmed
    // nor folded to one case.
    for (std::string name : {"Register_user", "register_user ", "no_such_command", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(f.call(name, "{}").has_value());
        EXPECT_EQ(Router::not_found_text(name), "Command " + name + " not found");
    }
}

TEST(Router, ArgumentTableGivesFixedTexts)
{
    struct Case {
        std::string command;
        std::string payload;
        std::string expected;  // reply body; empty: the body runs
    };
    const std::string u64_detail = "expected u64";
    // The kind is judged by how a number is written, so 1e3 is a floating point value although it
    // is whole. The largest values pass, 18446744073709551615 for u64 and 4294967295 for u32, and
    // one above the latter is refused. Unknown keys are ignored, optional arguments may be null or
    // absent, and a list in place of an object counts as an object without the key. A priority may
    // also be a map with the variant as its single key.
    const std::vector<Case> cases = {
        {"read_pcm_slice", R"({"ingestId":"a","offsetSamples":1.5,"lenSamples":1})",
         rejected("offsetSamples", "read_pcm_slice", "invalid type: floating point `1.5`, expected u64")},
        {"read_pcm_slice", R"({"ingestId":"a","offsetSamples":-1,"lenSamples":1})",
         rejected("offsetSamples", "read_pcm_slice", "invalid value: integer `-1`, expected u64")},
        {"read_pcm_slice", R"({"ingestId":"a","offsetSamples":"5","lenSamples":1})",
         rejected("offsetSamples", "read_pcm_slice", "invalid type: string \"5\", expected u64")},
        {"read_pcm_slice", R"({"ingestId":"a","offsetSamples":1e3,"lenSamples":1})",
         rejected("offsetSamples", "read_pcm_slice", "invalid type: floating point `1000.0`, expected u64")},
        {"read_pcm_slice", R"({"ingestId":"a","offsetSamples":18446744073709551615,"lenSamples":0})", ""},
        {"cleanup_expired_logs", R"({"retentionDays":4294967295})", ""},
        {"cleanup_expired_logs", R"({"retentionDays":4294967296})",
         rejected("retentionDays", "cleanup_expired_logs", "invalid value: integer `4294967296`, expected u32")},
        {"save_file_dialog",
         R"({"suggestedName":"a","data":[0,255,256],"filterName":"x","filterExtensions":[]})",
         rejected("data", "save_file_dialog", "invalid value: integer `256`, expected u8")},
        {"register_user", R"({"password":"x"})",
         rejected("email", "register_user", "command register_user missing required key email")},
        {"register_user", R"({"email":"a@b.nl","password":"x","extra":1})", ""},
        {"register_user", R"([1,2])", rejected("email", "register_user", "command register_user missing required key email")},
        {"select_folder", R"({"startPath":null})", ""},
        {"select_folder", R"({})", ""},
        {"toggle_word_list_active", R"({"id":"x","active":"true"})",
         rejected("active", "toggle_word_list_active", "invalid type: string \"true\", expected a boolean")},
        {"save_word_list", R"({"name":"n","terms":[],"sourceFilename":5})",
         rejected("sourceFilename", "save_word_list", "invalid type: integer `5`, expected a string")},
        // Only the first bad argument in parameter order is reported.
        {"read_pcm_slice", R"({"ingestId":1,"offsetSamples":-1})",
         rejected("ingestId", "read_pcm_slice", "invalid type: integer `1`, expected a string")},
        {"set_processing_priority", R"({"sessionId":"s","priority":"Foreground"})",
         rejected("priority", "set_processing_priority", "unknown variant `Foreground`, expected `background` or `foreground`")},
        {"set_processing_priority", R"({"sessionId":"s","priority":{"background":null}})", ""},
        {"set_processing_priority", R"({"sessionId":"s","priority":{}})",
         rejected("priority", "set_processing_priority", "invalid value: map, expected map with a single key")},
        {"set_processing_priority", R"({"sessionId":"s","priority":1})",
         rejected("priority", "set_processing_priority", "invalid type: integer `1`, expected string or map")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload);
        // A new fixture for each case lets the count of runs start from zero.
        Fixture f;
        f.count(c.command);
        auto reply = f.call(c.command, c.payload);
        ASSERT_TRUE(reply.has_value());
        if (c.expected.empty()) {
            EXPECT_EQ(reply->kind, Reply::Kind::Json) << reply->body;
            EXPECT_EQ(f.body_runs, 1);
        } else {
            EXPECT_EQ(reply->kind, Reply::Kind::Error);
            EXPECT_EQ(reply->body, c.expected);
            // A bad argument must be caught before the handler runs, not after it has begun its
            // work.
            EXPECT_EQ(f.body_runs, 0);
        }
    }
}

TEST(Router, ByteListsAreReadPackedWithTheUsualTexts)
{
    struct Case {
        std::string data;
        std::string expected;  // the bytes as numbers, or the rejection's detail
        // Tells whether the parser stored the list as plain bytes and not as one value for each
        // number.
        bool packed;
    };
    // Packing must not change what a caller is told. A list with an element that is no byte stays
    // an ordinary list, and the argument check then words the rejection as usual. An empty list is
    // not packed either, yet it still reads as zero bytes.
    const std::vector<Case> cases = {
        {"[0,255,7]", "0 255 7", true},
        {"[ 1 ,\n 20\t, 100 ]", "1 20 100", true},
        {"[]", "", false},
        {"[256]", "invalid value: integer `256`, expected u8", false},
        {"[1,1000]", "invalid value: integer `1000`, expected u8", false},
        {"[1.0]", "invalid type: floating point `1.0`, expected u8", false},
        {"[-1]", "invalid value: integer `-1`, expected u8", false},
        {"[1e2]", "invalid type: floating point `100.0`, expected u8", false},
        {"[\"1\"]", "invalid type: string \"1\", expected u8", false},
        {"\"abc\"", "invalid type: string \"abc\", expected a sequence", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Fixture f;
        f.router.set_handler("save_file_dialog", [](Invocation& inv) -> scribolant::Result<Answer, std::string> {
            std::string text;
            // The handler reads through bytes(), which works the same for a packed list and for
            // the empty one that is not packed.
            for (std::uint8_t b : inv.args.bytes("data"))
                text += (text.empty() ? "" : " ") + std::to_string(b);
            return Answer(json::Value(text));
        });
        const std::string payload = R"({"data":)" + c.data + R"(,"suggestedName":"a","filterName":"x","filterExtensions":[]})";
        auto node = f.router.parse_payload("save_file_dialog", payload);
        ASSERT_TRUE(node) << node.error().text();
        // The payload is parsed here just to look at its form; f.call below parses it again for
        // the dispatch.
        EXPECT_EQ(node->find_last("data")->is_packed_bytes(), c.packed);
        auto reply = f.call("save_file_dialog", payload);
        ASSERT_TRUE(reply);
        if (reply->kind == Reply::Kind::Json)
            EXPECT_EQ(reply->body, json::write(json::Value(c.expected), json::Style::Compact));
        else
            EXPECT_EQ(reply->body, rejected("data", "save_file_dialog", c.expected));
    }
    // Only the arguments of byte-list kind are packed; syntax errors stay.
    Fixture f;
    // The same kind of list stays unpacked under a key that the command does not declare as bytes.
    EXPECT_FALSE(f.router.parse_payload("register_user", R"({"email":[1,2]})")->find_last("email")->is_packed_bytes());
    // Column 12 is the closing bracket after the comma. Packing must report the same place as
    // ordinary parsing: in the next check it is column 11, the digit after the leading zero.
    EXPECT_EQ(f.router.parse_payload("save_file_dialog", R"({"data":[1,]})").error().text(),
              "trailing comma at line 1 column 12");
    EXPECT_EQ(f.router.parse_payload("save_file_dialog", R"({"data":[01]})").error().text(),
              "invalid number at line 1 column 11");
    // An empty body is read as null, not as a syntax error.
    EXPECT_TRUE(f.router.parse_payload("save_file_dialog", "")->is_null());
}

TEST(Router, BytesPayloadForKeyedCommandIsRejected)
{
    Fixture f;
    f.count("register_user");
    // A payload held as a string counts as raw bytes, even when the command expects keys. The
    // rejection names the first parameter, email.
    auto reply = f.call_with(Call{"register_user", std::string("\x01\x02", 2), {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, rejected("email", "register_user",
                                    "command register_user expected a value for key email but the IPC call used a "
                                    "bytes payload"));
    EXPECT_EQ(f.body_runs, 0);
}

TEST(Router, RawBodyCommandGetsBytesAndHeaders)
{
    Fixture f;
    std::string seen;
    f.router.set_handler("write_pipeline_wav", [&](Invocation& inv) -> scribolant::Result<Answer, std::string> {
        // The handler gets the body as it was sent, with the headers beside it under lower-case
        // names.
        seen = std::get<std::string>(inv.call.payload) + "|" + inv.call.headers.at("session-id") + "|" +
               inv.call.headers.at("sha256");
        return Answer(json::Value("/tmp/x.wav"));
    });
    // The length is given because the text holds a zero byte, at which the constructor would
    // otherwise stop: four letters and three more bytes make 7.
    std::string body("RIFF\0\x01\xff", 7);
    auto reply = f.call_with(Call{"write_pipeline_wav", body, {{"session-id", "s1"}, {"sha256", "ab"}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "\"/tmp/x.wav\"");
    EXPECT_EQ(seen, body + "|s1|ab");
}

TEST(Router, FailureTextArrivesUnchangedAndUnbuiltCommandsSaySo)
{
    Fixture f;
    f.router.set_handler("delete_word_list", [](Invocation&) -> scribolant::Result<Answer, std::string> {
        // The sentence must reach the caller without a prefix; the reply merely adds the JSON
        // quotes.
        return scribolant::Err(std::string("Woordenlijst niet gevonden"));
    });
    EXPECT_EQ(f.call("delete_word_list", R"({"id":"x"})")->body, "\"Woordenlijst niet gevonden\"");
    // No handler was set for this command. It is in the table, so it is answered with a text and
    // not treated as unknown.
    EXPECT_EQ(f.call("backup_cancel", "{}")->body, json::write(json::Value(unavailable_text("backup_cancel")), json::Style::Compact));
}

TEST(Router, VersionInfoInKeyOrder)
{
    Fixture f;
    auto reply = f.call("get_version_info", R"({"ignored":true})");
    ASSERT_TRUE(reply);
    // Compared as text, because comparing parsed objects would not notice a change in key order.
    EXPECT_EQ(reply->body, R"({"version":"1.0.0","build_type":"release","shell_version":")" + shell_version() + "\"}");
}

TEST(Router, AsynchronousCommandReturnsBeforeItsReply)
{
    Fixture f;
    std::promise<void> release;
    // A shared future can be copied, and so can the handler that holds it.
    auto released = release.get_future().share();
    f.router.set_handler("stop_llm_server", [released](Invocation&) -> scribolant::Result<Answer, std::string> {
        released.wait();
        return Answer(json::Value());
    });
    std::promise<Reply> got;
    // That this call returns is the real test. Had the handler run on the calling thread, it would
    // wait here for a release that comes further down.
    bool handled = f.router.dispatch(Call{"stop_llm_server", json::Node{}, {}}, [&](Reply r) { got.set_value(r); });
    EXPECT_TRUE(handled);
    auto fut = got.get_future();
    // The handler is still held back, so a reply at this point would have come without its result.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(fut.get().body, "null");
}

TEST(StateRegistry, UnregisteredTypeNamesParameterAndCommand)
{
    // A type local to the test will do, since the registry goes by type. The names in the error
    // come from the two arguments of get.
    struct AuthState {};
    StateRegistry states;
    auto missing = states.get<AuthState>("authState", "logout");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "state not managed for field `authState` on command `logout`");
    states.add(std::make_shared<AuthState>());
    EXPECT_TRUE(states.get<AuthState>("authState", "logout"));
}

TEST(Router, HandlersRejectWithAValueOrAnswerLaterFromTheirOwnThread)
{
    Fixture f;
    f.router.set_handler("download_model", [](Invocation&) -> scribolant::Result<Answer, std::string> {
        // A rejection carries a JSON value, so the error body below is an object and not a quoted
        // sentence.
        return Answer(Rejection{json::Value::object({{"category", "other"}})});
    });
    std::promise<std::stop_source> handed;
    std::thread worker;
    f.router.set_handler("stop_llm_server", [&](Invocation& inv) -> scribolant::Result<Answer, std::string> {
        // Taking the completion makes this handler responsible for the reply. A second request for
        // it gives an empty one, so two parties cannot both answer.
        Completion done = inv.later();
        EXPECT_FALSE(inv.later());  // handed out once
        // The completion is copied into the thread and used there, possibly after the handler has
        // returned.
        worker = std::thread([done] { done(Answer(json::Value("later"))); });
        return Answer(Later{});
    });
    f.router.set_handler("get_version_info", [](Invocation&) -> scribolant::Result<Answer, std::string> {
        return Answer(Later{});  // without taking the completion: still answered
    });
    auto rejected = f.call("download_model", R"({"modelId":"x"})");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->kind, Reply::Kind::Error);
    EXPECT_EQ(rejected->body, R"({"category":"other"})");

    auto later = f.call("stop_llm_server", "{}");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->kind, Reply::Kind::Json);
    EXPECT_EQ(later->body, "\"later\"");
    // A thread must be joined before it is destroyed, or the program is terminated.
    worker.join();

    auto stray = f.call("get_version_info", "{}");
    ASSERT_TRUE(stray);
    // A handler that promises a later answer but never took the completion would leave the caller
    // waiting for ever. The router sends an error in its place.
    EXPECT_EQ(stray->kind, Reply::Kind::Error);
}

// Streamed calls whose senders are slow, more of them than the pool has
// threads: an asynchronous command and a cancel are answered all the same,
// and each streamed call gets its body whole once it comes.
TEST(Router, SlowStreamedBodiesHoldNoThreadOtherCommandsNeed)
{
    Fixture f;
    // Reads in pieces of three bytes, so a body of five needs more than one read. A count of 0 is
    // the end of the body, and a failed read becomes the command's error.
    f.router.set_handler("write_pipeline_wav", [](Invocation& inv) -> scribolant::Result<Answer, std::string> {
        std::string body;
        char piece[3];
        for (;;) {
            auto n = inv.call.body_stream->read(piece, sizeof piece);
            if (!n)
                return scribolant::Err(n.error());
            if (*n == 0)
                return Answer(json::Value(body));
            body.append(piece, *n);
        }
    });
    f.count("export_wav_cancel");
    f.count("ingest_cleanup");

    // Must stay above the number of threads in the pool. With fewer transfers some threads would
    // be free, and the test would pass even if each transfer held one.
    constexpr int kTransfers = 6;  // the pool has 4 threads
    std::vector<std::shared_ptr<BodyPipe>> pipes;
    std::vector<std::future<Reply>> transfers;
    for (int i = 0; i < kTransfers; ++i) {
        // The 5 is the length of the whole body, "a" and "bcde" together. Nothing closes the pipe
        // later, so the reader knows the end by that length.
        auto pipe = std::make_shared<BodyPipe>(5);
        ASSERT_TRUE(pipe->push("a"));  // one byte now, the rest much later
        Call call{"write_pipeline_wav", std::string(), {}};
        call.body_stream = pipe;
        // The callback owns the promise too, so a reply that comes after a failed ASSERT has left
        // the test still has somewhere to go.
        auto promise = std::make_shared<std::promise<Reply>>();
        transfers.push_back(promise->get_future());
        ASSERT_TRUE(f.router.dispatch(std::move(call), [promise](Reply r) { promise->set_value(std::move(r)); }));
        pipes.push_back(pipe);
    }

    // If every waiting transfer held a thread, four of them would fill the pool and neither of
    // these commands would start. The wait below would then run out.
    for (const std::string name : {"export_wav_cancel", "ingest_cleanup"}) {
        SCOPED_TRACE(name);
        auto node = f.router.parse_payload(name, name == "export_wav_cancel" ? R"({"exportId":1})" : R"({"ingestId":"i"})");
        ASSERT_TRUE(node);
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        ASSERT_TRUE(f.router.dispatch(Call{name, std::move(node).value(), {}},
                                      [promise](Reply r) { promise->set_value(std::move(r)); }));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(answer.get().kind, Reply::Kind::Json);
    }
    // The commands were answered while all the transfers were still open, not after some had ended
    // and freed a thread.
    for (auto& transfer : transfers)
        EXPECT_EQ(transfer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The rest arrives: every call reads its own bytes in order. One sender
    // breaks off instead: its command gets the reason as an error.
    for (int i = 0; i < kTransfers - 1; ++i)
        ASSERT_TRUE(pipes[i]->push("bcde"));
    // Ends the last transfer with a reason in place of its missing four bytes. The sentence must
    // come out as that command's error, unchanged.
    pipes.back()->fail("the connection ended before the whole body arrived");
    for (int i = 0; i < kTransfers; ++i) {
        ASSERT_EQ(transfers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Reply reply = transfers[i].get();
        if (i < kTransfers - 1) {
            EXPECT_EQ(reply.body, "\"abcde\"");
        } else {
            EXPECT_EQ(reply.kind, Reply::Kind::Error);
            EXPECT_EQ(reply.body, "\"the connection ended before the whole body arrived\"");
        }
        // Answered: the sender is told to stop.
        EXPECT_FALSE(pipes[i]->push("x"));
    }
    // Lets the router finish its work before the test ends.
    f.router.drain();
}

namespace {

// Reads the highest resident memory of this process so far. The number follows the six characters
// of the label; stoul skips the blanks before it and stops at the unit, which is kB.
std::size_t peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// A JSON list of `count` zeros, under `key` when one is given.
std::string zeros(std::size_t count, const std::string& key = "")
{
    // Starts with commas alone and then overwrites. For a count of 3 the length is 7: brackets go
    // to places 0 and 6, zeros to 1, 3 and 5, which gives [0,0,0]. The count must be at least 1,
    // since the two brackets need separate places.
    std::string list(2 * count + 1, ',');
    list.front() = '[';
    list.back() = ']';
    for (std::size_t i = 1; i < list.size(); i += 2)
        list[i] = '0';
    return key.empty() ? list : "{\"" + key + "\":" + list + "}";
}

} // namespace

// A body of `count` members `"<key>":[0]`: many small byte lists under one
// repeated key.
std::string repeated_byte_lists(std::size_t count, const std::string& key)
{
    const std::string member = "\"" + key + "\":[0]";
    std::string body = "{";
    // Exactly the final length: a comma after each member, plus the opening brace. The last member
    // has no comma, which leaves the room for the closing brace.
    body.reserve(count * (member.size() + 1) + 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            body += ',';
        body += member;
    }
    return body + "}";
}

// What a call's arguments cost once parsed is bounded, not only their
// length: a body of more values than that is refused with a sentence,
// before it has cost much; a recording's bytes count as a few values.
TEST(Router, ABodyOfTooManyValuesIsRefusedBeforeItCostsMuch)
{
    Fixture f;
    // Refused with its parsed form far below what the values would have
    // cost (more than 1 GB each): 48 MiB of zeros, and 8 M byte lists of one
    // byte under one key (84 MiB) for a command that packs that key.
    struct Heavy {
        const char* name;
        std::string command;
        std::string body;
    };
    // The bodies are built before any measuring, so their own size is part of the starting level
    // and not of the growth.
    const std::vector<Heavy> heavy = {
        {"zeros", "get_version_info", zeros(24u << 20)},
        {"repeated byte lists", "save_file_dialog", repeated_byte_lists(8u << 20, "data")},
    };
    for (const Heavy& h : heavy) {
        SCOPED_TRACE(h.name);
        // On Linux, writing 5 here sets the peak back to the present use. Without it the peak of
        // an earlier case would hide what this one costs. The stream is a temporary, so it is
        // flushed and closed before the next line reads.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const std::size_t before = peak_rss_kib();
        EXPECT_FALSE(f.router.parse_payload(h.command, h.body));
        // Both sides are in KiB, so the parse may add less than 400 MiB. Refusing the body after
        // building all of its values would go past that.
        EXPECT_LT(peak_rss_kib() - before, 400u * 1024);
    }

    constexpr std::size_t kLimit = 4 * 1024 * 1024;
    const std::string refused = "Deze opdracht bevat te veel gegevens om in één keer te verwerken.";
    struct Case {
        const char* name;
        std::string command;
        std::string body;
        bool accepted;
    };
    // The list itself counts as a value, so kLimit - 1 zeros fill the limit exactly and one more
    // breaks it. A packed list costs 1 + packed_list_values however long it is, which is why
    // kLimit + 10 bytes pass. Dividing the limit by that cost, then adding or taking away one,
    // gives a number of lists just above or just below it.
    const std::vector<Case> cases = {
        {"as many values as allowed", "get_version_info", zeros(kLimit - 1), true},
        {"one value more", "get_version_info", zeros(kLimit), false},
        {"inside an object", "save_word_list", zeros(kLimit, "terms"), false},
        {"one long byte list counts as a few values", "save_file_dialog", zeros(kLimit + 10, "data"), true},
        {"every byte list counts, under a repeated key too", "save_file_dialog",
         repeated_byte_lists(kLimit / (1 + json::packed_list_values) + 1, "data"), false},
        {"fewer byte lists pass", "save_file_dialog",
         repeated_byte_lists(kLimit / (1 + json::packed_list_values) - 1, "data"), true},
        {"a list beside the byte list does not", "save_file_dialog",
         "{\"data\":[1],\"filterExtensions\":" + zeros(kLimit) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = f.router.parse_payload(c.command, c.body);
        EXPECT_EQ(static_cast<bool>(parsed), c.accepted);
        if (!parsed) {
            // Each refusal must come from the limit. A syntax error would also fail to parse, but
            // with another text.
            EXPECT_EQ(parsed.error().text(), refused);
        }
    }

}

// A recording's bytes may make a call's body long; the text beside its
// byte lists (names, keys, other lists) is held to what any call may carry,
// so that no such text of a recording's size is read into values.
TEST(Router, OnlyTheByteListsOfABodyMayPassTheOrdinaryLength)
{
    Fixture f;
    constexpr std::size_t ordinary = Router::ordinary_body_bytes;
    const std::string refused = "Deze opdracht bevat te veel gegevens om in één keer te verwerken.";
    // Only the list and the name vary, so each case can set the length of the byte list and of the
    // rest separately.
    auto with = [](const std::string& data, const std::string& name) {
        return R"({"data":)" + data + R"(,"suggestedName":")" + name + R"(","filterName":"x","filterExtensions":[]})";
    };
    // Every zero takes two characters and the brackets add one, so half the limit plus one zeros
    // is enough to pass it.
    const std::string long_list = zeros(ordinary / 2 + 1);  // just past the ordinary length
    const std::size_t rest_around = with("", "").size();    // the body's text beside its list
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    // The rest is measured without the byte list: a name of ordinary - rest_around characters
    // brings it to the limit exactly, and one more is refused. A byte list that is present but
    // short excuses nothing around it. In the last row the string "x" makes data an ordinary list,
    // so its blanks count as well.
    const std::vector<Case> cases = {
        {"a long byte list, a short rest", with(long_list, "a"), true},
        {"a long byte list, a rest of the ordinary length", with(long_list, std::string(ordinary - rest_around, 'n')), true},
        {"a long byte list, a rest one byte longer", with(long_list, std::string(ordinary - rest_around + 1, 'n')), false},
        {"a short byte list, a long name", with("[1]", std::string(ordinary, 'n')), false},
        {"a long key beside the list", "{\"data\":[1],\"" + std::string(ordinary, 'k') + "\":1}", false},
        {"a long list that is no byte list", with("[" + std::string(ordinary, ' ') + "\"x\"]", "a"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = f.router.parse_payload("save_file_dialog", c.body);
        if (c.accepted) {
            ASSERT_TRUE(parsed) << parsed.error().text();
            // An accepted body must also have its list packed; passing the length check is not
            // enough.
            EXPECT_TRUE(parsed->find_last("data")->is_packed_bytes());
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), refused);
        }
    }
}
