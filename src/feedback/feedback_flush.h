#pragma once
// One background flush of the feedback queue: every due record is sent in
// queue order, then the outcomes are applied to a fresh load of the queue.
// Runs on the feedback loop's thread; holds the queue lock only while
// loading and while applying, never during a request.

#include "feedback/feedback_queue.h"

namespace scribolant::feedback {

void flush_feedback_queue(const Clock& clock);

} // namespace scribolant::feedback
