/*
 * Creates an empty file, stretches it to the catalogue size, then stores its fingerprint and the
 * catalogue digest in the integrity cache of the same folder. The fingerprint has to come after
 * the resize, so that it describes the file as it is left.
 */
#include "demo-home/vouch.h"

#include "model_integrity/integrity_cache.h"
#include "model_integrity/model_integrity.h"

#include <fstream>
#include <system_error>

namespace scribolant::demo_home {

namespace fs = std::filesystem;

Result<fs::path, std::string> vouch_model(const fs::path& models_dir, const model_manifest::ResolvedModel& model)
{
    std::error_code error;
    fs::create_directories(models_dir, error);
    if (error)
        return Err("cannot create " + models_dir.string() + ": " + error.message());
    const fs::path path = models_dir / model.filename;
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, model.expected_size, error);  // a hole, no data blocks
    if (error)
        return Err("cannot size " + path.string() + ": " + error.message());
    const auto entry = model_integrity::file_fingerprint(path, model.sha256);
    if (!entry)
        return Err("cannot take the facts of " + path.string());
    // The cache is loaded, changed and saved as a whole, so the loaded entries of other models are
    // written back beside this one.
    model_integrity::HashCache cache = model_integrity::integrity_cache_load(models_dir);
    cache.files[model_integrity::path_cache_key(path)] = *entry;
    if (auto saved = model_integrity::integrity_cache_save(cache, models_dir); !saved)
        return Err(saved.error());
    return path;
}

} // namespace scribolant::demo_home
