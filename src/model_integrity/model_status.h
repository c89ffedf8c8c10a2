#pragma once
// What the models of this machine need: the speech model and the chosen
// language model checked (hash results kept in the integrity cache), the
// downloads they need, the obsolete files of the folder, and whether the
// page shows the situation as an update or as a repair.

#include "model_integrity/model_integrity.h"
#include "model_manifest/model_selection.h"

#include "common/json/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scribolant::model_integrity {

inline constexpr std::string_view running_version = "1.0.0";

struct ModelIntegrityIssue {
    std::string model_id;
    ModelFileCheckStatus reason = ModelFileCheckStatus::Missing;  // never Ok
    std::string filename;
    std::uint64_t expected_size = 0;
};

enum class ScreenKind { Updated, Repair };

struct ModelIntegrityReport {
    std::vector<ModelIntegrityIssue> downloads_needed;
    std::vector<std::string> obsolete_files;
    ScreenKind screen_kind = ScreenKind::Repair;
    std::uint64_t total_bytes = 0;
};

json::Value report_value(const ModelIntegrityReport& report);

// The check itself, blocking, in the user's models folder. Creates nothing
// when the folder is missing.
Result<ModelIntegrityReport, std::string> model_status_task(const model_manifest::GateGpu& gpu, std::uint64_t ram_gb,
                                                            const model_manifest::ModelManifest& manifest);

// Every catalogue filename (obsolete-file and partial-file rules).
std::vector<std::string> catalogue_filenames(const model_manifest::ModelManifest& manifest);

} // namespace scribolant::model_integrity
