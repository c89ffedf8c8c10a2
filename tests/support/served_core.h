#pragma once
// The real executable under `--serve` for tests that go through the browser
// transport. Start-up kills stray whisper-cli below the executable's folder,
// so each test runs a link of the executable from a folder of its own.

#include "platform/process.h"

#include <filesystem>
#include <string>

namespace scribolant::testing {

// A hard link (or copy) of build/scribolant in a new sandbox folder.
std::filesystem::path private_executable();

struct ServedCore {
    platform::Child child;
    int port = 0;          // 0: the "Serving on" line never came
    std::string token;     // the bearer token of the line
    std::string output;    // standard output up to that line
};

// Starts `exe --serve` with the test's environment plus `extra` and reads up
// to its "Serving on" line; the rest of standard output is read in the
// background so the pipe never fills.
ServedCore start_served_core(const std::filesystem::path& exe, const platform::Environment& extra = {});

} // namespace scribolant::testing
