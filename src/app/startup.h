#pragma once
// Process start-up: the command line's modes and the first checks.

namespace scribolant::app {

// Runs the program for this command line and returns its exit code.
//   --version   prints the application version and exits
// Otherwise the desktop application starts: legacy log clean-up, the private
// temporary folder's checks (a refused folder ends start-up with exit code 1).
int run(int argc, char** argv);

} // namespace scribolant::app
