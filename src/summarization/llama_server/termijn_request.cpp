/*
 * Asks llama-server a follow-up question about a list of items, continuing on a chunk it has
 * already answered, and parses the schema-bound reply. llama_termijn_request first checks that the
 * question fits the context, then tries to rebuild the conversation as exact token ids through
 * /apply-template and /tokenize. If that works it posts to /completion, otherwise it sends the
 * same question to the chat endpoint. Route, timings and outcome come back in a TermijnResult, so
 * failures are reported there and not as an error. The time limit of the main request follows from
 * the speeds measured for the chunk.
 */
#include "summarization/llama_server/llama_server.h"

#include <cmath>
#include <limits>

namespace scribolant::summarization {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kHelperLimit{15};

// Compares against max - b because a + b itself could wrap round. At max - 5 plus 10 the test
// holds and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Unsigned subtraction would wrap to a huge number; here 3 minus 5 gives 0.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

json::Value messages_value(const std::vector<ChatMessage>& messages)
{
    json::Value list = json::Value::array();
    for (const auto& m : messages)
        list.push_back(json::Value{{"content", m.content}, {"role", m.role}});
    return list;
}

std::optional<std::vector<std::uint64_t>> llama_tokenize(const std::string& base, const std::string& content,
                                                         bool add_special, bool parse_special, std::stop_token stop)
{
    // add_special lets the tokenizer add its own start or end tokens; parse_special turns marker
    // text such as a template's role tags into single special tokens instead of plain text.
    const json::Value body = {{"content", content}, {"add_special", add_special}, {"parse_special", parse_special}};
    auto answer = termijn_post_chat(base, "/tokenize", body.dump(), kHelperLimit, std::move(stop));
    // The cause of a failed post is dropped here; the caller sees just that no ids came back.
    if (!std::holds_alternative<json::Value>(answer))
        return std::nullopt;
    return parse_tokenize_tokens(std::get<json::Value>(answer));
}

std::uint64_t elapsed_ms(Clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

// Returns the prompt text the server's own chat template makes of the messages. A failed post and
// an answer without a string "prompt" both give an empty result.
std::optional<std::string> llama_apply_template(const std::string& base_url, const std::vector<ChatMessage>& messages,
                                                std::stop_token stop)
{
    const json::Value body = {{"messages", messages_value(messages)}};
    auto answer = termijn_post_chat(base_url, "/apply-template", body.dump(), kHelperLimit, std::move(stop));
    if (!std::holds_alternative<json::Value>(answer))
        return std::nullopt;
    const json::Value& value = std::get<json::Value>(answer);
    if (!value.is_object() || !value.contains("prompt") || !value["prompt"].is_string())
        return std::nullopt;
    return value["prompt"].get<std::string>();
}

// Estimates the seconds needed from the chunk's measured speeds, doubles that as margin and keeps
// it within 180 to 600. Take 1000 prompt tokens in 2000 ms (500 per second) and 400 generated in
// 10000 ms (40 per second): 5000 tokens to process and 4000 to generate give 2 * (10 + 100) = 220
// seconds.
std::uint64_t termijn_timeout_s(const std::optional<ChatTimings>& timings, std::uint64_t tokens_to_process,
                                std::uint32_t max_tokens)
{
    constexpr std::uint64_t kFloor = 180;
    constexpr std::uint64_t kCeiling = 600;
    if (!timings)
        return kFloor;
    const double prompt_rate = static_cast<double>(timings->prompt_n) / (timings->prompt_ms / 1000.0);
    const double generation_rate = static_cast<double>(timings->predicted_n) / (timings->predicted_ms / 1000.0);
    // A zero duration gives infinity or NaN and a zero count gives rate 0; each falls back to the
    // floor. The negated comparison is false-proof against NaN, which fails any ordering test.
    if (!std::isfinite(prompt_rate) || !(prompt_rate > 0) || !std::isfinite(generation_rate) ||
        !(generation_rate > 0))
        return kFloor;
    const double seconds =
        std::ceil(2.0 * (static_cast<double>(tokens_to_process) / prompt_rate + max_tokens / generation_rate));
    if (!(seconds > static_cast<double>(kFloor)))
        return kFloor;
    // Capped while still a double, so a huge estimate is never converted to an integer it does not
    // fit.
    if (seconds >= static_cast<double>(kCeiling))
        return kCeiling;
    return static_cast<std::uint64_t>(seconds);
}

TermijnResult llama_termijn_request(const SharedHandle& handle, const std::vector<ChatMessage>& messages,
                                    const ChatResult& chunk, const std::vector<std::string>& items,
                                    bool drop_assistant, std::stop_token stop)
{
    const auto started = Clock::now();
    const std::uint64_t n = items.size();
    const std::string prompt = build_termijn_prompt(items);
    // Room for the answer: 48 tokens per item plus 32. Five items give 272.
    const std::uint64_t budget = add_saturating(48 * n, 32);
    const std::uint32_t max_tokens =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::uint32_t>::max()));

    TermijnResult result;
    result.items = n;
    // Without both counts the fit cannot be judged, so the request is not sent and is reported as
    // not fitting.
    if (!chunk.prompt_tokens || !chunk.completion_tokens) {
        result.route = TermijnRoute::Chat;
        result.uitkomst = TermijnOutcome::Ctx;
        return result;
    }
    // A rough upper sum: a chunk of 3000 + 500 tokens, a 900-byte question counted as 300, 64
    // spare and 272 for the answer make 4136. That is refused at a context of 4096; a sum equal to
    // the context is accepted.
    std::uint64_t need = add_saturating(*chunk.prompt_tokens, *chunk.completion_tokens);
    need = add_saturating(need, prompt.size() / 3);
    need = add_saturating(need, 64);
    need = add_saturating(need, max_tokens);
    if (need > llama_state_snapshot(*handle).ctx) {
        result.route = TermijnRoute::Chat;
        result.uitkomst = TermijnOutcome::Ctx;
        return result;
    }

    const std::string base = llama_base_url(*handle);
    std::vector<ChatMessage> conversation = messages;
    // Earlier assistant messages are left out for a thinking model or on request. The chunk's own
    // answer is added back further down, on both routes.
    if (drop_assistant || handle->thinking_model)
        std::erase_if(conversation, [](const ChatMessage& m) { return m.role == "assistant"; });

    // The token path continues the conversation the server still holds.
    std::optional<std::vector<std::uint64_t>> token_prompt;
    TermijnRoute route = TermijnRoute::ChatNoIds;
    if (chunk.token_ids) {
        const auto& generated = *chunk.token_ids;
        // Measures how far the answer's text, tokenized again, agrees with the ids really
        // generated. Ids 5 9 8 against generated 5 9 7 are recorded as (2, 3). It is a measurement
        // and does not influence the route.
        if (auto again = llama_tokenize(base, chunk.content, false, false, stop)) {
            std::uint64_t matched = 0;
            while (matched < again->size() && matched < generated.size() && (*again)[matched] == generated[matched])
                ++matched;
            result.herteken = std::pair<std::uint64_t, std::uint64_t>{matched, generated.size()};
        }
        // Assumes success; each failing step below replaces it. ChatServer stands for a helper
        // call without a usable answer, ChatPrefix for pieces that do not line up. Without
        // generated ids the route stays ChatNoIds.
        route = TermijnRoute::Tokens;
        // Rendering the conversation with and without the answer and question lets strip_affixes
        // isolate the text that has to follow the generated tokens.
        const auto p1 = llama_apply_template(base, conversation, stop);
        std::vector<ChatMessage> extended = conversation;
        extended.push_back({"assistant", chunk.content});
        extended.push_back({"user", prompt});
        const auto p2 = p1 ? llama_apply_template(base, extended, stop) : std::nullopt;
        std::optional<std::string> suffix;
        if (!p1 || !p2) {
            route = TermijnRoute::ChatServer;
        } else if (!(suffix = strip_affixes(*p2, *p1, chunk.content))) {
            route = TermijnRoute::ChatPrefix;
        } else if (const auto x = llama_tokenize(base, *p1, true, true, stop); !x) {
            route = TermijnRoute::ChatServer;
        } else if (*chunk.prompt_tokens != x->size()) {
            // The rendered prompt must have as many tokens as the server counted for the chunk;
            // otherwise the ids would not continue the same conversation.
            route = TermijnRoute::ChatPrefix;
        } else if (const auto b = llama_tokenize(base, *suffix, false, true, stop); !b) {
            route = TermijnRoute::ChatServer;
        } else {
            // The generated ids are used as they are, since tokenizing their text again need not
            // return the same ids. The suffix was tokenized without added special tokens because
            // it lands in the middle of the prompt.
            token_prompt = join_token_ids(*x, generated, *b);
        }
    }
    result.route = route;

    std::uint64_t to_process = 0;
    if (token_prompt) {
        // The chunk's prompt and answer are taken as already held by the server, so just the rest
        // counts. A joined list of 3750 ids with 3000 prompt and 500 generated leaves 250.
        to_process = sub_floor(sub_floor(token_prompt->size(), *chunk.prompt_tokens), chunk.token_ids->size());
    } else {
        // The chat route reckons with the whole conversation being processed again. At 2.5 bytes
        // per token a 900-byte question counts as 360, so 3000 + 500 + 360 = 3860.
        const double bytes_per_token =
            handle->runtime->manifest ? handle->runtime->manifest->placement.bytes_per_token : 2.5;
        const double prompt_tokens = std::ceil(static_cast<double>(prompt.size()) / bytes_per_token);
        // Converting a double beyond the 64-bit range is undefined, so the cut-off lies just below
        // 2^64, about 1.84e19.
        to_process = add_saturating(add_saturating(*chunk.prompt_tokens, *chunk.completion_tokens),
                                    prompt_tokens >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(prompt_tokens));
    }
    result.timeout_s = termijn_timeout_s(chunk.timings, to_process, max_tokens);
    const auto limit = std::chrono::seconds(result.timeout_s);

    std::variant<json::Value, TermijnPostError> answer;
    const std::string schema = termijn_schema_text(n);
    if (token_prompt) {
        // Starts from the chat body so that its remaining settings carry over, then swaps the two
        // chat fields for their /completion counterparts, prompt and n_predict.
        json::Value body = build_chat_request_body({}, max_tokens);
        body.erase("messages");
        body.erase("max_tokens");
        body["prompt"] = *token_prompt;
        body["n_predict"] = max_tokens;
        // Lets the server reuse the tokens it shares with the previous request, which is what
        // makes the exact ids worthwhile.
        body["cache_prompt"] = true;
        answer = termijn_post_chat(base, "/completion", termijn_json_text(sorted_object(body), json::Value(schema)),
                                   limit, stop);
    } else {
        std::vector<ChatMessage> chat = conversation;
        // A trailing assistant message is overwritten with the chunk's answer, so two assistant
        // turns never stand in a row before the question.
        if (!chat.empty() && chat.back().role == "assistant")
            chat.back().content = chunk.content;
        else
            chat.push_back({"assistant", chunk.content});
        chat.push_back({"user", prompt});
        json::Value body = build_chat_request_body(chat, max_tokens);
        body["cache_prompt"] = true;
        answer = termijn_post_chat(base, "/v1/chat/completions",
                                   append_response_format(sorted_object(body), json::Value(schema)), limit, stop);
    }

    if (const auto* failure = std::get_if<TermijnPostError>(&answer)) {
        // Timeouts and unreadable JSON keep their own outcome; the other post failures become
        // Fout.
        result.uitkomst = *failure == TermijnPostError::Timeout ? TermijnOutcome::Timeout
                          : *failure == TermijnPostError::Json  ? TermijnOutcome::Json
                                                                : TermijnOutcome::Fout;
        result.ms = elapsed_ms(started);
        return result;
    }
    const json::Value& value = std::get<json::Value>(answer);
    bool cut = false;
    std::optional<std::string> content;
    std::optional<std::uint64_t> prompt_tokens;
    if (value.is_object()) {
        if (token_prompt) {
            // Two fields can report that generation stopped at the token limit; either one marks
            // the answer as cut.
            cut = (value.contains("stop_type") && value["stop_type"] == "limit") ||
                  (value.contains("stopped_limit") && value["stopped_limit"] == true);
            if (value.contains("content") && value["content"].is_string())
                content = value["content"].get<std::string>();
            if (value.contains("tokens_evaluated") && value["tokens_evaluated"].is_number_unsigned())
                prompt_tokens = value["tokens_evaluated"].get<std::uint64_t>();
        } else if (value.contains("choices") && value["choices"].is_array() && !value["choices"].empty()) {
            const json::Value& choice = value["choices"][0];
            if (choice.is_object()) {
                cut = choice.contains("finish_reason") && choice["finish_reason"] == "length";
                if (choice.contains("message") && choice["message"].is_object() &&
                    choice["message"].contains("content") && choice["message"]["content"].is_string())
                    content = choice["message"]["content"].get<std::string>();
            }
            if (value.contains("usage") && value["usage"].is_object() && value["usage"].contains("prompt_tokens") &&
                value["usage"]["prompt_tokens"].is_number_unsigned())
                prompt_tokens = value["usage"]["prompt_tokens"].get<std::uint64_t>();
        }
    }
    // Figures are filled in before the content is judged, so a cut or unusable answer still
    // reports its cost.
    result.timings = chat_timings(value);
    result.prompt_tokens = prompt_tokens.value_or(0);
    result.prompt_n = result.timings ? result.timings->prompt_n : 0;
    result.predicted_n = result.timings ? result.timings->predicted_n : 0;
    // A cut answer is rejected without parsing, as its JSON ended at the token limit and not where
    // the model finished.
    if (!content || cut) {
        result.uitkomst = TermijnOutcome::Json;
    } else {
        // Gives either the texts, parsed against the number of items asked, or the outcome that
        // says why they were refused.
        auto parsed = parse_termijnen_answer(*content, n);
        if (auto* texts = std::get_if<std::vector<std::string>>(&parsed)) {
            result.uitkomst = TermijnOutcome::Ok;
            result.termijnen = std::move(*texts);
        } else {
            result.uitkomst = std::get<TermijnOutcome>(parsed);
        }
    }
    result.ms = elapsed_ms(started);
    return result;
}

} // namespace scribolant::summarization
