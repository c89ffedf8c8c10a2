#pragma once
// check_notulen_memory's body: would the language model, placed as a
// summary run would place it now but with 256 MiB of RAM held back, be short
// of RAM? Starts, stores and changes nothing. The authentication gate is the
// binding's.

#include "common/result.h"
#include "model_manifest/model_selection.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/prompt_blocks.h"
#include "summarization/types/segment.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

inline constexpr double kMemoryCheckReserveMib = 256.0;

struct MemoryCheckRequest {
    std::vector<TranscriptSegment> transcript;
    std::optional<std::string> custom_instructions;
    std::optional<SectionMap> sections;
    std::optional<std::string> recording_date;
};

struct MemoryCheckServices {
    std::function<Result<model_manifest::ModelSelection, std::string>()> select_model;
    std::function<std::string()> gate_code;  // the GPU gate's status word
    // The active word-list terms, at most `cap`.
    std::function<Result<std::vector<std::string>, std::string>(std::size_t cap)> word_terms;
    std::shared_ptr<const LlamaRuntime> runtime;  // RAM and video-memory readings, catalogue
};

// True: warn the user. The error is the model selection's text. Prints
// "[Command] Geheugencontrole: route=… reden=… waarschuwen=…".
Result<bool, std::string> check_notulen_memory(const SummarizationState& state, const MemoryCheckServices& services,
                                               const MemoryCheckRequest& request);

} // namespace scribolant::summarization
