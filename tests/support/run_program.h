#pragma once
// Runs a program to completion for tests: arguments as given (no shell),
// extra environment variables on top of the test's own, output captured.

#include <map>
#include <string>
#include <vector>

namespace scribolant::testing {

struct ProgramResult {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& stdin_text = {});

} // namespace scribolant::testing
