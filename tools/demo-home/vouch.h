#pragma once
// A home where a meeting can run without the real model files: each
// catalogue model is a sparse file of the catalogue's exact size, and the
// integrity cache holds an entry for it, so the checks take it as verified
// without hashing (they trust the cache while the file's facts match).
// For tests and demonstrations only; never part of the application.

#include "model_manifest/model_manifest.h"

#include <filesystem>
#include <string>

namespace scribolant::demo_home {

// Lays the model's sparse file into `models_dir` and stores its cache entry
// (the file's facts with the catalogue digest). Error: a readable reason.
Result<std::filesystem::path, std::string> vouch_model(const std::filesystem::path& models_dir,
                                                       const model_manifest::ResolvedModel& model);

} // namespace scribolant::demo_home
