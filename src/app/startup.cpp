#include "app/startup.h"

#include "common/diag.h"
#include "common/version.h"
#include "logger/logger.h"
#include "platform/folders.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace scribolant::app {

int run(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("%s\n", app_version);
        return 0;
    }

    logger::cleanup_legacy_debug_log();
    logger::logger_close();

    auto temp = platform::temp_dir();
    if (!temp) {
        diag::err("[Startup] Cannot use the temporary folder: " + temp.error());
        return 1;
    }

    diag::out(std::string("[Startup] Scribolant ") + app_version + " started");
    return 0;
}

} // namespace scribolant::app
