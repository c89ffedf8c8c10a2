/*
 * Rehearses the sizing steps of a summary run without launching: the cleaned request and chosen
 * model give a planned context, the launch planner places the model for that context, and the
 * plan's reason decides the warning. A failed model selection is the one error it passes on.
 */
#include "summarization/commands/memory_check.h"

#include "common/diag.h"
#include "summarization/commands/run_steps.h"
#include "summarization/commands/server_prep.h"

namespace scribolant::summarization {

Result<bool, std::string> check_notulen_memory(const SummarizationState& state, const MemoryCheckServices& services,
                                               const MemoryCheckRequest& request)
{
    PromptOptions options;
    options.custom_instructions = clean_custom_instructions(request.custom_instructions);
    options.recording_date = clean_recording_date(request.recording_date);
    options.sections = request.sections;
    const model_manifest::ModelSelection selection = TRY(services.select_model());
    // Missing or failing terms become no terms, so they cannot fail the check.
    options.terms = active_terms_or_none(services.word_terms);

    const LlamaRuntime& runtime = *services.runtime;
    const model_manifest::ModelManifest& manifest =
        runtime.manifest ? *runtime.manifest : model_manifest::load_builtin_manifest();
    const PlannedContext context = plan_run_context(selection, request.transcript, options, manifest.placement);
    // Without a gate callback the launch is planned as for a machine without a usable GPU.
    const std::string gate = services.gate_code ? services.gate_code() : std::string("no_gpu");
    const LaunchSizing sizing =
        plan_server_launch(state, selection, gate, kMemoryCheckReserveMib, context.ctx, runtime);
    // The answer follows the plan's reason, not its route.
    const bool warn = placement_reason_has_ram_short(sizing.plan);
    diag::out("[Command] Geheugencontrole: route=" + std::string(placement_route_text(sizing.plan.route)) +
              " reden=" + sizing.plan.reason + " waarschuwen=" + (warn ? "true" : "false"));
    return warn;
}

} // namespace scribolant::summarization
