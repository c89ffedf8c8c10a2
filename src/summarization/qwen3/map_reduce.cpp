// The map-reduce run: one answer per chunk, their decisions and action items
// gathered and de-duplicated, then the reduce phase (with an emergency
// reduce over fewer sections when it fails) and the final report.

#include "summarization/dedup/dedup.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/infer_server.h"
#include "summarization/qwen3/reduce.h"
#include "summarization/qwen3/run_parts.h"
#include "summarization/qwen3/schema.h"
#include "summarization/qwen3/termijn_step.h"
#include "summarization/termijn_stap/termijn_merge.h"
#include "summarization/types/lenient.h"

#include <fmt/format.h>

#include <algorithm>

namespace scribolant::summarization {

namespace {

// Ends in a space because the summary text is appended to it directly.
constexpr std::string_view kDegradedNote =
    "[Beperkte samenvatting — niet alle secties konden worden gegenereerd. Probeer opnieuw voor een volledige "
    "versie.] ";

// The section keys as the request's map spells them. The emergency reduce walks this list to give
// each one an explicit value, so a key left out here would count as selected there.
const std::vector<std::string>& all_section_keys()
{
    static const std::vector<std::string> keys = {"summary",    "decisions",       "actionItems",  "themas",
                                                  "casuistiek", "attentionPoints", "openQuestions"};
    return keys;
}

// A key is selected unless the map sets it to false.
bool selected(const std::optional<SectionMap>& sections, const std::string& key)
{
    if (!sections)
        return true;
    const auto found = sections->find(key);
    return found == sections->end() || found->second;
}

// One chunk's outcome. The deadlines stay empty when the chunk was answered by the completion
// program, which has no such step.
struct ChunkAnswer {
    CallAnswer call;
    std::optional<Termijnen> termijnen;
};

// Answers one chunk through the server. The messages are built first because the token room is
// computed from them, and the deadline step afterwards takes the same messages together with the
// reply.
Result<ChunkAnswer, SummarizationError> chunk_on_server(RunContext& run, const SharedHandle& server,
                                                        const TranscriptChunk& chunk, const std::string& label,
                                                        const std::vector<std::string>& all_speakers)
{
    const Qwen3Engine& engine = run.engine;
    ServerCall call;
    call.messages = build_chunk_messages(chunk.segments, chunk.index, chunk.total,
                                         time_range_label(chunk.start, chunk.end), run.options);
    // The schema gets the speakers of the whole meeting, not just those heard in this chunk.
    if (engine.variant == Qwen3Variant::Instruct4B)
        call.schema = minutes_schema_for_sections(run.options.sections, all_speakers);
    call.label = label;
    const std::uint32_t room = prompt_room(engine, call.messages);
    // Fails before any request when too little room is left for an answer: 499 tokens is refused,
    // 500 goes through with a limit of at most 500.
    if (room < 500)
        return Err(SummarizationError::inference_failed(
            fmt::format("Chunk prompt te groot: ~{} tokens prompt, {} context, {} tokens over",
                        prompt_estimate(call.messages), engine.context_size, room)));
    // The first attempt is held to the chunk budget, while the room itself is passed as the retry
    // ceiling. With 6000 tokens of room and a budget of 4000, the call starts at 4000 and a retry
    // may go up to 6000.
    call.max_tokens = std::min(room, qwen3_budgets(engine.variant).chunk_tokens);
    auto reply = TRY(qwen3_infer_with_retry(engine, server, call, room, run.stop, run.totals));
    ChunkAnswer answer;
    // Has to come before the reply is moved into the answer below.
    answer.termijnen = TRY(
        qwen3_termijn_step(call.messages, reply, label, call.schema.has_value(), engine, run.stop, run.totals));
    answer.call = call_answer(std::move(reply));
    return answer;
}

// Answers one chunk through the completion program. Unlike the server path it sends no schema,
// checks no prompt room and does not retry at a larger limit.
Result<ChunkAnswer, SummarizationError> chunk_on_program(RunContext& run, const ProgramBackend& program,
                                                         const TranscriptChunk& chunk, const std::string& label)
{
    CliCall call{program.completion_exe,
                 chatml_chunk_prompt(chunk.segments, chunk.index, chunk.total,
                                     time_range_label(chunk.start, chunk.end), run.options),
                 label, qwen3_budgets(run.engine.variant).chunk_tokens};
    ChunkAnswer answer;
    // Just the text is filled in; the token counts and finish reason of the answer keep their
    // initial state, and the diagnostics later fall back on estimates where a count is absent.
    answer.call.text = cli_answer_span(TRY(qwen3_infer_cli(run.engine, call, run.stop)));
    return answer;
}

// What the map phase hands to the reduce and the final assembly.
struct MapResults {
    std::vector<std::string> answers;  // stripped of decisions and action items
    std::vector<ChunkDiagnostics> entries;
    std::string label;  // the whole run's time range
    std::vector<std::string> decisions;
    std::vector<RawActionItem> action_items;
    // Set when action items are wanted, at least one chunk has deadlines, and the merged list is
    // as long as the de-duplicated one. Otherwise it stays empty and action_items is used.
    std::optional<std::vector<RawActionItem>> merged;  // with the asked deadlines
    std::string decisions_context;
    std::string actions_context;
    DedupDiagnostics dedup;
};

// Needs at least one chunk, since the time range is read from the first and last. Chunks run one
// after another, and the first error or a stop ends the phase, dropping the answers collected so
// far.
Result<MapResults, SummarizationError> map_phase(RunContext& run, std::vector<TranscriptChunk> chunks)
{
    const std::size_t total = chunks.size();
    run_print(fmt::format("[Qwen3] Using map-reduce strategy ({} chunks)\n", total));
    MapResults map;
    map.label = time_range_label(chunks.front().start, chunks.back().end);
    std::vector<std::string> all_speakers;
    // Gathered before the first call because each chunk's schema takes the full list. Speakers
    // keep the order of their first appearance, without duplicates.
    for (const TranscriptChunk& chunk : chunks)
        for (std::string& speaker : distinct_speakers(chunk.segments))
            if (std::find(all_speakers.begin(), all_speakers.end(), speaker) == all_speakers.end())
                all_speakers.push_back(std::move(speaker));
    map.answers.reserve(total);
    map.entries.reserve(total);
    std::vector<std::optional<Termijnen>> termijnen;
    termijnen.reserve(total);
    std::vector<json::Node> parsed;
    parsed.reserve(total);
    // Number of segments in the chunks already done: chunks of 40, 35 and 20 segments get offsets
    // 0, 40 and 75.
    std::uint64_t offset = 0;

    for (const TranscriptChunk& chunk : chunks) {
        if (run.stop.stop_requested())
            return Err(SummarizationError::user_cancelled());
        const std::string label = fmt::format("Chunk {}/{}", chunk.index + 1, total);
        ChunkAnswer answer;
        if (const auto* server = std::get_if<ServerBackend>(&run.engine.backend))
            answer = TRY(chunk_on_server(run, server->server, chunk, label, all_speakers));
        else
            answer = TRY(chunk_on_program(run, std::get<ProgramBackend>(run.engine.backend), chunk, label));
        // Must read the answer before its text is moved into map.answers below, and the offset
        // before it is advanced.
        map.entries.push_back(
            call_entry(chunk.index, total, offset, chunk.segments, distinct_speakers(chunk.segments), answer.call));
        // Text that does not parse becomes an empty node instead of an error. That keeps parsed
        // and termijnen at one entry per chunk in the same order, and the raw text still goes on
        // to the reduce.
        auto node = json::parse(answer.call.text);
        parsed.push_back(node ? std::move(node).value() : json::Node());
        map.answers.push_back(std::move(answer.call.text));
        termijnen.push_back(std::move(answer.termijnen));
        offset += chunk.segments.size();
        if (run.progress)
            run.progress(chunk.index + 1, total);
        run_print(fmt::format("[Qwen3] Completed chunk {}/{}\n", chunk.index + 1, total));
    }

    // A section switched off in the request feeds an empty list into the de-duplication, so items
    // the model produced anyway are not carried along.
    const bool want_decisions = selected(run.request.sections, "decisions");
    const bool want_actions = selected(run.request.sections, "actionItems");
    TextDedup decisions = dedup_text_items(want_decisions ? collect_besluiten(parsed) : std::vector<std::string>{});
    ActionItemDedup actions =
        dedup_action_items(want_actions ? parse_action_items_lenient(parsed) : std::vector<RawActionItem>{});
    const bool any_termijnen =
        std::any_of(termijnen.begin(), termijnen.end(), [](const auto& answer) { return answer.has_value(); });
    // The merge yields the same action items with deadlines added, and its length is the check on
    // that. With 7 merged against 6 kept, the merged list is dropped and the plain kept list is
    // used.
    if (want_actions && any_termijnen) {
        auto merged = merge_chunk_action_items(parsed, termijnen);
        if (merged.size() != actions.kept.size())
            run_print(fmt::format("[Qwen3] Termijnstap: dedup-aantal wijkt af ({} vs {}), terugval\n", merged.size(),
                                  actions.kept.size()));
        else
            map.merged = std::move(merged);
    }

    DedupDiagnostics& dedup = map.dedup;
    dedup.besluiten_after = decisions.kept.size();
    dedup.besluiten_removed = decisions.merges.size();
    // Worked back from the result, counting one merge per removed item: 9 kept and 3 merges give
    // 12 before.
    dedup.besluiten_before = dedup.besluiten_after + dedup.besluiten_removed;
    dedup.actiepunten_after = actions.kept.size();
    dedup.actiepunten_removed = actions.merges.size();
    dedup.actiepunten_before = dedup.actiepunten_after + dedup.actiepunten_removed;
    // Scores and merges are appended in step, so the same index in both lists belongs to the same
    // merge; those of the decisions come first.
    for (const auto* merges : {&decisions.merges, &actions.merges})
        for (const DedupMerge& merge : *merges) {
            dedup.match_scores.push_back(merge.similarity);
            dedup.merges.push_back(merge);
        }
    run_print(fmt::format("[Qwen3] Map phase dedup: besluiten {}->{} (removed {}), actiepunten {}->{} (removed {})\n",
                          dedup.besluiten_before, dedup.besluiten_after, dedup.besluiten_removed,
                          dedup.actiepunten_before, dedup.actiepunten_after, dedup.actiepunten_removed));

    // Happens after the items were collected from the parsed answers. The reduce receives them
    // through the two context strings instead.
    for (std::string& answer : map.answers)
        answer = strip_besluiten_actiepunten(answer);
    // Both contexts must be written before the kept lists are moved out below.
    map.decisions_context = json::write(json::Value(decisions.kept), json::Style::Compact);
    map.actions_context = write_action_items(actions.kept);
    map.decisions = std::move(decisions.kept);
    map.action_items = std::move(actions.kept);

    run_print(fmt::format("[Qwen3] Starting reduce phase... (MAP totals: {} besluiten, {} actiepunten)\n",
                          dedup.besluiten_before, dedup.actiepunten_before));
    // Written without a reduce record, so the map results are reported even if the reduce fails.
    // The entries are not moved here because the final report needs them again.
    write_run_report(run, "map-reduce", map.entries, std::nullopt, "[Diagnostics] Failed to write partial report: ");
    return map;
}

// Serves the normal and the emergency reduce alike; the difference lies in the sections set in the
// inputs. The program path takes no timing totals.
Result<ReduceResult, SummarizationError> reduce_once(RunContext& run, const ReduceInputs& inputs)
{
    if (const auto* server = std::get_if<ServerBackend>(&run.engine.backend))
        return qwen3_reduce_server(run.engine, server->server, inputs, run.stop, run.totals);
    return qwen3_reduce_cli(run.engine, inputs, run.stop);
}

// Errors for which a second reduce is not attempted: the engine refused or is retired, or the user
// cancelled. Any other kind leads to the emergency reduce.
bool ends_without_emergency(const SummarizationError& error)
{
    using Kind = SummarizationError::Kind;
    return error.kind == Kind::EngineTerminallyRefused || error.kind == Kind::EngineRetired ||
           error.kind == Kind::UserCancelled;
}

std::string section_map_debug(const SectionMap& map)
{
    std::string text = "{";
    for (const auto& [key, on] : map) {
        // More than the opening brace means a pair has been written already. The result looks like
        // {"decisions": true, "themas": false}.
        if (text.size() > 1)
            text += ", ";
        text += fmt::format("\"{}\": {}", key, on);
    }
    return text + "}";
}

// A non-object answer, a missing key and a value that is no array all count as 0, so an unparsable
// reduce answer still gives a record.
std::uint64_t array_length(const json::Value& answer, const char* key)
{
    if (!answer.is_object())
        return 0;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_array() ? found->size() : 0;
}

ReduceDiagnostics reduce_record(const MapResults& map, const ReduceResult& reduce, json::Value final_answer)
{
    ReduceDiagnostics record;
    std::uint64_t answer_bytes = 0;
    for (const std::string& answer : map.answers)
        answer_bytes += answer.size();
    const CallAnswer& final_call = reduce.answer;
    // The backend's own count wins; without one, the estimate is made from the byte size of the
    // stripped chunk answers.
    record.reduce_input_token_estimate = final_call.prompt_tokens.value_or(output_token_estimate(answer_bytes));
    record.reduce_output_token_count =
        final_call.completion_tokens.value_or(output_token_estimate(final_call.text.size()));
    record.reduce_finish_reason = final_call.finish_reason;
    record.reduce_output = chunk_sections_present(final_answer);
    record.final_thema_count = array_length(final_answer, "themas");
    // Decisions and action items are counted from the map phase's de-duplication, because the
    // reduce does not determine the final lists.
    record.final_besluit_count = map.dedup.besluiten_after;
    record.final_actiepunt_count = map.dedup.actiepunten_after;
    record.final_casuistiek_count = array_length(final_answer, "casuistiek");
    // The Dutch key takes precedence when present, even if its value is no array and therefore
    // counts as 0.
    record.final_openstaande_vragen_count = final_answer.is_object() && final_answer.contains("openstaande_vragen")
                                                ? array_length(final_answer, "openstaande_vragen")
                                                : array_length(final_answer, "openQuestions");
    record.dedup = map.dedup;
    return record;
}

} // namespace

Result<MeetingSummary, SummarizationError> run_map_reduce(RunContext& run, std::vector<TranscriptChunk> chunks)
{
    MapResults map = TRY(map_phase(run, std::move(chunks)));

    ReduceInputs inputs{map.answers, map.label, run.options, map.decisions_context, map.actions_context};
    bool emergency = false;
    auto reduced = reduce_once(run, inputs);
    if (!reduced) {
        if (ends_without_emergency(reduced.error()))
            return Err(std::move(reduced).error());
        run_print(fmt::format("[Qwen3] REDUCE failed: {}, attempting emergency reduce with minimal schema\n",
                              reduced.error().display()));
        SectionMap minimal;
        // Every key gets a value, because one missing from the map would count as selected. If the
        // request turns decisions off, summary and actionItems become true and the other five
        // false.
        for (const std::string& key : all_section_keys())
            minimal[key] = (key == "summary" || key == "decisions" || key == "actionItems") &&
                           selected(run.request.sections, key);
        run_print(fmt::format("[Qwen3] Emergency reduce sections: {}\n", section_map_debug(minimal)));
        emergency = true;
        inputs.options.sections = std::move(minimal);
        auto second = reduce_once(run, inputs);
        // When both attempts fail, the caller gets the error of the first one.
        if (!second)
            return Err(std::move(reduced).error());
        reduced = std::move(second);
    }
    ReduceResult reduce = std::move(reduced).value();

    MeetingSummary minutes = std::move(reduce.minutes);
    // The lists in the minutes come from the map phase, replacing whatever the reduce put there.
    // The action items with asked deadlines are preferred when that merge was accepted.
    minutes.decisions = selected(run.request.sections, "decisions") ? map.decisions : std::vector<std::string>{};
    if (!selected(run.request.sections, "actionItems"))
        minutes.action_items.clear();
    else
        minutes.action_items = map.merged ? *map.merged : map.action_items;
    if (emergency) {
        // Without this check, a summary nobody asked for would consist of at least the note.
        if (selected(run.request.sections, "summary"))
            minutes.summary = std::string(kDegradedNote) + minutes.summary;
        run_print("[Qwen3] Emergency reduce succeeded — summary marked as degraded\n");
    }

    // The text is parsed again purely for the report; a parse failure is tolerated and does not
    // affect the minutes.
    auto parsed = json::parse_value(reduce.answer.text);
    json::Value final_answer = parsed ? std::move(parsed).value() : json::Value();
    if (final_answer.is_object()) {
        // Overwrites the model's lists so that the report shows the ones returned in the minutes.
        final_answer["besluiten"] = json::Value(minutes.decisions);
        final_answer["actiepunten"] = action_items_value(minutes.action_items);
    }
    // The arguments may be evaluated in any order; that is harmless because reduce_record does not
    // read the entries being moved.
    write_run_report(run, "map-reduce", std::move(map.entries), reduce_record(map, reduce, std::move(final_answer)),
                     "[Diagnostics] Failed to write report: ");
    return minutes;
}

} // namespace scribolant::summarization
