/*
 * Ties the two Qwen3 variants to their catalogue entries and builds the engine that callers use
 * through SummarizationEngine. create_qwen3_engine checks the configured type against a fixed
 * list, and qwen3_engine_new then resolves the variant, checks the model file, settles the context
 * size and picks the backend. The finished record is wrapped in a class that passes each run on to
 * qwen3_summarize. User mistakes come back as errors, while gaps in the catalogue abort the
 * program.
 */
#include "summarization/qwen3/engine.h"

#include "platform/system_info.h"

#include "summarization/llama_cli/llama_cli.h"
#include "summarization/qwen3/run.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace scribolant::summarization {

namespace {

// For states that no setting or input can cause. It doesn't return, which lets the callers below
// dereference right after their check.
[[noreturn]] void build_defect(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Owns the engine record and has only const methods, so nothing changes after construction and
// runs hold no state here.
class Qwen3SummarizationEngine final : public SummarizationEngine {
public:
    explicit Qwen3SummarizationEngine(Qwen3Engine engine) : m_engine(std::move(engine)) {}
    std::string engine_id() const override { return "instruct"; }
    std::string technical_model() const override { return qwen3_entry(m_engine.variant).technical_id; }
    std::uint64_t context_size() const override { return m_engine.context_size; }
    const Qwen3Engine& qwen3() const override { return m_engine; }
    Result<MeetingSummary, SummarizationError> summarize(const SummarizeRequest& request, std::stop_token stop,
                                                         const SummaryProgress& progress) const override
    {
        return qwen3_summarize(m_engine, request, std::move(stop), progress);
    }

private:
    Qwen3Engine m_engine;
};

// Compared byte for byte in create_qwen3_engine, before the catalogue is asked. An alias that only
// the catalogue knows is refused until it is added here too.
constexpr std::array<std::string_view, 5> kAcceptedEngineTypes = {
    "qwen3-4b", "qwen3-4b-q4_k_m", "qwen3-4b-instruct", "qwen3-1.7b", "qwen3-1.7b-instruct"};

} // namespace

std::string_view qwen3_variant_name(Qwen3Variant variant)
{
    return variant == Qwen3Variant::Instruct4B ? "Instruct4B" : "Instruct1_7B";
}

std::string_view qwen3_catalogue_id(Qwen3Variant variant)
{
    return variant == Qwen3Variant::Instruct4B ? "qwen3-4b-instruct" : "qwen3-1.7b-instruct";
}

const model_manifest::ModelEntry& qwen3_entry(Qwen3Variant variant)
{
    const model_manifest::ModelEntry* entry = model_manifest::manifest_get_model(qwen3_catalogue_id(variant));
    if (!entry)
        build_defect("manifest missing model for Qwen3Variant");
    return *entry;
}

const model_manifest::InferenceConfig& qwen3_inference(Qwen3Variant variant)
{
    const auto& entry = qwen3_entry(variant);
    if (!entry.inference)
        build_defect("inference config missing \u2014 is this a non-LLM model?");
    return *entry.inference;
}

const model_manifest::TokenBudgets& qwen3_budgets(Qwen3Variant variant)
{
    const auto& entry = qwen3_entry(variant);
    if (!entry.token_budgets)
        build_defect("token_budgets missing \u2014 is this a non-LLM model?");
    return *entry.token_budgets;
}

// Reduces the id to its canonical form first, so aliases need no handling here. A catalogue model
// that is not one of these two also ends in nullopt.
std::optional<Qwen3Variant> qwen3_variant_from_model_id(std::string_view model_id)
{
    const auto canonical = model_manifest::manifest_canonical_id(model_id);
    if (canonical == qwen3_catalogue_id(Qwen3Variant::Instruct4B))
        return Qwen3Variant::Instruct4B;
    if (canonical == qwen3_catalogue_id(Qwen3Variant::Instruct1_7B))
        return Qwen3Variant::Instruct1_7B;
    return std::nullopt;
}

EngineEnvironment default_engine_environment()
{
    EngineEnvironment environment;
    // Stored as a function, so the program is looked up only when an engine is created without a
    // server; a missing program is no problem otherwise.
    environment.completion_exe = [] { return llama_completion_exe_path(); };
    return environment;
}

// The checks run from cheap to costly, and the first failure decides the error: variant, model
// path, file on disk, then the backend. The "[Qwen3]" summary is printed only after all have
// passed.
Result<Qwen3Engine, SummarizationError> qwen3_engine_new(const SummarizationConfig& config,
                                                         std::shared_ptr<LlamaServerHandle> server,
                                                         const EngineEnvironment& environment)
{
    const auto variant = qwen3_variant_from_model_id(config.engine_type);
    if (!variant)
        return Err(SummarizationError::unsupported_engine("Unknown Qwen3 variant: " + config.engine_type));
    if (config.model_paths.empty())
        return Err(SummarizationError::model_not_found("No model path provided for Qwen3"));
    const std::string& model_path = config.model_paths.front();
    std::error_code error;
    // The error_code form reports an unreadable or missing path as a value instead of throwing,
    // and both cases become model_not_found.
    const auto metadata = std::filesystem::status(model_path, error);
    if (error || !std::filesystem::exists(metadata))
        return Err(SummarizationError::model_not_found("Model file not found: " + model_path));

    // The setting can only lower the context, and 0 means not set. If the catalogue default were
    // 16384, a setting of 8192 would give 8192, and one of 40000 would stay at 16384.
    std::uint64_t context = qwen3_inference(*variant).default_ctx_size;
    if (config.max_context_length != 0)
        context = std::min(context, config.max_context_length);

    // The empty ServerBackend is a placeholder; both branches below replace it before the engine
    // is returned.
    Qwen3Engine engine{model_path, ServerBackend{}, context, *variant};
    if (server) {
        engine.backend = ServerBackend{std::move(server)};
        std::fputs("[Qwen3]   Backend: llama-server (HTTP)\n", stdout);
    } else {
        // If the program can't be located, TRY returns that error and no engine is made.
        engine.backend = ProgramBackend{TRY(environment.completion_exe())};
        std::fputs("[Qwen3]   Backend: llama-completion (CLI fallback)\n", stdout);
    }
    fmt::print(stdout,
               "[Qwen3] Engine created (chunking enabled)\n[Qwen3]   Variant: {}\n[Qwen3]   Model: {}\n[Qwen3]   "
               "Context: {}\n",
               qwen3_variant_name(*variant), model_path, context);
    std::fflush(stdout);
    return engine;
}

Result<std::unique_ptr<SummarizationEngine>, SummarizationError> create_qwen3_engine(
    const SummarizationConfig& config, std::shared_ptr<LlamaServerHandle> server,
    const EngineEnvironment& environment)
{
    bool accepted = false;
    for (std::string_view type : kAcceptedEngineTypes)
        accepted = accepted || config.engine_type == type;
    // The error carries the bare type text, whereas qwen3_engine_new puts a sentence around it.
    if (!accepted)
        return Err(SummarizationError::unsupported_engine(config.engine_type));
    Qwen3Engine engine = TRY(qwen3_engine_new(config, std::move(server), environment));
    return std::unique_ptr<SummarizationEngine>(std::make_unique<Qwen3SummarizationEngine>(std::move(engine)));
}

// Above 5 processors half are left for other work: 6 give 3 and 12 give 6, while 5 or fewer give
// 2. An unknown count is taken as 4, so 4 threads in the foreground and 2 in the background.
std::uint32_t recommended_thread_count_for(std::optional<std::uint32_t> processors, bool all_cores)
{
    const std::uint32_t count = processors.value_or(4);
    if (all_cores)
        return count;
    return count > 5 ? count / 2 : 2;
}

std::uint32_t recommended_thread_count(bool all_cores)
{
    // The processors this process may run on (its affinity), not the machine's.
    return recommended_thread_count_for(platform::available_processors(), all_cores);
}

} // namespace scribolant::summarization
