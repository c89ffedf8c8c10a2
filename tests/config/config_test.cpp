/*
 * Runs the loading and saving of the app configuration against a real config.json in
 * platform::config_dir(). The fixture clears that folder before each test, so a test that needs a
 * file first writes raw text or saves settings. Saving depends on loading: an existing file that
 * fails to load stops the save and stays as it was. The kill test runs config_save_loop as a
 * second process on the same folder and reads the result back through load_app_config().
 * ensure_parent_dir is tested apart, in a temporary folder.
 */
#include "config/config.h"

#include "atomic_file/atomic_file.h"

#include "platform/folders.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

namespace scribolant::config {
namespace {

namespace fs = std::filesystem;
using summarization::SummarizationConfig;

// The golden fixture saved_config.json holds these values in their saved form, so a change here
// needs the same change there. The kill test also recognises its first save by this engine and
// path.
SummarizationConfig sample_settings()
{
    SummarizationConfig settings;
    settings.engine_type = "qwen3-8b";
    settings.model_paths = {"/home/jan/modellen/qwen3-8b.gguf"};
    settings.max_context_length = 16384;
    settings.temperature = 0.7f;
    return settings;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ignored;
        // There is no TearDown, so this also clears what the previous test left behind. The
        // error_code overload keeps a failed removal from throwing.
        fs::remove_all(platform::config_dir(), ignored);
    }
    fs::path path() const { return platform::config_dir() / "config.json"; }
    void write(const std::string& text)
    {
        fs::create_directories(platform::config_dir());
        testing::write_file(path(), text);
    }
};

TEST_F(ConfigTest, NoFileGivesTheDefaultsAndCreatesNothing)
{
    auto config = load_app_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, AppConfig{});
    // Loading must stay free of side effects: only a save may create the folder.
    EXPECT_FALSE(fs::exists(platform::config_dir()));
    EXPECT_EQ(*app_config_path(), platform::config_dir() / "config.json");
}

TEST_F(ConfigTest, FilesLoadByTheRecordRules)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<AppConfig> expected;  // nullopt: the error below
        std::string error;
    };
    // The columns count from 1 and point at the character where the fault became certain. In
    // {"summarization": null} the closing brace is character 23, and only there is the missing
    // flag known. A repeated key is reported at its closing quote, column 41, before its value is
    // read. The missing engineType is reported at the inner object's brace, column 36.
    const std::vector<Case> cases = {
        {"flag only", "{\"setupCompleted\": false}", AppConfig{std::nullopt, false}, ""},
        {"array form", "[null, true]", AppConfig{std::nullopt, true}, ""},
        {"extra key and white space", " \n{\"x\": [1], \"summarization\": null, \"setupCompleted\": true}\n ",
         AppConfig{std::nullopt, true}, ""},
        {"settings with defaults", "{\"summarization\": {\"engineType\": \"e\", \"modelPaths\": [\"/m\"]}, "
                                   "\"setupCompleted\": true}",
         AppConfig{SummarizationConfig{"e", {"/m"}}, true}, ""},
        {"flag missing", "{\"summarization\": null}", std::nullopt,
         "Failed to parse config: missing field `setupCompleted` at line 1 column 23"},
        {"key twice", "{\"setupCompleted\": true, \"setupCompleted\": true}", std::nullopt,
         "Failed to parse config: duplicate field `setupCompleted` at line 1 column 41"},
        {"array too long", "[null, true, 1]", std::nullopt,
         "Failed to parse config: trailing characters at line 1 column 14"},
        {"trailing text", "{\"setupCompleted\": true} x", std::nullopt,
         "Failed to parse config: trailing characters at line 1 column 26"},
        {"engine missing", "{\"summarization\": {\"modelPaths\": []}, \"setupCompleted\": true}", std::nullopt,
         "Failed to parse config: missing field `engineType` at line 1 column 36"},
        {"truncated", "{\"summarization\": {\"engineType\": \"e\"", std::nullopt, ""},
        {"not UTF-8", "{\"setupCompleted\": true, \"x\": \"\xff\"}", std::nullopt,
         "Failed to read config: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        auto config = load_app_config();
        if (c.expected) {
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(*config, *c.expected);
        } else {
            ASSERT_FALSE(config);
            // The truncated case fixes no full message, so only the prefix is compared; rfind with
            // position 0 is a starts-with test.
            if (c.error.empty())
                EXPECT_EQ(config.error().rfind("Failed to parse config: ", 0), 0u) << config.error();
            else
                EXPECT_EQ(config.error(), c.error);
        }
    }
}

TEST_F(ConfigTest, AFolderInThePlaceOfTheFileIsAReadError)
{
    // A folder at this path does exist, so it must not be taken for a missing file and answered
    // with the defaults.
    fs::create_directories(path());
    auto config = load_app_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().rfind("Failed to read config: ", 0), 0u) << config.error();
}

TEST_F(ConfigTest, SaveWritesTheGoldenBytesAndReadsThemBack)
{
    ASSERT_TRUE(save_summarization_settings(sample_settings()));
    EXPECT_EQ(testing::read_file(path()),
              testing::read_file(testing::source_dir() / "tests/fixtures/config/saved_config.json"));
    auto config = load_app_config();
    ASSERT_TRUE(config);
    // The caller passes only the settings; the save itself sets the setup flag to true.
    EXPECT_EQ(*config, (AppConfig{sample_settings(), true}));

    // Saving what was read gives the same bytes again.
    const std::string first = testing::read_file(path());
    ASSERT_TRUE(save_summarization_settings(*config->summarization));
    EXPECT_EQ(testing::read_file(path()), first);
    // A finished save has to leave no staging file beside config.json.
    for (const auto& entry : fs::directory_iterator(platform::config_dir()))
        EXPECT_EQ(entry.path().filename(), "config.json");
}

TEST_F(ConfigTest, SaveReplacesTheSettingsAndDropsUnknownKeys)
{
    write("{\"setupCompleted\": false, \"theme\": \"dark\"}");
    // The file is written anew from the known record, so the theme key has nowhere to survive, and
    // the flag goes from false to true.
    ASSERT_TRUE(save_summarization_settings(sample_settings()));
    const std::string text = testing::read_file(path());
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_NE(text.find("\"setupCompleted\": true"), std::string::npos);
}

TEST_F(ConfigTest, AFileThatCannotBeLoadedIsNeverOverwritten)
{
    write("{\"summarization\": null}");
    // The save reports the load error word for word, and the bytes on disk stay equal to what was
    // written above.
    auto saved = save_summarization_settings(sample_settings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to parse config: missing field `setupCompleted` at line 1 column 23");
    EXPECT_EQ(testing::read_file(path()), "{\"summarization\": null}");
}

TEST_F(ConfigTest, AFolderThatCannotBeCreatedIsReported)
{
    // Only the parent is created, because a plain file then takes the place of the config folder
    // itself.
    fs::create_directories(platform::config_dir().parent_path());
    testing::write_file(platform::config_dir(), "a file, not a folder");
    auto saved = save_summarization_settings(sample_settings());
    ASSERT_FALSE(saved);
    // Loading sees no config.json below a file, so the folder step reports.
    EXPECT_EQ(saved.error().rfind("Failed to create config directory: ", 0), 0u) << saved.error();
    fs::remove(platform::config_dir());
}

TEST_F(ConfigTest, ASaveKilledHalfwayLeavesACompleteFile)
{
    const fs::path saver = testing::build_dir() / "tests" / "config_save_loop";
    ASSERT_TRUE(fs::exists(saver)) << saver;
    // This small save gives the first attempt a valid old file, which stays in place until the
    // saver's first large save replaces it.
    ASSERT_TRUE(save_summarization_settings(sample_settings()));
    // A staging file left behind proves that the kill landed inside a write.
    const auto staging_files = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(platform::config_dir()))
            count += atomic_file::is_staging_file_name(entry.path().filename().native());
        return count;
    };
    std::size_t killed_inside_a_write = 0;
    // Kill the saver the moment a new staging file shows a write under way;
    // the write may still finish first, so try until one kill landed inside.
    for (int attempt = 0; attempt < 50 && killed_inside_a_write == 0; ++attempt) {
        SCOPED_TRACE(attempt);
        // Staging files of killed attempts stay behind, so a new write shows as a rise above this
        // count, not as a count above zero.
        const std::size_t staging_before = staging_files();
        pid_t pid = 0;
        char* const argv[] = {const_cast<char*>(saver.c_str()), nullptr};
        // The child gets this process's environment because both have to arrive at the same config
        // folder; the parent watches the files the child writes.
        ASSERT_EQ(::posix_spawn(&pid, saver.c_str(), nullptr, nullptr, argv, environ), 0);
        int status = 0;
        bool ended = false;
        // With WNOHANG, waitpid returns 0 while the saver runs and its pid once it has ended. That
        // second answer reaps the process, so it is remembered in ended: the pid may then belong
        // to another process and must not be waited for or killed again.
        const auto saver_ended = [&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); };
        // First one of the saver's own (large) saves in place, so that the kill
        // may also land on a file the saver wrote itself.
        const auto own_save_in_place = [&] {
            std::error_code error;
            // 1 MiB lies between the short sample save and the saver's own saves of at least 16
            // MiB. In later attempts a large file is often there already, and this wait ends at
            // once.
            return fs::file_size(path(), error) > (1u << 20);
        };
        while (!own_save_in_place() && !saver_ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (staging_files() <= staging_before && !saver_ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A saver that ended was already reaped by saver_ended. It loops until a save fails, so an
        // exit of its own means an error, which the WIFSIGNALED check below turns into a failure.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself with status " << status;
        // Counted again after the kill: if the write still finished first, its staging file is
        // gone and the attempt does not count.
        if (staging_files() > staging_before)
            ++killed_inside_a_write;
        // Whatever the moment, config.json holds one whole save: the old one or the new one.
        auto config = load_app_config();
        ASSERT_TRUE(config) << config.error();
        ASSERT_TRUE(config->summarization);
        const std::string& engine = config->summarization->engine_type;
        ASSERT_EQ(config->summarization->model_paths.size(), 1u);
        const std::string& path = config->summarization->model_paths[0];
        // Engine and path are checked as a pair, so a file that mixes two saves fails too. The
        // sample and the first saver setting share an engine name and differ only in the path.
        const bool whole = (engine == "qwen3-8b" && (path == sample_settings().model_paths[0] ||
                                                     path == std::string(16u << 20, 'a'))) ||
                           (engine == "qwen3-4b" && path == std::string(24u << 20, 'b'));
        EXPECT_TRUE(whole) << engine << " with a path of " << path.size() << " bytes";
        EXPECT_TRUE(config->setup_completed);
    }
    // If no kill landed inside a write in 50 attempts, the checks above proved nothing about
    // interruption, so that is a failure as well.
    EXPECT_GT(killed_inside_a_write, 0u);
}

TEST_F(ConfigTest, EnsureParentDirTrimsCreatesAndChecks)
{
    const fs::path base = testing::make_temp_dir("dialog");
    const fs::path nested = base / "a b" / "c";
    testing::write_file(base / "file.txt", "x");
    struct Case {
        std::string name;
        std::optional<std::string> given;
        std::optional<fs::path> expected;
    };
    // Trimming has to cover Unicode blanks such as U+00A0 and U+2003, but only at the ends: the
    // folder "a b" keeps its inner space. An existing file gives no folder.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt},
        {"spaces only", " \t\u00a0 ", std::nullopt},
        {"new nested folder with spaces around", "  " + nested.string() + "\u2003\n", nested},
        {"existing folder", base.string(), base},
        {"existing file", (base / "file.txt").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ensure_parent_dir(c.given), c.expected);
    }
    EXPECT_TRUE(fs::is_directory(nested));
}

} // namespace
} // namespace scribolant::config
