#pragma once
// Starts tests/app/port_listener, a process that listens on a loopback port.

#include "platform/process.h"
#include "support/sandbox.h"

#include <optional>
#include <string>

namespace scribolant::testing {

struct Listener {
    platform::Child child;
    std::uint16_t port = 0;
};

// port 0: a port the system picks. Nothing when the port cannot be bound.
inline std::optional<Listener> start_listener(std::uint16_t port)
{
    platform::LaunchOptions options;
    options.program = build_dir() / "tests" / "port_listener";
    options.args = {std::to_string(port)};
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    if (!child)
        return std::nullopt;
    std::string line;
    char c = 0;
    while (line.size() < 16) {
        auto n = child->stdout_pipe->read_some(&c, 1);
        if (!n || *n == 0 || c == '\n')
            break;
        line += c;
    }
    if (line.empty()) {
        (void)child->kill();
        (void)child->wait_for(std::chrono::seconds(10));
        return std::nullopt;
    }
    Listener listener{std::move(*child), static_cast<std::uint16_t>(std::stoi(line))};
    return listener;
}

} // namespace scribolant::testing
