#pragma once
// How a command leaves work running after it has answered (a meeting run):
// the application starts the task on a thread of its own and, when it is
// dropped, asks the task to stop through its token and waits for it. The
// application registers one as a managed state; tests that drive a bare
// router register their own.

#include <functional>
#include <stop_token>

namespace scribolant::app {

struct TaskLauncher {
    std::function<void(std::function<void(std::stop_token)>)> start;
};

} // namespace scribolant::app
