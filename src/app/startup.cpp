/*
 * Brings the application up to the point where a transport can run it, or returns an exit code.
 * start_application goes through fixed stages: home and temporary folders, profile locks, the
 * protection key, clean-up after earlier runs, hardware detection, then the Application with its
 * command table, states and context. PID files in the data folder link one run to the next: a run
 * judges what the last one left before it writes its own number, and the verdict decides whether
 * recent temporary files may go. A failed RAM detection falls back to a default instead of
 * stopping the start.
 */
#include "app/startup.h"

#include "app/bindings.h"
#include "audio_ingest/ingest_folder.h"
#include "audio_ingest/session_folder.h"
#include "auth/auth_state.h"
#include "backup/backup_export.h"
#include "backup/backup_state.h"
#include "common/decimal.h"
#include "common/diag.h"
#include "config/ram_state.h"
#include "diarization/commands/diarization_state.h"
#include "logger/logger.h"
#include "model_download/model_download_state.h"
#include "pipeline/manager/manager_state.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/executable_names.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/process_probe.h"
#include "platform/protected_store.h"
#include "platform/thread.h"
#include "runtime_fallback/runtime_fallback_state.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_state.h"
#include "wav_export/temp_cleanup.h"
#include "wav_export/wav_export_state.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

namespace fs = std::filesystem;

namespace scribolant::app {

namespace {

// Kept in the executable, so that a look at the file tells its build flavour.
[[gnu::used]] constexpr char build_flavor_marker[] = "SCRIBOLANT-BUILD-FLAVOR:customer";

std::optional<std::string> read_text_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file gives an empty string, unlike one that cannot be opened.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

void report_port_kill(const platform::PortKillOutcome& outcome, std::uint32_t pid, std::uint16_t port)
{
    const std::string pid_text = std::to_string(pid);
    const std::string port_text = std::to_string(port);
    // One branch per outcome, chosen at compile time. The last takes whatever remains and reads an
    // error text from it, so a new outcome without one fails to compile.
    std::visit(
        [&](const auto& result) {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, platform::PortKilled>) {
                diag::out("[Startup] Orphaned llama-server confirmed and killed (PID " + pid_text + ")");
            } else if constexpr (std::is_same_v<T, platform::PortOwnedByOtherPid>) {
                diag::out("[Startup] PID file says " + pid_text + " but port " + port_text + " is owned by PID " +
                          std::to_string(result.pid) + " — skipping (PID reuse)");
            } else if constexpr (std::is_same_v<T, platform::PortNoListener>) {
                diag::out("[Startup] Port " + port_text + " occupied but no LISTENING PID found via netstat, skipping");
            } else {
                diag::err("[Startup] Failed to kill orphaned llama-server PID " + pid_text + ": " + result.error);
            }
        },
        outcome);
}

// Kills a llama-server left by an earlier run, but only if the number in the PID file and the
// owner of the port agree: the number alone may since belong to another process. A missing file
// means there is nothing to do.
void clean_up_llama_server(const fs::path& pid_file, std::uint16_t port)
{
    auto text = read_text_file(pid_file);
    if (!text)
        return;
    auto pid = parse_pid_text(*text);
    if (!pid) {
        remove_quietly(pid_file);
        return;
    }
    // Nobody accepting on the port within a second is taken as the server being gone; the number
    // is then not used for a kill.
    if (!platform::loopback_port_accepts(port, std::chrono::seconds(1))) {
        remove_quietly(pid_file);
        return;
    }
    report_port_kill(platform::kill_port_listener_if_pid(port, *pid), *pid, port);
    // Removed after every outcome, a failed kill included, so the next run does not act on this
    // number again.
    remove_quietly(pid_file);
}

template <typename T>
void manage(Application& app, std::string_view name, std::shared_ptr<T> state)
{
    app.manage(name, std::move(state));
}

// Registers the states that other code looks up by type. Setup asks for GpuState, and shutdown for
// the WAV export, pipeline, summarization and transcription states; both drop the step concerned
// when the lookup fails, so a state removed here disables that step without an error.
void register_states(Application& app, const gpu::GpuInfo& gpu_info, const platform::RamDetection& ram)
{
    manage(app, "AuthState", std::make_shared<auth::AuthState>());
    manage(app, "GpuState", std::make_shared<gpu::GpuState>(gpu_info));
    manage(app, "RamState", std::make_shared<config::RamState>(config::RamState{ram.gb}));
    manage(app, "RamInstalledKnown", std::make_shared<config::RamInstalledKnown>(config::RamInstalledKnown{ram.installed_known}));
    manage(app, "SummarizationState", summarization::summarization_state_init());
    manage(app, "RuntimeFallbackState", std::make_shared<runtime_fallback::RuntimeFallbackState>());
    manage(app, "TranscriptionState", transcription::transcription_state_new());
    manage(app, "DiarizationState", std::make_shared<diarization::DiarizationState>());
    manage(app, "PipelineLogState", std::make_shared<pipeline_log::PipelineLogState>());
    manage(app, "PipelineManagerState", std::make_shared<pipeline::PipelineManagerState>());
    manage(app, "BackupState", std::make_shared<backup::BackupState>());
    manage(app, "BackupImportState", std::make_shared<backup::BackupImportState>());
    manage(app, "WavExportState", std::make_shared<wav_export::WavExportState>());
    manage(app, "ModelDownloadState", std::make_shared<model_download::ModelDownloadState>());
}

} // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view text)
{
    // White space at both ends is dropped, so "4312\r\n" is read as "4312"; text of white space
    // alone reaches the parser empty.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return parse_decimal_u32(text);
}

PreviousInstance clean_up_after_previous_run(const PreviousRunFiles& files)
{
    if (auto text = read_text_file(files.app_pid)) {
        // While the earlier instance runs, its llama-server and whisper-cli processes are still in
        // use, so nothing is killed. A missing file, text that is no number or a process that has
        // ended all lead on to the clean-up.
        if (auto pid = parse_pid_text(*text); pid && platform::is_process_running(*pid)) {
            diag::out("[Startup] Previous app instance (PID " + std::to_string(*pid) +
                      ") is still running — skipping orphan cleanup");
            return PreviousInstance::StillRunning;
        }
    }
    clean_up_llama_server(files.llama_pid, files.llama_port);
    // The kill below goes by name and folder; without a folder it is left out.
    if (files.exe_dir.empty())
        return PreviousInstance::Gone;
    const std::uint32_t killed =
        platform::kill_orphaned_processes(platform::native_executable_name("whisper-cli.exe"), files.exe_dir);
    if (killed > 0)
        diag::out("[Startup] Killed " + std::to_string(killed) + " orphaned whisper-cli process(es)");
    return PreviousInstance::Gone;
}

Result<std::vector<platform::FileLock>, std::string> hold_profile_locks(const std::vector<fs::path>& folders)
{
    // The result may hold fewer locks than there are folders: only a lock held elsewhere refuses
    // the start, while any other failure is reported and its folder goes unlocked. Folders are
    // tried in the order given, and a refusal drops the locks taken before it.
    std::vector<platform::FileLock> held;
    for (const fs::path& folder : folders) {
        (void)platform::ensure_dir(folder);
        const fs::path path = folder / std::string(profile_lock_name);
        auto lock = platform::FileLock::try_acquire(path, platform::LockMode::Exclusive);
        if (!lock) {
            if (lock.error().error == std::errc::resource_unavailable_try_again)
                return Err(std::string(already_running_text));
            diag::err("[Startup] Cannot lock " + path.string() + ": " + lock.error().error.message());
            continue;
        }
        // The stale-file sweep of the temporary root goes by age: a lock file
        // left by an earlier run must not look old to the sweep that follows.
        std::error_code ec;
        fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
        held.push_back(std::move(lock).value());
    }
    return held;
}

void write_app_pid(const fs::path& path)
{
    (void)platform::ensure_dir(path.parent_path());
    // Truncated first, so a shorter number leaves no digits of a longer one behind: 512 written
    // over 40213 must not read as 51213.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << platform::current_pid();
}

platform::RamDetection detect_system_ram_gb(const fs::path& root)
{
    auto detected = platform::detect_installed_ram(root);
    if (detected)
        return *detected;
    diag::out("[Config] RAM detection failed at startup: " + detected.error() + ". Defaulting to 8 GB.");
    // The false beside the 8 GB marks the size as assumed; register_states passes it on as
    // RamInstalledKnown.
    return platform::RamDetection{8, false};
}

// Passes the error on where detect_system_ram_gb substitutes 8 GB, so a caller can tell an unknown
// size from a small one.
Result<std::uint64_t, std::string> get_system_ram_gb(const fs::path& root)
{
    auto detected = platform::detect_installed_ram(root);
    if (!detected)
        return Err(std::move(detected).error());
    return detected->gb;
}

Result<AppContext, std::string> build_context_on_own_thread(const std::function<AppContext()>& build)
{
    // Both are written by the other thread through references, so this relies on
    // run_on_thread_with_stack returning only after that thread has ended.
    std::optional<AppContext> context;
    std::string failure;
    auto started = platform::run_on_thread_with_stack(context_thread_stack_bytes, [&] {
        // An exception leaving a thread's function would end the program, so it is turned into
        // text here. An empty context is then the sign of failure, whatever the text says.
        try {
            context = build();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
    });
    if (!started)
        return Err("[Main] Cannot start the context thread: " + started.error());
    if (!context)
        return Err("[Main] Failed to build the application context: " + failure);
    return std::move(*context);
}

Result<std::unique_ptr<Application>, int> start_application(const StartupOptions& options)
{
    // Every folder of ours hangs below the home folder; without one they
    // would land below the file-system root.
    if (auto home = platform::home_folder(); !home) {
        diag::err("[Startup] Cannot start: " + home.error());
        return Err(1);
    }

    logger::cleanup_legacy_debug_log();
    logger::logger_close();

    // Every temporary file lives below this root; one that is not ours
    // stops start-up before anything is written there.
    auto temp = platform::temp_dir();
    if (!temp) {
        diag::err("[Startup] Cannot use the temporary folder: " + temp.error());
        return Err(1);
    }

    const fs::path data_dir = options.data_dir.empty() ? platform::data_dir() : options.data_dir;
    // Before anything of an earlier or a running instance is looked at.
    auto locks = hold_profile_locks({data_dir, *temp});
    // Only a lock held by another instance arrives here as an error, hence an exit code of its own
    // beside the 1 of the neighbouring refusals.
    if (!locks) {
        diag::err("[Startup] " + locks.error());
        return Err(already_running_exit_code);
    }

    // A key kept in the keyring that cannot be reached stops start-up: going
    // on would fail every sealed store, and a new key would lose them all.
    if (auto key = platform::data_protection_key_reachable(); !key) {
        diag::err("[Startup] " + key.error());
        return Err(1);
    }

    platform::suppress_critical_error_dialogs();
    diag::out("[Startup] Critical-error dialogs: none on this platform, nothing to switch off");

    platform::create_kill_on_close_job();

    const fs::path exe_dir = options.exe_dir.empty() ? platform::exe_dir() : options.exe_dir;
    // Must run before write_app_pid below replaces app.pid: afterwards the file would name this
    // process, which is running, and the orphan clean-up would be skipped.
    const PreviousInstance previous =
        clean_up_after_previous_run({data_dir / "app.pid", data_dir / "llama-server.pid", exe_dir, options.llama_port});

    // A running earlier instance may be mid-meeting: its input WAV and
    // uploads must not vanish under it.
    if (previous == PreviousInstance::StillRunning) {
        diag::out("[WP-1] Stale temp cleanup skipped: an earlier instance is still running");
    } else {
        wav_export::cleanup_stale_temp_files(*temp);
        // A killed import's source and PCM, however recent: nobody will
        // read them again.
        if (auto ingest = audio_ingest::ingest_root_dir())
            audio_ingest::remove_abandoned_ingest_dirs_in(*ingest);
    }
    // Killed exports, judged by their own pid: a sealed archive nobody can
    // open any more, and an encrypted staging file beside the chosen file.
    backup::cleanup_abandoned_exports(*temp / std::string(backup::kArchiveFolderName),
                                      data_dir / std::string(backup::kExportRecordsFolderName));
    // Like the export clean-up above, these two run even while an earlier instance is alive.
    wav_export::cleanup_legacy_temp_wavs(*temp);
    if (auto sessions = audio_ingest::sessions_root())
        audio_ingest::cleanup_abandoned_hand_offs(*sessions);

    write_app_pid(data_dir / "app.pid");

    gpu::GpuDetector detector = options.gpu_detector;
    // The closure copies both paths, so it does not depend on the options staying alive.
    if (!detector)
        detector = [root = options.system_root, exe = options.exe_dir] { return gpu::detect_gpu({root, exe}); };
    const gpu::GpuInfo gpu_info = gpu::detect_gpu_with_timeout(std::move(detector), options.gpu_limit);
    diag::out("[Main] GPU detection complete: " + (gpu_info.detected ? gpu_info.name : std::string("none")) +
              " (CUDA: " + (gpu_info.cuda_capable ? "true" : "false") +
              ", NGL: " + std::to_string(gpu_info.recommended_ngl) + ")");

    const platform::RamDetection ram = detect_system_ram_gb(options.system_root);
    diag::out("[Main] System RAM: " + std::to_string(ram.gb) + " GB");

    std::vector<CommandSpec> table = bound_command_table();
    for (const CommandSpec& extra : options.extra_commands)
        table.push_back(extra);
    auto app = std::make_unique<Application>(std::move(table));
    // Moved into the application so that the profile stays locked as long as it lives; until here
    // they belong to this function and go with an early return.
    app->profile_locks = std::move(locks).value();
    register_states(*app, gpu_info, ram);

    // Without a builder in the options a default AppContext is used. On failure the application
    // made above is destroyed on return, and the exit code is 101.
    auto context = build_context_on_own_thread(options.build_context ? options.build_context : [] { return AppContext{}; });
    if (!context) {
        diag::err(context.error());
        return Err(101);
    }
    app->context = std::move(*context);
    return app;
}

} // namespace scribolant::app
