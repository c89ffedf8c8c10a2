#include "summarization/qwen3/termijn_step.h"

#include "summarization/llama_server/llama_server.h"

#include <cstdio>

namespace scribolant::summarization {

Result<std::optional<Termijnen>, SummarizationError> qwen3_termijn_step(const ChatMessages& messages,
                                                                        const ChatResult& reply,
                                                                        const std::string& label, bool schema_used,
                                                                        const Qwen3Engine& engine,
                                                                        std::stop_token stop, TimingTotals& totals)
{
    const auto* server = std::get_if<ServerBackend>(&engine.backend);
    if (!server || !server->server || engine.variant != Qwen3Variant::Instruct4B)
        return std::optional<Termijnen>();
    // Strict: an answer wrapped in other text is not asked about.
    const auto parsed = json::parse(reply.content);
    if (!parsed)
        return std::optional<Termijnen>();
    const std::vector<std::string> items = chunk_action_item_texts(*parsed);
    if (items.empty())
        return std::optional<Termijnen>();

    // The request's HTTP exchanges watch the same token, so a cancellation
    // ends it at once; what it found by then is dropped.
    // A call with a schema sent no assistant prefill; the deadline turn must
    // continue the conversation exactly as the server saw it.
    TermijnResult result = llama_termijn_request(server->server, messages, reply, items, schema_used, stop);
    if (stop.stop_requested()) {
        std::printf("[Qwen3] %s - Cancelled during termijnstap\n", label.c_str());
        std::fflush(stdout);
        return Err(SummarizationError::user_cancelled());
    }
    engine_note_push(*server->server, termijn_log_line(label, result));
    if (result.uitkomst != TermijnOutcome::Ctx)
        timings_accumulate(totals, result.timings);
    if (result.uitkomst != TermijnOutcome::Ok)
        return std::optional<Termijnen>();
    return std::move(result.termijnen);
}

} // namespace scribolant::summarization
