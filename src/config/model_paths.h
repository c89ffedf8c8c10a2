#pragma once
// Where the model files lie, for the page and the meeting pipeline. A path is
// handed out only for a file that passes the full check (regular file,
// catalogue size, catalogue SHA-256, with the integrity-cache shortcut), so
// whoever receives one knows the file is intact.
//
// Blocking: each call may hash a model file of gigabytes when the cache has
// no entry for it. Run it on a worker, never on the window's thread. Calls
// share nothing and may overlap; none writes the integrity cache.

#include "common/result.h"

#include <string>
#include <string_view>

namespace scribolant::model_manifest {
struct ModelManifest;
}

namespace scribolant::config {

// Any catalogue name (id or alias, the speech model's too). Errors:
// "Unknown engine type: <name>" when the catalogue does not know the name,
// "LLM model niet gevonden." when its file is not ready or the lookup could
// not finish.
Result<std::string, std::string> resolve_llm_model_path(std::string_view engine_type,
                                                        const model_manifest::ModelManifest& manifest);
Result<std::string, std::string> resolve_llm_model_path(std::string_view engine_type);

// The speech model "whisper-large-v3". Error: "Whisper model niet gevonden."
Result<std::string, std::string> resolve_whisper_model_path(const model_manifest::ModelManifest& manifest);
Result<std::string, std::string> resolve_whisper_model_path();

// The models folder, created when missing. Errors: "Failed to resolve local
// data directory", "Failed to create models directory: <what to do, in Dutch>".
Result<std::string, std::string> get_models_directory();

} // namespace scribolant::config
