/*
 * Performs one blocking HTTP exchange while a second thread watches the time limit and the
 * caller's stop token. When either fires, that thread stops the client, which ends the blocked
 * call. The call then joins the thread before reading why it ended, so the outcome flags need no
 * lock. A reply with any status counts as success.
 */
#include "summarization/termijn_stap/local_http.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace scribolant::summarization {

namespace {

// Stops the client when the limit passes or the caller gives up, whichever
// comes first; remembers which one it was.
class Watchdog {
public:
    Watchdog(httplib::Client& client, std::optional<std::chrono::milliseconds> limit, std::stop_token stop)
        : m_client(client)
    {
        // With neither a limit nor a usable token there is nothing to watch, so no thread starts
        // and finish() does nothing.
        if (!limit && !stop.stop_possible())
            return;
        const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                                    : std::chrono::steady_clock::time_point::max();
        m_thread = std::jthread([this, deadline, stop](std::stop_token done) {
            // The waits below react only to `done`, so the caller's token needs this callback to
            // wake them. It must be registered before the lock is taken: a token already stopped
            // runs the callback at once on this thread, which would then lock the mutex twice. Its
            // own locking keeps a wake-up from slipping between the test and the wait.
            std::stop_callback on_stop(stop, [this] {
                std::lock_guard wake_lock(m_mutex);
                m_wake.notify_all();
            });
            std::unique_lock lock(m_mutex);
            while (!done.stop_requested() && !stop.stop_requested()) {
                // The largest time point marks "no limit" and gets a wait without a deadline.
                if (deadline == std::chrono::steady_clock::time_point::max())
                    m_wake.wait(lock, done, [&] { return stop.stop_requested(); });
                else if (!m_wake.wait_until(lock, done, deadline, [&] { return stop.stop_requested(); }) &&
                         std::chrono::steady_clock::now() >= deadline) {
                    m_timed_out = true;
                    break;
                }
            }
            // The exchange has already ended, so the client is left alone.
            if (done.stop_requested())
                return;
            if (stop.stop_requested())
                m_cancelled = true;
            m_client.stop();
        });
    }
    ~Watchdog() { finish(); }

    void finish()
    {
        // Joining makes a second call harmless, so the destructor can repeat it after an explicit
        // finish().
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
    }
    bool timed_out() const { return m_timed_out; }
    bool cancelled() const { return m_cancelled; }

private:
    httplib::Client& m_client;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_timed_out = false;
    bool m_cancelled = false;
    std::jthread m_thread;
};

} // namespace

Result<LocalHttpResponse, LocalHttpFailure> local_http_call(std::string_view base_url, const LocalHttpRequest& request)
{
    httplib::Client client{std::string(base_url)};
    client.set_follow_location(false);
    client.set_keep_alive(false);
    // The limit (or the caller) bounds the exchange; the client's own per-read
    // limits must not cut a long generation short.
    const auto generous = request.limit ? *request.limit + std::chrono::seconds(1) : std::chrono::hours(24);
    // The extra second outweighs the rounding down, so the watchdog's limit comes first: 2500 ms
    // becomes 3500 ms, then 3 s. Without a limit the read timeout is a day, while connecting is
    // held between 1 and 60 s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(generous).count();
    client.set_connection_timeout(static_cast<time_t>(std::max<long long>(1, std::min<long long>(secs, 60))));
    client.set_read_timeout(static_cast<time_t>(secs));
    client.set_write_timeout(static_cast<time_t>(secs));

    if (request.stop.stop_requested())
        return Err(LocalHttpFailure{LocalHttpFailure::Kind::Cancelled, "request abandoned", false, false, false});

    // Declared after the client it refers to, so it is destroyed first, and started before the
    // exchange so that connecting is covered too.
    Watchdog watchdog(client, request.limit, request.stop);
    // Any method other than "GET" is sent as a POST with a JSON body.
    httplib::Result result = request.method == "GET"
                                 ? client.Get(request.path.c_str())
                                 : client.Post(request.path.c_str(), request.body, "application/json");
    watchdog.finish();

    // Tested before the result, because a stopped client also reports an error, which would
    // otherwise look like a network failure. Cancellation wins when both flags are set.
    if (watchdog.cancelled())
        return Err(LocalHttpFailure{LocalHttpFailure::Kind::Cancelled, "request abandoned", false, false, false});
    if (watchdog.timed_out())
        return Err(LocalHttpFailure{LocalHttpFailure::Kind::TimedOut, "time limit reached", false, true, false});
    if (!result) {
        const httplib::Error error = result.error();
        LocalHttpFailure failure;
        failure.text = httplib::to_string(error);
        // A connection timeout sets both the connect and the timeout flag; a read error sets none
        // of the three.
        failure.is_connect = error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout;
        failure.is_timeout = error == httplib::Error::ConnectionTimeout;
        failure.is_request = error == httplib::Error::Write;
        return Err(std::move(failure));
    }
    // Statuses such as 404 or 500 arrive here as well, so the caller must check them.
    return LocalHttpResponse{result->status, result->body};
}

std::string http_status_text(int status)
{
    static const std::pair<int, const char*> phrases[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
        {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    // A listed code gives "404 Not Found"; an unlisted one such as 418 gives "418 <unknown status
    // code>".
    for (const auto& [code, phrase] : phrases)
        if (code == status)
            return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

} // namespace scribolant::summarization
