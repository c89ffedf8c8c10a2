/*
 * Checks which screen, "updated" or "repair", the model status task reports when both needed
 * models fail their check. Each table row gets its own data folder, seeded first with the saved
 * cache, then perhaps a legacy marker, then model files of the wrong size. Only then does
 * model_status_task run, because its answer rests on what it finds on disk.
 */
#include "model_integrity/model_status.h"

#include "model_integrity/integrity_cache.h"
#include "model_manifest/model_manifest.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace scribolant::model_integrity {
namespace {

namespace fs = std::filesystem;
namespace mm = scribolant::model_manifest;

const mm::GateGpu no_gpu{};
constexpr std::uint64_t ram_gb = 16;

// "<filename>:<sha256>" of the two models this machine checks.
std::vector<std::string> current_lines(const mm::ModelManifest& manifest)
{
    // No GPU and 16 GB of RAM lead to the 4B model, as 16 is not below the 12 GB threshold.
    const std::string chosen = mm::select_llm_model(no_gpu, ram_gb, manifest)->model_id;
    std::vector<std::string> lines;
    // The order gives the result its meaning: index 0 is the speech model, index 1 the chosen
    // language model.
    for (const std::string& id : {std::string("whisper-large-v3"), chosen}) {
        const auto model = mm::manifest_lookup_owned(manifest, id);
        std::string digest = model->sha256;
        std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
        lines.push_back(model->filename + ":" + digest);
    }
    return lines;
}

// A file of the model's name and its size minus one byte: present, wrong size.
void plant_wrong_size(const fs::path& dir, const mm::ModelManifest& manifest, const std::string& id)
{
    const auto model = mm::manifest_lookup_owned(manifest, id);
    // One byte can never match a catalogue size, which runs to hundreds of megabytes, so no real
    // model is needed.
    std::ofstream(dir / model->filename) << "x";
}

TEST(ModelStatus, UpdatedOrRepairTable)
{
    const mm::ModelManifest& manifest = mm::load_builtin_manifest();
    const std::vector<std::string> lines = current_lines(manifest);
    const std::string chosen = mm::select_llm_model(no_gpu, ram_gb, manifest)->model_id;
    struct Case {
        std::string name;
        std::optional<std::string> last_ok_version;
        std::vector<std::string> last_ok_files;
        std::optional<std::string> legacy_marker;
        bool both_present_wrong_size;  // else: the chosen model absent, the speech model of wrong size
        std::string screen;
    };
    // Rows two and three pass the lines swapped, so a comparison that depended on order would turn
    // the third into "updated".
    const std::vector<Case> cases = {
        {"no earlier good state", std::nullopt, {}, std::nullopt, false, "repair"},
        {"earlier good state of this version", "1.0.0", {lines[1], lines[0]}, std::nullopt, false, "repair"},
        {"older version, the same files in another order", "0.9.0", {lines[1], lines[0]}, std::nullopt, false, "repair"},
        {"older version, another release's file", "0.9.0", {lines[0], "other.gguf:abc"}, std::nullopt, false, "updated"},
        {"legacy marker, a model absent", std::nullopt, {}, ".integrity_v0.9.0", false, "updated"},
        {"legacy marker, only size mismatches", std::nullopt, {}, ".integrity_v0.9.0", true, "repair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per row keeps one row's cache and marker from deciding the next. setenv
        // copies the text, so the temporary string may go.
        setenv("XDG_DATA_HOME", testing::make_temp_dir("data").c_str(), 1);
        const fs::path dir = *ensure_models_dir();
        HashCache cache;
        cache.last_ok_version = c.last_ok_version;
        cache.last_ok_files = c.last_ok_files;
        ASSERT_TRUE(integrity_cache_save(cache, dir));
        if (c.legacy_marker)
            std::ofstream(dir / *c.legacy_marker) << "";
        plant_wrong_size(dir, manifest, "whisper-large-v3");
        if (c.both_present_wrong_size)
            plant_wrong_size(dir, manifest, chosen);

        auto report = model_status_task(no_gpu, ram_gb, manifest);
        ASSERT_TRUE(report) << report.error();
        // An absent model and one of the wrong size both count as a download, hence two in each
        // row.
        EXPECT_EQ(report->downloads_needed.size(), 2u);
        EXPECT_EQ(report_value(*report)["screenKind"], c.screen);
    }
}

} // namespace
} // namespace scribolant::model_integrity
