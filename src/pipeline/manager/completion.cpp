#include "pipeline/manager/completion.h"

#include "common/diag.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/stage_steps.h"
#include "summarization/owner_fix/owner_fix.h"
#include "summarization/spelling/spelling.h"

#include <fmt/format.h>

#include <algorithm>

namespace scribolant::pipeline {

std::vector<std::string> attendee_list(const std::vector<summarization::TranscriptSegment>& segments)
{
    std::vector<std::string> attendees;
    for (const auto& segment : segments)
        if (segment.speaker && !segment.speaker->empty() &&
            std::find(attendees.begin(), attendees.end(), *segment.speaker) == attendees.end())
            attendees.push_back(*segment.speaker);
    return attendees;
}

Status<PipelineError> complete_minutes(const StageServices& services, RunEnvironment& env, RunState& run,
                                       MinutesHandOver handed)
{
    const std::string& session = run.request.session_id;
    summarization::MeetingSummary& minutes = handed.minutes;
    run_emit(env, run, event_names::summarization_progress, summarization_progress_payload(session, 100, 0, 0));
    if (services.cpu_fallback_event)
        services.cpu_fallback_event(handed.cpu_fell_back, session,
                                    [&](std::string_view name, std::string_view id) {
                                        run_emit(env, run, name, session_payload(id));
                                    });

    summarization::apply_spelling_table(summarization::build_spelling_table(), minutes);
    const auto names = summarization::build_speaker_name_set(handed.attendees);
    const auto corrections = summarization::canonicalize_action_item_owners(names, minutes);
    if (!corrections.empty())
        diag::out(fmt::format("[Pipeline] Speaker attribution corrections: {}", corrections.size()));
    const summarization::OwnerFixCounts owners = summarization::fix_action_item_owners(minutes, handed.attendees);
    const summarization::DeadlineStats deadlines =
        summarization::resolve_action_item_deadlines(minutes, run.request.recording_date, handed.date_phrases);
    summarization::set_meeting_date(minutes, run.request.recording_date);
    diag::out(fmt::format("[Pipeline] Eigenaar: onderwerp={} genoemde_naam={} conflict={}{}", owners.onderwerp,
                          owners.genoemde_naam, owners.conflict, summarization::deadline_stats_text(deadlines)));
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.deadline_eindcontrole = std::make_pair(deadlines.eind_datum, deadlines.eind_onbekend);
    });

    minutes.metadata.aanwezigen = handed.attendees;
    diag::out(fmt::format("[Pipeline] Aanwezigen (from transcript): {}", handed.attendees.size()));
    diag::out("[Pipeline] Summarization complete");
    run_emit(env, run, event_names::summarization_complete,
             summarization_complete_payload(session, summarization::meeting_summary_value(minutes)));

    save_checkpoint(env, run, stage::Completed{}, handed.priority);
    if (run_is_current(env, run))
        if (auto removed = checkpoint_remove(session); !removed)
            diag::err("[Pipeline] Failed to clear checkpoint: " + removed.error());
    run_emit(env, run, event_names::completed, session_payload(session));
    run_finish(env, run);
    diag::out("[Pipeline] Pipeline complete for session " + session);
    return Ok{};
}

} // namespace scribolant::pipeline
