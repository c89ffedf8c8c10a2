/*
 * Sends one chat request to the model server and hands back the reply, printing its start and its
 * end or cancellation to standard output, flushed at once. The retrying call wraps the single one:
 * with_length_retry supplies a label and a token limit, which go into a copy of the request.
 * Timings reach the caller's totals when a call yields a reply and no stop was seen.
 */
#include "summarization/qwen3/infer_server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace scribolant::summarization {

namespace {

using Clock = std::chrono::steady_clock;

Result<ChatResult, SummarizationError> cancelled(const std::string& label)
{
    fmt::print(stdout, "[Qwen3] {} - Cancelled during inference\n", label);
    std::fflush(stdout);
    return Err(SummarizationError::user_cancelled());
}

} // namespace

Result<ChatResult, SummarizationError> qwen3_infer_server(const Qwen3Engine& engine, const SharedHandle& server,
                                                          const ServerCall& call, std::stop_token stop,
                                                          TimingTotals& totals)
{
    if (stop.stop_requested())
        return Err(SummarizationError::user_cancelled());
    const auto started = Clock::now();
    fmt::print(stdout, "[Qwen3] {} - Running inference via server (max_tokens={})\n", call.label, call.max_tokens);
    std::fflush(stdout);
    // A schema alone does not ask for token ids; the variant must be Instruct4B too.
    const bool want_token_ids = call.schema.has_value() && engine.variant == Qwen3Variant::Instruct4B;

    // Both steps watch the token and give up (closing the connection) when
    // it fires; whatever they answer then, the call is cancelled.
    auto reply = [&]() -> Result<ChatResult, SummarizationError> {
        // TRY leaves the lambda here, not the whole function, so a failed start still passes the
        // stop check below.
        TRY(start_llama_server(server, stop));
        return post_chat_completion(server, call.messages, call.max_tokens, call.schema, want_token_ids, stop);
    }();
    if (stop.stop_requested())
        return cancelled(call.label);
    if (!reply)
        return reply;

    // Done before the size is printed, so the reported count, which is in bytes, covers the
    // continued text.
    reply->content = continue_from_brace(std::move(reply->content));
    // The cast truncates: 2.9 seconds prints as 2s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    fmt::print(stdout, "[Qwen3] {} - Complete in {}s ({} chars output)\n", call.label, seconds, reply->content.size());
    std::fflush(stdout);
    timings_accumulate(totals, reply->timings);
    return reply;
}

Result<ChatResult, SummarizationError> qwen3_infer_with_retry(const Qwen3Engine& engine, const SharedHandle& server,
                                                              const ServerCall& call, std::uint32_t ceiling,
                                                              std::stop_token stop, TimingTotals& totals)
{
    return with_length_retry<ChatResult>(
        call.label, call.max_tokens, ceiling, [&](const std::string& label, std::uint32_t limit) {
            // The caller's request is const, so each attempt changes its own copy; messages and
            // schema stay the same.
            ServerCall attempt = call;
            attempt.label = label;
            attempt.max_tokens = limit;
            return qwen3_infer_server(engine, server, attempt, stop, totals);
        });
}

} // namespace scribolant::summarization
