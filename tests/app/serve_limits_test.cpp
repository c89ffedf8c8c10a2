// The browser transport of the real executable: a body without the token is
// never taken in.

#include "platform/process.h"
#include "platform/tcp.h"
#include "support/served_core.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace platform = scribolant::platform;
namespace st = scribolant::testing;

namespace {

std::size_t status_kib(const std::string& status_file, const std::string& field)
{
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

} // namespace

TEST(ServeLimits, AGigabyteWithoutTheTokenIsRefusedUnread)
{
    auto served = st::start_served_core(st::private_executable());
    ASSERT_NE(served.port, 0) << served.output;
    const std::string proc = "/proc/" + std::to_string(served.child.pid());
    const std::size_t before = status_kib(proc + "/status", "VmRSS");
    std::ofstream(proc + "/clear_refs") << "5";  // the peak starts from here

    auto connection = platform::TcpConnection::connect_loopback(served.port);
    ASSERT_TRUE(connection) << connection.error();
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
    ASSERT_TRUE((*connection)->write_all("POST /ipc/get_version_info HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(served.port) +
                                             "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
                                         deadline()));
    const std::string piece(1 << 20, '[');
    std::size_t sent = 0;
    while (sent < (1u << 30) && (*connection)->write_all(piece, deadline()))
        sent += piece.size();
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LT(status_kib(proc + "/status", "VmHWM"), before + 16 * 1024);

    ASSERT_EQ(::kill(static_cast<pid_t>(served.child.pid()), SIGTERM), 0);
    EXPECT_TRUE(served.child.wait_for(std::chrono::seconds(60)));
}
