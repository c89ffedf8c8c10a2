/*
 * Carries a named call from its body text to its reply, and events from the core to their
 * listeners. parse_payload turns the text into values under a size limit, and dispatch picks the
 * thread: the caller's for a Sync command, the pool's for others, one of its own for a streamed
 * body. run then decodes the arguments against the command's table entry, calls the handler and
 * converts the outcome, unless the handler took the completion to answer later. The table is read
 * without a lock, so handlers have to be set before calls begin.
 */
#include "app/router.h"

#include "app/event_sink.h"
#include "common/blocking_pool.h"
#include "common/header_text.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

namespace scribolant::app {

// ---- replies ------------------------------------------------------------

Reply Reply::json(const json::Value& value) { return Reply{Kind::Json, json::write(value, json::Style::Compact)}; }

Reply Reply::bytes(std::string data) { return Reply{Kind::Bytes, std::move(data)}; }

// The text is written as a JSON string, quotes and escapes included, so an error body parses as
// JSON just as a rejection's does.
Reply Reply::error(std::string_view text)
{
    return Reply{Kind::Error, json::write(json::Value(std::string(text)), json::Style::Compact)};
}

Reply Reply::rejection(const json::Value& value)
{
    return Reply{Kind::Error, json::write(value, json::Style::Compact)};
}

std::string StateRegistry::not_managed_text(std::string_view param, std::string_view command)
{
    return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) + "`";
}

// An absent header and one whose value is not visible text both give nullopt. The view points into
// this call's headers and must not outlive them.
std::optional<std::string_view> Call::text_header(std::string_view name) const
{
    auto it = headers.find(std::string(name));
    if (it == headers.end() || !is_visible_header_value(it->second))
        return std::nullopt;
    return std::string_view(it->second);
}

// ---- decoded arguments --------------------------------------------------

namespace {

// Both misuses throw: logic_error for a key that was not decoded, bad_variant_access for one
// decoded as another type. run() catches them and answers with an internal error, so a handler
// that disagrees with its table entry still replies.
template <typename T>
const T& get_as(const std::map<std::string, Args::Value, std::less<>>& values, std::string_view key)
{
    auto it = values.find(key);
    if (it == values.end())
        throw std::logic_error("argument not decoded: " + std::string(key));
    return std::get<T>(it->second);
}

} // namespace

bool Args::has(std::string_view key) const { return m_values.find(key) != m_values.end(); }
const std::string& Args::text(std::string_view key) const { return get_as<std::string>(m_values, key); }
std::optional<std::string> Args::opt_text(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    return text(key);
}
std::uint64_t Args::integer(std::string_view key) const { return get_as<std::uint64_t>(m_values, key); }
std::optional<std::uint64_t> Args::opt_integer(std::string_view key) const
{
    if (!has(key))
        return std::nullopt;
    return integer(key);
}
bool Args::flag(std::string_view key) const { return get_as<bool>(m_values, key); }
const std::vector<std::string>& Args::texts(std::string_view key) const
{
    return get_as<std::vector<std::string>>(m_values, key);
}
const std::vector<std::uint8_t>& Args::bytes(std::string_view key) const
{
    return get_as<std::vector<std::uint8_t>>(m_values, key);
}
// The entry stays in the map with its vector emptied, so has() remains true after the bytes are
// taken. An absent key gives an empty vector instead of throwing.
std::vector<std::uint8_t> Args::take_bytes(std::string_view key)
{
    auto found = m_values.find(key);
    if (found == m_values.end())
        return {};
    return std::move(std::get<std::vector<std::uint8_t>>(found->second));
}
const std::vector<float>& Args::samples(std::string_view key) const { return get_as<std::vector<float>>(m_values, key); }
// Absent and empty look the same here; a caller that must tell them apart asks has() first.
std::map<std::string, bool> Args::sections(std::string_view key) const
{
    if (!has(key))
        return {};
    return get_as<std::map<std::string, bool>>(m_values, key);
}
const json::Node& Args::record(std::string_view key) const { return get_as<json::Node>(m_values, key); }
// The pointer leads into these arguments and is valid only as long as they are.
const json::Node* Args::opt_record(std::string_view key) const
{
    if (!has(key))
        return nullptr;
    return &record(key);
}

// ---- decoding -----------------------------------------------------------

namespace {

// Decides whether an absent or null argument is skipped. A new optional kind must be listed here,
// or the default makes it required.
bool is_optional(ArgKind kind)
{
    switch (kind) {
    case ArgKind::OptText:
    case ArgKind::OptU64:
    case ArgKind::OptU32:
    case ArgKind::OptTextList:
    case ArgKind::OptByteList:
    case ArgKind::SectionSwitches:
    case ArgKind::OptPriority:
    case ArgKind::OptRecord:
    case ArgKind::OptRecordList:
        return true;
    default:
        return false;
    }
}

using Decoded = Result<Args::Value, json::Error>;

Result<std::string, json::Error> read_priority(const json::Node& node)
{
    // A plain word, or the single-key map form {"background": null}.
    std::string word;
    if (node.is_string()) {
        word = node.string();
    } else if (node.is_object()) {
        // For example {"background": null} gives "background", {"background": 1} fails on the
        // value's type, and {} or a map of two keys fails on the size.
        if (node.size() != 1)
            return Err(json::invalid_value(node, "map with a single key"));
        if (!node.items()[0].is_null())
            return Err(json::invalid_type(node.items()[0], "unit variant"));
        word = node.key(0);
    } else {
        return Err(json::invalid_type(node, "string or map"));
    }
    if (word != "background" && word != "foreground")
        return Err(json::error_at(node, "unknown variant `" + word + "`, expected `background` or `foreground`"));
    return word;
}

// Optional and required kinds share a reader, because decode_args has already dealt with absence.
// The node is not const: a byte list is taken from it, so the payload's lists should be treated as
// spent after decoding.
Decoded read_value(const Param& param, json::Node& node)
{
    auto check_record = [&](const json::Node& n) -> Result<json::Node, json::Error> {
        if (param.check) {
            if (auto error = param.check(n))
                return Err(*error);
        }
        return n;
    };
    switch (param.kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
        return Args::Value(TRY(json::read_string(node)));
    case ArgKind::U64:
    case ArgKind::OptU64:
        return Args::Value(TRY(json::read_u64(node)));
    case ArgKind::U32:
    case ArgKind::OptU32:
        // Widened after the 32-bit range check, so that Args::integer serves both widths with one
        // stored type.
        return Args::Value(static_cast<std::uint64_t>(TRY(json::read_u32(node))));
    case ArgKind::Flag:
        return Args::Value(TRY(json::read_bool(node)));
    case ArgKind::TextList:
    case ArgKind::OptTextList:
        return Args::Value(TRY(json::read_string_list(node)));
    case ArgKind::ByteList:
    case ArgKind::OptByteList:
        return Args::Value(TRY(json::take_bytes(node)));
    case ArgKind::SampleList:
        return Args::Value(TRY(json::read_list<float>(node, [](const json::Node& n) { return json::read_f32(n); })));
    case ArgKind::SectionSwitches: {
        if (!node.is_object())
            return Err(json::invalid_type(node, "a map"));
        std::map<std::string, bool> switches;
        // Keys are taken as they come, known or not. Should a key occur twice, the later value
        // overwrites the earlier one.
        for (std::size_t i = 0; i < node.size(); ++i)
            switches[std::string(node.key(i))] = TRY(json::read_bool(node.items()[i]));
        return Args::Value(std::move(switches));
    }
    case ArgKind::Priority:
    case ArgKind::OptPriority:
        return Args::Value(TRY(read_priority(node)));
    case ArgKind::Record:
    case ArgKind::OptRecord:
        return Args::Value(TRY(check_record(node)));
    case ArgKind::RecordList:
    case ArgKind::OptRecordList: {
        if (!node.is_array())
            return Err(json::invalid_type(node, "a sequence"));
        // The first element that fails ends the decoding with its own error. An empty array
        // passes, and the array is stored whole as one node, so handlers fetch it with record() or
        // opt_record().
        for (const json::Node& item : node.items())
            TRY(check_record(item));
        return Args::Value(node);
    }
    }
    return Err(json::error_at(node, "unsupported argument kind"));
}

std::string rejection(std::string_view key, std::string_view name, std::string_view detail)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(detail);
}

} // namespace

Result<Args, std::string> decode_args(const CommandSpec& spec, Call& call)
{
    Args args;
    for (const Param& param : spec.params) {
        // The test sits inside the loop, so a command without parameters accepts a raw bytes
        // payload, while a single parameter is enough to refuse one.
        if (call.has_bytes())
            return Err(rejection(param.key, spec.name,
                                 "command " + spec.name + " expected a value for key " + param.key +
                                     " but the IPC call used a bytes payload"));
        json::Node& payload = std::get<json::Node>(call.payload);
        // A payload that is not an object counts as having no keys: optional parameters are
        // skipped and the first required one is reported missing.
        json::Node* node = payload.is_object() ? payload.find_last(param.key) : nullptr;
        if (!node || node->is_null()) {
            if (is_optional(param.kind))
                continue;
            // Only a truly absent key is called missing. A null for a required parameter goes on
            // to read_value, where the reader for its kind judges it.
            if (!node)
                return Err(rejection(param.key, spec.name,
                                     "command " + spec.name + " missing required key " + param.key));
        }
        auto value = read_value(param, *node);
        if (!value)
            return Err(rejection(param.key, spec.name, value.error().message));
        args.set(param.key, std::move(value).value());
    }
    return args;
}

// ---- the task pool ------------------------------------------------------

struct Router::Pool {
    // Guards the queue, the active count and the stopping flag, which the two conditions below are
    // waited on with.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::size_t active = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    explicit Pool(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            threads.emplace_back([this] { work(); });
    }
    ~Pool()
    {
        {
            // Set under the lock so that a worker cannot test the flag, miss the change and then
            // sleep through the notification.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads)
            t.join();
    }
    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(task));
        }
        wake.notify_one();
    }
    void drain()
    {
        std::unique_lock lock(mutex);
        // An empty queue is not enough, since a worker may have taken the last task and still be
        // running it.
        idle.wait(lock, [this] { return queue.empty() && active == 0; });
    }
    void work()
    {
        TaskPoolThread mark;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                // Only an empty queue ends the thread, even when stopping, so tasks posted before
                // the destructor are still run.
                if (queue.empty())
                    return;
                task = std::move(queue.front());
                queue.pop_front();
                // Counted under the same lock as the pop. Otherwise drain() could see an empty
                // queue and no active task while this one is in hand.
                ++active;
            }
            // Run without the lock, so that other workers can take tasks and this one may post
            // more.
            task();
            {
                std::lock_guard lock(mutex);
                --active;
            }
            idle.notify_all();
        }
    }
};

// ---- streamed calls -----------------------------------------------------

// Calls whose body is still arriving, each on a thread of its own: a sender
// may take hours over a meeting's WAV, or stall, and must not hold a thread
// of the pool that every other asynchronous command (cancels included)
// waits for. Their number is bounded by the transports' connections.
struct Router::Transfers {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;

    void start(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex);
            // Counted before the thread exists, so a drain() that follows start() cannot miss it.
            // The thread is detached, which leaves this count as the only trace of it.
            ++running;
        }
        std::thread([this, task = std::move(task)] {
            {
                TaskPoolThread mark;
                task();
            }
            // The last touch of this object: drain() may return right after.
            std::lock_guard lock(mutex);
            // The notification is made with the lock still held: drain() needs the mutex to
            // return, so this object cannot be destroyed between the count and the notify.
            --running;
            idle.notify_all();
        }).detach();
    }
    void drain()
    {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return running == 0; });
    }
};

// ---- dispatch -----------------------------------------------------------

Router::Router(StateRegistry& states, EventSink& events, std::vector<CommandSpec> table, std::size_t async_threads)
    : m_states(states), m_events(events), m_table(std::move(table)), m_pool(std::make_unique<Pool>(async_threads)),
      m_transfers(std::make_unique<Transfers>())
{
}

// The detached transfer threads use this router, so they must finish before its members go. The
// pool's threads are joined by the pool's own destructor.
Router::~Router() { m_transfers->drain(); }

std::string Router::not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

const CommandSpec* Router::find(std::string_view name) const
{
    for (const CommandSpec& spec : m_table)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

namespace {

// Values a call's JSON arguments may hold. A value costs 24 bytes parsed and
// up to twice that again while its list is read, so this keeps a call's
// parsed form under about 300 MB, whatever its length; a long meeting's
// transcript is some hundred thousand values, a recording goes as a packed
// byte list, which counts as a few (its bytes are bounded by the body's
// length).
constexpr std::size_t kMaxValuesPerCall = 4 * 1024 * 1024;

// A minus sign, a point or an exponent is not list text, so a list such as [1, -2] or [1.5] earns
// no packed bytes.
bool is_list_text(char c) { return (c >= '0' && c <= '9') || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of `body` that lists of plain numbers take as the values of its
// top-level members named in `keys`: the text the reader packs one byte an
// element. A lexical pass, no values made: strings are skipped with their
// escapes, and a key counts as written (an escaped key is not recognised,
// so its list counts as ordinary text). Only a well-formed list counts;
// the reader judges the rest.
std::size_t packed_list_bytes(std::string_view body, const std::vector<std::string_view>& keys)
{
    std::size_t packed = 0;
    std::size_t depth = 0;
    bool key_next = false;                 // the next string at depth 1 is a key
    std::optional<std::string_view> key;   // the key whose value comes next
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c == '"') {
            const std::size_t start = ++i;
            // An escape skips two characters, so \" does not end the string. In a body cut off
            // after a backslash this steps past the end, hence the min() below.
            while (i < body.size() && body[i] != '"')
                i += body[i] == '\\' ? 2 : 1;
            if (depth == 1 && key_next) {
                key = body.substr(start, std::min(i, body.size()) - start);
                key_next = false;
            }
            ++i;
        } else if (c == '{' || c == '[') {
            // Only the outermost object has keys of interest. A top-level array or a nested
            // container clears the flag, and the next comma at depth 1 sets it again.
            key_next = ++depth == 1 && c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            depth -= depth > 0 ? 1 : 0;
            ++i;
        } else if (depth == 1 && c == ',') {
            key_next = true;
            key.reset();
            ++i;
        } else if (depth == 1 && c == ':' && key) {
            const bool wanted = std::find(keys.begin(), keys.end(), *key) != keys.end();
            key.reset();
            ++i;
            while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
                ++i;
            // The index stays on the value's first character, so the main loop reads it as
            // ordinary text and keeps the depth right.
            if (!wanted || i >= body.size() || body[i] != '[')
                continue;
            std::size_t end = i + 1;
            while (end < body.size() && is_list_text(body[end]))
                ++end;
            if (end < body.size() && body[end] == ']') {
                // Both brackets count. In {"a":[1,2,3]} with key a, the list opens at 5 and closes
                // at 11, so 11 + 1 - 5 adds 7 bytes. The scan resumes after the bracket with the
                // depth unchanged; a list that is not well formed leaves the index on its opening
                // bracket to be scanned normally.
                packed += end + 1 - i;
                i = end + 1;
            }
        } else {
            ++i;
        }
    }
    return packed;
}

} // namespace

std::string Router::too_many_values_text()
{
    return "Deze opdracht bevat te veel gegevens om in één keer te verwerken.";
}

json::Read<json::Node> Router::parse_payload(std::string_view name, std::string_view body) const
{
    json::ParseOptions options;
    options.max_values = kMaxValuesPerCall;
    // An unknown name is not refused here. It merely has no packed keys, so its whole body is held
    // to the ordinary limit.
    if (const CommandSpec* spec = find(name)) {
        for (const Param& param : spec->params)
            if (param.kind == ArgKind::ByteList || param.kind == ArgKind::OptByteList)
                options.packed_byte_keys.push_back(param.key);
    }
    // A recording's bytes may make a body long; the rest of it is held to
    // what any other call may carry, so that no other part of a long body
    // (keys, texts) is read into values of its size.
    if (body.size() > ordinary_body_bytes &&
        body.size() - packed_list_bytes(body, options.packed_byte_keys) > ordinary_body_bytes)
        return Err(json::Error{too_many_values_text(), {0, 0}});
    // An empty body is parsed as null, so a command without required parameters can be called with
    // no body at all.
    auto parsed = json::parse(body.empty() ? std::string_view("null") : body, options);
    if (!parsed && parsed.error().message == json::too_many_values_message)
        return Err(json::Error{too_many_values_text(), {0, 0}});
    return parsed;
}

// A name that is not in the table changes nothing. An entry left without a handler throws when it
// is called, and run() answers that as an internal error.
void Router::set_handler(std::string_view name, Handler handler)
{
    for (CommandSpec& spec : m_table)
        if (spec.name == name)
            spec.handler = std::move(handler);
}

void Router::drain()
{
    // Transfers come first, so that pool work posted while they finish is still waited for. A
    // handler that handed its completion on counts as finished when it returns, not when its
    // answer goes out.
    m_transfers->drain();
    m_pool->drain();
}

namespace {

Reply to_reply(Result<Answer, std::string> outcome)
{
    if (!outcome)
        return Reply::error(outcome.error());
    if (auto* bytes = std::get_if<std::string>(&*outcome))
        return Reply::bytes(std::move(*bytes));
    if (auto* rejection = std::get_if<Rejection>(&*outcome))
        return Reply::rejection(rejection->value);
    // Reached when a handler returns Later without having taken the completion, or when a
    // completion is itself called with Later. The caller still gets an answer.
    if (std::holds_alternative<Later>(*outcome))
        return Reply::error("Interne fout: onverwacht uitgesteld antwoord");
    return Reply::json(std::get<json::Value>(*outcome));
}

} // namespace

void Router::run(const CommandSpec& spec, Call& call, const ReplyFn& reply)
{
    auto args = decode_args(spec, call);
    if (!args) {
        reply(Reply::error(args.error()));
        return;
    }
    // Shared because the handler may keep `later` beyond this function, and atomic because it may
    // call it from another thread.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto later = [taken, reply]() -> Completion {
        // The first call gets the completion and any further one an empty function, so two holders
        // cannot both answer.
        if (taken->exchange(true))
            return {};
        return [reply](Result<Answer, std::string> outcome) { reply(to_reply(std::move(outcome))); };
    };
    // The invocation and the arguments end with this function. A handler that answers later must
    // first copy or move out what it still needs.
    Invocation invocation{call, *args, m_states, m_events, later};
    Result<Answer, std::string> outcome = Err(std::string());
    try {
        outcome = spec.handler(invocation);
    } catch (const std::exception& e) {
        // A handler that throws still answers its call, unless it has handed
        // its completion on (whoever holds it answers).
        outcome = Err(std::string("Interne fout: ") + e.what());
    }
    // Once the completion is out, its holder answers; a reply here would be
    // a second one.
    if (taken->load())
        return;
    reply(to_reply(std::move(outcome)));
}

bool Router::dispatch(Call call, ReplyFn reply)
{
    // The pointer leads into the table and is kept by queued tasks, so the table must not grow or
    // shrink while calls are pending.
    const CommandSpec* spec = find(call.name);
    // The reply is not called for an unknown command; the false tells the caller to answer.
    if (!spec)
        return false;
    // Tested before the command's kind, so even a Sync command leaves the caller's thread when its
    // body is streamed. The pointer is copied out before the call is moved.
    if (std::shared_ptr<BodyStream> stream = call.body_stream) {
        // The body stops being readable with the answer, so that its sender
        // stops sending what nobody will read.
        auto shared_call = std::make_shared<Call>(std::move(call));
        m_transfers->start([this, spec, shared_call, stream, reply = std::move(reply)] {
            // Refused arguments are answered through this wrapper too, so the stream is closed
            // without the handler having run.
            run(*spec, *shared_call, [stream, reply](Reply answer) {
                stream->close();
                reply(std::move(answer));
            });
        });
        return true;
    }
    if (spec->kind == CommandKind::Sync) {
        // Runs on the caller's thread, so the reply has been made when dispatch returns, unless
        // the handler took the completion.
        run(*spec, call, reply);
        return true;
    }
    // A std::function needs a copyable closure, and sharing the call avoids copying its payload
    // along with it.
    auto shared_call = std::make_shared<Call>(std::move(call));
    m_pool->post([this, spec, shared_call, reply = std::move(reply)] { run(*spec, *shared_call, reply); });
    return true;
}

// ---- events -------------------------------------------------------------

int EventSink::subscribe(Listener listener)
{
    std::lock_guard lock(m_mutex);
    // Ids only go up and are not reused after unsubscribe, so an old id cannot remove a newer
    // listener.
    int id = m_next_id++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

void EventSink::unsubscribe(int id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void EventSink::emit(const std::string& name, const json::Value& payload)
{
    // Listeners are called from a copy with the lock released, so one may subscribe, unsubscribe
    // or emit without deadlocking. In return, a listener removed while an event is being handed
    // out can still receive that event.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_listeners)
            listeners.push_back(entry.second);
    }
    for (const Listener& listener : listeners)
        listener(name, payload);
}

} // namespace scribolant::app
