/*
 * Fetches a small JSON manifest with one blocking libcurl request and reduces it to a status word.
 * read_update_trigger turns the caller's JSON into a trigger; check_for_update sends the request,
 * while collect gathers the capped body, then compares versions through parse_version. Failures
 * after the trigger is accepted leave through failed, which logs the reason and returns a bare
 * "failed". update_check_value turns the result back into JSON for the caller.
 */
#include "version/update_check.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "common/version.h"
#include "feedback/feedback_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace scribolant::version {

namespace {

// Applied twice: to the length the server declares, and in collect to the bytes that really
// arrive.
constexpr std::size_t body_limit = 16384;

// too_large records why collect stopped, because libcurl reports a refused write only as a general
// write error.
struct Body {
    std::string bytes;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out)
{
    auto* body = static_cast<Body*>(out);
    // Checked before the append, so bytes never grows past the limit: a body of exactly 16384
    // bytes passes, one more byte ends the transfer. This also covers responses that declare no
    // length.
    if (body->bytes.size() + size * count > body_limit) {
        body->too_large = true;
        return 0;  // stops the transfer
    }
    body->bytes.append(data, size * count);
    return size * count;
}

// The reason goes to the log only; the caller cannot tell one failure from another.
UpdateCheckResult failed(std::string_view reason)
{
    diag::err(fmt::format("update-check failed: {}", reason));
    return {"failed", {}, std::nullopt};
}

bool is_control_or_bidi(char32_t c)
{
    // A line feed is the one control character allowed; tab and carriage return are refused below.
    if (c == '\n')
        return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    // Direction marks, embeddings, overrides and isolates, which can make text show in another
    // order than it is stored.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::optional<Version> parse_version(std::string_view text)
{
    Version version{};
    std::size_t part = 0;
    for (std::size_t start = 0;; ++part) {
        const std::size_t dot = text.find('.', start);
        // Must come before the store below, or a fourth part would be written past the end of the
        // array.
        if (part >= 3)
            return std::nullopt;
        // For the last piece dot is npos; the count is then larger than what remains, and substr
        // cuts it to the end of the text.
        std::string_view piece = text.substr(start, dot - start);
        if (!piece.empty() && piece.front() == '+')
            piece.remove_prefix(1);
        if (piece.empty())
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // value was at most 0xFFFFFFFF before this digit, so the 64-bit multiplication cannot
            // wrap before the check.
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        version[part] = static_cast<std::uint32_t>(value);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // part is the index of the last piece, not the count: "1.2.3" leaves the loop with 2, "1.2"
    // with 1.
    if (part != 2)
        return std::nullopt;
    return version;
}

// Refuses the text as a whole instead of repairing it, and returns an accepted text untrimmed. A
// null pointer or a node that is not a string gives none.
std::optional<std::string> sanitize_announcement_text(const json::Node* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto text = json::read_string(*value);
    // The limit counts code points, not bytes: 300 two-byte letters pass although they take 600
    // bytes.
    if (!text || utf8::trim(*text).empty() || utf8::scalar_count(*text) > 300)
        return std::nullopt;
    for (char32_t c : utf8::to_u32(*text))
        if (is_control_or_bidi(c))
            return std::nullopt;
    return *text;
}

json::Read<UpdateTrigger> read_update_trigger(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "enum UpdateCheckTrigger", {"kind", "enabled"}));
    const json::Node* kind = TRY(record.required("kind"));
    const std::string text = TRY(json::read_string(*kind));
    // Returns before `enabled` is read; that field is required for "startup" only.
    if (text == "manual")
        return UpdateTrigger::Manual;
    if (text != "startup")
        return Err(json::invalid_value(*kind, "`startup` or `manual`"));
    const bool enabled = TRY(json::read_bool(*TRY(record.required("enabled"))));
    return enabled ? UpdateTrigger::Startup : UpdateTrigger::StartupDisabled;
}

UpdateCheckResult check_for_update(UpdateTrigger trigger)
{
    if (trigger == UpdateTrigger::StartupDisabled)
        return {"skipped", {}, std::nullopt};
    // Dereferenced without a check, so app_version must stay three plain numbers; a suffix such as
    // "-beta" would give no value here.
    const Version current = *parse_version(app_version);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return failed("client-build");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return failed("client-build");
    const std::string url = feedback::feedback_server_url() + "/version.json";
    const std::string user_agent = std::string("Scribolant/") + app_version;
    Body body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The asterisk matches every host, so proxies from the environment are not used.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a plain 3xx status and is reported further down.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, trigger == UpdateTrigger::Manual ? 10000L : 3000L);
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads run.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // A declared length above the limit ends the transfer before any body byte.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Tested ahead of the general error, or a body stopped by collect would be reported as
    // "network".
    if (code == CURLE_FILESIZE_EXCEEDED || body.too_large)
        return failed("too-large");
    if (code == CURLE_OPERATION_TIMEDOUT)
        return failed("timeout");
    if (code != CURLE_OK)
        return failed("network");

    if (status >= 300 && status <= 399)
        return failed("redirect");
    // A 404 is a normal answer when its body is {"error":"no_release"}: nothing has been
    // published, so the result is "up-to-date". Another error text, or a missing or null one, is
    // "http-status".
    if (status == 404) {
        auto node = json::parse(body.bytes);
        if (!node || !node->is_object())
            return failed("invalid-json");
        auto record = json::Record::open(*node, "struct ErrorBody", {"error"});
        if (!record)
            return failed("invalid-json");
        std::optional<std::string> error;
        if (const json::Node* value = record->optional_non_null("error")) {
            auto text = json::read_string(*value);
            if (!text)
                return failed("invalid-json");
            error = *text;
        }
        if (error == std::optional<std::string>("no_release"))
            return {"up-to-date", {}, std::nullopt};
        return failed("http-status");
    }
    if (status != 200)
        return failed("http-status");

    auto node = json::parse(body.bytes);
    if (!node || !node->is_object())
        return failed("invalid-json");
    auto record = json::Record::open(*node, "struct VersionManifest",
                                     {"schema", "latest_version", "announced_version", "announcement_text"});
    if (!record)
        return failed("invalid-json");
    auto schema_node = record->required("schema");
    auto latest_node = record->required("latest_version");
    if (!schema_node || !latest_node)
        return failed("invalid-json");
    auto schema = json::read_u64(**schema_node);
    auto latest_text = json::read_string(**latest_node);
    std::optional<std::string> announced_text;
    if (const json::Node* announced = record->optional_non_null("announced_version")) {
        auto text = json::read_string(*announced);
        if (!text)
            return failed("invalid-json");
        announced_text = *text;
    }
    if (!schema || !latest_text)
        return failed("invalid-json");
    // Comes before the version texts are parsed, so a manifest with schema 2 is reported as
    // "schema" even if its versions have another form.
    if (*schema != 1)
        return failed("schema");
    // Parsed even when nothing is announced, so a malformed latest_version is still a failure.
    const auto latest = parse_version(*latest_text);
    if (!latest)
        return failed("invalid-version");
    if (!announced_text)
        return {"up-to-date", {}, std::nullopt};
    const auto announced = parse_version(*announced_text);
    if (!announced)
        return failed("invalid-version");
    if (*announced > *latest)
        return failed("announced-above-latest");
    // The announced version decides, not the latest: with 1.3.0 running, 1.5.0 latest and 1.3.0
    // announced, the answer is "up-to-date". An unusable announcement text drops the text but
    // keeps the update.
    if (*announced > current)
        return {"update-available", *announced_text, sanitize_announcement_text(record->optional("announcement_text"))};
    return {"up-to-date", {}, std::nullopt};
}

json::Value update_check_value(const UpdateCheckResult& result)
{
    json::Value value = json::Value::object();
    value["status"] = result.status;
    value["current"] = app_version;
    // The two extra fields appear for this status only; text is an empty value when there was none
    // or it was refused.
    if (result.status == "update-available") {
        value["announced"] = result.announced;
        value["text"] = result.text ? json::Value(*result.text) : json::Value();
    }
    return value;
}

} // namespace scribolant::version
