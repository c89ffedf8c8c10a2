#pragma once
// The page's files, embedded in the executable as brotli streams at build
// time, and how a request path finds one: the path itself, the path +
// ".html", the path + "/index.html", then "index.html", so every path that
// names no file yields the entry page. HTML answers carry the content
// security policy with a fresh nonce and the build's script hashes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scribolant::shell {

struct AssetResponse {
    std::string body;          // decompressed bytes
    std::string content_type;  // e.g. "text/html; charset=utf-8"
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
    // Instead of `body`: bytes shared by every response of this file, so a
    // file sent to many peers at once is held once.
    std::shared_ptr<const std::string> shared = nullptr;

    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(body); }
};

// Nothing when not even the entry page exists. `request_path` is the URL's
// path (no query); percent-escapes may still be in it. Safe from any thread.
// Files other than HTML come as `shared` bytes, decompressed once.
std::optional<AssetResponse> serve_asset(std::string_view request_path);

// The page's content-security policy as configured; HTML responses extend
// its script-src (see serve_asset).
extern const std::string_view content_security_policy;

// The policy of one HTML response: script-src gains the nonce and the
// hashes; every other directive, style-src above all, stays as configured
// (a nonce there would switch off its 'unsafe-inline').
std::string policy_for_page(std::string_view nonce, const std::vector<std::string_view>& hashes);

// The media type of a file by its extension, else by its first bytes.
std::string media_type(std::string_view path, std::string_view content);

} // namespace scribolant::shell
