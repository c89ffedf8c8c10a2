/*
 * Fills a map of command names with handlers that check, download, delete and report on model
 * files, and that describe the machine. A handler takes its states and arguments from the
 * Invocation and leaves early through TRY when one of them fails. Long work goes one of two ways:
 * answer_later() moves it to the blocking pool and answers through the call's completion, while
 * checked() also uses the pool but waits for the result. The handlers keep no data of their own;
 * what they share lives in the state registry.
 */
#include "app/bindings_models.h"

#include "app/event_sink.h"
#include "auth/auth_state.h"
#include "common/blocking_pool.h"
#include "common/diag.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "gpu/model_choice.h"
#include "gpu/system_info.h"
#include "hardware_eligibility/hardware_eligibility.h"
#include "model_download/model_download.h"
#include "model_integrity/model_status.h"
#include "model_manifest/model_selection.h"
#include "platform/file.h"
#include "runtime_fallback/first_run_notice.h"

#include <filesystem>
#include <system_error>

namespace scribolant::app {

namespace {

namespace fs = std::filesystem;
namespace mm = model_manifest;
namespace mi = model_integrity;
using Outcome = Result<Answer, std::string>;

constexpr std::size_t max_status_names = 8;
constexpr const char* check_failed_text = "Controle mislukt";

// The handlers that use the gate call this through TRY as their first step, so a refused caller
// gets the gate's text before anything has been looked up or changed.
Status<std::string> pass_gate(Invocation& inv)
{
    auto state = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    return auth::require_auth_text(*state);
}

bool is_folder(const fs::path& path)
{
    // The error_code overload reports trouble without throwing, so a missing or unreadable path
    // simply counts as no folder. A link to a folder counts as one, since is_directory() follows
    // links.
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

// Runs `work` on the blocking pool and answers through the call's
// completion, so a long wait holds no router thread.
template <typename F>
Outcome answer_later(Invocation& inv, F&& work)
{
    // Without a completion there is no way to answer afterwards, so the work runs here and its
    // result is returned directly.
    Completion done = inv.later ? inv.later() : Completion();
    if (!done)
        return work();
    (void)blocking_pool().spawn([done, work = std::forward<F>(work)]() mutable { done(work()); });
    // Only a marker: the real answer goes through done once the pool has run the work. The handler
    // may have returned by then, so work must own or share what it uses and may not refer to the
    // handler's locals.
    return Answer(Later{});
}

// A file check run as one blocking task; a task that fails says so.
template <typename F>
Outcome checked(F&& work)
{
    auto outcome = blocking_pool().spawn(std::forward<F>(work)).wait();
    if (!outcome)
        return Err_text(check_failed_text);
    // Two results are nested here: the task's own, tested above, and the Outcome that work
    // returned, which is passed on unchanged, with its error if it has one.
    return std::move(outcome).value();
}

json::Value file_check_value(const mm::ResolvedModel& model, mi::ModelFileCheckStatus status)
{
    json::Value item = json::Value::object();
    item["modelId"] = model.id;
    item["status"] = std::string(mi::to_text(status));
    item["expectedSize"] = model.expected_size;
    return item;
}

} // namespace

void add_model_handlers(std::map<std::string, Handler>& h)
{
    h["check_model_integrity"] = [](Invocation& inv) -> Outcome {
        auto gpu_state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        auto ram = TRY(inv.states.get<config::RamState>("ramState", inv.call.name));
        auto ready = TRY(inv.states.get<gpu::GpuProbeReady>("gpuProbeReady", inv.call.name));
        // The states are shared pointers, captured by copy so they stay alive after the handler
        // has returned.
        return answer_later(inv, [gpu_state, ram, ready]() -> Outcome {
            // The probe has to be finished before gate_gpu() reads the GPU state, or the report
            // could rest on details not yet filled in.
            gpu::await_gpu_probe(*ready);
            const mm::GateGpu gpu = gpu::gate_gpu(*gpu_state);
            const std::uint64_t ram_gb = ram->gb;
            auto task = blocking_pool().spawn([gpu, ram_gb] {
                return mi::model_status_task(gpu, ram_gb, mm::load_builtin_manifest());
            });
            auto outcome = task.wait();
            // Here the task itself failed; the test of report further down catches an error that
            // model_status_task() returned normally.
            if (!outcome)
                return Err("Integrity check task panicked: " + outcome.error());
            auto report = std::move(outcome).value();
            if (!report)
                return Err(std::move(report).error());
            return Answer(mi::report_value(*report));
        });
    };
    h["get_model_file_status"] = [](Invocation& inv) -> Outcome {
        const std::vector<std::string>& names = inv.args.texts("modelIds");
        if (names.size() > max_status_names)
            return Err_text("Te veel modellen");
        auto models = TRY(mm::manifest_lookup_many(names));
        // models is copied into the task, and the reply keeps its order, one entry per model.
        return checked([models]() -> Outcome {
            json::Value list = json::Value::array();
            for (const mm::ResolvedModel& model : models)
                list.push_back(file_check_value(model, mi::model_ready(model).status));
            return Answer(std::move(list));
        });
    };
    h["get_all_model_status"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        return checked([]() -> Outcome {
            json::Value list = json::Value::array();
            for (std::string_view name : {"whisper-large-v3", "qwen3-4b-instruct", "qwen3-1.7b-instruct"}) {
                const auto model = mm::manifest_lookup_owned(name);
                // A name the manifest lacks is left out, so the reply can hold fewer than three
                // entries.
                if (!model)
                    continue;
                json::Value item = json::Value::object();
                item["modelId"] = model->id;
                item["filename"] = model->filename;
                item["expectedSize"] = model->expected_size;
                item["isDownloaded"] = mi::model_ready(*model).status == mi::ModelFileCheckStatus::Ok;
                list.push_back(std::move(item));
            }
            return Answer(std::move(list));
        });
    };
    h["verify_model_integrity_cmd"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const auto model = mm::manifest_lookup_owned(inv.args.text("modelId"));
        if (!model)
            return Err_text("Onbekend model");
        return checked([model]() -> Outcome {
            return Answer(json::Value(mi::model_ready(*model).status == mi::ModelFileCheckStatus::Ok));
        });
    };
    h["cleanup_obsolete_models"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const fs::path dir = TRY(mi::models_dir_path());
        // With no models folder there is nothing to delete, so the answer is a count of 0 instead
        // of an error.
        if (!is_folder(dir))
            return Answer(json::Value(0));
        const std::uint32_t count =
            mi::delete_obsolete_model_files(dir, mi::catalogue_filenames(mm::load_builtin_manifest()));
        if (count > 0)
            diag::out("[ModelIntegrity] Deleted " + std::to_string(count) + " obsolete model file(s)");
        return Answer(json::Value(count));
    };
    h["delete_model"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const std::string& name = inv.args.text("modelId");
        const auto model = mm::manifest_lookup_owned(name);
        if (!model)
            return Err("Unknown model: " + name);
        // The argument only selects a manifest entry; the file name in the path comes from that
        // entry, not from the caller's text.
        const fs::path path = TRY(mi::models_dir_path()) / model->filename;
        std::error_code error;
        // symlink_status() looks at the entry itself and does not follow links: a dangling link
        // still exists here, and a link to a folder is not taken for a folder.
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::exists(status))
            return Answer(json::Value(nullptr));
        // A file only: a folder of that name is refused, never emptied.
        if (fs::is_directory(status))
            return Err("Failed to delete model: " +
                       platform::user_error_text(std::make_error_code(std::errc::is_a_directory),
                                                 "model delete " + path.string()));
        // remove() returns false without an error when the file vanished after the test above.
        // That counts as deleted; only a false with an error set is a failure.
        if (!fs::remove(path, error) && error)
            return Err("Failed to delete model: " + platform::user_error_text(error, "model delete " + path.string()));
        diag::out("[Download] Deleted model: " + name);
        return Answer(json::Value(nullptr));
    };

    h["download_model"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(inv.states.get<model_download::ModelDownloadState>("modelDownloadState", inv.call.name));
        // The job keeps a reference to this sink, so the sink must outlive the download; the model
        // name is copied instead.
        EventSink& events = inv.events;
        const std::string name = inv.args.text("modelId");
        return answer_later(inv, [state, &events, name]() -> Outcome {
            auto emit = [&events](const model_download::DownloadProgressEvent& event) {
                events.emit(std::string(model_download::download_progress_event), model_download::event_value(event));
            };
            auto outcome = model_download::run_model_download(emit, *state, name);
            // A download failure is a structured value, which the string side of Outcome cannot
            // carry, so it travels as a Rejection inside an Answer.
            if (!outcome)
                return Answer(Rejection{model_download::failure_value(outcome.error())});
            return Answer(json::Value(nullptr));
        });
    };
    h["cancel_model_download"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto state = TRY(inv.states.get<model_download::ModelDownloadState>("modelDownloadState", inv.call.name));
        model_download::cancel_all_downloads(*state);
        return Answer(json::Value(nullptr));
    };
    h["get_system_info"] = [](Invocation& inv) -> Outcome {
        auto gpu_state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        auto ram = TRY(inv.states.get<config::RamState>("ramState", inv.call.name));
        auto known = TRY(inv.states.get<config::RamInstalledKnown>("ramInstalledKnown", inv.call.name));
        auto ready = TRY(inv.states.get<gpu::GpuProbeReady>("gpuProbeReady", inv.call.name));
        return answer_later(inv, [gpu_state, ram, known, ready]() -> Outcome {
            gpu::await_gpu_probe(*ready);
            return Answer(TRY(gpu::system_info(*gpu_state, gpu::read_machine_facts(ram->gb, known->known))));
        });
    };
    h["check_hardware_eligibility"] = [](Invocation& inv) -> Outcome {
        auto gpu_state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        return answer_later(inv, [gpu_state]() -> Outcome {
            const hardware_eligibility::HardwareFacts facts = hardware_eligibility::read_hardware_facts();
            std::uint64_t vram_mb = 0;
            {
                // Held only for the copy, so the disk calculation and the evaluation run without
                // the lock.
                std::lock_guard lock(gpu_state->mutex);
                vram_mb = gpu_state->info.vram_mb;
            }
            // The flag keeps an unknown RAM size apart from a real 0: no reading passes false and
            // 0, a reading of 16 passes true and 16.
            const double required = mm::required_model_disk_gb(facts.ram_gb.has_value(), facts.ram_gb.value_or(0), vram_mb);
            return Answer(hardware_eligibility::evaluate_hardware_eligibility(facts, required));
        });
    };
    h["first_run_notice_check"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        auto gpu_state = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        auto ready = TRY(inv.states.get<gpu::GpuProbeReady>("gpuProbeReady", inv.call.name));
        return answer_later(inv, [gpu_state, ready]() -> Outcome {
            gpu::await_gpu_probe(*ready);
            std::string driver;
            {
                // The driver text is copied under the lock, because a string must not be read
                // while another thread replaces it.
                std::lock_guard lock(gpu_state->mutex);
                driver = gpu_state->info.driver_version;
            }
            return Answer(json::Value(runtime_fallback::first_run_notice_due(driver)));
        });
    };
    h["cleanup_model_partials"] = [](Invocation& inv) -> Outcome {
        TRY(pass_gate(inv));
        const fs::path dir = TRY(mi::models_dir_path());
        if (!is_folder(dir))
            return Answer(json::Value(0));
        return Answer(json::Value(model_download::cleanup_partials(dir, mi::catalogue_filenames(mm::load_builtin_manifest()))));
    };
}

} // namespace scribolant::app
