// demo-home DIR [BIN]: makes DIR a home folder in which a meeting can run on this
// build's stand-in programs. Every catalogue model is laid into
// DIR/.local/share/scribolant/models as a sparse file of its catalogue size,
// vouched for by an integrity-cache entry; nothing is downloaded or hashed.
//
// BIN is the folder of the stand-ins to check (default: this build's bin).
// Run the application with HOME=DIR (and no XDG_* folders set) to use it.
// Exit 0 when done; 1 with the reason on standard error when a stand-in is
// missing from the build's bin folder or the home cannot be written; 2 on a
// bad command line.

#include "demo-home/vouch.h"
#include "model_integrity/model_integrity.h"
#include "model_manifest/model_manifest.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mm = scribolant::model_manifest;

namespace {

// What a meeting run starts, below the build's bin folder.
const char* const required_programs[] = {
    "engines/whisper/whisper-cli",
    "engines/llama-server",
    "engines/llama-completion",
    "diarization/voxceleb_ECAPA1024_LM.onnx",
    "diarization/libonnxruntime.so.1",
};

int fail(const std::string& why)
{
    std::cerr << "demo-home: " << why << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: demo-home DIR [BIN]\n";
        return 2;
    }
    const fs::path bin = argc == 3 ? fs::path(argv[2]) : fs::path(SCRIBOLANT_BUILD_BIN_DIR);
    for (const char* program : required_programs)
        if (!fs::exists(bin / program))
            return fail("stand-in missing in the build: " + (bin / program).string());

    std::error_code error;
    const fs::path home = fs::absolute(argv[1], error);
    fs::create_directories(home, error);
    if (error)
        return fail("cannot create " + home.string() + ": " + error.message());
    // The models folder as the application finds it under this home.
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::unsetenv(name);
    auto models = scribolant::model_integrity::ensure_models_dir();
    if (!models)
        return fail(models.error());

    std::vector<std::string> ids;
    for (const auto& [id, entry] : mm::load_builtin_manifest().models)
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        auto vouched = scribolant::demo_home::vouch_model(*models, *mm::manifest_lookup_owned(id));
        if (!vouched)
            return fail(vouched.error());
        std::cout << id << ": " << vouched->string() << "\n";
    }
    return 0;
}
