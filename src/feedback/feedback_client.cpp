/*
 * Checks a feedback message, stores it in the queue on disk, and then tries to deliver it at once
 * over libcurl. The record is saved before the first request, so a failed or interrupted delivery
 * leaves it for a later flush. An answer becomes an optional FeedbackError, where nothing means
 * delivered, and outcome_class reduces that to what happens to the queued record. The queue lock
 * is taken for short reads and updates and released during the request, so the queue is loaded
 * afresh after each wait.
 */
#include "feedback/feedback_client.h"

#include "common/crypto.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/system_info.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace scribolant::feedback {

namespace {

// This budget covers the whole delivery, redirects included, and not each request by itself.
constexpr long request_timeout_ms = 15000;
// Counts followed redirects, so one delivery makes at most 11 requests.
constexpr int max_redirects = 10;

// Both parts are in lower case, so callers can compare them directly. The port is dropped, and an
// IPv6 host keeps its brackets.
struct Url {
    std::string scheme, host;
};

std::optional<Url> split_url(std::string_view url)
{
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos)
        return std::nullopt;
    Url parts{utf8::to_lower(url.substr(0, colon)), {}};
    std::string_view rest = url.substr(colon + 3);
    // The path, query and fragment go first, so an '@' or ':' in them cannot be taken for part of
    // the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        return std::nullopt;  // no user information in our addresses
    // An IPv6 address holds colons itself, so it ends at ']' and not at the first ':'. Without a
    // ']' the npos + 1 wraps to 0 and the host comes out empty.
    if (!rest.empty() && rest.front() == '[')
        parts.host = std::string(rest.substr(0, rest.find(']') + 1));
    else
        parts.host = std::string(rest.substr(0, rest.find(':')));
    parts.host = utf8::to_lower(parts.host);
    return parts;
}

// Compares exact text and expects the lower-case host from split_url, which is why the IPv6 form
// has brackets here.
bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Whether a redirect may be followed from a client whose base is `base`.
bool redirect_allowed(const Url& base, std::string_view target)
{
    auto url = split_url(target);
    if (!url || url->host.empty())
        return false;
    // An https target may be on any host. The base matters only for plain http.
    if (url->scheme == "https")
        return true;
    return url->scheme == "http" && base.scheme == "http" && is_loopback_host(base.host) && is_loopback_host(url->host);
}

// The libcurl write callback, which may run several times for one body, so it appends. Returning
// anything other than the byte count received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Reply {
    long status = 0;
    std::string body;
    std::string location;
};

// Reads the "code" text from an error body. Bad JSON, a missing or non-text "status", or an absent
// or null "code" gives nothing, and classify then falls back on the HTTP status.
std::optional<std::string> api_code(const std::string& body)
{
    auto node = json::parse(body);
    if (!node || !node->is_object())
        return std::nullopt;
    auto record = json::Record::open(*node, "struct ApiResponse", {"status", "code"});
    if (!record)
        return std::nullopt;
    auto status = record->required("status");
    if (!status || !json::read_string(**status))
        return std::nullopt;
    const json::Node* code = record->optional_non_null("code");
    if (!code)
        return std::nullopt;
    auto text = json::read_string(*code);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Only status 200 counts as delivered; a 201 or 204 ends as Unexpected. For 400 and 404 the status
// alone decides the kind, and the body only chooses between the server's code and "HTTP 400" or
// "HTTP 404" as the detail.
std::optional<FeedbackError> classify(const Reply& reply)
{
    const long status = reply.status;
    if (status == 200)
        return std::nullopt;
    const std::string http = fmt::format("HTTP {}", status);
    switch (status) {
    case 429: return FeedbackError{FeedbackErrorKind::RateLimited, {}};
    case 400: {
        const bool named = api_code(reply.body) == std::optional<std::string>("validation_error");
        return FeedbackError{FeedbackErrorKind::Validation, named ? "validation_error" : http};
    }
    case 404: {
        const bool named = api_code(reply.body) == std::optional<std::string>("auth_failed");
        return FeedbackError{FeedbackErrorKind::AuthFailed, named ? "auth_failed" : http};
    }
    case 413: return FeedbackError{FeedbackErrorKind::PayloadTooLarge, {}};
    case 415: return FeedbackError{FeedbackErrorKind::UnsupportedMediaType, {}};
    default: break;
    }
    if (status >= 500 && status <= 599)
        return FeedbackError{FeedbackErrorKind::Server, http};
    return FeedbackError{FeedbackErrorKind::Unexpected, http};
}

} // namespace

std::string FeedbackError::display() const
{
    switch (kind) {
    case FeedbackErrorKind::Network: return "Netwerkfout: " + detail;
    case FeedbackErrorKind::RateLimited: return "Rate limited";
    case FeedbackErrorKind::Validation: return "Validatiefout: " + detail;
    case FeedbackErrorKind::AuthFailed: return "Authenticatie mislukt: " + detail;
    case FeedbackErrorKind::PayloadTooLarge: return "Payload te groot";
    case FeedbackErrorKind::UnsupportedMediaType: return "Unsupported media type";
    case FeedbackErrorKind::Server: return "Serverfout: " + detail;
    case FeedbackErrorKind::Unexpected: return "Onverwacht antwoord: " + detail;
    }
    return detail;
}

// Decides the fate of a queued record. Permanent covers the refusals where sending the same record
// again is considered pointless. RateLimited, Server and Unexpected fall to the default, so a
// refused redirect or a libcurl error outside the network list is tried again later.
OutcomeClass outcome_class(const std::optional<FeedbackError>& error)
{
    if (!error)
        return OutcomeClass::Delivered;
    switch (error->kind) {
    case FeedbackErrorKind::Network: return OutcomeClass::Offline;
    case FeedbackErrorKind::Validation:
    case FeedbackErrorKind::AuthFailed:
    case FeedbackErrorKind::PayloadTooLarge:
    case FeedbackErrorKind::UnsupportedMediaType: return OutcomeClass::Permanent;
    default: return OutcomeClass::Retryable;
    }
}

std::string feedback_server_url()
{
    const char* configured = std::getenv("SCRIBOLANT_SERVER_URL");
    if (!configured || !*configured)
        return std::string(default_server_url);
    std::string url = configured;
    // The endpoint path starts with "/", so a trailing one here would double it. A value of
    // slashes only becomes empty, fails split_url and leads to the default.
    while (url.ends_with('/'))
        url.pop_back();
    auto parts = split_url(url);
    if (parts && !parts->host.empty() &&
        (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host))))
        return url;
    diag::err("[Feedback] WARNING: SCRIBOLANT_SERVER_URL ignored (only https, or http to this machine)");
    return std::string(default_server_url);
}

Result<FeedbackClient, FeedbackError> build_feedback_client()
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return Err(FeedbackError{FeedbackErrorKind::Unexpected, "HTTP client init failed: curl_global_init"});
    return FeedbackClient{feedback_server_url()};
}

// The version comes from the running program and not from the payload, so a record queued by an
// earlier version is sent with the current one. The "contact_email" key is left out when there is
// no address.
std::string feedback_payload_json(const FeedbackPayload& payload)
{
    json::Value value = json::Value::object();
    value["idempotency_key"] = payload.idempotency_key;
    value["machine_id"] = payload.machine_id;
    value["category"] = payload.category;
    value["message"] = payload.message;
    value["app_version"] = std::string(app_version);
    value["os_version"] = payload.os_version;
    value["contact_opt_in"] = payload.contact_opt_in;
    if (payload.contact_email)
        value["contact_email"] = *payload.contact_email;
    return json::write(value, json::Style::Compact);
}

// The record's id serves as the idempotency key, so every attempt for one record carries the same
// key, whether it comes from submit_feedback or from a flush. The machine id and system version
// are read at the time of sending and are not stored in the queue.
FeedbackPayload payload_for(const QueuedFeedback& item)
{
    return {item.id, installation_id(), item.category, item.message, platform::read_windows_version(),
            item.contact_opt_in, item.contact_email};
}

// Sends the payload and follows redirects itself, so that each target passes redirect_allowed
// before anything is sent to it. It takes no queue lock and may block for the full time budget.
std::optional<FeedbackError> submit_feedback_item(const FeedbackClient& client, const FeedbackPayload& payload)
{
    const auto base = split_url(client.base_url);
    if (!base)
        return FeedbackError{FeedbackErrorKind::Unexpected, "invalid base URL"};
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return FeedbackError{FeedbackErrorKind::Unexpected, "HTTP client init failed: curl_easy_init"};
    // libcurl keeps only a pointer to the body and the header list, so both must outlive every
    // round of the loop.
    const std::string body = feedback_payload_json(payload);
    const std::string user_agent = "Scribolant/" + std::string(app_version);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_timeout_ms);

    std::string url = client.base_url + "/api/feedback";
    bool post = true;
    for (int redirects = 0;; ++redirects) {
        // Clears the options of the previous round. Without this, a GET after a 303 would still
        // carry the POST settings and the message body.
        curl_easy_reset(curl.get());
        Reply reply;
        // Each round gets what is left of the shared budget: if the first request took 4 s, the
        // second may take about 11 s.
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // The asterisk matches every host, so proxies, including those set in the environment, are
        // bypassed.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent.c_str());
        // Zero would mean no time limit to libcurl, so a spent budget is passed as 1 ms.
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, std::max(left, 1L));
        // Keeps libcurl from using signals for its timeouts, which matters in a program with
        // several threads.
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        if (post) {
            curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
            // The explicit size makes libcurl send exactly these bytes and not measure the text up
            // to a zero byte.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        const CURLcode code = curl_easy_perform(curl.get());
        if (code != CURLE_OK) {
            // These codes mean the server was not reached or the connection broke, and they lead
            // to the Offline outcome. Others, such as a certificate error, become Unexpected and
            // so Retryable.
            const bool network = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT ||
                                 code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_SEND_ERROR ||
                                 code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
            return FeedbackError{network ? FeedbackErrorKind::Network : FeedbackErrorKind::Unexpected,
                                 curl_easy_strerror(code)};
        }
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        // With automatic following left off, libcurl reports here the absolute address it would
        // have gone to. The text belongs to the handle, so it is copied into url before the next
        // reset.
        char* location = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        const bool redirect = reply.status == 301 || reply.status == 302 || reply.status == 303 ||
                              reply.status == 307 || reply.status == 308;
        // A redirect status without a target is classified like any other answer and ends as
        // Unexpected.
        if (!redirect || !location)
            return classify(reply);
        if (redirects >= max_redirects)
            return FeedbackError{FeedbackErrorKind::Unexpected, "too many redirects"};
        if (!redirect_allowed(*base, location))
            return FeedbackError{FeedbackErrorKind::Unexpected, "redirect refused: " + std::string(location)};
        url = location;
        // Only 307 and 308 keep the method and body. After 301, 302 or 303 the next request is a
        // GET, and a later 307 does not turn it back into a POST.
        post = post && (reply.status == 307 || reply.status == 308);
    }
}

// Only the length of the stored text is checked, 36 being that of a UUID in text form. If the file
// can be neither read nor created, the fresh id is still returned but not kept.
std::string installation_id()
{
    const std::filesystem::path path = platform::data_dir() / "installation_id";
    if (auto stored = platform::read_whole_file(path); stored && stored->size() == 36)
        return *stored;
    (void)platform::ensure_dir(path.parent_path());
    const std::string id = crypto::random_uuid_v4();
    // Creation fails when the file already exists, so of two callers arriving together one writes
    // its id and the other reads that one.
    if (auto file = platform::File::create_new(path)) {
        (void)file->write_all(id);
        (void)file->close();
    } else if (auto other = platform::read_whole_file(path); other && other->size() == 36) {
        return *other;  // made by a concurrent caller
    }
    return id;
}

// An Err holds text about rejected input or a failed save; delivery trouble is reported through
// the status of a normal result. The caller must not hold the queue lock, because this function
// and enqueue_feedback both take it.
Result<SubmitFeedbackResult, std::string> submit_feedback(std::string_view category, std::string_view message,
                                                          bool contact_opt_in,
                                                          const std::optional<std::string>& contact_email,
                                                          const Clock& clock)
{
    if (category != "IDEA" && category != "PROBLEM" && category != "GENERAL")
        return Err_text("Ongeldige categorie");
    const std::string_view trimmed = utf8::trim(message);
    // Counts Unicode scalars and not bytes, so 5000 letters "é" pass although they fill 10000
    // bytes. The address limit below counts bytes.
    const std::size_t characters = utf8::scalar_count(trimmed);
    if (characters < 1 || characters > 5000)
        return Err_text("Bericht moet tussen 1 en 5000 tekens zijn");
    // Stays empty without opt-in, even when the caller passed an address, so that address is
    // neither stored nor sent.
    std::optional<std::string> email;
    if (contact_opt_in) {
        if (!contact_email)
            return Err_text("E-mailadres is verplicht bij contact opt-in");
        const std::string_view address = utf8::trim(*contact_email);
        if (address.empty() || address.size() > 254 || address.find('@') == std::string_view::npos)
            return Err_text("Ongeldig e-mailadres");
        email = std::string(address);
    }

    // Counts failed records as well as pending ones, and reads the file without the lock.
    const auto queue_size = [] { return static_cast<std::uint32_t>(load_feedback_queue().size()); };
    auto queued = enqueue_feedback(category, trimmed, contact_opt_in, email, clock);
    if (!queued) {
        if (queued.error() == "queue_full")
            return SubmitFeedbackResult{"queue_full", queue_size()};
        return Err(queued.error());
    }
    const std::string id = queued->id;

    // Enqueuing released the lock, so a background flush may have handled the record already. The
    // payload is therefore built from the queue as it stands now.
    std::optional<FeedbackPayload> payload;
    {
        std::lock_guard lock(feedback_queue_lock());
        for (const QueuedFeedback& item : load_feedback_queue())
            if (item.id == id)
                payload = payload_for(item);
    }
    // A record that has left the queue is taken as sent, since a flush removes what it delivered.
    if (!payload)
        return SubmitFeedbackResult{"sent", queue_size()};
    auto client = build_feedback_client();
    if (!client)
        return SubmitFeedbackResult{"queued", queue_size()};

    // The lock is free here, so other callers can use the queue while the request waits.
    const std::optional<FeedbackError> error = submit_feedback_item(*client, *payload);
    const OutcomeClass outcome = outcome_class(error);
    std::string status;
    {
        std::lock_guard lock(feedback_queue_lock());
        // Being offline leaves the record untouched: this attempt does not count as a retry and
        // sets no waiting time.
        if (outcome == OutcomeClass::Offline) {
            status = "queued_offline";
        } else {
            // The queue may have changed during the request, so the outcome is applied by id to a
            // fresh copy. Saving an older copy would undo those changes.
            std::vector<QueuedFeedback> queue = load_feedback_queue();
            // A refusal for good is reported to the user now, whose text stays
            // in the form; a copy that can never be delivered is not kept.
            if (outcome == OutcomeClass::Delivered || outcome == OutcomeClass::Permanent) {
                std::erase_if(queue, [&](const QueuedFeedback& item) { return item.id == id; });
            } else {
                for (QueuedFeedback& item : queue) {
                    if (item.id != id)
                        continue;
                    // The count rises before the delay is chosen: going from 0 to 1 gives a wait
                    // of 300 seconds.
                    ++item.retry_count;
                    item.next_retry_after = feedback_next_retry_after(item.retry_count, clock);
                    if (item.retry_count > 4)
                        item.status.failed_reason = "max_retries";
                }
            }
            const bool saved = save_feedback_queue(queue).has_value();
            // If the save fails, the file still holds the record, so "queued" is reported even
            // after a delivery or a final refusal.
            status = outcome == OutcomeClass::Delivered ? (saved ? "sent" : "queued")
                     : outcome == OutcomeClass::Permanent ? (saved ? "failed" : "queued")
                                                          : "queued";
        }
    }
    return SubmitFeedbackResult{status, queue_size()};
}

} // namespace scribolant::feedback
