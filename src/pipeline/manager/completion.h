#pragma once
// The end of a run that wrote minutes: the post-processing passes in their
// fixed order, the minutes to the page, the checkpoint settled and removed,
// the claim released.

#include "pipeline/manager/meeting_stages.h"
#include "summarization/deadline_resolve/deadline_resolve.h"
#include "summarization/types/segment.h"
#include "summarization/types/types.h"

#include <optional>
#include <string>
#include <vector>

namespace scribolant::pipeline {

// What the summarization stage hands over with the engine's minutes.
struct MinutesHandOver {
    summarization::MeetingSummary minutes;
    std::vector<std::string> attendees;  // distinct labels, first appearance first
    summarization::TranscriptDateSet date_phrases;
    ProcessingPriority priority = ProcessingPriority::Background;
    bool cpu_fell_back = false;
};

// The distinct non-empty speaker labels in order of first appearance,
// compared exactly (no trimming, case kept).
std::vector<std::string> attendee_list(const std::vector<summarization::TranscriptSegment>& segments);

// Never fails: every pass corrects in place, a failed removal only prints.
Status<PipelineError> complete_minutes(const StageServices& services, RunEnvironment& env, RunState& run,
                                       MinutesHandOver handed);

} // namespace scribolant::pipeline
