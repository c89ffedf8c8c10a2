#pragma once
// Shared set-up of the auth tests: a clock the test moves by hand, a random
// source that can be told to fail, fresh configuration and data folders for
// every test, and the ways a test breaks the session lock.

#include "auth/auth_state.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace scribolant::auth::test {

struct TestClock {
    std::atomic<std::int64_t> seconds{1'750'000'000};

    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
    }
    void advance(std::int64_t by) { seconds += by; }
};

struct TestRandom {
    std::atomic<bool> failing{false};
    // When set, every request is answered with this byte repeated, so a test
    // can recompute a value made from random bytes.
    std::atomic<int> fixed_byte{-1};
};

inline AuthEnvironment test_environment(std::shared_ptr<TestClock> clock, std::shared_ptr<TestRandom> random,
                                        unsigned cost = 4)
{
    AuthEnvironment env = AuthEnvironment::system();
    env.clock = [clock] { return clock->now(); };
    auto system_random = env.random;
    env.random = [random, system_random](std::size_t count) -> Result<std::string, std::string> {
        if (random->failing)
            return Err_text("random source unavailable");
        if (int byte = random->fixed_byte; byte >= 0)
            return std::string(count, static_cast<char>(byte));
        return system_random(count);
    };
    env.password_cost = cost;
    return env;
}

// A holder that fails halfway through an update leaves the lock broken.
inline void break_session_lock(AuthState& state)
{
    try {
        auto lock = state.lock();
        throw std::runtime_error("holder failed mid-update");
    } catch (const std::runtime_error&) {
    }
}

class AuthTest : public ::testing::Test {
public:
    void SetUp() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(platform::config_dir(), ignored);
        std::filesystem::remove_all(platform::data_dir(), ignored);
    }

    // A new AuthState over the same folders, as after a restart.
    std::unique_ptr<AuthState> start() { return std::make_unique<AuthState>(test_environment(clock, random)); }

    std::filesystem::path folder() const { return platform::config_dir(); }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<TestRandom> random = std::make_shared<TestRandom>();
};

} // namespace scribolant::auth::test
