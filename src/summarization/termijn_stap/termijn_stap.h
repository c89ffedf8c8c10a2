#pragma once
// The deadline question ("termijn") that follows a chunk answer: its prompt,
// answer schema and reader, its log line, and the small operations the
// server request uses to continue the cached conversation with token ids.
// All pure and thread-safe, except termijn_post_chat, which blocks on one
// HTTP exchange.

#include "common/json/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scribolant::summarization {

// The server's speed figures of one answer.
struct ChatTimings {
    std::uint64_t prompt_n = 0;
    double prompt_ms = 0;
    std::uint64_t predicted_n = 0;
    double predicted_ms = 0;
    bool operator==(const ChatTimings&) const = default;
};

// Its "timings" member, when all four figures are there with their types.
std::optional<ChatTimings> chat_timings(const json::Value& answer);

enum class TermijnRoute : std::uint8_t { Tokens = 0, Chat = 1, ChatNoIds = 2, ChatServer = 3, ChatPrefix = 4 };
enum class TermijnOutcome : std::uint8_t { Ok = 0, Fout = 1, Timeout = 2, Json = 3, Aantal = 4, Ctx = 5 };

// "tokens", "chat", "chat:geen-ids", "chat:server", "chat:prefix".
std::string_view termijn_route_word(TermijnRoute route);
// "ok", "fout", "timeout", "json", "aantal", "ctx".
std::string_view termijn_outcome_word(TermijnOutcome outcome);

struct TermijnResult {
    std::uint64_t ms = 0;  // from the start of the call to the end of the request
    std::optional<ChatTimings> timings;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> herteken;  // (matched, total)
    std::optional<std::vector<std::string>> termijnen;                // outcome Ok only
    std::uint64_t items = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t prompt_n = 0;
    std::uint64_t predicted_n = 0;
    std::uint64_t timeout_s = 0;  // 0 when nothing was sent
    TermijnRoute route = TermijnRoute::Chat;
    TermijnOutcome uitkomst = TermijnOutcome::Ctx;
};

// The user turn: the numbered items, then the fixed instruction.
std::string build_termijn_prompt(const std::vector<std::string>& items);

// The answer schema for n items, compact, in its fixed member order.
std::string termijn_schema_text(std::uint64_t n);

// Text after `first` and then `second` at its start (exact bytes), or nothing.
std::optional<std::string> strip_two_prefixes(std::string_view text, std::string_view first, std::string_view second);
inline std::optional<std::string> strip_affixes(std::string_view text, std::string_view first, std::string_view second)
{
    return strip_two_prefixes(text, first, second);
}

// "tokens" of a tokenize answer when it is an array of non-negative integers.
std::optional<std::vector<std::uint64_t>> parse_tokenize_tokens(const json::Value& answer);

// x, g, b; g's last id left out when it equals b's first (both non-empty).
std::vector<std::uint64_t> join_token_ids(const std::vector<std::uint64_t>& x, const std::vector<std::uint64_t>& g,
                                          const std::vector<std::uint64_t>& b);

// The n deadlines of an answer, or Json / Aantal for the first bad entry.
std::variant<std::vector<std::string>, TermijnOutcome> parse_termijnen_answer(std::string_view content,
                                                                               std::uint64_t n);

// The body's compact text with "json_schema": <schema text> spliced in
// before its final "}". A string schema is inserted as its raw text.
std::string termijn_json_text(const json::Value& body, const json::Value& schema);

// Failure kinds of termijn_post_chat.
enum class TermijnPostError { Fout = 1, Timeout = 2, Json = 3 };

// POST base_url + path with the JSON text; the limit covers the whole
// exchange. A 2xx answer that is not JSON is Json; a transport failure or
// any other status is Fout. Prints nothing.
std::variant<json::Value, TermijnPostError> termijn_post_chat(std::string_view base_url, std::string_view path,
                                                              std::string body, std::chrono::milliseconds limit,
                                                              std::stop_token stop = {});

// "termijn=chunk=2/5 uitkomst=aantal ms=8123 timeout_s=180 route=tokens ..."
std::string termijn_log_line(std::string_view chunk_label, const TermijnResult& result);

} // namespace scribolant::summarization
