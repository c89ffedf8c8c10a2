#pragma once
// One HTTP exchange with the local language-model server (127.0.0.1). Every
// call builds a fresh client: no proxy (the system's proxy settings are never
// read), no redirects followed. The optional limit bounds the whole exchange,
// not each read; a stop request ends the exchange at once. Blocks the calling
// thread.

#include "common/result.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant::summarization {

struct LocalHttpRequest {
    std::string method = "POST";  // "GET" or "POST"
    std::string path;             // "/health", "/v1/chat/completions", ...
    std::string body;             // POST only, sent as application/json
    std::optional<std::chrono::milliseconds> limit;  // none: no limit at all
    std::stop_token stop;
};

struct LocalHttpResponse {
    int status = 0;
    std::string body;
};

struct LocalHttpFailure {
    enum class Kind { Transport, TimedOut, Cancelled };
    Kind kind = Kind::Transport;
    std::string text;  // the client's error text
    bool is_connect = false;
    bool is_timeout = false;
    bool is_request = false;
};

Result<LocalHttpResponse, LocalHttpFailure> local_http_call(std::string_view base_url, const LocalHttpRequest& request);

// "400 Bad Request": the code and its standard reason phrase.
std::string http_status_text(int status);

} // namespace scribolant::summarization
