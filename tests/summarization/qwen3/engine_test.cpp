/*
 * Checks how a configuration becomes a Qwen3 engine, or a refusal with a fixed text. Creation
 * looks at the engine name, the model path and the location of the completion program, then
 * settles the variant and the context size. No model is loaded and no program is run: the model is
 * a small text file, and the program's path is handed in through the environment object.
 */
#include "summarization/qwen3/engine.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;

// The folder and file are made on the first call and shared by later ones, since a static local is
// initialised only once.
fs::path model_file()
{
    static const fs::path path = [] {
        fs::path p = testing::make_temp_dir("model") / "qwen.gguf";
        testing::write_file(p, "stand-in model");
        return p;
    }();
    return path;
}

EngineEnvironment fixed_program(fs::path exe)
{
    // The lambda keeps its own copy of the path, because it is called after this function has
    // returned.
    EngineEnvironment environment;
    environment.completion_exe = [exe]() -> Result<fs::path, SummarizationError> { return exe; };
    return environment;
}

// The default context of 8192 lies below the default of both variants and therefore lowers it.
// Pass 0 to get the variant's own.
SummarizationConfig config(std::string type, std::vector<std::string> paths, std::uint64_t context = 8192)
{
    SummarizationConfig c;
    c.engine_type = std::move(type);
    c.model_paths = std::move(paths);
    c.max_context_length = context;
    return c;
}

TEST(Qwen3Engine, RefusalsCarryTheirTexts)
{
    const std::string model = model_file().string();
    struct Case {
        const char* name;
        SummarizationConfig config;
        std::string display;
    };
    // Engine names are matched with case: the same alias in lower case is accepted in the next
    // test. The part before the first colon comes from the kind of error, the rest from its
    // detail.
    const std::vector<Case> cases = {
        {"alias written with capitals", config("qwen3-4b-Q4_K_M", {model}), "Unsupported engine: qwen3-4b-Q4_K_M"},
        {"another engine", config("whisper-large-v3", {model}), "Unsupported engine: whisper-large-v3"},
        {"no model path", config("qwen3-4b", {}), "Model not found at path: No model path provided for Qwen3"},
        {"missing file", config("qwen3-4b", {"/nergens/model.gguf"}),
         "Model not found at path: Model file not found: /nergens/model.gguf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = create_qwen3_engine(c.config, nullptr, fixed_program("/x/llama-completion"));
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().display(), c.display);
    }
    // The layout's failure reaches the caller unchanged.
    EngineEnvironment broken;
    // Engine name and model file are valid here, so the failing lookup is the only thing left that
    // can refuse.
    broken.completion_exe = []() -> Result<fs::path, SummarizationError> {
        return Err(SummarizationError::model_not_found("engines-v1 lay-out ongeldig \u2014 x"));
    };
    auto engine = create_qwen3_engine(config("qwen3-4b", {model}), nullptr, broken);
    ASSERT_FALSE(engine);
    // Compares the detail and not the display text, which would put the prefix for the error's
    // kind in front.
    EXPECT_EQ(engine.error().detail, "engines-v1 lay-out ongeldig \u2014 x");
}

TEST(Qwen3Engine, VariantContextAndBackend)
{
    const std::string model = model_file().string();
    struct Case {
        const char* name;
        SummarizationConfig config;
        Qwen3Variant variant;
        std::uint64_t context;
        std::string technical;
    };
    // The context is the smaller of the variant's default and the requested bound, with 0 meaning
    // no bound: 65536 still gives 32768, and 8192 gives 8192. In the last row the second path does
    // not exist, which goes unnoticed, and the first is a folder, so the check asks for existence
    // and not for a regular file.
    const std::vector<Case> cases = {
        {"lower-case alias", config("qwen3-4b-q4_k_m", {model}, 0), Qwen3Variant::Instruct4B, 32768,
         "Qwen3-4B-Instruct-2507-Q5_K_M"},
        {"a larger bound never raises the default", config("qwen3-4b", {model}, 65536), Qwen3Variant::Instruct4B,
         32768, "Qwen3-4B-Instruct-2507-Q5_K_M"},
        {"a smaller bound lowers it", config("qwen3-4b-instruct", {model}, 8192), Qwen3Variant::Instruct4B, 8192,
         "Qwen3-4B-Instruct-2507-Q5_K_M"},
        {"1.7B default", config("qwen3-1.7b", {model}, 0), Qwen3Variant::Instruct1_7B, 16384, "Qwen3-1.7B-Q5_K_M"},
        {"only the first path counts; a folder passes", config("qwen3-1.7b-instruct", {fs::path(model).parent_path(),
                                                                                     "/nergens"}),
         Qwen3Variant::Instruct1_7B, 8192, "Qwen3-1.7B-Q5_K_M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        auto engine = create_qwen3_engine(c.config, nullptr, fixed_program("/x/llama-completion"));
        // Capturing ends before the first assertion that can leave the test, so a failure does not
        // leave standard output redirected. The leading "::" is needed because scribolant::testing
        // would otherwise be found first.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(engine) << engine.error().display();
        EXPECT_EQ((*engine)->engine_id(), "instruct");
        EXPECT_EQ((*engine)->technical_model(), c.technical);
        EXPECT_EQ((*engine)->context_size(), c.context);
        EXPECT_EQ((*engine)->qwen3().variant, c.variant);
        EXPECT_EQ((*engine)->qwen3().model_path, c.config.model_paths.front());
        // Without a server handle, the nullptr passed above, the engine falls back to running the
        // program for each call. This must hold before std::get below, which throws on another
        // alternative.
        ASSERT_TRUE(std::holds_alternative<ProgramBackend>((*engine)->qwen3().backend));
        EXPECT_EQ(std::get<ProgramBackend>((*engine)->qwen3().backend).completion_exe, "/x/llama-completion");
        EXPECT_TRUE(printed.starts_with("[Qwen3]   Backend: llama-completion (CLI fallback)\n"
                                        "[Qwen3] Engine created (chunking enabled)\n[Qwen3]   Variant: "))
            << printed;
    }
}

TEST(Qwen3Engine, VariantLookupAndThreadCounts)
{
    EXPECT_EQ(qwen3_variant_from_model_id("qwen3-4b"), Qwen3Variant::Instruct4B);
    EXPECT_EQ(qwen3_variant_from_model_id("qwen3-1.7b-instruct"), Qwen3Variant::Instruct1_7B);
    EXPECT_EQ(qwen3_variant_from_model_id("whisper-large-v3"), std::nullopt);
    struct Case {
        std::optional<std::uint32_t> processors;
        bool all_cores;
        std::uint32_t expected;
    };
    // Half of the processors, or all of them on request. An unknown number counts as 4, giving 4
    // and 2.
    for (const Case& c : std::vector<Case>{
             {4, false, 2}, {6, false, 3}, {16, false, 8}, {16, true, 16}, {std::nullopt, true, 4}, {std::nullopt, false, 2}})
        EXPECT_EQ(recommended_thread_count_for(c.processors, c.all_cores), c.expected);
}

} // namespace
} // namespace scribolant::summarization
