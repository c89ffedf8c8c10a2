#include "shell/http_bridge.h"

#include "app/body_pipe.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "common/crypto.h"
#include "common/decimal.h"
#include "common/hex.h"
#include "platform/tcp.h"
#include "shell/command_path.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <list>
#include <set>
#include <unordered_map>
#include <thread>

namespace scribolant::shell {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view ipc_prefix = "/ipc";

// Connections of the token holder: the wait for its next request on a kept
// connection, a body that stops arriving, and an answer it does not take.
constexpr auto kKeepAliveTimeout = 5s;
constexpr auto kBodyStallTimeout = 30s;
constexpr auto kWriteTimeout = 30s;
constexpr auto kStreamKeepAlive = 15s;
constexpr std::size_t kMaxHead = 32 * 1024;
// As deep as the system allows (it caps this at its own limit): a flood of
// new connections waits there to be taken instead of having the system
// drop connection attempts, the token holder's among them, which then wait
// a second or more to try again.
constexpr int kListenBacklog = 4096;
// Event streams open at once (all hold the launch's one token).
constexpr std::size_t kMaxStreams = 32;
// One turn of the event loop for connections without the token: it reads
// what has arrived, takes every waiting connection (stopping only where
// taking one more would push out a connection this turn took that has not
// sent its head yet), and
// then sends answers, in turn among the connections, until one of these is
// spent. Every turn starts with new heads, so a connection that shows the
// token waits at most one such turn behind any load.
constexpr std::size_t kAnswerStepsPerTurn = 256;
constexpr std::size_t kAnswerBytesPerTurn = 4 * 1024 * 1024;
constexpr std::size_t kAnswerBytesPerStep = 256 * 1024;
// A body grows by what has arrived, at least this much at a time.
constexpr std::size_t kBodyGrowth = 1024 * 1024;
// A connection that sends nothing is handed over by the system only after
// this long: until then it costs the event loop nothing, and connections
// that do send (the token holder's) do not queue behind it.
constexpr std::chrono::seconds kQuietWait{1};
// At the cap, a newcomer whose request is complete pushes out the connection
// without progress for the longest time only when that one has made none
// for this long (it stalls, or sends nothing); while every connection moves
// on, the newcomer waits for a place instead (parked). Pushing out
// connections that move on only brings them back at once, and each of them
// queues ahead of the token holder's next connection. Longer than one round
// of answers among the connections at the cap.
constexpr auto kStalledAfter = 500ms;

constexpr std::size_t kMiB = 1024 * 1024;
// Bodies: a JSON call carries at most a whole WAV as a byte list (a 4-hour
// meeting, 16 kHz 16-bit: 460.8 MB, up to four characters per byte); other
// JSON calls far less. Raw bodies are pieces of their own size.
constexpr std::size_t kByteListJsonLimit = 2048 * kMiB;
constexpr std::size_t kJsonLimit = app::Router::ordinary_body_bytes;  // the router holds a byte list's rest to it
constexpr std::size_t kWholeWavLimit = 1024 * kMiB;
constexpr std::size_t kIngestPieceLimit = 16 * kMiB;  // the page sends 8 MiB pieces
constexpr std::size_t kRawPieceLimit = 64 * kMiB;

std::size_t body_limit(const app::CommandSpec* spec)
{
    if (!spec)
        return kJsonLimit;
    if (spec->raw_body) {
        if (spec->name == "write_pipeline_wav")
            return kWholeWavLimit;
        if (spec->name == "ingest_decode_add_chunk")
            return kIngestPieceLimit;
        return kRawPieceLimit;
    }
    for (const app::Param& param : spec->params)
        if (param.kind == app::ArgKind::ByteList || param.kind == app::ArgKind::OptByteList)
            return kByteListJsonLimit;
    return kJsonLimit;
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Percent-escapes decoded once; a broken escape stays as it is.
std::string percent_decoded(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int high = hex_digit_value(s[i + 1]);
            int low = hex_digit_value(s[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Request {
    std::string method;
    std::string target;  // as sent
    std::string path;    // target without the query, decoded
    std::string query;
    std::map<std::string, std::string> headers;  // lower-case names

    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }

    std::string query_value(std::string_view key) const
    {
        std::string_view rest = query;
        while (!rest.empty()) {
            std::size_t amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            std::size_t eq = pair.find('=');
            if (pair.substr(0, eq) == key)
                return eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
            if (amp == std::string_view::npos)
                break;
            rest.remove_prefix(amp + 1);
        }
        return {};
    }
};

// The head up to the blank line: request line and header fields.
std::optional<Request> parse_head(std::string_view head)
{
    Request req;
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
        return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (req.target.empty() || req.target.front() != '/')
        return std::nullopt;
    std::size_t question = req.target.find('?');
    req.path = percent_decoded(std::string_view(req.target).substr(0, question));
    if (question != std::string::npos)
        req.query = req.target.substr(question + 1);
    if (line.substr(sp2 + 1) == "HTTP/1.0")
        req.headers["connection"] = "close";
    while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
        std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view field = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                        : line_end - start);
        if (field.empty())
            break;
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t')
            return std::nullopt;
        req.headers[lower(std::string(field.substr(0, colon)))] = std::string(trim(field.substr(colon + 1)));
    }
    return req;
}

const char* reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

struct Response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<const std::string> shared_body;  // instead of body: a page file's shared bytes
    bool close = false;  // end the connection after this answer

    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

Response json_status(int status, std::string body_json, bool close)
{
    Response res;
    res.status = status;
    res.content_type = "application/json";
    res.body = std::move(body_json);
    res.close = close;
    return res;
}

// A refusal before the body is read: the connection ends with it, as the
// unread body would otherwise be taken for the next request.
Response refusal(int status) { return json_status(status, "\"" + std::string(reason(status)) + "\"", true); }

std::string head_of(const Response& res, bool with_length)
{
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    if (!res.content_type.empty())
        head += "Content-Type: " + res.content_type + "\r\n";
    for (const auto& [name, value] : res.headers)
        head += name + ": " + value + "\r\n";
    if (with_length)
        head += "Content-Length: " + std::to_string(res.payload().size()) + "\r\n";
    head += res.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    return head;
}

// One event stream: frames wait here until the stream's own thread writes
// them; the waker ends its wait for new frames or for the page going away.
struct Subscriber {
    std::mutex mutex;
    std::deque<std::string> frames;
    bool closed = false;
    platform::Waker waker;
};

// A connection of the event loop: not (yet) known to hold the token.
struct Untrusted {
    std::unique_ptr<platform::TcpConnection> connection;
    std::string in;  // bytes read and not yet used
    std::optional<Response> due;  // the answer to the head read last, not yet begun
    bool queued = false;          // waits in the event loop's answer queue
    bool writing = false;
    std::string out;  // the answer's head, and its body unless shared
    std::shared_ptr<const std::string> out_shared;
    std::size_t sent = 0;  // of out, then of out_shared
    bool close_after = false;
    std::uint64_t turn_taken = 0;  // the event loop's turn that accepted it
    Clock::time_point deadline;
    Clock::time_point progressed;  // last read or write, or when it was taken
    // Waits for a place with its answer due; not watched, not in idle_order.
    bool parked = false;
    std::list<std::uint64_t>::iterator in_idle_order;
};

// A request that showed the token, with its connection and the bytes read
// beyond its head.
struct TrustedJob {
    std::unique_ptr<platform::TcpConnection> connection;
    Request request;
    std::string pending;
};

constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

} // namespace

struct HttpBridge::Impl {
    app::Router& router;
    app::EventSink& events;
    AssetSource assets;
    const HttpLimits limits;
    std::unique_ptr<platform::TcpListener> listener;
    std::thread event_loop;
    platform::Waker wake_loop;
    int port = 0;
    std::string token = crypto::to_hex(crypto::random_bytes(32));

    std::mutex subscribers_mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    int event_subscription = 0;

    // Token holder's connections being served, so that stop() can end them.
    std::mutex connections_mutex;
    std::condition_variable connections_done;
    std::set<platform::TcpConnection*> connections;
    std::deque<TrustedJob> waiting;  // past the budget, in arrival order
    std::size_t live = 0;            // trusted threads still running
    bool stopping = false;

    // Sum of the declared sizes of the bodies being received.
    std::mutex bodies_mutex;
    std::uint64_t bodies_reserved = 0;

    // The event loop's own (its thread only).
    std::unordered_map<std::uint64_t, Untrusted> untrusted;
    std::list<std::uint64_t> idle_order;  // front: no progress for the longest time
    std::deque<std::uint64_t> parked;     // oldest first; keys may have been dropped since
    std::size_t parked_count = 0;
    std::deque<std::uint64_t> answer_queue;  // connections with an answer to send, in turn
    std::uint64_t next_key = 2;
    std::uint64_t turn = 0;
    std::unique_ptr<platform::TcpPoller> poller;
    Clock::time_point next_sweep;  // no deadline falls before it

    Impl(app::Router& r, app::EventSink& e, AssetSource a, HttpLimits l)
        : router(r), events(e), assets(std::move(a)), limits(std::move(l))
    {
    }

    Clock::time_point now() const { return limits.clock ? limits.clock() : Clock::now(); }

    bool host_allowed(const Request& req) const
    {
        std::string host = req.header("host");
        std::string suffix = ":" + std::to_string(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }

    bool origin_allowed(const Request& req) const
    {
        if (!req.has("origin"))
            return true;  // not a cross-site browser request
        std::string origin = req.header("origin");
        std::string suffix = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
    }

    // 403 / 401, or nothing when the request may go on.
    std::optional<Response> admission(const Request& req, const std::string& presented) const
    {
        if (!host_allowed(req) || !origin_allowed(req))
            return refusal(403);
        if (!crypto::constant_time_equal(presented, token))
            return refusal(401);
        return std::nullopt;
    }

    static bool is_command(const Request& req) { return std::string_view(req.target).starts_with("/ipc/"); }
    static bool is_stream(const Request& req) { return req.path == "/events"; }

    static std::string bearer(const Request& req)
    {
        std::string auth = req.header("authorization");
        return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    }

    // A command or an event stream that the token holder asked for.
    bool shows_token(const Request& req) const
    {
        if (is_command(req))
            return req.method == "POST" && !admission(req, bearer(req));
        if (is_stream(req))
            return req.method == "GET" && !admission(req, req.query_value("token"));
        return false;
    }

    // The answer to a request that needs no token (a page file) or that is
    // refused without it.
    Response plain_answer(const Request& req) const
    {
        if (is_command(req) || is_stream(req)) {
            if (req.method != (is_command(req) ? "POST" : "GET"))
                return refusal(405);
            return admission(req, is_command(req) ? bearer(req) : req.query_value("token")).value_or(refusal(401));
        }
        if (req.method == "GET")
            return handle_asset(req);
        return refusal(405);
    }

    // ---- the event loop: untrusted connections --------------------------

    void run_event_loop()
    {
        poller = std::make_unique<platform::TcpPoller>();
        poller->watch(*listener, kListenerKey);
        poller->watch(wake_loop, kWakeKey);
        bool listening = true;
        Clock::time_point listen_again;
        for (;; ++turn) {
            // Answers still due: look for new input and go on at once.
            const auto timeout = answer_queue.empty()
                                     ? std::chrono::ceil<std::chrono::milliseconds>(
                                           std::max(Clock::duration::zero(), next_sweep - now()))
                                     : std::chrono::milliseconds(0);
            for (const platform::TcpPoller::Ready& ready : poller->wait(timeout)) {
                if (ready.key == kWakeKey) {
                    platform::TcpPoller::drain(wake_loop);
                    std::lock_guard lock(connections_mutex);
                    if (stopping) {
                        untrusted.clear();
                        return;
                    }
                    continue;
                }
                if (ready.key == kListenerKey)
                    continue;  // taken below, every turn
                auto it = untrusted.find(ready.key);
                if (it == untrusted.end())
                    continue;
                // A hang-up shows as input; while writing, the write tells.
                const bool answering = it->second.writing || it->second.due;
                if (ready.failed)
                    drop(it->first);
                else if (answering && ready.output)
                    queue_answer(it->first, it->second);
                else if (!answering && ready.input)
                    take_input(it->first);
            }
            const Clock::time_point current = now();
            if (!listening && current >= listen_again)
                listening = poller->watch(*listener, kListenerKey);
            if (listening && !accept_some()) {
                // Out of descriptors with nothing to let go: the backlog
                // waits a moment instead of the loop spinning on it.
                poller->unwatch(*listener);
                listening = false;
                listen_again = current + 50ms;
            }
            send_answers();
            if (current >= next_sweep)
                next_sweep = sweep(current);
            unpark();  // after the sweep, which sets the next wake-up anew
            if (!listening)
                next_sweep = std::min(next_sweep, listen_again);
        }
    }

    // Takes waiting connections and reads what each has sent already, so a
    // token holder's head goes on at once; false when out of descriptors.
    bool accept_some()
    {
        for (int i = 0; i < kListenBacklog; ++i) {
            // At the cap, a new connection pushes out the one without
            // progress for the longest time (see kStalledAfter), but never
            // one this turn took whose head has not come yet: it may be the
            // token holder's.
            if (full() && !idle_order.empty() && awaits_first_head(untrusted.at(idle_order.front())))
                return true;
            auto accepted = listener->try_accept();
            if (!accepted) {
                if (accepted.error() != platform::TcpListener::Backlog::OutOfDescriptors)
                    return true;
                if (drop_oldest_parked())
                    continue;
                if (idle_order.empty() || awaits_first_head(untrusted.at(idle_order.front())))
                    return false;
                drop(idle_order.front(), true);
                continue;
            }
            const bool was_full = full();
            const std::uint64_t key = next_key++;
            Untrusted& conn = untrusted[key];
            conn.turn_taken = turn;
            conn.connection = std::move(accepted).value();
            conn.progressed = now();
            set_deadline(conn, limits.head_timeout);
            conn.in_idle_order = idle_order.insert(idle_order.end(), key);
            if (!poller->watch(*conn.connection, key, platform::TcpPoller::Interest::Read)) {
                drop(key);
                continue;
            }
            take_input(key);
            auto it = untrusted.find(key);
            if (!was_full || it == untrusted.end())
                continue;  // handed to the token holder's side, or gone
            if (it->second.due)
                park(key, it->second);  // unpark() finds it a place
            else
                drop(front_other_than(key), true);
        }
        return true;
    }

    std::size_t active() const { return untrusted.size() - parked_count; }
    bool full() const { return active() >= limits.untrusted_connections; }

    // The connection without progress for the longest time, other than `key`.
    std::uint64_t front_other_than(std::uint64_t key) const
    {
        for (std::uint64_t front : idle_order)
            if (front != key)
                return front;
        return key;
    }

    // A newcomer whose answer is due waits, unwatched, for a place; when
    // the waiting room is full it is let go instead.
    void park(std::uint64_t key, Untrusted& conn)
    {
        if (parked_count >= limits.parked_connections) {
            drop(key, true);
            return;
        }
        poller->unwatch(*conn.connection);
        idle_order.erase(conn.in_idle_order);
        conn.parked = true;
        conn.queued = false;  // its place in the answer queue is skipped
        parked.push_back(key);
        ++parked_count;
    }

    // Parked connections take the places free, oldest first, and the place
    // of a connection that has stalled (see kStalledAfter).
    void unpark()
    {
        while (!parked.empty()) {
            const std::uint64_t key = parked.front();
            auto it = untrusted.find(key);
            if (it == untrusted.end() || !it->second.parked) {
                parked.pop_front();  // dropped meanwhile
                continue;
            }
            if (full()) {
                if (idle_order.empty())
                    return;
                const Untrusted& front = untrusted.at(idle_order.front());
                const Clock::time_point stalled = front.progressed + kStalledAfter;
                if (now() < stalled || awaits_first_head(front)) {
                    next_sweep = std::min(next_sweep, std::max(stalled, now() + 1ms));
                    return;
                }
                drop(idle_order.front(), true);
            }
            parked.pop_front();
            Untrusted& conn = it->second;
            conn.parked = false;
            --parked_count;
            conn.in_idle_order = idle_order.insert(idle_order.end(), key);
            conn.progressed = now();
            if (!poller->watch(*conn.connection, key, platform::TcpPoller::Interest::Write)) {
                drop(key);
                continue;
            }
            queue_answer(key, conn);
        }
    }

    bool drop_oldest_parked()
    {
        while (!parked.empty()) {
            const std::uint64_t key = parked.front();
            parked.pop_front();
            auto it = untrusted.find(key);
            if (it != untrusted.end() && it->second.parked) {
                drop(key, true);
                return true;
            }
        }
        return false;
    }

    bool awaits_first_head(const Untrusted& conn) const
    {
        return conn.turn_taken == turn && !conn.due && !conn.writing;
    }

    // Ends an untrusted connection. Pushed out or past its deadline, an
    // answer nobody takes ends with a reset, so that the kernel lets go of
    // its unsent bytes too. Its place in the answer queue is skipped.
    void drop(std::uint64_t key, bool pushed_out = false)
    {
        auto it = untrusted.find(key);
        if (it == untrusted.end())
            return;
        if (pushed_out && it->second.writing)
            it->second.connection->abort();
        if (it->second.parked)
            --parked_count;  // its key in `parked` is skipped
        else
            idle_order.erase(it->second.in_idle_order);
        untrusted.erase(it);  // closing the descriptor unwatches it
    }

    void made_progress(Untrusted& conn)
    {
        conn.progressed = now();
        idle_order.splice(idle_order.end(), idle_order, conn.in_idle_order);
    }

    void set_deadline(Untrusted& conn, std::chrono::milliseconds from_now)
    {
        conn.deadline = now() + from_now;
        next_sweep = std::min(next_sweep, conn.deadline);
    }

    // Ends the connections past their deadline; the time of the next sweep.
    Clock::time_point sweep(Clock::time_point now)
    {
        Clock::time_point next = now + 1s;
        std::vector<std::uint64_t> expired;
        for (const auto& [key, conn] : untrusted) {
            if (conn.deadline <= now)
                expired.push_back(key);
            else
                next = std::min(next, conn.deadline);
        }
        for (std::uint64_t key : expired) {
            // A head that came while this loop was late is read first: the
            // deadline judges the peer, not how long this loop waited for
            // its turn on a busy machine.
            Untrusted& conn = untrusted.at(key);
            if (!conn.writing && !conn.due && !conn.parked) {
                take_input(key);
                auto it = untrusted.find(key);
                if (it == untrusted.end() || it->second.deadline > now)
                    continue;  // handed over, ended by the peer, or its answer now due
            }
            drop(key, true);
        }
        return next;
    }

    // Reads what a connection that is not being answered has sent.
    void take_input(std::uint64_t key)
    {
        Untrusted& conn = untrusted.at(key);
        char buffer[16 * 1024];
        auto n = conn.connection->try_read(buffer, sizeof buffer);
        if (!n || (*n && **n == 0)) {
            drop(key);
            return;
        }
        if (!*n)
            return;
        conn.in.append(buffer, **n);
        made_progress(conn);
        next_head(key);
    }

    // Looks at the next complete request head of a connection with no
    // answer under way: one that shows the token goes on at once with its
    // connection; any other gets its answer queued. Until that answer has
    // been sent, nothing more is read from the connection.
    void next_head(std::uint64_t key)
    {
        Untrusted& conn = untrusted.at(key);
        if (conn.writing || conn.due)
            return;
        const std::size_t head_end = conn.in.find("\r\n\r\n");
        if (head_end == std::string::npos && conn.in.size() <= kMaxHead)
            return;
        std::optional<Request> req;
        if (head_end != std::string::npos) {
            req = parse_head(std::string_view(conn.in).substr(0, head_end + 2));
            conn.in.erase(0, head_end + 4);
        }
        if (head_end == std::string::npos) {
            conn.due = refusal(431);
        } else if (!req) {
            conn.due = refusal(400);
        } else if (shows_token(*req)) {
            poller->unwatch(*conn.connection);
            TrustedJob job{std::move(conn.connection), std::move(*req), std::move(conn.in)};
            drop(key);
            hand_over(std::move(job));
            return;
        } else {
            conn.due = plain_answer(*req);
            if (lower(req->header("connection")) == "close")
                conn.due->close = true;
        }
        // The answer is owed now: the head deadline no longer applies.
        set_deadline(conn, limits.write_stall_timeout);
        if (!poller->rewatch(*conn.connection, key, platform::TcpPoller::Interest::Write)) {
            drop(key);
            return;
        }
        queue_answer(key, conn);
    }

    void queue_answer(std::uint64_t key, Untrusted& conn)
    {
        if (conn.queued)
            return;
        conn.queued = true;
        answer_queue.push_back(key);
    }

    // Sends answers in turn, one step per connection, within the turn's
    // budget; what is left waits for the next turn.
    void send_answers()
    {
        std::size_t steps = 0;
        std::size_t bytes = 0;
        while (!answer_queue.empty() && steps < kAnswerStepsPerTurn && bytes < kAnswerBytesPerTurn) {
            const std::uint64_t key = answer_queue.front();
            answer_queue.pop_front();
            auto it = untrusted.find(key);
            if (it == untrusted.end() || !it->second.queued)
                continue;  // dropped meanwhile
            it->second.queued = false;
            ++steps;
            bytes += answer_step(key, it->second, std::min(kAnswerBytesPerStep, kAnswerBytesPerTurn - bytes));
        }
    }

    // Begins the connection's due answer or goes on with the one under way,
    // sending at most `budget` bytes; the bytes sent.
    std::size_t answer_step(std::uint64_t key, Untrusted& conn, std::size_t budget)
    {
        if (!conn.writing) {
            if (!conn.due)
                return 0;
            Response res = std::move(*conn.due);
            conn.due.reset();
            conn.writing = true;
            conn.out = head_of(res, true);
            if (res.shared_body)
                conn.out_shared = std::move(res.shared_body);
            else
                conn.out += res.body;
            conn.sent = 0;
            conn.close_after = res.close;
            set_deadline(conn, limits.write_stall_timeout);
        }
        std::size_t sent_now = 0;
        const std::size_t head_size = conn.out.size();
        const std::size_t total = head_size + (conn.out_shared ? conn.out_shared->size() : 0);
        while (conn.sent < total && sent_now < budget) {
            std::string_view rest = conn.sent < head_size
                                        ? std::string_view(conn.out).substr(conn.sent)
                                        : std::string_view(*conn.out_shared).substr(conn.sent - head_size);
            rest = rest.substr(0, budget - sent_now);
            auto n = conn.connection->try_write(rest);
            if (!n) {
                drop(key);
                return sent_now;
            }
            if (*n == 0)
                return sent_now;  // the socket is full: its room to write queues it again
            conn.sent += *n;
            sent_now += *n;
            set_deadline(conn, limits.write_stall_timeout);
            made_progress(conn);
        }
        if (conn.sent < total) {
            queue_answer(key, conn);  // the step's budget is spent
            return sent_now;
        }
        if (conn.close_after) {
            drop(key);
            return sent_now;
        }
        conn.writing = false;
        conn.out.clear();
        conn.out_shared.reset();
        set_deadline(conn, limits.head_timeout);
        if (!poller->rewatch(*conn.connection, key, platform::TcpPoller::Interest::Read)) {
            drop(key);
            return sent_now;
        }
        next_head(key);
        return sent_now;
    }

    // ---- the token holder's connections ---------------------------------

    void hand_over(TrustedJob job)
    {
        std::lock_guard lock(connections_mutex);
        if (stopping)
            return;
        if (live >= limits.trusted_connections) {
            waiting.push_back(std::move(job));
            return;
        }
        ++live;
        connections.insert(job.connection.get());
        std::thread([this, first = std::move(job)]() mutable {
            std::optional<TrustedJob> job(std::move(first));
            while (job) {
                serve(*job->connection, std::move(job->request), std::move(job->pending));
                std::lock_guard next(connections_mutex);
                connections.erase(job->connection.get());
                job.reset();
                if (!waiting.empty() && !stopping) {
                    job.emplace(std::move(waiting.front()));
                    waiting.pop_front();
                    connections.insert(job->connection.get());
                }
            }
            // The last touch of this object: stop() may return right after.
            std::lock_guard done(connections_mutex);
            --live;
            connections_done.notify_all();
        }).detach();
    }

    // Requests of one token holder's connection, from the one it was handed
    // over with, until either side ends it.
    void serve(platform::TcpConnection& connection, Request first, std::string pending)
    {
        std::optional<Request> req(std::move(first));
        for (;;) {
            Response res;
            if (is_stream(*req)) {
                if (req->method != "GET") {
                    write(connection, refusal(405));
                    return;
                }
                stream_events(connection, *req);
                return;
            }
            if (is_command(*req) && req->method == "POST")
                res = handle_ipc(connection, *req, pending);
            else
                res = plain_answer(*req);
            if (lower(req->header("connection")) == "close")
                res.close = true;
            if (!write(connection, res) || res.close)
                return;

            const Clock::time_point head_deadline = Clock::now() + kKeepAliveTimeout;
            std::size_t head_end = std::string::npos;
            while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
                if (pending.size() > kMaxHead) {
                    write(connection, refusal(431));
                    return;
                }
                char buffer[16 * 1024];
                auto n = connection.read_some(buffer, sizeof buffer, head_deadline);
                if (!n || *n == 0)
                    return;
                pending.append(buffer, *n);
            }
            req = parse_head(std::string_view(pending).substr(0, head_end + 2));
            pending.erase(0, head_end + 4);
            if (!req) {
                write(connection, refusal(400));
                return;
            }
        }
    }

    static bool write(platform::TcpConnection& connection, const Response& res)
    {
        std::string head = head_of(res, true);
        const auto deadline = Clock::now() + kWriteTimeout;
        if (!connection.write_all(head, deadline))
            return false;
        return static_cast<bool>(connection.write_all(res.payload(), deadline));
    }

    // Reads exactly `length` body bytes: what `pending` holds first. The
    // buffer grows with what has arrived, never ahead of it by more than
    // that much again (and a first step), so a size that is only declared
    // costs nothing.
    static bool read_body(platform::TcpConnection& connection, std::string& pending, std::size_t length,
                          std::string& body)
    {
        const std::size_t from_pending = std::min(length, pending.size());
        body.assign(pending, 0, from_pending);
        pending.erase(0, from_pending);
        std::size_t have = from_pending;
        while (have < length) {
            if (body.size() == have)
                body.resize(std::min(length, have + std::max(have, kBodyGrowth)));
            auto n = connection.read_some(body.data() + have, body.size() - have, Clock::now() + kBodyStallTimeout);
            if (!n || *n == 0)
                return false;
            have += *n;
        }
        return true;
    }

    // Feeds a streamed command's body from the connection into its pipe
    // until every declared byte is in, the command has answered (the pipe
    // closes and `answered` is woken), or the sender stops. True when the
    // whole body was taken off the connection.
    static bool feed_body(platform::TcpConnection& connection, std::string& pending, app::BodyPipe& pipe,
                          platform::Waker& answered)
    {
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(pipe.unpushed(), pending.size()));
        if (first > 0) {
            if (!pipe.push(std::string_view(pending).substr(0, first)))
                return false;
            pending.erase(0, first);
        }
        char buffer[64 * 1024];
        while (pipe.unpushed() > 0) {
            // The command reads at its own pace (a slow disk is no fault of
            // the sender's): wait for room as long as it takes.
            switch (pipe.wait_for_room(Clock::now() + kBodyStallTimeout)) {
            case app::BodyPipe::Wait::Closed:
                return false;
            case app::BodyPipe::Wait::TimedOut:
                continue;
            case app::BodyPipe::Wait::Room:
                break;
            }
            const auto event = connection.wait(answered, std::chrono::ceil<std::chrono::milliseconds>(kBodyStallTimeout));
            if (event == platform::TcpConnection::Event::Woken)
                continue;
            if (event == platform::TcpConnection::Event::Timeout) {
                pipe.fail("timed out");
                return false;
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>({pipe.unpushed(), pipe.room(), sizeof buffer}));
            auto n = connection.try_read(buffer, std::max<std::size_t>(want, 1));
            if (!n) {
                pipe.fail(std::move(n).error());
                return false;
            }
            if (!*n && event != platform::TcpConnection::Event::Closed)
                continue;
            if (!*n || **n == 0) {
                pipe.fail("the connection ended before the whole body arrived");
                return false;
            }
            if (!pipe.push(std::string_view(buffer, **n)))
                return false;
        }
        return true;
    }

    // A share of the bodies-in-flight budget, for as long as a request runs.
    class BodyReservation {
    public:
        BodyReservation(Impl& impl, std::uint64_t size) : m_impl(impl)
        {
            std::lock_guard lock(impl.bodies_mutex);
            if (size > impl.limits.bodies_in_flight - impl.bodies_reserved)
                return;
            impl.bodies_reserved += size;
            m_size = size;
            m_held = true;
        }
        ~BodyReservation()
        {
            if (!m_held)
                return;
            std::lock_guard lock(m_impl.bodies_mutex);
            m_impl.bodies_reserved -= m_size;
        }
        BodyReservation(const BodyReservation&) = delete;
        BodyReservation& operator=(const BodyReservation&) = delete;
        explicit operator bool() const { return m_held; }

    private:
        Impl& m_impl;
        std::uint64_t m_size = 0;
        bool m_held = false;
    };

    // ---- commands -----------------------------------------------------

    Response handle_ipc(platform::TcpConnection& connection, const Request& req, std::string& pending)
    {
        // Host, Origin and token come first: no body byte is read before.
        if (auto refused = admission(req, bearer(req)))
            return *refused;

        // The raw request target, decoded once exactly as the window transport
        // decodes its command path, so both answer odd names alike.
        std::optional<std::string> name = command_name(std::string_view(req.target).substr(ipc_prefix.size()));
        if (!name)
            return json_status(400, app::Reply::error("Invalid command name").body, true);

        if (req.has("transfer-encoding"))
            return refusal(411);
        std::size_t length = 0;
        if (req.has("content-length")) {
            const std::optional<std::uint64_t> declared = parse_digits_u64(req.header("content-length"));
            if (!declared)
                return refusal(400);
            length = static_cast<std::size_t>(*declared);
        }
        const app::CommandSpec* spec = router.find(*name);
        if (length > body_limit(spec))
            return refusal(413);
        // A streamed command's raw body goes to the command as it arrives and
        // is never held here, so it takes no share of the bodies in flight.
        const bool raw = req.header("content-type") == "application/octet-stream";
        const bool streamed = raw && spec && spec->streamed_body;
        std::optional<BodyReservation> reservation;
        if (!streamed && !reservation.emplace(*this, length)) {
            Response busy = json_status(
                503, app::Reply::error("Er worden al te veel gegevens tegelijk ontvangen. Probeer het zo opnieuw.").body,
                true);
            busy.headers.emplace_back("Retry-After", "1");
            return busy;
        }
        if (lower(req.header("expect")) == "100-continue" &&
            !connection.write_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kWriteTimeout))
            return refusal(400);

        app::Call call;
        call.name = std::move(*name);
        for (const auto& [header, value] : req.headers)
            call.headers[header] = value;
        std::shared_ptr<app::BodyPipe> stream;
        std::string body;
        if (streamed) {
            stream = std::make_shared<app::BodyPipe>(length);
            call.body_stream = stream;
            call.payload = std::string();
        } else if (!read_body(connection, pending, length, body)) {
            return refusal(400);
        } else if (raw) {
            call.payload = std::move(body);
        } else {
            auto node = router.parse_payload(call.name, body);
            if (!node)
                return json_status(400, app::Reply::error(node.error().text()).body, false);
            std::string().swap(body);  // the parsed form is all that is kept
            call.payload = std::move(node).value();
        }

        std::promise<app::Reply> promise;
        auto answered = promise.get_future();
        auto answer_came = std::make_shared<platform::Waker>();
        std::string called = call.name;
        bool handled = router.dispatch(std::move(call), [&promise, answer_came](app::Reply reply) {
            promise.set_value(std::move(reply));
            answer_came->wake();
        });
        if (!handled)
            return json_status(400, app::Reply::error(app::Router::not_found_text(called)).body, stream != nullptr);
        // This connection's thread reads the body; the command only waits
        // for the bytes it has been handed.
        const bool whole_body = !stream || feed_body(connection, pending, *stream, *answer_came);
        app::Reply reply = answered.get();
        // Body bytes left on the connection would be taken for the next
        // request: the connection ends with this answer.
        const bool unread = !whole_body;
        switch (reply.kind) {
        case app::Reply::Kind::Json:
            return json_status(200, std::move(reply.body), unread);
        case app::Reply::Kind::Bytes: {
            Response res = json_status(200, std::move(reply.body), unread);
            res.content_type = "application/octet-stream";
            return res;
        }
        case app::Reply::Kind::Error:
            break;
        }
        return json_status(400, std::move(reply.body), unread);
    }

    // ---- events -------------------------------------------------------

    void stream_events(platform::TcpConnection& connection, const Request& req)
    {
        if (auto refused = admission(req, req.query_value("token"))) {
            write(connection, *refused);
            return;
        }
        auto subscriber = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(subscribers_mutex);
            if (subscribers.size() >= kMaxStreams || stopping) {
                write(connection, refusal(429));
                return;
            }
            subscribers.push_back(subscriber);
        }
        run_stream(connection, *subscriber);
        drop(subscriber);
    }
    void run_stream(platform::TcpConnection& connection, Subscriber& subscriber)
    {
        Response head;
        head.content_type = "text/event-stream";
        head.headers = {{"Cache-Control", "no-store"}};
        head.close = true;  // the stream ends with the connection
        // An opening line, so that the page knows the stream is live.
        if (!connection.write_all(head_of(head, false) + ": connected\n\n", Clock::now() + kWriteTimeout))
            return;
        for (;;) {
            std::deque<std::string> frames;
            {
                std::lock_guard lock(subscriber.mutex);
                if (subscriber.closed)
                    return;
                frames.swap(subscriber.frames);
            }
            for (const std::string& frame : frames)
                if (!connection.write_all(frame, Clock::now() + kWriteTimeout))
                    return;
            if (!frames.empty())
                continue;
            switch (connection.wait(subscriber.waker, kStreamKeepAlive)) {
            case platform::TcpConnection::Event::Closed:
                return;  // the page went away: its slot is free at once
            case platform::TcpConnection::Event::Input: {
                // A stream takes no requests; anything sent is dropped.
                char buffer[4096];
                auto n = connection.read_some(buffer, sizeof buffer, Clock::now());
                if (!n || *n == 0)
                    return;
                break;
            }
            case platform::TcpConnection::Event::Timeout:
                if (!connection.write_all(": keep-alive\n\n", Clock::now() + kWriteTimeout))
                    return;
                break;
            case platform::TcpConnection::Event::Woken:
                break;
            }
        }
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
            subscriber->waker.wake();
        }
    }

    // ---- the page -----------------------------------------------------

    Response handle_asset(const Request& req) const
    {
        if (!host_allowed(req))
            return refusal(403);
        std::optional<AssetResponse> asset = assets ? assets(req.path) : std::nullopt;
        if (!asset) {
            Response res;
            res.status = 404;
            return res;
        }
        Response res;
        res.content_type = asset->content_type;
        for (const auto& [name, value] : asset->headers)
            res.headers.emplace_back(name, value);
        res.body = std::move(asset->body);
        res.shared_body = std::move(asset->shared);
        return res;
    }
};

HttpBridge::HttpBridge(app::Router& router, app::EventSink& events, AssetSource assets, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(router, events, std::move(assets), std::move(limits)))
{
    Impl* impl = m_impl.get();
    impl->event_subscription =
        impl->events.subscribe([impl](const std::string& name, const json::Value& payload) { impl->broadcast(name, payload); });
}

HttpBridge::~HttpBridge() { stop(); }

bool HttpBridge::start()
{
    auto listener = platform::TcpListener::listen_loopback(kListenBacklog, kQuietWait);
    if (!listener)
        return false;
    m_impl->listener = std::move(listener).value();
    m_impl->port = m_impl->listener->port();
    m_impl->event_loop = std::thread([impl = m_impl.get()] { impl->run_event_loop(); });
    return true;
}

void HttpBridge::stop()
{
    if (!m_impl)
        return;
    Impl& impl = *m_impl;
    impl.events.unsubscribe(impl.event_subscription);
    if (!impl.listener)
        return;
    {
        std::lock_guard lock(impl.connections_mutex);
        impl.stopping = true;
        impl.waiting.clear();
    }
    impl.wake_loop.wake();
    if (impl.event_loop.joinable())
        impl.event_loop.join();
    {
        std::lock_guard lock(impl.subscribers_mutex);
        for (const auto& subscriber : impl.subscribers) {
            std::lock_guard inner(subscriber->mutex);
            subscriber->closed = true;
            subscriber->waker.wake();
        }
    }
    // Idle connections end at once; a command still running answers first.
    std::unique_lock lock(impl.connections_mutex);
    for (platform::TcpConnection* connection : impl.connections)
        connection->shutdown();
    impl.connections_done.wait(lock, [&] { return impl.live == 0; });
}

int HttpBridge::port() const { return m_impl->port; }
const std::string& HttpBridge::token() const { return m_impl->token; }
std::string HttpBridge::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/#token=" + m_impl->token;
}

} // namespace scribolant::shell
