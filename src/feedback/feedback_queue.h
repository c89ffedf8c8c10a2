#pragma once
// The feedback queue: every accepted message is written to
// feedback_queue.json in the local data folder first and removed only when
// the maker's endpoint confirmed it. At most 20 records; each carries its
// retry state. One process-wide lock orders every read-modify-write; no
// request is ever made while it is held.

#include "common/json/json.h"
#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::feedback {

inline constexpr std::size_t queue_capacity = 20;
inline constexpr std::uint32_t retry_budget = 5;

struct QueueItemStatus {
    std::optional<std::string> failed_reason;  // none: Pending; "permanent" or "max_retries"
    bool pending() const { return !failed_reason; }
    bool operator==(const QueueItemStatus&) const = default;
};

struct QueuedFeedback {
    std::string id;
    std::string created_at;
    std::uint32_t retry_count = 0;
    std::optional<std::string> next_retry_after;
    QueueItemStatus status;
    std::string category;
    std::string message;
    bool contact_opt_in = false;
    std::optional<std::string> contact_email;
    bool operator==(const QueuedFeedback&) const = default;
};

struct FeedbackQueueStatus {
    std::uint32_t pending_count = 0;
    std::uint32_t failed_count = 0;
    std::optional<std::string> oldest_pending;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

// The process-wide queue lock.
std::mutex& feedback_queue_lock();

Result<std::filesystem::path, std::string> feedback_queue_path();
// Never fails: every problem reads as an empty queue.
std::vector<QueuedFeedback> load_feedback_queue();
// Through feedback_queue.json.tmp, flushed to disk, then renamed. A file
// that does not read as a queue is moved aside (".unreadable-<time>") first.
Status<std::string> save_feedback_queue(const std::vector<QueuedFeedback>& queue);
// "queue_full" or a save error text.
Result<QueuedFeedback, std::string> enqueue_feedback(std::string_view category, std::string_view message,
                                                     bool contact_opt_in, std::optional<std::string> contact_email,
                                                     const Clock& clock);
std::string feedback_next_retry_after(std::uint32_t retry_count, const Clock& clock);
bool is_due(const QueuedFeedback& item, std::chrono::system_clock::time_point now);

FeedbackQueueStatus feedback_queue_status();
Status<std::string> clear_failed_feedback();

json::Read<std::vector<QueuedFeedback>> read_feedback_queue(std::string_view text);
std::string write_feedback_queue(const std::vector<QueuedFeedback>& queue);
json::Value feedback_queue_status_value(const FeedbackQueueStatus& status);

} // namespace scribolant::feedback
