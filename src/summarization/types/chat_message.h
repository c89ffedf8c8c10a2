#pragma once
// One message of a chat request to the language-model server.

#include <string>
#include <vector>

namespace scribolant::summarization {

struct ChatMessage {
    std::string role;  // "system", "user" or "assistant"
    std::string content;

    bool operator==(const ChatMessage&) const = default;
};

using ChatMessages = std::vector<ChatMessage>;

} // namespace scribolant::summarization
