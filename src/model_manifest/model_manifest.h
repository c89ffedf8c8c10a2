#pragma once
// The built-in model catalogue ("model-manifest.json"): the thresholds of the
// model choice, the placement constants of the language-model runtime, and
// one entry per downloadable model with its file facts, inference settings and
// token budgets.
//
// The text is parsed once, on the first call of load_builtin_manifest() from
// any thread, and the catalogue then lives, read-only, until the process
// ends; references into it stay valid that long and may be read from any
// thread without a lock. A built-in text that does not read is a build
// defect and stops the program.
//
// Every lookup also comes in a form that takes a catalogue, so code and tests
// can run against a catalogue of their own (parse_manifest).

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scribolant::model_manifest {

struct SelectionThresholds {
    std::uint64_t vram_gpu_mb = 0;        // MB: the language model runs on the GPU from here
    std::uint64_t vram_whisper_mb = 0;    // MB: speech-to-text may use the GPU from here
    std::uint64_t vram_tier_high_mb = 0;  // MB: a supported GPU reports the high tier from here
    std::uint64_t ram_4b_gb = 0;          // GB: CPU language model is the 4B model from here
    std::uint64_t ram_1_7b_gb = 0;        // GB: below this the 1.7B model runs with its minimal context
};

// Figures of the placement arithmetic; sizes in MiB, counts in tokens.
struct PlacementConstants {
    double vram_margin_mib = 0;
    double cuda_overhead_mib = 0;
    double gpu_compute_mib = 0;
    double spill_free_floor_mib = 0;
    double cpu_compute_fa_mib = 0;
    double cpu_compute_nofa_base_mib = 0;
    double cpu_route_base_mib = 0;  // negative
    std::uint32_t cpu_ubatch = 0;
    double ram_margin_mib = 0;
    double ram_margin_cpu_4b_mib = 0;
    std::uint32_t ctx_step = 0;
    std::uint32_t ctx_margin_tokens = 0;
    std::uint32_t ctx_output_reserve_max_tokens = 0;
    std::uint32_t ctx_min = 0;
    double bytes_per_token = 0;  // text bytes per token
    std::uint32_t template_tokens_per_message = 0;
    std::uint32_t template_tokens_base = 0;
};

struct MemoryProfile {
    std::uint32_t n_layer = 0;
    double layer_mib_max = 0;
    double weights_mib = 0;
    double output_layer_mib = 0;
    double kv_kib_per_token_layer_q8_0 = 0;
    double kv_kib_per_token_layer_f16 = 0;
    std::uint32_t n_head = 0;
};

struct InferenceConfig {
    std::uint32_t default_ctx_size = 0;
    std::optional<std::uint32_t> minimal_ctx_size;  // none: default_ctx_size serves there too
    std::int32_t ngl_gpu = 0;
    std::int32_t ngl_cpu = 0;
    bool thinking_model = false;
    std::string kv_cache_type;
    std::optional<MemoryProfile> memory;
};

struct TokenBudgets {
    std::uint32_t chunk_tokens = 0;
    std::uint64_t max_chunk_tokens = 0;
    std::uint32_t reduce_tokens = 0;
    std::optional<std::uint32_t> reduce_tokens_heavy;  // none: reduce_tokens serves there too
    std::uint32_t single_call_factor = 0;
    std::uint32_t single_call_min = 0;
    std::uint32_t single_call_max = 0;
};

struct ModelEntry {
    std::vector<std::string> aliases;  // matched ignoring ASCII case
    std::string filename;              // directly in the models folder
    std::string technical_id;
    std::string url;
    std::uint64_t expected_size = 0;  // bytes
    std::string sha256;               // 64 lower-case hex digits
    std::string category;             // "llm" or "whisper"
    std::string subdirectory;         // storage group only; never part of a path
    std::optional<InferenceConfig> inference;
    std::optional<TokenBudgets> token_budgets;
};

struct ModelManifest {
    std::uint32_t version = 0;
    SelectionThresholds selection_thresholds;
    PlacementConstants placement;
    // Keyed by canonical model id (case-sensitive). The walking order is not
    // defined: callers that need a stable order sort what they take.
    std::unordered_map<std::string, ModelEntry> models;
};

// An owned copy of an entry's download facts, free to move across threads.
struct ResolvedModel {
    std::string id;  // canonical model id
    std::string url;
    std::string filename;
    std::string sha256;
    std::uint64_t expected_size = 0;
};

// Reads a catalogue text. The error is the whole message the program stops
// with for the built-in text:
// "model-manifest.json is malformed — this is a build-time error: <reader error>".
Result<ModelManifest, std::string> parse_manifest(std::string_view text);

// The built-in text, as compiled into the executable.
std::string_view builtin_manifest_text();

// The process-wide catalogue; parsed on first use (exactly one thread parses,
// the others wait).
const ModelManifest& load_builtin_manifest();

// The entry whose id equals `name`, else the one with an alias equal to
// `name` ignoring ASCII case, else nullptr.
const ModelEntry* manifest_get_model(const ModelManifest& manifest, std::string_view name);
const ModelEntry* manifest_get_model(std::string_view name);

// The canonical id of the entry manifest_get_model() reaches.
std::optional<std::string> manifest_canonical_id(const ModelManifest& manifest, std::string_view name);
std::optional<std::string> manifest_canonical_id(std::string_view name);

std::optional<ResolvedModel> manifest_lookup_owned(const ModelManifest& manifest, std::string_view name);
std::optional<ResolvedModel> manifest_lookup_owned(std::string_view name);

// All names resolved in order; the first that does not resolve fails the
// whole call with "Onbekend model".
Result<std::vector<ResolvedModel>, std::string> manifest_lookup_many(const ModelManifest& manifest,
                                                                     const std::vector<std::string>& names);
Result<std::vector<ResolvedModel>, std::string> manifest_lookup_many(const std::vector<std::string>& names);

// The one entry whose category is "whisper". A catalogue without one is a
// build defect: the program stops.
const ModelEntry& manifest_whisper_entry(const ModelManifest& manifest);
const ModelEntry& manifest_whisper_entry();

// The language-model parts of an entry; asking a non-language-model entry
// for them is a programming defect: the program stops.
const InferenceConfig& require_inference(const ModelEntry& entry);
const TokenBudgets& require_token_budgets(const ModelEntry& entry);

} // namespace scribolant::model_manifest
