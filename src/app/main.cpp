// The scribolant executable.
//   --gpu-probe [--verify <GPU id>]  the GPU probe child: one JSON line, exit 0
//   --version                        the application version
//   --serve [--dialog-answers FILE]  the core over the browser transport;
//                                    dialogs answered from FILE's lines
//   --automation [--dialog-answers FILE] [--automation-storage-quota BYTES]
//                                    the desktop application, its window open
//                                    to a WebDriver server (WebKitWebDriver);
//                                    the page's store made that small (walks
//                                    that meet a full store)
//   anything else                    the desktop application

#include "common/version.h"
#include "gpu/gpu_probe.h"
#include "shell/serve.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace scribolant;
    const std::vector<std::string> args(argv, argv + argc);

    // Before anything else: a probe child writes no file and starts nothing.
    const gpu::ProbeChildMode mode = gpu::parse_gpu_probe_args(args);
    if (mode.kind == gpu::ProbeChildKind::ProbeChild) {
        gpu::run_gpu_probe_child();
        return 0;
    }
    if (mode.kind == gpu::ProbeChildKind::VerifyChild) {
        gpu::run_gpu_verify_child(mode.gpu_id);
        return 0;
    }

    if (args.size() > 1 && args[1] == "--version") {
        std::printf("%s\n", app_version);
        return 0;
    }
    const std::string mode_flag = args.size() > 1 ? args[1] : std::string();
    // The store's size is a walk's setting of the automated window: anywhere
    // else it would be dropped unseen, and a run believed to meet a full
    // store would run with the whole disk.
    if (mode_flag != "--automation") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--automation-storage-quota") {
                std::fprintf(stderr, "--automation-storage-quota works only with --automation\n");
                return 2;
            }
        }
    }
    if (mode_flag != "--serve" && mode_flag != "--automation")
        return shell::run_default_mode();

    // `--dialog-answers FILE` and, with --automation, `--automation-storage-quota
    // BYTES` anywhere after the mode.
    std::optional<std::filesystem::path> answers;
    std::optional<std::uint64_t> storage_quota;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--automation-storage-quota") {
            const std::string text = i + 1 < args.size() ? args[++i] : std::string();
            std::uint64_t bytes = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || bytes == 0) {
                std::fprintf(stderr, "--automation-storage-quota needs a number of bytes above 0\n");
                return 2;
            }
            storage_quota = bytes;
            continue;
        }
        if (args[i] != "--dialog-answers")
            continue;
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            std::fprintf(stderr, "--dialog-answers needs a file\n");
            return 2;
        }
        answers = args[++i];
    }
    if (mode_flag == "--serve") {
        shell::ServeOptions options;
        options.dialog_answers = answers;
        return shell::serve_main(options);
    }
    shell::WindowMainOptions options;
    options.automation = true;
    options.dialog_answers = answers;
    options.origin_storage_quota = storage_quota;
    return shell::window_main(options);
}

