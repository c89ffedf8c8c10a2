#pragma once
// Delivery of one queued feedback record to the maker's endpoint (POST
// <base>/api/feedback, JSON body, 15 s in all), the classification of its
// answer, and the submit command built on it.
//
// The base is "https://scribolant.nl", or SCRIBOLANT_SERVER_URL when that is
// https, or http to 127.0.0.1/localhost. Redirects are followed by hand, at
// most 10, to https only (http only when the base itself is loopback http),
// so a message and an e-mail address never leave over plain text.

#include "feedback/feedback_queue.h"

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::feedback {

inline constexpr std::string_view default_server_url = "https://scribolant.nl";
inline constexpr std::string_view app_version = "1.0.0";

enum class FeedbackErrorKind {
    Network,
    RateLimited,
    Validation,
    AuthFailed,
    PayloadTooLarge,
    UnsupportedMediaType,
    Server,
    Unexpected
};

struct FeedbackError {
    FeedbackErrorKind kind;
    std::string detail;
    std::string display() const;
};

enum class OutcomeClass { Delivered, Offline, Permanent, Retryable };
OutcomeClass outcome_class(const std::optional<FeedbackError>& error);

struct FeedbackClient {
    std::string base_url;
};

// The base from the environment, checked; a warning line when ignored.
std::string feedback_server_url();
Result<FeedbackClient, FeedbackError> build_feedback_client();

struct FeedbackPayload {
    std::string idempotency_key;
    std::string machine_id;
    std::string category;
    std::string message;
    std::string os_version;
    bool contact_opt_in = false;
    std::optional<std::string> contact_email;
};
std::string feedback_payload_json(const FeedbackPayload& payload);
FeedbackPayload payload_for(const QueuedFeedback& item);

// Nothing when delivered (status 200).
std::optional<FeedbackError> submit_feedback_item(const FeedbackClient& client, const FeedbackPayload& payload);

// A random UUID made once, kept in "installation_id" in the local data folder.
std::string installation_id();

struct SubmitFeedbackResult {
    std::string status;  // "sent", "queued_offline", "failed", "queued", "queue_full"
    std::uint32_t queue_pending = 0;
};

// The command body after the sign-in gate: validation texts, or the result.
Result<SubmitFeedbackResult, std::string> submit_feedback(std::string_view category, std::string_view message,
                                                          bool contact_opt_in,
                                                          const std::optional<std::string>& contact_email,
                                                          const Clock& clock);

} // namespace scribolant::feedback
