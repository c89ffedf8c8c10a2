/*
 * Sends the records that are due and writes the results back in three steps: copy under the lock,
 * send without it, apply under it again. Ids link the steps, because the queue can gain or lose
 * records while requests run.
 */
#include "feedback/feedback_flush.h"

#include "common/diag.h"
#include "feedback/feedback_client.h"

#include <algorithm>
#include <utility>

namespace scribolant::feedback {

void flush_feedback_queue(const Clock& clock)
{
    auto client = build_feedback_client();
    if (!client) {
        diag::err("Feedback queue flush failed: FeedbackClient init failed: " + client.error().display());
        return;
    }
    // Holds complete payloads, so sending needs nothing from the queue once the lock is released.
    std::vector<std::pair<std::string, FeedbackPayload>> due;
    {
        std::lock_guard lock(feedback_queue_lock());
        const auto now = clock();
        for (const QueuedFeedback& item : load_feedback_queue())
            if (is_due(item, now))
                due.emplace_back(item.id, payload_for(item));
    }
    if (due.empty())
        return;

    // Requests run one after another, each with its own time limit. A failure does not stop the
    // rest.
    std::vector<std::pair<std::string, std::optional<FeedbackError>>> outcomes;
    for (const auto& [id, payload] : due)
        outcomes.emplace_back(id, submit_feedback_item(*client, payload));

    std::lock_guard lock(feedback_queue_lock());
    std::vector<QueuedFeedback> queue = load_feedback_queue();
    bool matched = false;
    std::vector<std::string> delivered;
    for (const auto& [id, error] : outcomes) {
        // A record removed in the meantime matches nothing here, and its outcome is dropped.
        for (QueuedFeedback& item : queue) {
            if (item.id != id)
                continue;
            matched = true;
            switch (outcome_class(error)) {
            case OutcomeClass::Delivered:
                // Only noted here, because erasing now would invalidate the loop over the queue.
                delivered.push_back(id);
                break;
            case OutcomeClass::Permanent:
                // The record stays in the queue as failed, so it can be counted and cleared.
                // submit_feedback instead removes a refused record.
                item.status.failed_reason = "permanent";
                break;
            case OutcomeClass::Offline:
            case OutcomeClass::Retryable:
                // Offline uses up a retry here, unlike in submit_feedback.
                ++item.retry_count;
                item.next_retry_after = feedback_next_retry_after(item.retry_count, clock);
                if (item.retry_count >= retry_budget)
                    item.status.failed_reason = "max_retries";
                break;
            }
        }
    }
    // Without a match nothing has changed, so the file is not rewritten.
    if (!matched)
        return;
    std::erase_if(queue, [&](const QueuedFeedback& item) {
        return std::find(delivered.begin(), delivered.end(), item.id) != delivered.end();
    });
    if (auto saved = save_feedback_queue(queue); !saved)
        diag::err("Feedback queue flush failed: " + saved.error());
}

} // namespace scribolant::feedback
