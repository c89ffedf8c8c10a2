#pragma once
// The page's two commands on a running summary and on the language-model
// server (bodies only; the authentication gate is the binding's):
//
//   cancel_summary   cancels the token the session's summary run registered;
//                    does not wait for the run.
//   stop_llm_server  stops the server child but keeps the handle, so the
//                    next summary run starts it again.

#include "summarization/commands/summarization_state.h"

#include <stop_token>
#include <string>

namespace scribolant::summarization {

void cancel_summary(SummarizationState& state, const std::string& session_id);

// Holds the server slot for the whole stop; `stop` abandons the wait for the
// child's end (application exit).
void stop_llm_server(SummarizationState& state, std::stop_token stop = {});

} // namespace scribolant::summarization
