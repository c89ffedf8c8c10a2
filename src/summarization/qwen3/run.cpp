/*
 * Turns a transcript into minutes, either with one model call or by handing its chunks to the
 * map-reduce run, and holds the helpers that estimate prompts, call the model and write reports.
 * qwen3_summarize builds one RunContext, which passes by reference through the steps and gathers
 * the timing totals. The chunk plan then decides the route. In the single route the answer is
 * parsed first, the report is written next and the closing progress comes last; an error leaves
 * through TRY at once, so a failed single call reaches neither of the last two.
 */
#include "summarization/qwen3/run.h"

#include "summarization/chunking/chunking.h"
#include "summarization/llama_cli/llama_cli.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/infer_server.h"
#include "summarization/qwen3/run_guards.h"
#include "summarization/qwen3/run_parts.h"
#include "summarization/qwen3/schema.h"
#include "summarization/qwen3/termijn_step.h"
#include "summarization/termijn_stap/termijn_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace scribolant::summarization {

// The length is passed explicitly because a string_view need not end in a zero byte.
void run_print(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Since C++20 system_clock counts from the Unix epoch, so no offset has to be added.
std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The division is done per message, so each remainder is dropped separately: contents of 7 and 9
// bytes give 1 + 2 = 3, not 4.
std::uint64_t prompt_estimate(const ChatMessages& messages)
{
    std::uint64_t sum = 0;
    for (const ChatMessage& message : messages)
        sum += message.content.size() / 4;
    return sum;
}

std::uint32_t prompt_room(const Qwen3Engine& engine, const ChatMessages& messages)
{
    const std::uint64_t estimate = prompt_estimate(messages);
    // Both sides are unsigned, so the comparison must come before the subtraction: a context of
    // 8000 with an estimate of 9000 gives 0 instead of wrapping to a huge number.
    const std::uint64_t room = engine.context_size > estimate ? engine.context_size - estimate : 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(room, UINT32_MAX));
}

// Only output that does not parse earns the second attempt. A call that itself fails leaves
// through TRY, in the first round as well as in the second. The compact prompt is a function so
// that its text is built only when the retry happens.
Result<MeetingSummary, SummarizationError> cli_minutes_with_retry(const Qwen3Engine& engine, CliCall call,
                                                                  const std::function<std::string()>& compact_prompt,
                                                                  std::string_view retry_line, std::stop_token stop)
{
    auto first = parse_llm_output(TRY(qwen3_infer_cli(engine, call, stop)));
    if (first)
        return first;
    run_print(retry_line);
    call.prompt = compact_prompt();
    call.label += " RETRY";
    // The 3ull widens the product to 64 bits before the division, so a large limit cannot overflow
    // halfway; 1001 becomes 3003 / 2 = 1501.
    call.max_tokens = static_cast<std::uint32_t>(3ull * call.max_tokens / 2);
    auto second = parse_llm_output(TRY(qwen3_infer_cli(engine, call, stop)));
    if (!second)
        return Err(std::move(first).error());
    return second;
}

// Empties the reply's strings, so a caller must have finished parsing and passing on the reply
// before calling this.
CallAnswer call_answer(ChatResult&& reply)
{
    return {std::move(reply.content), std::move(reply.finish_reason), reply.prompt_tokens, reply.completion_tokens};
}

ChunkDiagnostics call_entry(std::uint64_t index, std::uint64_t total, std::uint64_t offset,
                            const std::vector<TranscriptSegment>& segments, std::vector<std::string> speakers,
                            const CallAnswer& answer)
{
    ChunkDiagnostics entry;
    entry.chunk_index = index;
    entry.total_chunks = total;
    entry.segment_start = offset;
    entry.segment_count = segments.size();
    entry.speakers = std::move(speakers);
    entry.finish_reason = answer.finish_reason;
    auto parsed = json::parse_value(answer.text);
    // An answer that is not valid JSON still gets an entry, with a default value in place of the
    // parsed one. The two fields below are derived from entry.parsed, so it has to be set first.
    entry.parsed = parsed ? std::move(parsed).value() : json::Value();
    entry.map_output = chunk_sections_present(entry.parsed);
    entry.counts = section_counts(entry.parsed);
    // Counts given by the server win. Without them the input is estimated from the segments alone,
    // not from the full prompt, and the output from the answer's byte length.
    entry.input_token_estimate = answer.prompt_tokens.value_or(transcript_token_estimate(segments));
    entry.output_token_count = answer.completion_tokens.value_or(output_token_estimate(answer.text.size()));
    return entry;
}

void write_run_report(const RunContext& run, std::string mode, std::vector<ChunkDiagnostics> chunks,
                      std::optional<ReduceDiagnostics> reduce, std::string_view failure_prefix)
{
    SummaryDiagnostics report;
    report.session_id = run.request.session_id;
    report.timestamp = diagnostics_utc_now();
    report.total_segments = run.request.segments.size();
    report.chunking_mode = std::move(mode);
    report.model_variant = run.model_variant;
    report.chunks = std::move(chunks);
    report.reduce = std::move(reduce);
    report.timings = report_timings(run.totals);
    auto written = write_summary_diagnostics(report, run.request.report_writer);
    if (!written) {
        // The prefix is a string_view, so it is printed with its length as the precision.
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(failure_prefix.size()), failure_prefix.data(),
                     written.error().c_str());
        std::fflush(stderr);
    }
}

namespace {

void print_start(const RunContext& run)
{
    const SummarizeRequest& request = run.request;
    std::string text = fmt::format("[Qwen3] Starting summarization\n[Qwen3]   Total segments: {}\n"
                                   "[Qwen3]   Engine: instruct ({})\n",
                                   request.segments.size(), run.model_variant);
    if (request.recording_date)
        text += fmt::format("[Qwen3]   Recording date: {}\n", *request.recording_date);
    if (request.terms)
        text += fmt::format("[Qwen3]   Word list terms: {} terms\n", request.terms->size());
    run_print(text);
}

void report_progress(const RunContext& run, std::uint64_t done, std::uint64_t total)
{
    // Calling an empty std::function would throw, and the progress argument is empty by default.
    if (run.progress)
        run.progress(done, total);
}

// The single call's output limit from the catalogue's budgets.
std::uint32_t single_call_limit(Qwen3Variant variant, std::uint64_t segments)
{
    const auto& budgets = qwen3_budgets(variant);
    // Multiplied in 64 bits, then clamped. With a factor of 50, a minimum of 1000 and a maximum of
    // 8000, for instance, 10 segments give 1000, 100 give 5000 and 400 give 8000.
    const std::uint64_t wanted = std::uint64_t{budgets.single_call_factor} * segments;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(wanted, budgets.single_call_min, budgets.single_call_max));
}

void print_limit(const RunContext& run, std::uint32_t limit, std::uint64_t segments)
{
    run_print(fmt::format("[Qwen3] Dynamic token limit: {} (for {} segments, variant: {})\n", limit, segments,
                          qwen3_variant_name(run.engine.variant)));
}

struct SingleAnswer {
    MeetingSummary minutes;
    CallAnswer call;  // for the report
};

// The order matters: the minutes are parsed from the reply, the termijn step then reads the same
// messages and reply, and only after that is the reply moved into the report form.
Result<SingleAnswer, SummarizationError> single_on_server(RunContext& run, const SharedHandle& server,
                                                          const std::vector<TranscriptSegment>& segments,
                                                          const std::vector<std::string>& speakers,
                                                          std::uint32_t limit)
{
    const Qwen3Engine& engine = run.engine;
    ServerCall call;
    call.messages = build_single_messages(segments, run.options);
    // Other variants are sent no schema; the termijn step below is told which of the two cases
    // applied.
    if (engine.variant == Qwen3Variant::Instruct4B)
        call.schema = minutes_schema_for_single(run.options.sections, speakers);
    call.label = "SINGLE";
    const std::uint32_t room = prompt_room(engine, call.messages);
    // Prompt and answer share the context, so the limit may not exceed what the prompt leaves: a
    // limit of 4000 with room for 3000 becomes 3000. The uncapped room is also handed to the
    // inference call.
    if (room < limit) {
        run_print(fmt::format("[Qwen3] SINGLE: capping tokens from {} to {} (prompt ~{} tokens, ctx {})\n", limit,
                              room, prompt_estimate(call.messages), engine.context_size));
        limit = room;
    }
    print_limit(run, limit, segments.size());
    call.max_tokens = limit;
    auto reply = TRY(qwen3_infer_with_retry(engine, server, call, room, run.stop, run.totals));
    SingleAnswer result;
    result.minutes = TRY(parse_summary_json(reply.content));
    result.minutes.generated_at = unix_now();
    auto termijnen = TRY(qwen3_termijn_step(call.messages, reply, call.label, call.schema.has_value(), engine,
                                            run.stop, run.totals));
    apply_termijnen(result.minutes, termijnen);
    result.call = call_answer(std::move(reply));
    return result;
}

Result<SingleAnswer, SummarizationError> single_on_program(RunContext& run, const ProgramBackend& program,
                                                           const std::vector<TranscriptSegment>& segments,
                                                           std::uint32_t limit)
{
    print_limit(run, limit, segments.size());
    CliCall call{program.completion_exe, chatml_single_prompt(segments, run.options), "SINGLE", limit};
    SingleAnswer result;
    // The lambda captures by reference, which holds because it is used only while this call runs.
    result.minutes = TRY(cli_minutes_with_retry(
        run.engine, std::move(call), [&] { return chatml_compact_single_prompt(segments, run.options); },
        "[Qwen3] RETRY - First attempt failed, retrying with compact prompt\n", run.stop));
    // The helper returns parsed minutes and not the raw output, so the report text is written back
    // from them. Finish reason and token counts keep their defaults, which makes call_entry fall
    // back to its estimates.
    result.call.text = write_meeting_summary(result.minutes);
    return result;
}

Result<MeetingSummary, SummarizationError> run_single(RunContext& run, const std::vector<TranscriptSegment>& segments)
{
    run_print("[Qwen3] Using single-call strategy\n");
    report_progress(run, 0, 1);
    // Collected once for two uses: the speaker choice in the server's schema, and the report
    // entry, which takes the vector over at the end.
    std::vector<std::string> speakers = distinct_speakers(segments);
    const std::uint32_t limit = single_call_limit(run.engine.variant, segments.size());
    SingleAnswer answer;
    if (const auto* server = std::get_if<ServerBackend>(&run.engine.backend))
        answer = TRY(single_on_server(run, server->server, segments, speakers, limit));
    else
        answer = TRY(single_on_program(run, std::get<ProgramBackend>(run.engine.backend), segments, limit));

    std::vector<ChunkDiagnostics> entries;
    entries.push_back(call_entry(0, 1, 0, segments, std::move(speakers), answer.call));
    write_run_report(run, "single", std::move(entries), std::nullopt, "[Diagnostics] Failed to write report: ");
    report_progress(run, 1, 1);
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(answer.minutes);
}

} // namespace

Result<MeetingSummary, SummarizationError> qwen3_summarize(const Qwen3Engine& engine, const SummarizeRequest& request,
                                                           std::stop_token stop, const SummaryProgress& progress)
{
    // Engine, request and progress are held by reference and must outlive the run, which they do
    // because this function blocks. The stop token is moved in, so from here on only run.stop may
    // be used.
    RunContext run{engine,
                   request,
                   PromptOptions{request.custom_instructions, request.sections, request.recording_date, request.terms},
                   std::move(stop),
                   progress,
                   {},
                   qwen3_entry(engine.variant).technical_id};
    print_start(run);
    if (request.segments.empty())
        return Err(SummarizationError::empty_transcript());
    // Reports the owner names rejected from here on, on every way out.
    OwnerNameReport owner_names;

    // The word-list terms and custom instructions enter the budget too, so the same transcript can
    // be split differently when they change.
    const std::uint64_t budget =
        chunk_token_budget(engine.variant, engine.context_size, request.terms, request.custom_instructions);
    ChunkPlan plan = chunk_transcript(request.segments, budget);
    if (plan.is_single())
        return run_single(run, plan.single);
    return run_map_reduce(run, std::move(plan.chunks));
}

} // namespace scribolant::summarization
