/*
 * Merges the answers given per chunk of a long meeting into one set of minutes, through either a
 * server or a command-line program. Both paths first let reduce_batches shrink a long list of
 * answers with intermediate model calls, then join what remains for a final call whose answer is
 * parsed into minutes. Batch prompts have decisions and action items switched off, while the final
 * prompt gets those as ready-made context. The server path fits its token limits to the room a
 * prompt leaves; the program path uses the fixed budgets and can fall back on a compact prompt.
 */
#include "summarization/qwen3/reduce.h"

#include "summarization/llama_cli/llama_cli.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/infer_server.h"
#include "summarization/qwen3/run_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace scribolant::summarization {

// Prefers the heavy budget where the variant defines one, otherwise the ordinary reduce budget. It
// limits the final call; batch calls use chunk_tokens.
std::uint32_t final_reduce_reserve(Qwen3Variant variant)
{
    const auto& budgets = qwen3_budgets(variant);
    return budgets.reduce_tokens_heavy.value_or(budgets.reduce_tokens);
}

// Works on a copy and overwrites both keys whatever the caller chose: casuistiek and decisions
// both true becomes casuistiek true, decisions false, actionItems false. Without sections the map
// holds just the two false entries, and selected_sections keeps its defaults for the rest.
SectionMap batch_section_map(const std::optional<SectionMap>& sections)
{
    SectionMap map = sections.value_or(SectionMap{});
    map["decisions"] = false;
    map["actionItems"] = false;
    return map;
}

std::string summaries_text(const std::vector<std::string>& texts)
{
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            joined += "\n\n";
        joined += texts[i];
    }
    return joined;
}

// Takes everything from the first { to the last }, so nested objects stay whole: Ok {"a":{"b":1}}
// klaar gives {"a":{"b":1}}. What lies between is not checked as JSON. If a brace is missing, or
// the last } comes before the first {, the marker-stripped text is returned uncut.
std::string cli_answer_span(std::string_view output)
{
    std::string cut = strip_assistant_marker(output);
    const auto open = cut.find('{');
    const auto close = cut.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return cut.substr(open, close - open + 1);
    return cut;
}

namespace {

// Needs at least one size, because front() on an empty vector is undefined. reduce_batches has
// already returned in that case.
void announce_batches(std::uint64_t answers, const std::vector<std::uint64_t>& sizes)
{
    run_print(fmt::format("[Qwen3] Hierarchical reduce: {} chunks > 6, grouping into batches\n", answers));
    run_print(fmt::format("[Qwen3] Split into {} batches of ~{} chunks each\n", sizes.size(), sizes.front()));
}

// Runs `call(position, count, summaries)` per batch and collects its
// answers; the chunk answers themselves when no batching is needed.
template <typename Call>
Result<std::vector<std::string>, SummarizationError> reduce_batches(const ReduceInputs& inputs, std::stop_token stop,
                                                                     Call call)
{
    const std::vector<std::uint64_t> sizes = reduce_batch_sizes(inputs.answers.size());
    if (sizes.empty())
        return inputs.answers;
    announce_batches(inputs.answers.size(), sizes);
    std::vector<std::string> results;
    results.reserve(sizes.size());
    std::size_t next = 0;
    // next is the index of the first answer not yet used. With sizes 4 and 3, the batches take
    // answers 0 to 3 and then 4 to 6. The sizes must not add up to more than the number of
    // answers, or the iterators would pass the end.
    for (std::size_t j = 0; j < sizes.size(); ++j) {
        // Checked before each batch, so a cancel that arrives between two model calls starts no
        // further one.
        if (stop.stop_requested())
            return Err(SummarizationError::user_cancelled());
        const std::vector<std::string> batch(inputs.answers.begin() + static_cast<std::ptrdiff_t>(next),
                                             inputs.answers.begin() + static_cast<std::ptrdiff_t>(next + sizes[j]));
        next += sizes[j];
        // A failed call ends the whole reduce, and the answers of earlier batches are dropped.
        results.push_back(TRY(call(j, sizes.size(), summaries_text(batch))));
        run_print(fmt::format("[Qwen3] Intermediate reduce {}/{} complete\n", j + 1, sizes.size()));
    }
    return results;
}

// Changes a copy, because the final prompt still needs the caller's own sections from
// inputs.options.
PromptOptions batch_options(const ReduceInputs& inputs)
{
    PromptOptions options = inputs.options;
    options.sections = batch_section_map(inputs.options.sections);
    return options;
}

void print_final_budget(std::uint32_t limit, std::size_t chunks)
{
    run_print(fmt::format("[Qwen3] FINAL REDUCE token budget: {} (for {} original chunks, deduped decisions/actions "
                          "passed as context)\n",
                          limit, chunks));
}

} // namespace

Result<ReduceResult, SummarizationError> qwen3_reduce_server(const Qwen3Engine& engine, const SharedHandle& server,
                                                             const ReduceInputs& inputs, std::stop_token stop,
                                                             TimingTotals& totals)
{
    const std::uint32_t reserve = final_reduce_reserve(engine.variant);
    const std::uint32_t chunk_tokens = qwen3_budgets(engine.variant).chunk_tokens;
    const PromptOptions batch = batch_options(inputs);
    auto texts = TRY(reduce_batches(
        inputs, stop,
        [&](std::size_t j, std::size_t count, const std::string& summaries) -> Result<std::string, SummarizationError> {
            ServerCall call;
            call.messages = build_batch_reduce_messages(summaries, j, count, inputs.label, batch);
            call.label = fmt::format("INTERMEDIATE REDUCE {}/{}", j + 1, count);
            const std::uint32_t room = prompt_room(engine, call.messages);
            call.max_tokens = std::min(room, chunk_tokens);
            auto reply = TRY(qwen3_infer_with_retry(engine, server, call, room, stop, totals));
            // content is a member of reply, so without the explicit move it would be copied.
            return std::move(reply.content);
        }));

    ServerCall call;
    call.messages = build_final_reduce_messages(summaries_text(texts), inputs.label, inputs.options,
                                                inputs.decisions_context, inputs.actions_context);
    call.label = "FINAL REDUCE";
    const std::uint64_t estimate = prompt_estimate(call.messages);
    const std::uint32_t room = prompt_room(engine, call.messages);
    // Tested before the limit is set, so a nearly full context ends in a clear error and not in a
    // call with too few tokens to finish the JSON. A room of 999 fails, 1000 goes on.
    if (room < 1000)
        return Err(SummarizationError::inference_failed(
            fmt::format("Reduce prompt te groot: ~{} tokens prompt, {} context, {} tokens over (minimum 1000)",
                        estimate, engine.context_size, room)));
    call.max_tokens = std::min(room, reserve);
    // With a reserve of 4000 and a room of 2500, say, the call gets 2500 tokens and this message
    // appears; with a room of 9000 it gets the full 4000.
    if (room < reserve)
        run_print(fmt::format("[Qwen3] FINAL REDUCE: capping tokens from {} to {} (prompt ~{} tokens, ctx {})\n",
                              reserve, room, estimate, engine.context_size));
    print_final_budget(call.max_tokens, inputs.answers.size());
    auto reply = TRY(qwen3_infer_with_retry(engine, server, call, room, stop, totals));
    ReduceResult result;
    // Parsing has to come before call_answer, which is handed reply by move; after that
    // reply.content can no longer be relied on.
    result.minutes = TRY(parse_summary_json(reply.content));
    result.minutes.generated_at = unix_now();
    result.answer = call_answer(std::move(reply));
    return result;
}

// Needs an engine whose backend is a ProgramBackend, since std::get throws for another
// alternative. Prompt size is not measured here, so the limits passed on are the budgets
// themselves.
Result<ReduceResult, SummarizationError> qwen3_reduce_cli(const Qwen3Engine& engine, const ReduceInputs& inputs,
                                                          std::stop_token stop)
{
    const auto& program = std::get<ProgramBackend>(engine.backend);
    const std::uint32_t reserve = final_reduce_reserve(engine.variant);
    const std::uint32_t chunk_tokens = qwen3_budgets(engine.variant).chunk_tokens;
    const PromptOptions batch = batch_options(inputs);
    auto texts = TRY(reduce_batches(
        inputs, stop,
        [&](std::size_t j, std::size_t count, const std::string& summaries) -> Result<std::string, SummarizationError> {
            CliCall call{program.completion_exe,
                         chatml_batch_reduce_prompt(summaries, j, count, inputs.label, batch),
                         fmt::format("INTERMEDIATE REDUCE {}/{}", j + 1, count), chunk_tokens};
            // Cutting each answer to its JSON keeps surrounding program output from ending up in
            // the final prompt.
            return cli_answer_span(TRY(qwen3_infer_cli(engine, call, stop)));
        }));

    // Kept in a variable because the compact prompt may need the same text again after the first
    // call.
    const std::string summaries = summaries_text(texts);
    print_final_budget(reserve, inputs.answers.size());
    CliCall call{program.completion_exe,
                 chatml_final_reduce_prompt(summaries, inputs.label, inputs.options, inputs.decisions_context,
                                            inputs.actions_context),
                 "FINAL REDUCE", reserve};
    ReduceResult result;
    // The compact prompt is passed as a function, so its text is built only when that function is
    // called. It captures summaries and inputs by reference, and both outlive this call.
    result.minutes = TRY(cli_minutes_with_retry(
        engine, std::move(call),
        [&] {
            return chatml_compact_reduce_prompt(summaries, inputs.label, inputs.options, inputs.decisions_context,
                                                inputs.actions_context);
        },
        "[Qwen3] RETRY - Final reduce failed, retrying with compact prompt\n", stop));
    // The answer text is written from the parsed minutes and not taken from the raw output, so the
    // two agree whichever prompt succeeded.
    result.answer.text = write_meeting_summary(result.minutes);
    return result;
}

} // namespace scribolant::summarization
