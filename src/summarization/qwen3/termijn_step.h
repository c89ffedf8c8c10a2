#pragma once
// The deadline question that follows an extraction call on the server: the
// model is shown its own action items and asked, per item, the deadline that
// was literally spoken. Only the 4B model on the server asks it.

#include "common/result.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/server_calls.h"
#include "summarization/settings/settings.h"
#include "summarization/termijn_stap/termijn_merge.h"
#include "summarization/types/chat_message.h"

#include <optional>
#include <stop_token>
#include <string>

namespace scribolant::summarization {

struct ChatResult;

// Asks the deadlines of the reply's action items and returns them, or
// nothing when the step does not apply or its request failed; the request's
// outcome goes to the server handle's notes as one "termijn=" line. Blocks
// the caller; the only error is UserCancelled, when `stop` fires.
Result<std::optional<Termijnen>, SummarizationError> qwen3_termijn_step(const ChatMessages& messages,
                                                                        const ChatResult& reply,
                                                                        const std::string& label, bool schema_used,
                                                                        const Qwen3Engine& engine,
                                                                        std::stop_token stop, TimingTotals& totals);

} // namespace scribolant::summarization
