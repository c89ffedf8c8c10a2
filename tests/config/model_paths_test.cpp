/*
 * Checks that an engine type is turned into a model path only when the file on disk matches its
 * catalogue entry. The catalogue is built from two short strings, so an installed model is a few
 * bytes that a test can write, lengthen or corrupt. Each table row fills an empty models folder,
 * asks for the language model and then the speech model, and compares the path or the error text.
 * The other tests cover the default catalogue and the creation of the folder. They all work in one
 * folder under the platform's data directory, so each test must start by clearing it.
 */
#include "config/model_paths.h"

#include "common/crypto.h"
#include "model_manifest/model_manifest.h"
#include "platform/folders.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mm = scribolant::model_manifest;
namespace st = scribolant::testing;
using scribolant::config::get_models_directory;
using scribolant::config::resolve_llm_model_path;
using scribolant::config::resolve_whisper_model_path;

namespace {

const std::string k_llm = "language model bytes";
const std::string k_speech = "speech model bytes, a few more";

// Size and hash both come from the content, so the entry matches only a file with exactly these
// bytes.
mm::ModelEntry entry(const std::string& filename, const std::string& content, const std::string& category)
{
    mm::ModelEntry e;
    e.filename = filename;
    e.expected_size = content.size();
    e.sha256 = scribolant::crypto::to_hex(scribolant::crypto::sha256(content));
    e.category = category;
    return e;
}

// Built like the real catalogue: an alias for the language model, the speech
// model under its fixed id.
mm::ModelManifest test_catalogue()
{
    mm::ModelManifest m;
    m.models["lm-instruct"] = entry("lm.gguf", k_llm, "llm");
    // Set after the entry is assigned, because assigning the whole entry would replace its
    // aliases. The table asks for "LM" and finds this alias, while "LM-Instruct" is refused:
    // aliases ignore case, ids do not.
    m.models["lm-instruct"].aliases = {"lm"};
    m.models["whisper-large-v3"] = entry("speech.bin", k_speech, "whisper");
    return m;
}

fs::path models_dir()
{
    return scribolant::platform::data_dir() / "models";
}

class ModelPaths : public ::testing::Test {
protected:
    // Removing a folder that is not there is no error, so this works on the first run too.
    void SetUp() override { fs::remove_all(models_dir()); }
};

struct PathCase {
    std::string name;
    std::function<void()> arrange;  // the models folder starts absent
    std::string engine_type;
    std::string llm;      // expected path (under the models folder) or error text
    bool llm_ok;
    std::string whisper;  // likewise, for resolve_whisper_model_path
    bool whisper_ok;
};

TEST_F(ModelPaths, HandOutOnlyVerifiedFiles)
{
    // Creates the folder first, since every row starts without one. The arrange lambdas hold this
    // helper by reference, which is valid because they run inside this test body.
    auto put = [](const std::string& name, const std::string& bytes) {
        fs::create_directories(models_dir());
        st::write_file(models_dir() / name, bytes);
    };
    const std::string llm_missing = "LLM model niet gevonden.";
    const std::string whisper_missing = "Whisper model niet gevonden.";
    const std::vector<PathCase> cases = {
        {"nothing installed, unknown engine", [] {}, "llama-7b", "Unknown engine type: llama-7b", false,
         whisper_missing, false},
        {"nothing installed, known engine", [] {}, "lm-instruct", llm_missing, false, whisper_missing, false},
        {"intact files, by alias",
         [&] {
             put("lm.gguf", k_llm);
             put("speech.bin", k_speech);
         },
         "LM", "lm.gguf", true, "speech.bin", true},
        {"id in other case is unknown", [&] { put("lm.gguf", k_llm); }, "LM-Instruct",
         "Unknown engine type: LM-Instruct", false, whisper_missing, false},
        {"speech model through the language-model command", [&] { put("speech.bin", k_speech); }, "whisper-large-v3",
         "speech.bin", true, "speech.bin", true},
        {"wrong sizes",
         [&] {
             // One file is a byte too long and the other a byte too short, so both directions of a
             // size mismatch are covered.
             put("lm.gguf", k_llm + "!");
             put("speech.bin", k_speech.substr(1));
         },
         "lm-instruct", llm_missing, false, whisper_missing, false},
        {"right sizes, wrong content",
         [&] {
             // The lengths are right, so only the hash can tell these files from the real ones.
             put("lm.gguf", std::string(k_llm.size(), 'x'));
             put("speech.bin", std::string(k_speech.size(), 'y'));
         },
         "lm", llm_missing, false, whisper_missing, false},
        {"folders under the model names",
         [&] {
             // The paths exist here but are directories, which must count as not installed.
             fs::create_directories(models_dir() / "lm.gguf");
             fs::create_directories(models_dir() / "speech.bin");
         },
         "lm", llm_missing, false, whisper_missing, false},
    };
    const mm::ModelManifest catalogue = test_catalogue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not once per row, so files of the previous row have
        // to be cleared here.
        fs::remove_all(models_dir());
        c.arrange();
        auto llm = resolve_llm_model_path(c.engine_type, catalogue);
        ASSERT_EQ(llm.has_value(), c.llm_ok);
        EXPECT_EQ(llm ? *llm : llm.error(), c.llm_ok ? (models_dir() / c.llm).string() : c.llm);
        auto whisper = resolve_whisper_model_path(catalogue);
        ASSERT_EQ(whisper.has_value(), c.whisper_ok);
        EXPECT_EQ(whisper ? *whisper : whisper.error(),
                  c.whisper_ok ? (models_dir() / c.whisper).string() : c.whisper);
        // A lookup never writes the integrity cache.
        EXPECT_FALSE(fs::exists(models_dir() / ".integrity_cache.json"));
    }
}

TEST_F(ModelPaths, BuiltinCatalogueAnswersWithItsTexts)
{
    // SetUp left no models folder, so even an id the catalogue knows ends in an error. An unknown
    // id gets its own text, with the id repeated as given, even when it is empty.
    EXPECT_EQ(resolve_llm_model_path("qwen3-4b").error(), "LLM model niet gevonden.");
    EXPECT_EQ(resolve_llm_model_path("gpt").error(), "Unknown engine type: gpt");
    EXPECT_EQ(resolve_llm_model_path("").error(), "Unknown engine type: ");
    EXPECT_EQ(resolve_whisper_model_path().error(), "Whisper model niet gevonden.");
    // Looking up a path must not create the folder; only get_models_directory does that.
    EXPECT_FALSE(fs::exists(models_dir()));
}

TEST_F(ModelPaths, ModelsDirectoryIsCreatedOnRequest)
{
    ASSERT_FALSE(fs::exists(models_dir()));
    auto dir = get_models_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, models_dir().string());
    EXPECT_TRUE(fs::is_directory(models_dir()));
    // A second call finds the folder already there and must give the same path. An error would
    // become an empty string and fail the comparison.
    EXPECT_EQ(get_models_directory().value_or(""), models_dir().string());

    fs::remove_all(models_dir());
    // A plain file now holds the folder's name, so the directory cannot be created.
    st::write_file(models_dir(), "x");
    auto blocked = get_models_directory();
    ASSERT_FALSE(blocked);
    // The system's own English stays in the log.
    EXPECT_EQ(blocked.error(), "Failed to create models directory: de map kan niet worden gemaakt of gebruikt. "
                               "Controleer of er genoeg vrije schijfruimte is en of u toegang hebt tot uw "
                               "gebruikersmap, en probeer het opnieuw.");
}

} // namespace
