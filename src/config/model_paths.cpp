/*
 * Answers with the path of a model file as text, or with a short error text. The overloads without
 * a manifest load the built-in one and pass it on; those with one call a lookup helper and turn a
 * std::exception from it into the message for a model that is not ready. The helpers leave the
 * checking to model_ready_by_id and treat a missing path as not ready.
 */
#include "config/model_paths.h"

#include "common/utf8.h"
#include "model_integrity/model_integrity.h"
#include "model_manifest/model_manifest.h"

#include <exception>

namespace mi = scribolant::model_integrity;
namespace mm = scribolant::model_manifest;

namespace scribolant::config {

namespace {

constexpr std::string_view k_llm_not_found = "LLM model niet gevonden.";
constexpr std::string_view k_whisper_not_found = "Whisper model niet gevonden.";
constexpr std::string_view k_whisper_model_id = "whisper-large-v3";

std::string path_text(const std::filesystem::path& path)
{
    return utf8::decode_lossy(path.native());
}

Result<std::string, std::string> llm_model_path_for_engine(std::string_view name, const mm::ModelManifest& manifest)
{
    // Asked first so that an unknown name gets its own message; afterwards only the presence of a
    // path is looked at, which could not tell the two cases apart.
    if (!mm::manifest_get_model(manifest, name))
        return Err_text("Unknown engine type: " + std::string(name));
    mi::ModelReadiness ready = mi::model_ready_by_id(name, manifest);
    if (!ready.path)
        return Err_text(std::string(k_llm_not_found));
    return path_text(*ready.path);
}

Result<std::string, std::string> whisper_model_present(const mm::ModelManifest& manifest)
{
    mi::ModelReadiness ready = mi::model_ready_by_id(k_whisper_model_id, manifest);
    if (!ready.path)
        return Err_text(std::string(k_whisper_not_found));
    return path_text(*ready.path);
}

} // namespace

// A lookup that cannot finish (out of memory, a library exception) answers
// as a model that is not ready; no other detail reaches the page.
Result<std::string, std::string> resolve_llm_model_path(std::string_view engine_type, const mm::ModelManifest& manifest)
{
    // The helper also builds the path text inside this try, so a failed allocation there gives the
    // same message.
    try {
        return llm_model_path_for_engine(engine_type, manifest);
    } catch (const std::exception&) {
        return Err_text(std::string(k_llm_not_found));
    }
}

Result<std::string, std::string> resolve_llm_model_path(std::string_view engine_type)
{
    return resolve_llm_model_path(engine_type, mm::load_builtin_manifest());
}

Result<std::string, std::string> resolve_whisper_model_path(const mm::ModelManifest& manifest)
{
    try {
        return whisper_model_present(manifest);
    } catch (const std::exception&) {
        return Err_text(std::string(k_whisper_not_found));
    }
}

Result<std::string, std::string> resolve_whisper_model_path()
{
    return resolve_whisper_model_path(mm::load_builtin_manifest());
}

Result<std::string, std::string> get_models_directory()
{
    // The error text of ensure_models_dir goes to the caller unchanged.
    auto dir = mi::ensure_models_dir();
    if (!dir)
        return Err(std::move(dir).error());
    return path_text(*dir);
}

} // namespace scribolant::config
