#pragma once
// The page's files, embedded in the executable as brotli streams at build
// time, and how a request path finds one: the path itself, the path +
// ".html", the path + "/index.html", then "index.html", so every path that
// names no file yields the entry page. HTML answers carry the content
// security policy with a fresh nonce and the build's script hashes.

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
};

// Nothing when not even the entry page exists.
std::optional<AssetResponse> serve_asset(std::string_view request_path);

} // namespace scribolant::shell
