/*
 * Tests the counted sleep prevention and the download keep-awake handle with a fake backend that
 * counts holds instead of asking the system. A FakeHold raises the live count when built and
 * lowers it when destroyed, so the tests can see whether a hold was made, is still open or was
 * dropped. The counters belong to each test and are declared before the objects that refer to
 * them, so they outlive every hold. The last test uses the logind backend instead.
 */
#include "platform/power.h"

#include "common/diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace scribolant::platform;

namespace {

// Atomic because the threaded test makes and drops holds from several threads. When all guards are
// gone, live must be 0 and created must equal released.
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> live{0};
};

class FakeHold final : public PowerHold {
public:
    explicit FakeHold(Counters& c) : m_c(c) { ++m_c.live; }
    ~FakeHold() override
    {
        --m_c.live;
        ++m_c.released;
    }

private:
    Counters& m_c;
};

class FakeBackend final : public PowerBackend {
public:
    FakeBackend(Counters& c, bool refuse = false) : m_c(c), m_refuse(refuse) {}
    scribolant::Result<std::unique_ptr<PowerHold>, std::string> hold(PowerScope, std::string_view) override
    {
        // The refusal comes before anything is counted, so a refused request leaves all the
        // counters at 0.
        if (m_refuse)
            return scribolant::Err(std::string("no bus"));
        ++m_c.created;
        return std::unique_ptr<PowerHold>(std::make_unique<FakeHold>(m_c));
    }

private:
    Counters& m_c;
    bool m_refuse;
};

} // namespace

// The count goes 1, 2, 1, 0 as the inner guard leaves its scope before the outer one. Just the
// first acquire and the last release reach the backend, so two guards still make one hold.
TEST(SleepPrevention, NestedRequestsPrintTheirCounts)
{
    Counters c;
    SleepPrevention prevention(std::make_unique<FakeBackend>(c));
    scribolant::diag::Capture lines;
    {
        auto first = prevention.acquire();
        ASSERT_TRUE(first);
        {
            auto second = prevention.acquire();
            ASSERT_TRUE(second);
            EXPECT_EQ(prevention.refcount(), 2u);
        }
        EXPECT_EQ(prevention.refcount(), 1u);
        EXPECT_TRUE(prevention.active());
    }
    EXPECT_FALSE(prevention.active());
    prevention.release();  // inactive: nothing happens, nothing printed
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{
                                 "[Power] Sleep prevention activated (process-scoped power request)",
                                 "[Power] Sleep prevention already active, refcount=2",
                                 "[Power] Sleep prevention refcount decremented to 1",
                                 "[Power] Sleep prevention released (power request closed)",
                             }));
    EXPECT_EQ(c.created, 1);
    EXPECT_EQ(c.released, 1);
}

TEST(SleepPrevention, CountHoldsAcrossThreads)
{
    Counters c;
    SleepPrevention prevention(std::make_unique<FakeBackend>(c));
    scribolant::diag::Capture quiet;
    auto outer = prevention.acquire();  // keeps it active throughout
    ASSERT_TRUE(outer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto a = prevention.acquire();
                auto b = prevention.acquire();  // nested within one thread
                EXPECT_TRUE(a && b);
                // The outer guard and this thread's a and b make 3. The other threads can only add
                // to that, up to 1 + 8 * 2 = 17, so the exact value is not checked here.
                EXPECT_GE(prevention.refcount(), 3u);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(prevention.refcount(), 1u);
    EXPECT_EQ(c.created, 1);
    outer.reset();
    EXPECT_EQ(prevention.refcount(), 0u);
    EXPECT_EQ(c.live, 0);

    // From inactive again: each burst makes one hold and drops it.
    std::vector<std::thread> more;
    for (int t = 0; t < 8; ++t)
        more.emplace_back([&] {
            // The guard dies at the end of each turn, so the count can fall to 0 and rise again
            // while other threads acquire. How many holds that makes depends on the scheduling,
            // hence the comparison of created with released rather than with a fixed number.
            for (int i = 0; i < 100; ++i)
                auto g = prevention.acquire();
        });
    for (auto& t : more)
        t.join();
    EXPECT_FALSE(prevention.active());
    EXPECT_EQ(c.live, 0);
    EXPECT_EQ(c.created, c.released);
}

TEST(SleepPrevention, RefusalGivesNoGuardAndChangesNothing)
{
    Counters c;
    SleepPrevention prevention(std::make_unique<FakeBackend>(c, true));
    scribolant::diag::Capture lines;
    EXPECT_FALSE(prevention.acquire());
    EXPECT_FALSE(prevention.active());
    EXPECT_EQ(prevention.refcount(), 0u);
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].stream, scribolant::diag::Stream::Err);
    EXPECT_TRUE(lines.contains("[Power] WARNING: "));
}

TEST(KeepAwake, HoldsUntilTheHandleIsDropped)
{
    Counters c;
    FakeBackend backend(c);
    {
        KeepAwakeHandle handle = start_download_keep_awake(backend);
        EXPECT_TRUE(handle.has_thread());
        EXPECT_EQ(c.live, 1);  // granted before start returned
    }
    // Checked without waiting: dropping the handle must have closed the hold by the time its
    // destructor returns.
    EXPECT_EQ(c.live, 0);
    EXPECT_EQ(c.released, 1);

    Counters refused_counts;
    FakeBackend refusing(refused_counts, true);
    scribolant::diag::Capture lines;
    {
        KeepAwakeHandle handle = start_download_keep_awake(refusing);
        EXPECT_TRUE(handle.has_thread());  // still waits for its stop
    }
    EXPECT_TRUE(lines.contains("(download continues)"));
    KeepAwakeHandle empty;  // dropping an empty handle does nothing
    EXPECT_FALSE(empty.has_thread());
}

TEST(KeepAwake, LogindBackendAnswersWithoutHanging)
{
    // With or without a system bus the call returns; without one it refuses.
    auto backend = make_logind_power_backend();
    auto hold = backend->hold(PowerScope::System, "test");
    // A granted hold passes as well and is dropped at the end of the test; a refusal must say why.
    if (!hold) {
        EXPECT_FALSE(hold.error().empty());
    }
}
