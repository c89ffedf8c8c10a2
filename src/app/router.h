#pragma once
// The command router: the page's only door into the core.
//
// One declarative table (command_table.cpp) names every command, its kind,
// its parameters in order and its handler. dispatch() matches a call's name
// byte for byte, decodes the arguments in parameter order with the fixed
// rejection texts, and answers every call exactly once through the call's
// reply function: synchronous commands before dispatch() returns,
// asynchronous ones later from the router's task pool, and a call whose body
// is still arriving (Call::body_stream) from a thread of its own. Transports
// (the window, the browser transport) only build Calls and carry Replies.

#include "app/state_registry.h"
#include "common/json/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scribolant::app {

class EventSink;
struct Invocation;

// A raw body still arriving, for a command that takes its bytes as they come
// instead of all at once (a whole meeting's WAV). Transports feed one
// through a BodyPipe (app/body_pipe.h).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The number of bytes the sender declared.
    virtual std::uint64_t size() const = 0;
    // Up to `size` further bytes into `into`, waiting for them: 0 once all
    // have been read; an error when the sender stops before.
    virtual Result<std::size_t, std::string> read(char* into, std::size_t size) = 0;
    // The call has been answered: later reads fail, and the sender is told
    // to stop. The router calls it just before the reply.
    virtual void close() {}
    // Headers the sender computes as the body goes (a digest of it) and
    // sends after it. `promises` says whether the sender named `name` as one
    // when it started; `trailer` is its value once read() has returned the
    // body's last byte, nothing before, nor when it never came.
    virtual bool promises(std::string_view) const { return false; }
    virtual std::optional<std::string> trailer(std::string_view) const { return std::nullopt; }
};

// What a call carries from the page.
struct Call {
    std::string name;
    // A JSON payload (already parsed) or a raw byte body.
    std::variant<json::Node, std::string> payload;
    std::map<std::string, std::string> headers;  // lower-case names

    bool has_bytes() const { return std::holds_alternative<std::string>(payload); }
    // The raw body, or null when the page sent JSON.
    const std::string* raw_body() const { return std::get_if<std::string>(&payload); }
    // A request header as text: absent when missing or when any byte is
    // neither a tab nor in 32-126.
    std::optional<std::string_view> text_header(std::string_view name) const;

    // Set instead of the held bytes (the payload's text is then empty) when
    // the transport hands a streamed command its body as it arrives. Such a
    // call runs on a thread of its own, whatever the command's kind.
    std::shared_ptr<BodyStream> body_stream = nullptr;
};

// The one answer to a call.
struct Reply {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body;  // JSON text (Json, Error: a JSON string) or raw bytes

    static Reply json(const json::Value& value);
    static Reply bytes(std::string data);
    // The command's error text, unchanged, as a JSON string.
    static Reply error(std::string_view text);
    // A rejection whose value is JSON of the command's own (an object).
    static Reply rejection(const json::Value& value);
};
using ReplyFn = std::function<void(Reply)>;

enum class ArgKind {
    Text,
    OptText,
    U64,
    OptU64,
    U32,
    OptU32,
    Flag,
    TextList,
    OptTextList,
    ByteList,
    OptByteList,
    SampleList,
    SectionSwitches,  // optional object of section name -> bool
    Priority,         // "foreground" | "background"
    OptPriority,
    Record,           // an object read by its owner's reader
    OptRecord,
    RecordList,       // an array of records
    OptRecordList,
};

// Validates a record argument as its owner reads it; the error becomes the
// rejection's detail.
using RecordCheck = std::function<std::optional<json::Error>(const json::Node&)>;

// The check of a record read by `reader` (a json::Read<T>(const json::Node&)).
template <typename Reader>
RecordCheck record_check(Reader reader)
{
    return [reader](const json::Node& node) -> std::optional<json::Error> {
        auto read = reader(node);
        if (read)
            return std::nullopt;
        return read.error();
    };
}

struct Param {
    std::string key;  // camelCase
    ArgKind kind;
    RecordCheck check = {};
};

// Decoded arguments, by key. Absent optional arguments are not present.
class Args {
public:
    using Value = std::variant<std::string, std::uint64_t, bool, std::vector<std::string>,
                               std::vector<std::uint8_t>, std::vector<float>, std::map<std::string, bool>,
                               json::Node>;

    bool has(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint64_t integer(std::string_view key) const;
    std::optional<std::uint64_t> opt_integer(std::string_view key) const;
    bool flag(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;
    const std::vector<std::uint8_t>& bytes(std::string_view key) const;
    // Moves a byte list out (a recording is not copied); bytes() of that key
    // is empty afterwards, as is this for an absent key.
    std::vector<std::uint8_t> take_bytes(std::string_view key);
    const std::vector<float>& samples(std::string_view key) const;
    std::map<std::string, bool> sections(std::string_view key) const;  // empty when absent
    const json::Node& record(std::string_view key) const;
    const json::Node* opt_record(std::string_view key) const;

    void set(std::string key, Value value) { m_values[std::move(key)] = std::move(value); }

private:
    std::map<std::string, Value, std::less<>> m_values;
};

// A rejection carrying a JSON value instead of a text.
struct Rejection {
    json::Value value;
};

// Returned by a handler that took its call's completion (Invocation::later)
// and answers through it from another thread.
struct Later {};

// Success: a JSON value (null for "nothing"), or raw bytes; or a rejection
// with a JSON value; or Later.
using Answer = std::variant<json::Value, std::string, Rejection, Later>;
using Handler = std::function<Result<Answer, std::string>(Invocation&)>;
// Answers a call exactly once; Later is not a valid outcome here.
using Completion = std::function<void(Result<Answer, std::string>)>;

// Everything a handler gets besides its arguments.
struct Invocation {
    const Call& call;
    Args& args;  // a handler may move a byte list out (Args::take_bytes)
    StateRegistry& states;
    EventSink& events;
    // Hands out the call's completion, at most once; the handler then
    // returns Later and calls the completion when its work has ended (work
    // that waits long must not hold a router thread). Null where the caller
    // cannot answer later.
    std::function<Completion()> later = {};
};

enum class CommandKind { Sync, Async };

struct CommandSpec {
    std::string name;
    CommandKind kind;
    std::vector<Param> params;
    bool raw_body = false;  // takes the request's bytes and headers, no keyed arguments
    Handler handler;
    // A raw-body command that reads its body as it arrives where the transport
    // can hand it over so (Call::body_stream).
    bool streamed_body = false;
};

class Router {
public:
    Router(StateRegistry& states, EventSink& events, std::vector<CommandSpec> table,
           std::size_t async_threads = 4);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // True when the name is a command; the reply is then sent exactly once.
    // False for any other name: the call is released unanswered and the
    // transport rejects it with not_found_text().
    bool dispatch(Call call, ReplyFn reply);

    static std::string not_found_text(std::string_view name);

    // A call's JSON body as the transports hand it over (an empty body is
    // null). The byte-list arguments of the named command are read packed,
    // one byte per element instead of a node; their errors read as usual.
    // A body of more values than its parsed form may cost is refused with
    // too_many_values_text() (no position), and so is one whose text beside
    // its packed byte lists is longer than ordinary_body_bytes.
    json::Read<json::Node> parse_payload(std::string_view name, std::string_view body) const;
    // The longest JSON body of a call without a byte list; with one, its
    // lists may make the body longer, the rest may not.
    static constexpr std::size_t ordinary_body_bytes = 64ull * 1024 * 1024;
    static std::string too_many_values_text();

    // Replaces one command's handler (tests, and subsystems that come later).
    void set_handler(std::string_view name, Handler handler);
    const CommandSpec* find(std::string_view name) const;
    std::size_t size() const { return m_table.size(); }

    // Waits for running asynchronous commands and streamed calls (shutdown,
    // tests).
    void drain();

private:
    // Answers through `reply`, now or (Later) from the handler's own thread.
    void run(const CommandSpec& spec, Call& call, const ReplyFn& reply);

    StateRegistry& m_states;
    EventSink& m_events;
    std::vector<CommandSpec> m_table;
    struct Pool;
    std::unique_ptr<Pool> m_pool;
    struct Transfers;
    std::unique_ptr<Transfers> m_transfers;
};

// Decodes one command's keyed arguments; the error is the full rejection
// text "invalid args `{key}` for command `{name}`: {detail}". A packed byte
// list is moved out of the call's payload into the arguments (it is left an
// empty array there), so a recording's bytes are held once.
Result<Args, std::string> decode_args(const CommandSpec& spec, Call& call);

} // namespace scribolant::app
