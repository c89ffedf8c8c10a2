#pragma once
// One catalogue model file from the model hub into the models folder:
// resumable (only when the server proves it still serves the same bytes),
// verified by size and SHA-256 before it takes its final name, one transfer
// at a time, cancellable while it waits and while it transfers, and given up
// when the server stays silent for the stall limit.
//
// Blocking: run it on a thread of its own (never a router thread).

#include "model_download/download_rules.h"
#include "model_download/model_download_state.h"
#include "model_integrity/integrity_cache.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

namespace scribolant::model_download {

// What the core of a download needs from outside.
struct DownloadEnv {
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Held while the core runs; dropping the handle ends the request.
    std::function<std::shared_ptr<void>()> keep_awake;
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<bool(std::string_view url)> validate_url;
    std::stop_token cancel;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds stall_timeout{30'000};
    // Certificate authorities to trust instead of the system's (tests only).
    std::string ca_file;
};

// The production hooks with `cancel`.
DownloadEnv production_download_env(std::stop_token cancel);

using ProgressEmitter = std::function<void(const DownloadProgressEvent&)>;

// Brings the final file into place; the cache entry describes the verified
// final file when one could be taken.
Result<std::optional<model_integrity::CacheEntry>, DownloadFailure> download_model_file(
    const model_manifest::ResolvedModel& entry, const std::filesystem::path& models_dir, const DownloadEnv& env,
    const ProgressEmitter& emit);

struct RunOptions {
    // The models folder; empty: the user's (created when missing).
    std::filesystem::path models_dir;
    // Builds the env for the run's token; empty: production_download_env.
    std::function<DownloadEnv(std::stop_token)> make_env;
};

// The whole run behind download_model: lookup (an unknown name fails with
// {other} and sends nothing), registration, the slot, the pre-check of a
// final file already present, the core, the cache entry and the closing
// event.
Status<DownloadFailure> run_model_download(const ProgressEmitter& emit, ModelDownloadState& state,
                                           std::string_view model_id, const RunOptions& options = {});

} // namespace scribolant::model_download
