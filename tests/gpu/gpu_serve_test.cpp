// get_gpu_info and reprobe_gpu through the browser transport of the real
// executable (a hard link of it in the sandbox, whose folder has no engines
// tree and whose machine has no CUDA driver).

#include "common/json/json.h"
#include "platform/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/patient_client.h"

#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace scribolant;

namespace {

struct ServedCore {
    platform::Child child;
    int port = 0;
    std::string token;

    ServedCore()
    {
        const fs::path exe = scribolant::testing::make_temp_dir("exe") / "scribolant";
        fs::create_hard_link(scribolant::testing::build_dir() / "scribolant", exe);
        platform::LaunchOptions options;
        options.program = exe;
        options.args = {"--serve"};
        options.environment = platform::current_environment();
        options.stdout_mode = platform::Stdio::Pipe;
        child = std::move(platform::spawn(options).value());
        std::string text;
        char buffer[4096];
        const std::string marker = "Serving on http://127.0.0.1:";
        while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
            auto n = child.stdout_pipe->read_some(buffer, sizeof buffer);
            if (!n || *n == 0)
                break;
            text.append(buffer, *n);
        }
        const std::size_t at = text.find(marker);
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos)
            return;
        port = std::stoi(text.substr(at + marker.size()));
        const std::size_t token_at = text.find("#token=", at) + 7;
        token = text.substr(token_at, 64);
        // Nobody reads further: the core's later lines must not block it.
        std::thread([pipe = std::move(*child.stdout_pipe)]() mutable {
            char sink[4096];
            while (true) {
                auto n = pipe.read_some(sink, sizeof sink);
                if (!n || *n == 0)
                    return;
            }
        }).detach();
    }

    ~ServedCore()
    {
        ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
        child.wait_for(std::chrono::seconds(60));
    }

    std::pair<int, std::string> call(const std::string& command, const std::string& body = "{}")
    {
        httplib::Client client = scribolant::testing::patient_client(port, std::chrono::seconds(120));
        auto r = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}}, body, "application/json");
        if (!r)
            return {0, ""};
        return {r->status, r->body};
    }
};

} // namespace

TEST(GpuCommands, GpuInfoAndReprobeOverServe)
{
    ServedCore core;
    ASSERT_NE(core.port, 0);

    // The start-up probe stores its summary soon after start-up; until then
    // "probe" is absent. What start-up detection found depends on the
    // machine; the order of the keys and the probe's answer do not.
    const std::string keys = "detected name vendor vramMb driverVersion cudaCapable recommendedNgl cudaDllAvailable probe";
    const std::string probe =
        R"("probe":{"status":"ok","candidatesConsidered":0,"devicesEnumerated":0,"whitelistRejected":0}})";
    auto key_order = [](const std::string& body) {
        std::string out;
        auto value = scribolant::json::parse_value(body);
        if (value && value->is_object())
            for (const auto& item : value->items())
                out += (out.empty() ? "" : " ") + item.key();
        return out;
    };
    std::pair<int, std::string> info;
    for (int i = 0; i < 600; ++i) {
        info = core.call("get_gpu_info");
        if (info.second.find("\"probe\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(info.first, 200);
    EXPECT_EQ(key_order(info.second), keys);
    EXPECT_TRUE(info.second.ends_with(probe)) << info.second;

    EXPECT_EQ(core.call("reprobe_gpu"), std::make_pair(400, std::string("\"Niet geauthenticeerd — ontgrendel de app eerst\"")));

    ASSERT_EQ(core.call("register_user", R"({"email":"gpu@voorbeeld.nl","password":"lang genoeg 1"})").first, 200);
    // Signed in, the answer comes after a real probe child of the executable.
    const auto reprobed = core.call("reprobe_gpu");
    EXPECT_EQ(reprobed.first, 200);
    EXPECT_EQ(key_order(reprobed.second), keys);
    EXPECT_TRUE(reprobed.second.ends_with(probe)) << reprobed.second;
}
