// The model catalogue compiled into the executable. Each url is the published
// file named by filename; expected_size and sha256 describe exactly that file.

#include "model_manifest/model_manifest.h"

namespace scribolant::model_manifest {

namespace {

// The keys must match the field lists in model_manifest.cpp: a required key that is absent or has
// the wrong type makes the first load stop the program. In "placement" and "memory" an undeclared
// key does so too, so a new figure there needs its reader changed together with this text. null is
// accepted only where the reader uses read_optional: "inference", "token_budgets", "memory",
// "minimal_ctx_size" and "reduce_tokens_heavy". Negative numbers fit "ngl_gpu" and "ngl_cpu",
// which are read as signed integers, and the size figures read as doubles, such as
// "cpu_route_base_mib".
constexpr std::string_view k_builtin_manifest = R"json({
  "version": 1,
  "selection_thresholds": {
    "vram_gpu_mb": 6144,
    "vram_whisper_mb": 4000,
    "vram_tier_high_mb": 5632,
    "ram_4b_gb": 12,
    "ram_1_7b_gb": 8
  },
  "placement": {
    "vram_margin_mib": 128,
    "cuda_overhead_mib": 240,
    "gpu_compute_mib": 320,
    "spill_free_floor_mib": 128,
    "cpu_compute_fa_mib": 320,
    "cpu_compute_nofa_base_mib": 64,
    "cpu_route_base_mib": -122,
    "cpu_ubatch": 512,
    "ram_margin_mib": 512,
    "ram_margin_cpu_4b_mib": 256,
    "ctx_step": 1024,
    "ctx_margin_tokens": 512,
    "ctx_output_reserve_max_tokens": 4096,
    "ctx_min": 4096,
    "bytes_per_token": 2.5,
    "template_tokens_per_message": 8,
    "template_tokens_base": 64
  },
  "models": {
    "qwen3-4b-instruct": {
      "aliases": ["qwen3-4b", "qwen3-4b-q4_k_m"],
      "filename": "Qwen3-4B-Instruct-2507-Q5_K_M.gguf",
      "technical_id": "Qwen3-4B-Instruct-2507-Q5_K_M",
      "url": "https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q5_K_M.gguf",
      "expected_size": 2889514080,
      "sha256": "5bde5e9d883622acb02bf77fe7dcbc56a8b9a9ad4be78a72ca23a532658b4ecb",
      "category": "llm",
      "subdirectory": "llm",
      "inference": {
        "default_ctx_size": 32768,
        "minimal_ctx_size": null,
        "ngl_gpu": 99,
        "ngl_cpu": -1,
        "thinking_model": false,
        "kv_cache_type": "q8_0",
        "memory": {
          "n_layer": 36,
          "layer_mib_max": 69.7,
          "weights_mib": 2750.0,
          "output_layer_mib": 304.3,
          "kv_kib_per_token_layer_q8_0": 2.125,
          "kv_kib_per_token_layer_f16": 4.0,
          "n_head": 32
        }
      },
      "token_budgets": {
        "chunk_tokens": 2400,
        "max_chunk_tokens": 18000,
        "reduce_tokens": 6000,
        "reduce_tokens_heavy": null,
        "single_call_factor": 60,
        "single_call_min": 3000,
        "single_call_max": 8000
      }
    },
    "qwen3-1.7b-instruct": {
      "aliases": ["qwen3-1.7b"],
      "filename": "Qwen3-1.7B-Q5_K_M.gguf",
      "technical_id": "Qwen3-1.7B-Q5_K_M",
      "url": "https://huggingface.co/unsloth/Qwen3-1.7B-GGUF/resolve/main/Qwen3-1.7B-Q5_K_M.gguf",
      "expected_size": 1257880128,
      "sha256": "b0949de5b2e06cbed6aa96517f9bd8afb334584b6f95ee83479292ff4bdd8ed3",
      "category": "llm",
      "subdirectory": "llm",
      "inference": {
        "default_ctx_size": 16384,
        "minimal_ctx_size": 8192,
        "ngl_gpu": -1,
        "ngl_cpu": -1,
        "thinking_model": false,
        "kv_cache_type": "q8_0",
        "memory": {
          "n_layer": 28,
          "layer_mib_max": 34.9,
          "weights_mib": 1194.0,
          "output_layer_mib": 243.5,
          "kv_kib_per_token_layer_q8_0": 2.125,
          "kv_kib_per_token_layer_f16": 4.0,
          "n_head": 16
        }
      },
      "token_budgets": {
        "chunk_tokens": 1600,
        "max_chunk_tokens": 10000,
        "reduce_tokens": 5000,
        "reduce_tokens_heavy": 6500,
        "single_call_factor": 40,
        "single_call_min": 2000,
        "single_call_max": 4000
      }
    },
    "whisper-large-v3": {
      "aliases": [],
      "filename": "ggml-large-v3-turbo-q5_0.bin",
      "technical_id": "whisper-large-v3-turbo-q5_0",
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
      "expected_size": 574041195,
      "sha256": "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
      "category": "whisper",
      "subdirectory": "whisper",
      "inference": null,
      "token_budgets": null
    }
  }
}
)json";

} // namespace

// Hands out the raw text without parsing it; load_builtin_manifest does that once and keeps the
// result. Model ids in the text are also used as literals elsewhere: model_status_task looks up
// "whisper-large-v3" by that name, so a renamed entry should keep the old id as an alias. Aliases
// must not repeat across entries, because the alias search walks a map without a defined order and
// takes the first match.
std::string_view builtin_manifest_text()
{
    // The view points at a string literal, so it stays valid until the process ends and copying it
    // costs no allocation.
    return k_builtin_manifest;
}

} // namespace scribolant::model_manifest
