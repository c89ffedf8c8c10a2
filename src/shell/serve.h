#pragma once
// The desktop application's transports over one start-up: start-up, the
// setup hook, the transport's loop until the user or a signal ends it, then
// shutdown.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace scribolant::shell {

struct ServeOptions {
    // `--dialog-answers FILE`: every dialog (file choosers, ask, message)
    // answers from FILE's lines (config/dialog_answers.h) instead of
    // refusing for want of a window.
    std::optional<std::filesystem::path> dialog_answers;
};

// `scribolant --serve`: the page and its commands over the browser transport
// until SIGINT or SIGTERM. Exit code 2 when the dialog answers file cannot
// be read.
int serve_main(const ServeOptions& serve_options = {});

struct WindowMainOptions {
    // `--automation`: WebKitWebDriver may drive the window's own page (the
    // way the window walks run). Off unless asked for.
    bool automation = false;
    // `--dialog-answers FILE` (with --automation only): as for --serve, the
    // file answers every dialog in place of the user.
    std::optional<std::filesystem::path> dialog_answers;
    // `--automation-storage-quota BYTES` (with --automation only): the page's
    // store is as small as this, so that walks can meet a full store.
    std::optional<std::uint64_t> origin_storage_quota;
};

// The page in the application window until the user closes it or SIGINT or
// SIGTERM arrives; exit code 1 when no window can be opened, 2 when the
// dialog answers file cannot be read.
int window_main(const WindowMainOptions& window_options = {});

// The mode without arguments, what `make run` starts.
int run_default_mode();

} // namespace scribolant::shell
