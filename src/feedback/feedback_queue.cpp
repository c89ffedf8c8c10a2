/*
 * Keeps the feedback queue as a JSON array in the data folder and holds the rules for when a
 * record is due, retried or dropped. Nothing is cached: each operation loads the whole file, and a
 * change writes the whole file back. Loading and saving do not lock, so a caller that changes the
 * queue must hold feedback_queue_lock from its load to its save. A queue that cannot be read loads
 * as empty, and saving moves such a file aside before writing a new one.
 */
#include "feedback/feedback_queue.h"

#include "common/crypto.h"
#include "common/rfc3339.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <algorithm>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace scribolant::feedback {

namespace {

constexpr std::string_view queue_file = "feedback_queue.json";

// The waits grow from 1 minute through 5, 15 and 60 minutes to 4 hours for any higher count.
std::chrono::seconds retry_delay(std::uint32_t retry_count)
{
    switch (retry_count) {
    case 0: return std::chrono::seconds(60);
    case 1: return std::chrono::seconds(300);
    case 2: return std::chrono::seconds(900);
    case 3: return std::chrono::seconds(3600);
    default: return std::chrono::seconds(14400);
    }
}

// A status is either the text "Pending" or an object such as {"Failed": {"reason":
// "max_retries"}}. Without a reason the status is pending. This must stay in step with
// write_feedback_queue.
json::Read<QueueItemStatus> read_status(const json::Node& node)
{
    if (node.is_string()) {
        if (TRY(json::read_string(node)) == "Pending")
            return QueueItemStatus{};
        return Err(json::invalid_value(node, "variant identifier"));
    }
    auto record = TRY(json::Record::open(node, "enum QueueItemStatus", {"Failed"}));
    const json::Node* failed = TRY(record.required("Failed"));
    auto inner = TRY(json::Record::open(*failed, "struct variant QueueItemStatus::Failed", {"reason"}));
    return QueueItemStatus{TRY(json::read_string(*TRY(inner.required("reason"))))};
}

json::Read<QueuedFeedback> read_item(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct QueuedFeedback",
                                         {"id", "created_at", "retry_count", "next_retry_after", "status", "category",
                                          "message", "contact_opt_in", "contact_email"}));
    QueuedFeedback item;
    item.id = TRY(json::read_string(*TRY(record.required("id"))));
    item.created_at = TRY(json::read_string(*TRY(record.required("created_at"))));
    item.retry_count = TRY(json::read_u32(*TRY(record.required("retry_count"))));
    // The two optional fields may be absent or null; both leave the member empty.
    if (const json::Node* next = record.optional_non_null("next_retry_after"))
        item.next_retry_after = TRY(json::read_string(*next));
    item.status = TRY(read_status(*TRY(record.required("status"))));
    item.category = TRY(json::read_string(*TRY(record.required("category"))));
    item.message = TRY(json::read_string(*TRY(record.required("message"))));
    item.contact_opt_in = TRY(json::read_bool(*TRY(record.required("contact_opt_in"))));
    if (const json::Node* email = record.optional_non_null("contact_email"))
        item.contact_email = TRY(json::read_string(*email));
    return item;
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// Returns nothing both for a file that could not be read and for one with bad content. The exists
// flag tells them apart: it is true only once the bytes were read, and save_feedback_queue needs
// that to know whether there is content to keep.
std::optional<std::vector<QueuedFeedback>> read_queue_file(const fs::path& path, bool& exists)
{
    exists = false;
    auto bytes = platform::read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    exists = true;
    if (!utf8::is_valid(*bytes))
        return std::nullopt;
    auto queue = read_feedback_queue(*bytes);
    if (!queue)
        return std::nullopt;
    return std::move(queue).value();
}

} // namespace

Clock system_clock()
{
    return [] { return std::chrono::system_clock::now(); };
}

// The mutex is not recursive: a thread that holds it must not call enqueue_feedback or
// clear_failed_feedback, which lock it themselves.
std::mutex& feedback_queue_lock()
{
    static std::mutex lock;
    return lock;
}

json::Read<std::vector<QueuedFeedback>> read_feedback_queue(std::string_view text)
{
    auto node = TRY(json::parse(text));
    if (!node.is_array())
        return Err(json::invalid_type(node, "a sequence"));
    return json::read_list<QueuedFeedback>(node, read_item);
}

// Writes the form read_item accepts. Absent optional texts keep their key with an empty JSON
// value, and the reason is read only for records that are not pending.
std::string write_feedback_queue(const std::vector<QueuedFeedback>& queue)
{
    json::Value list = json::Value::array();
    for (const QueuedFeedback& item : queue) {
        json::Value value = json::Value::object();
        value["id"] = item.id;
        value["created_at"] = item.created_at;
        value["retry_count"] = item.retry_count;
        value["next_retry_after"] = optional_text(item.next_retry_after);
        value["status"] = item.status.pending()
                              ? json::Value("Pending")
                              : json::Value::object({{"Failed", json::Value::object({{"reason", *item.status.failed_reason}})}});
        value["category"] = item.category;
        value["message"] = item.message;
        value["contact_opt_in"] = item.contact_opt_in;
        value["contact_email"] = optional_text(item.contact_email);
        list.push_back(std::move(value));
    }
    return json::write(list, json::Style::Pretty);
}

Result<fs::path, std::string> feedback_queue_path()
{
    const fs::path folder = platform::data_dir();
    if (folder.empty())
        return Err_text("Failed to resolve queue path");
    return folder / queue_file;
}

// No folder, no file and unreadable content all give an empty queue, so the caller cannot tell
// them from a queue without records.
std::vector<QueuedFeedback> load_feedback_queue()
{
    auto path = feedback_queue_path();
    if (!path)
        return {};
    bool exists = false;
    return read_queue_file(*path, exists).value_or(std::vector<QueuedFeedback>{});
}

// Writes a staging file beside the queue and renames it over the old one, so a failed write leaves
// the previous queue in place. The staging name is fixed, so two saves must not run together;
// callers hold the queue lock.
Status<std::string> save_feedback_queue(const std::vector<QueuedFeedback>& queue)
{
    auto path = feedback_queue_path();
    if (!path)
        return Err_text("Failed to resolve queue path");
    if (auto made = platform::ensure_dir(path->parent_path()); !made)
        return Err("Failed to create queue directory: " + made.error());

    // A file we cannot read is kept aside rather than silently replaced.
    bool exists = false;
    if (!read_queue_file(*path, exists) && exists) {
        // The time in seconds goes into the name, as in
        // "feedback_queue.json.unreadable-1700000000", so files set aside at different times do
        // not collide.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // With an error code the rename reports failure without throwing, and the save goes on.
        std::error_code ec;
        fs::rename(*path, path->string() + ".unreadable-" + std::to_string(seconds), ec);
    }

    const std::string text = write_feedback_queue(queue);
    const fs::path staging = path->string() + ".tmp";
    // Truncating discards what an earlier interrupted save may have left behind.
    auto file = platform::File::create_truncate(staging);
    if (!file)
        return Err("Failed to write queue tmp: " + platform::system_error_text(file.error()));
    // Flushed before the rename: a power loss must not leave an empty queue.
    if (auto written = file->write_all(text); !written)
        return Err("Failed to write queue tmp: " + platform::system_error_text(written.error()));
    if (auto synced = file->sync(); !synced)
        return Err("Failed to write queue tmp: " + platform::system_error_text(synced.error()));
    (void)file->close();
    if (auto renamed = platform::rename_replace(staging, *path); !renamed)
        return Err("Failed to rename queue tmp: " + platform::system_error_text(renamed.error()));
    return Ok{};
}

Result<QueuedFeedback, std::string> enqueue_feedback(std::string_view category, std::string_view message,
                                                     bool contact_opt_in, std::optional<std::string> contact_email,
                                                     const Clock& clock)
{
    std::lock_guard lock(feedback_queue_lock());
    std::vector<QueuedFeedback> queue = load_feedback_queue();
    // Failed records are never sent again. In a full queue they make room,
    // oldest first, so refused feedback cannot keep new feedback out for good.
    while (queue.size() >= queue_capacity) {
        // New records are appended, so the first failed one found is also the one queued earliest.
        const auto failed = std::find_if(queue.begin(), queue.end(),
                                         [](const QueuedFeedback& queued) { return !queued.status.pending(); });
        // Only pending records are left, and these are never dropped to make room. submit_feedback
        // compares this exact text to recognise a full queue.
        if (failed == queue.end())
            return Err_text("queue_full");
        queue.erase(failed);
    }
    QueuedFeedback item;
    item.id = crypto::random_uuid_v4();
    item.created_at = rfc3339_utc(clock());
    item.category = std::string(category);
    item.message = std::string(message);
    item.contact_opt_in = contact_opt_in;
    item.contact_email = std::move(contact_email);
    // Adds a copy, because the record itself is returned so that the caller learns its id.
    queue.push_back(item);
    TRY(save_feedback_queue(queue));
    return item;
}

// The count is the one after the failed attempt, since callers raise it first. At 12:00:00 with a
// count of 2 the result is 12:15:00.
std::string feedback_next_retry_after(std::uint32_t retry_count, const Clock& clock)
{
    return rfc3339_utc(clock() + retry_delay(retry_count));
}

// Failed records and those with more than 4 retries are not due. A record without a retry time is
// due at once, and so is one whose time cannot be parsed, so a damaged time does not hold it back
// forever.
bool is_due(const QueuedFeedback& item, std::chrono::system_clock::time_point now)
{
    if (!item.status.pending() || item.retry_count > 4)
        return false;
    if (!item.next_retry_after)
        return true;
    auto when = parse_rfc3339(*item.next_retry_after);
    return !when || *when <= now;
}

FeedbackQueueStatus feedback_queue_status()
{
    FeedbackQueueStatus status;
    for (const QueuedFeedback& item : load_feedback_queue()) {
        if (!item.status.pending()) {
            ++status.failed_count;
            continue;
        }
        ++status.pending_count;
        // Compares the times as text, which matches the order in time as long as they share one
        // fixed-width UTC form.
        if (!status.oldest_pending || item.created_at < *status.oldest_pending)
            status.oldest_pending = item.created_at;
    }
    return status;
}

// Loads under the lock, so a record added by another thread just before is kept.
Status<std::string> clear_failed_feedback()
{
    std::lock_guard lock(feedback_queue_lock());
    std::vector<QueuedFeedback> queue = load_feedback_queue();
    std::erase_if(queue, [](const QueuedFeedback& item) { return !item.status.pending(); });
    return save_feedback_queue(queue);
}

json::Value feedback_queue_status_value(const FeedbackQueueStatus& status)
{
    return json::Value::object({{"pendingCount", status.pending_count},
                                {"failedCount", status.failed_count},
                                {"oldestPending", optional_text(status.oldest_pending)}});
}

} // namespace scribolant::feedback
