#include "shell/serve.h"

#include "app/application.h"
#include "app/setup_hook.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "common/diag.h"
#include "config/dialog_answers.h"
#include "platform/dialogs.h"
#include "platform/termination.h"
#include "shell/assets.h"
#include "shell/builtins.h"
#include "shell/http_bridge.h"
#include "shell/window_transport.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/leak_check.h"
#ifdef SCRIBOLANT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace scribolant::shell {

namespace {

// After shutdown the process ends, and with it whatever is still running
// (asynchronous commands, abandoned stops): the application is not taken
// apart, which would wait for them. A leak check at exit is told so: what
// the application holds is let go on purpose, not lost.
int end_process(std::unique_ptr<app::Application> app, int code)
{
#ifdef SCRIBOLANT_LEAK_CHECK
    __lsan_ignore_object(app.get());
#endif
    (void)app.release();
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

// The built-in dialogs answered from the file; the opener stays the
// transport's own (the window's opens addresses, --serve refuses).
ShellHost answering_host(std::shared_ptr<config::AnswerFileDialogs> dialogs, ShellHost host)
{
    host.ask = [dialogs](const DialogRequest& request) -> Result<bool, std::string> {
        if (auto yes = dialogs->ask(request.title.value_or(""), request.message))
            return *yes;
        return Err(std::string(no_window_text()));
    };
    host.message = [dialogs](const DialogRequest& request) -> Status<std::string> {
        dialogs->message(request.title.value_or(""), request.message);
        return Ok{};
    };
    return host;
}

// The answers of `--dialog-answers FILE`: none without the option, and
// false when the file cannot be read (the reason is printed).
std::optional<std::shared_ptr<config::AnswerFileDialogs>> open_answers(const std::optional<std::filesystem::path>& file)
{
    if (!file)
        return std::shared_ptr<config::AnswerFileDialogs>();
    auto opened = config::AnswerFileDialogs::open(*file);
    if (!opened) {
        diag::err("[Startup] --dialog-answers: " + opened.error());
        return std::nullopt;
    }
    return std::move(opened).value();
}

} // namespace

int serve_main(const ServeOptions& serve_options)
{
    auto opened = open_answers(serve_options.dialog_answers);
    if (!opened)
        return 2;
    std::shared_ptr<config::AnswerFileDialogs> answers = std::move(*opened);

    platform::catch_termination_signals();

    app::StartupOptions options;
    options.extra_commands = builtin_commands(answers ? answering_host(answers, headless_host()) : headless_host());
    auto started = app::start_application(options);
    if (!started)
        return started.error();
    std::unique_ptr<app::Application> app = std::move(started).value();
    if (answers)
        app->states().add<platform::DialogProvider>(answers);

    HttpBridge bridge(app->router(), app->events(), [](const std::string& path) { return serve_asset(path); });
    if (!bridge.start()) {
        diag::err("[Startup] Cannot listen on 127.0.0.1");
        return end_process(std::move(app), 1);
    }
    // No window: the browser asks its user for the microphone itself.
    app::setup_app(*app, std::nullopt);

    // The one line a test harness reads; the token travels only here.
    std::printf("Serving on %s\n", bridge.url().c_str());
    std::fflush(stdout);

    platform::wait_for_caught_termination();
    bridge.stop();
    diag::out("[Shutdown] Browser transport stopped");
    app::on_run_event(app::RunEvent::Exit, app::shutdown_steps_for(*app));
    return end_process(std::move(app), 0);
}

int window_main(const WindowMainOptions& window_options)
{
    auto opened = open_answers(window_options.dialog_answers);
    if (!opened)
        return 2;
    std::shared_ptr<config::AnswerFileDialogs> answers = std::move(*opened);

    platform::catch_termination_signals();

    app::StartupOptions options;
    // The built-ins (question and message dialogs, the opener) reach the
    // window through the slot once it is open, and refuse clearly before;
    // with an answers file they answer from it, as under --serve.
    auto slot = std::make_shared<WindowSlot>();
    options.extra_commands = builtin_commands(answers ? answering_host(answers, window_host(slot)) : window_host(slot));
    // SIGINT and SIGTERM close the window, or the message of a start that
    // ends before it, as the user would. The watcher waits for the rest of
    // the process; it holds the stop state itself.
    auto stop = std::make_shared<std::stop_source>();
    std::thread([stop] {
        platform::wait_for_caught_termination();
        stop->request_stop();
    }).detach();

    auto started = app::start_application(options);
    if (!started) {
        // Started from the desktop, a second copy has no terminal to say why
        // nothing opens. A driven window (the walks) only ends, as before.
        if (started.error() == app::already_running_exit_code && !window_options.automation) {
            platform::DialogText text;
            text.message = std::string(app::already_running_text);
            text.title = "Scribolant";
            text.ok_label = "OK";
            (void)platform::show_message_without_window(text, stop->get_token());
        }
        return started.error();
    }
    std::unique_ptr<app::Application> app = std::move(started).value();

    WindowHooks hooks;
    hooks.assets = [](const std::string& path) { return serve_asset(path); };
    // The setup hook runs once the main loop starts, with the window there.
    hooks.on_ready = [application = app.get(), answers](platform::Window& window) {
        app::MainWindow main_window;
        main_window.register_permission_handler = [&window]() -> Status<std::string> {
            window.set_allow_microphone([](std::string_view origin) {
                return app::on_permission_requested(origin, app::PermissionKind::Microphone);
            });
            return Ok{};
        };
        main_window.show = [&window] { window.show(); };
        main_window.focus = [&window] { window.focus(); };
        // The file choosers need the toolkit running on this thread.
        application->states().add<platform::DialogProvider>(
            answers ? std::shared_ptr<platform::DialogProvider>(answers)
                    : std::shared_ptr<platform::DialogProvider>(platform::native_dialogs()));
        app::setup_app(*application, main_window);
    };
    hooks.slot = slot;
    hooks.stop = stop->get_token();
    hooks.automation = window_options.automation;
    hooks.origin_storage_quota = window_options.origin_storage_quota;
    if (window_options.automation)
        diag::out("[Startup] Automation allowed: a WebDriver server may drive the window");
    const int code = run_window(app->router(), app->events(), std::move(hooks));

    app::on_run_event(app::RunEvent::Exit, app::shutdown_steps_for(*app));
    return end_process(std::move(app), code);
}

int run_default_mode()
{
    // The one place where the default mode picks its transport.
    return window_main();
}

} // namespace scribolant::shell
