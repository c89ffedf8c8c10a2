/*
 * Turns a request path into a response from a table of brotli-compressed files. The path becomes a
 * table key, a few candidate names are tried in turn, and the record found is decompressed and
 * given a media type. HTML is then rewritten for each response: one nonce goes both into its
 * script tags and into the policy header, and the two must match or the browser refuses the
 * scripts. Other files pass through unchanged, either from a process-wide cache or, for a table
 * supplied by the caller, from a buffer of their own.
 */
#include "shell/assets.h"

#include "common/crypto.h"
#include "common/hex.h"
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace scribolant::shell {

// policy_for_page splits this text at each ";" and extends the directive named script-src. That
// directive has to stay present, or the nonce and hashes would have nowhere to go.
const std::string_view content_security_policy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' blob: data:; "
    "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:";

namespace {

constexpr std::string_view entry_page = "index.html";


// Malformed escapes stay as they are: they name no asset and so end at the
// entry page like any other unknown path.
std::string percent_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Two characters must follow the "%", so a cut-off escape such as "%4" at the end is
        // copied literally. "%20" gives 2 * 16 + 0 = 32, a space. Decoding happens once: "%2525"
        // becomes "%25".
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_digit_value(in[i + 1]);
            int lo = hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

// The table's key for a request path: no leading "/", no trailing "/",
// escapes decoded, "index.html" for the root.
std::string asset_key(std::string_view request_path)
{
    // Query and fragment are cut before decoding, so an escaped "?" or "#" remains part of the
    // file name. "/docs/" becomes "docs", and "/" becomes empty and so the entry page.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty())
        return std::string(entry_page);
    if (decoded.front() == '/')
        decoded.erase(0, 1);
    // Checked again because a path of just "%2F" decodes to "/" and is empty only after the erase.
    return decoded.empty() ? std::string(entry_page) : decoded;
}

const AssetRecord* find_record(const AssetTable& table, std::string_view key)
{
    // Records are stored with the leading "/" that asset_key removed. The binary search relies on
    // the table being sorted by path in plain byte order; a record out of order could be missed.
    std::string path = "/" + std::string(key);
    auto it = std::lower_bound(table.records.begin(), table.records.end(), path,
                               [](const AssetRecord& record, const std::string& p) { return record.path < p; });
    return it != table.records.end() && it->path == path ? &*it : nullptr;
}

// Decompressed into a buffer of this response only.
std::optional<std::string> decompress(std::string_view stored)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;
    std::string out;
    std::array<uint8_t, 64 * 1024> buffer;
    size_t available_in = stored.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round offers the whole buffer again while the input position carries on, so 150 KiB of
    // content arrives as 64, 64 and 22 KiB. A truncated stream ends the loop by asking for more
    // input, which then counts as failure.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    return out;
}

// Folds only ASCII letters of `s`, so `suffix` must be passed in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix)
{
    if (s.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// Compares the start only, since the types built here carry a "; charset=utf-8" tail.
bool is_html_type(std::string_view type) { return type.starts_with("text/html"); }

// Puts the response's nonce on every script element of the page.
std::string with_script_nonces(std::string_view html, std::string_view nonce)
{
    std::string out;
    out.reserve(html.size() + 64);
    const std::string attribute = " nonce=\"" + std::string(nonce) + "\"";
    std::size_t at = 0;
    while (at < html.size()) {
        std::size_t found = std::string_view::npos;
        // Scans the text for the 7 characters of "<script" in any letter case. Closing tags do not
        // match because of their "/".
        for (std::size_t i = at; i + 7 <= html.size(); ++i) {
            if (html[i] == '<' && ends_with_ci(html.substr(i, 7), "<script")) {
                char next = i + 7 < html.size() ? html[i + 7] : '\0';
                // The name must end here, otherwise a longer element name such as "<scripture>"
                // would receive the attribute too.
                if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
                    found = i;
                    break;
                }
            }
        }
        if (found == std::string_view::npos) {
            out.append(html.substr(at));
            break;
        }
        // Copies up to and including "<script", then inserts the attribute, so `<script
        // src="a.js">` becomes `<script nonce="N" src="a.js">`. The search resumes after the tag
        // name and therefore always advances.
        out.append(html.substr(at, found + 7 - at));
        out.append(attribute);
        at = found + 7;
    }
    return out;
}

// 16 random bytes give 128 bits, encoded as base64 because that is the form a policy's nonce
// source takes.
std::string fresh_nonce() { return crypto::base64_encode(crypto::random_bytes(16)); }

} // namespace

std::string media_type(std::string_view path, std::string_view content)
{
    static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wav", "audio/wav"},
        {".br", "application/x-brotli"},
        {".gz", "application/gzip"},
    };
    // Every entry starts with its dot, so no path can match two of them: "a.mjs" does not end in
    // ".js". The order of the list has no effect on the result.
    for (const auto& [extension, type] : by_extension)
        if (ends_with_ci(path, extension))
            return std::string(type);

    if (content.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    // The explicit length is needed because the text begins with a zero byte. As a plain literal
    // it would count as empty, and every content would match.
    if (content.starts_with(std::string_view("\0asm", 4)))
        return "application/wasm";
    // Only the first 64 bytes are lowered and examined, leading blanks included, so large files
    // are not copied for this test. The "<svg" search after an XML declaration covers the whole
    // content, in its original letter case.
    std::string_view head = content.substr(0, 64);
    std::string lowered(head);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string_view trimmed = lowered;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\r' ||
                                trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
    if (trimmed.starts_with("<!doctype html") || trimmed.starts_with("<html"))
        return "text/html; charset=utf-8";
    if (trimmed.starts_with("<svg") || (trimmed.starts_with("<?xml") && content.find("<svg") != std::string_view::npos))
        return "image/svg+xml";
    return "application/octet-stream";
}

std::string policy_for_page(std::string_view nonce, const std::vector<std::string_view>& hashes)
{
    std::string policy;
    std::string_view rest = content_security_policy;
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view directive = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!directive.empty() && directive.front() == ' ')
            directive.remove_prefix(1);
        if (directive.empty())
            continue;
        if (!policy.empty())
            policy += "; ";
        policy += directive;
        // The space after the name keeps script-src-elem and script-src-attr from matching. The
        // nonce is wrapped in quotes here, while the hashes already bring their own.
        if (directive.starts_with("script-src ") || directive == "script-src") {
            policy += " 'nonce-";
            policy += nonce;
            policy += "'";
            for (std::string_view hash : hashes) {
                policy += ' ';
                policy += hash;
            }
        }
    }
    return policy;
}

namespace {

// The embedded files, each decompressed on its first request and then shared
// by every response (the table never changes while the process runs).
std::shared_ptr<const std::string> embedded_bytes(const AssetRecord& record)
{
    static std::mutex mutex;
    static std::map<const AssetRecord*, std::shared_ptr<const std::string>> decompressed;
    // Held during decompression as well, so simultaneous first requests for one file do the work
    // once; requests for other files wait meanwhile.
    std::lock_guard lock(mutex);
    // Keyed by the record's address, which is sound only for records that live as long as the
    // process. A temporary table could reuse an address and be given another file's bytes.
    std::shared_ptr<const std::string>& bytes = decompressed[&record];
    if (!bytes) {
        std::optional<std::string> body = decompress(record.stored);
        // The map entry stays null after a failure, so the next request tries again.
        if (!body)
            return nullptr;
        bytes = std::make_shared<const std::string>(std::move(*body));
    }
    return bytes;
}

std::optional<AssetResponse> respond(const AssetTable& table, std::string_view request_path, std::string_view nonce,
                                     bool shared)
{
    const std::string key = asset_key(request_path);
    const AssetRecord* record = nullptr;
    // "/about" tries "about", "about.html", "about/index.html" and finally "index.html". `record`
    // points into the table, so it outlives these temporary strings.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string(entry_page)}) {
        record = find_record(table, candidate);
        if (record)
            break;
    }
    if (!record)
        return std::nullopt;

    // Exactly one of the two is filled on success: `bytes` from the cache, or `own` for this
    // response alone.
    std::shared_ptr<const std::string> bytes;
    std::optional<std::string> own;
    if (shared)
        bytes = embedded_bytes(*record);
    else
        own = decompress(record->stored);
    if (!bytes && !own)
        return std::nullopt;  // a damaged table is a build defect; answer like a missing file
    const std::string_view body = bytes ? std::string_view(*bytes) : std::string_view(*own);

    AssetResponse response;
    // Uses the record's path, not the requested one: "/about" has no extension, but the
    // "/about.html" it resolves to does.
    response.content_type = media_type(record->path, body);
    if (is_html_type(response.content_type)) {
        std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
        // Script file hashes go to every page, inline hashes only to the page they belong to.
        // Matching on the record's path also works when an unknown path fell back to the entry
        // page.
        for (const InlineScriptHash& inline_hash : table.inline_hashes)
            if (inline_hash.page == record->path)
                hashes.push_back(inline_hash.hash);
        response.headers.emplace_back("Content-Security-Policy", policy_for_page(nonce, hashes));
        // Builds a new string, since the nonce differs per response and the cached bytes must stay
        // unmodified for other readers.
        response.body = with_script_nonces(body, nonce);
    } else if (bytes) {
        response.shared = std::move(bytes);
    } else {
        // Moving comes last because `body` is a view into this string and the media type had to be
        // read from it first.
        response.body = std::move(*own);
    }
    return response;
}

} // namespace

std::optional<AssetResponse> serve_asset_from(const AssetTable& table, std::string_view request_path,
                                              std::string_view nonce)
{
    // Passes false to bypass the cache, so the caller's table need only live for the duration of
    // this call.
    return respond(table, request_path, nonce, false);
}

std::optional<AssetResponse> serve_asset(std::string_view request_path)
{
    return respond(embedded_assets(), request_path, fresh_nonce(), true);
}

} // namespace scribolant::shell
