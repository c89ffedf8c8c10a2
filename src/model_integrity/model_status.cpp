/*
 * Checks whether the speech model and the language model chosen for this machine are intact on
 * disk, and turns the result into JSON for the page. model_status_task picks the models, loads the
 * integrity cache, checks each file with its help and collects the files that fail. The screen
 * kind is then judged against the last good run, which has to happen before a fully good result
 * overwrites that record in the cache. Totals and obsolete files are filled in last, and
 * report_value only converts the finished report.
 */
#include "model_integrity/model_status.h"

#include <algorithm>
#include <system_error>

namespace scribolant::model_integrity {

namespace fs = std::filesystem;
namespace mm = model_manifest;

json::Value report_value(const ModelIntegrityReport& report)
{
    json::Value needed = json::Value::array();
    for (const ModelIntegrityIssue& issue : report.downloads_needed) {
        json::Value item = json::Value::object();
        item["modelId"] = issue.model_id;
        item["reason"] = std::string(to_text(issue.reason));
        item["filename"] = issue.filename;
        item["expectedSize"] = issue.expected_size;
        needed.push_back(std::move(item));
    }
    json::Value value = json::Value::object();
    value["downloadsNeeded"] = std::move(needed);
    value["obsoleteFiles"] = report.obsolete_files;
    value["screenKind"] = report.screen_kind == ScreenKind::Updated ? "updated" : "repair";
    value["totalBytes"] = report.total_bytes;
    return value;
}

std::vector<std::string> catalogue_filenames(const mm::ModelManifest& manifest)
{
    std::vector<std::string> names;
    for (const auto& [id, entry] : manifest.models)
        names.push_back(entry.filename);
    // The catalogue map has no defined walking order, so sorting makes the result the same from
    // run to run.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

bool is_folder(const fs::path& path)
{
    // The error_code overload does not throw; a folder that cannot be queried counts as no folder.
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

ScreenKind screen_kind(const std::optional<std::string>& previous, const HashCache& cache,
                       const std::vector<std::string>& current, const std::vector<ModelIntegrityIssue>& issues)
{
    // Without an earlier version, or with the same one, the program was not updated, so a bad file
    // can only mean repair.
    if (!previous || *previous == running_version)
        return ScreenKind::Repair;
    // With no recorded file list to compare, a missing file is taken as the sign of a new model;
    // files that are present but fail the check mean repair.
    if (cache.last_ok_files.empty()) {
        const bool missing = std::any_of(issues.begin(), issues.end(), [](const ModelIntegrityIssue& issue) {
            return issue.reason == ModelFileCheckStatus::Missing;
        });
        return missing ? ScreenKind::Updated : ScreenKind::Repair;
    }
    // Sorted copies make the comparison independent of order; a changed filename or digest makes
    // the lists differ.
    std::vector<std::string> now = current;
    std::vector<std::string> before = cache.last_ok_files;
    std::sort(now.begin(), now.end());
    std::sort(before.begin(), before.end());
    return now == before ? ScreenKind::Repair : ScreenKind::Updated;
}

} // namespace

Result<ModelIntegrityReport, std::string> model_status_task(const mm::GateGpu& gpu, std::uint64_t ram_gb,
                                                            const mm::ModelManifest& manifest)
{
    const mm::ModelSelection choice = TRY(mm::select_llm_model(gpu, ram_gb, manifest));
    const std::vector<std::string> names{"whisper-large-v3", choice.model_id};
    const fs::path dir = TRY(models_dir_path());
    HashCache cache = integrity_cache_load(dir, manifest);
    // The legacy lookup runs only when the cache holds no version.
    const std::optional<std::string> previous =
        cache.last_ok_version ? cache.last_ok_version : legacy_integrity_version(dir);

    ModelIntegrityReport report;
    std::vector<std::string> current;
    for (const std::string& name : names) {
        const auto model = mm::manifest_lookup_owned(manifest, name);
        if (!model)
            continue;
        // Lower-casing keeps a mere change of hex case in the catalogue from looking like a
        // different file.
        std::string digest = model->sha256;
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        current.push_back(model->filename + ":" + digest);
        // Missing stands when no path can be formed for the model.
        ModelFileCheckStatus status = ModelFileCheckStatus::Missing;
        if (const auto path = model_file_path(*model)) {
            FileCheck check = check_model_file(*path, *model, &cache);
            if (check.new_entry)
                cache.files[path_cache_key(*path)] = *check.new_entry;
            status = check.status;
        }
        if (status != ModelFileCheckStatus::Ok)
            report.downloads_needed.push_back({model->id, status, model->filename, model->expected_size});
    }

    // Must run before last_ok_files is replaced below, or the lists would compare equal.
    report.screen_kind = screen_kind(previous, cache, current, report.downloads_needed);
    // Only a fully good check moves the last good version and files forward. After a failed one
    // they stay, so the next check still compares with the same earlier state.
    if (report.downloads_needed.empty()) {
        cache.last_ok_version = std::string(running_version);
        cache.last_ok_files = current;
        if (ensure_models_dir())
            (void)integrity_cache_save(cache, dir);
    } else if (is_folder(dir)) {
        // Hash results are worth keeping after a failed check too, but only in a folder that
        // already exists.
        if (ensure_models_dir())
            (void)integrity_cache_save(cache, dir);
    }
    // Failing files count at full size: with the 4B and speech models both needed, 2889514080 +
    // 574041195 = 3463555275 bytes.
    for (const ModelIntegrityIssue& issue : report.downloads_needed)
        report.total_bytes += issue.expected_size;
    // The whole catalogue is passed, so the filter also knows the language model this machine did
    // not choose.
    if (is_folder(dir))
        report.obsolete_files = filter_obsolete_names(list_model_dir_files(dir), catalogue_filenames(manifest));
    return report;
}

} // namespace scribolant::model_integrity
