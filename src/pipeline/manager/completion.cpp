/*
 * Finishes a run whose minutes have been written. The minutes are corrected in place first and
 * sent to the page afterwards, so the page receives the corrected text. Then the checkpoint is
 * marked completed and removed, the completed event goes out and the run is finished.
 */
#include "pipeline/manager/completion.h"

#include "common/diag.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/stage_steps.h"
#include "summarization/commands/run_steps.h"

#include <fmt/format.h>

#include <algorithm>

namespace scribolant::pipeline {

// Searches the list built so far instead of using a set, which keeps the order of first
// appearance. Speakers "B", "A", "B" give "B", "A"; segments without a label add nothing.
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
    // Chunk progress stops at 90 percent, so this is what takes the page to 100; the chunk counts
    // are sent as zero.
    run_emit(env, run, event_names::summarization_progress, summarization_progress_payload(session, 100, 0, 0));
    if (services.cpu_fallback_event)
        services.cpu_fallback_event(handed.cpu_fell_back, session,
                                    [&](std::string_view name, std::string_view id) {
                                        run_emit(env, run, name, session_payload(id));
                                    });

    const summarization::DeadlineStats deadlines = summarization::post_process_minutes(
        minutes, handed.attendees, run.request.recording_date, handed.date_phrases, "[Pipeline]");
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.deadline_eindcontrole = std::make_pair(deadlines.eind_datum, deadlines.eind_onbekend);
    });

    diag::out(fmt::format("[Pipeline] Aanwezigen (from transcript): {}", handed.attendees.size()));
    diag::out("[Pipeline] Summarization complete");
    run_emit(env, run, event_names::summarization_complete,
             summarization_complete_payload(session, summarization::meeting_summary_value(minutes)));

    // Completed is saved before the removal so that, if the file cannot be deleted, the restart
    // scan finds a settled record and leaves it alone.
    save_checkpoint(env, run, stage::Completed{}, handed.priority);
    // The file is named after the session, not the run, so a run that is no longer current must
    // leave it in place.
    if (run_is_current(env, run))
        if (auto removed = checkpoint_remove(session); !removed)
            diag::err("[Pipeline] Failed to clear checkpoint: " + removed.error());
    run_emit(env, run, event_names::completed, session_payload(session));
    run_finish(env, run);
    diag::out("[Pipeline] Pipeline complete for session " + session);
    return Ok{};
}

} // namespace scribolant::pipeline
