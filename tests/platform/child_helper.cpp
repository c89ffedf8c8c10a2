// A small program the process tests start as a child.
//   child_helper parent <program> [args...]  spawns <program> through the
//                                            platform helpers, prints its PID,
//                                            then waits to be killed
//   child_helper listen <address>            listens on <address>, port chosen
//                                            by the system; prints the port
//   child_helper sleep                       waits to be killed

#include "platform/process.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

[[noreturn]] void sleep_forever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "parent" && argc > 2) {
        scribolant::platform::LaunchOptions options;
        options.program = argv[2];
        for (int i = 3; i < argc; ++i)
            options.args.push_back(argv[i]);
        auto child = scribolant::platform::spawn(options);
        if (!child) {
            std::fprintf(stderr, "%s\n", child.error().c_str());
            return 2;
        }
        std::printf("%u\n", child->pid());
        std::fflush(stdout);
        sleep_forever();
    }
    if (mode == "listen" && argc > 2) {
        httplib::Server server;
        int port = server.bind_to_any_port(argv[2]);
        if (port <= 0)
            return 3;
        std::printf("%d\n", port);
        std::fflush(stdout);
        server.listen_after_bind();
        return 0;
    }
    if (mode == "sleep")
        sleep_forever();
    std::fprintf(stderr, "usage: child_helper parent|listen|sleep ...\n");
    return 64;
}
