// A stand-in for a llama-server left behind by an earlier run: listens on
// 127.0.0.1:<port> (0: a port the system picks), prints the port, then waits
// to be killed.
//   port_listener <port>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: port_listener <port>\n");
        return 64;
    }
    httplib::Server server;
    const int wanted = std::atoi(argv[1]);
    int port = wanted;
    if (wanted == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", wanted))
        port = -1;
    if (port <= 0)
        return 3;
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
