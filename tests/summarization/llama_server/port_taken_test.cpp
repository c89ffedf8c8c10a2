// The language-model server's fixed port held by another program. This
// binary runs in a network namespace of its own where the machine allows it
// (else under the port's lock), so it may hold 127.0.0.1:8847 itself.
#include "summarization/llama_server/llama_server.h"

#include "common/diag.h"
#include "platform/tcp.h"
#include "support/llama_server_support.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace scribolant;
using namespace scribolant::summarization;
namespace fs = std::filesystem;

namespace {

// A plain socket on 127.0.0.1:port, as any other program might hold it.
class HeldPort {
public:
    HeldPort(std::uint16_t port, bool listening)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As servers do: a closed connection of an earlier one does not stop it.
        int yes = 1;
        if (listening)
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  (!listening || ::listen(m_fd, 4) == 0);
    }
    ~HeldPort() { release(); }
    bool bound() const { return m_bound; }
    // One connection that the listening side closes first, as a server that
    // stops does: its end stays in TIME_WAIT on the port for a minute.
    bool leave_a_closed_connection()
    {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        bool done = ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int accepted = done ? ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        done = done && accepted >= 0;
        if (accepted >= 0)
            ::close(accepted);
        char byte = 0;
        done = done && ::read(client, &byte, 1) == 0;  // the server's close arrived
        ::close(client);
        return done;
    }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

bool spawned(const diag::Capture& capture)
{
    for (const auto& line : capture.texts())
        if (line.rfind("[LlamaServer] Process spawned", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(LlamaPort, TakenOnlyWhileAnotherSocketHoldsIt)
{
    EXPECT_FALSE(platform::loopback_port_taken(kLlamaPort));
    const struct {
        const char* name;
        bool listening;
        bool closed_connection;  // left in TIME_WAIT when the holder stops
    } cases[] = {
        {"a listener", true, false},
        {"a bound socket", false, false},
        {"a server stopped after a connection", true, true},
    };
    for (const auto& c : cases) {
        HeldPort held(kLlamaPort, c.listening);
        ASSERT_TRUE(held.bound()) << c.name;
        if (c.closed_connection) {
            ASSERT_TRUE(held.leave_a_closed_connection()) << c.name;
        }
        EXPECT_TRUE(platform::loopback_port_taken(kLlamaPort)) << c.name;
        held.release();
        EXPECT_FALSE(platform::loopback_port_taken(kLlamaPort)) << c.name;
    }
}

TEST(LlamaPort, AHeldPortRefusesTheStartWithoutAChildAndAFreedPortStartsIt)
{
    const fs::path root = scribolant::testing::make_temp_dir("engines");
    const fs::path model = root / "model.gguf";
    scribolant::testing::write_file(model, "stand-in model");
    auto runtime = scribolant::testing::runtime_over(scribolant::testing::standin_server_engines(root),
                                                     std::chrono::milliseconds(100));
    auto handle = llama_server_handle_new(model.string(), scribolant::testing::cpu_plan_4b(4096), false,
                                          std::nullopt, std::nullopt, runtime);

    HeldPort held(kLlamaPort, true);
    ASSERT_TRUE(held.bound());
    {
        diag::Capture capture;
        auto url = start_llama_server(handle);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().display(), "Inference failed: port 8847 is in use by another program");
        EXPECT_FALSE(spawned(capture));
        EXPECT_FALSE(handle->verified);
    }

    held.release();
    auto url = start_llama_server(handle);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(*url, "http://127.0.0.1:8847");
    llama_server_stop(*handle);
}
