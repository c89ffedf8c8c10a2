/*
 * Exercises two signals that must not repeat: a notice that is due again only when the driver
 * version differs from the one in a marker file, and an event that many threads may try to emit
 * but only one does. The first remembers through the disk, so the calls in its test build on the
 * marker left before them; the second remembers through a flag in a state object the threads
 * share.
 */
#include "runtime_fallback/first_run_notice.h"

#include "platform/folders.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace scribolant::runtime_fallback;
namespace fs = std::filesystem;

namespace {

std::string marker_text()
{
    std::ifstream in(first_run_notice_path().value(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(FirstRunNotice, OnceAndAgainAfterADriverChange)
{
    setenv("XDG_CONFIG_HOME", scribolant::testing::make_temp_dir("config").c_str(), 1);
    // Blanks around the version are cut before it is stored, so the bare form on the next call
    // counts as the same driver.
    EXPECT_TRUE(first_run_notice_due("  31.0.15.2833 "));
    EXPECT_EQ(marker_text(), R"({"driver_version":"31.0.15.2833"})");
    EXPECT_FALSE(first_run_notice_due("31.0.15.2833"));
    EXPECT_TRUE(first_run_notice_due("32.0.15.6094"));
    EXPECT_FALSE(first_run_notice_due("32.0.15.6094"));

    EXPECT_TRUE(first_run_notice_due(""));
    EXPECT_EQ(marker_text(), R"({"driver_version":"none"})");
    EXPECT_FALSE(first_run_notice_due(" "));

    // Damaged or foreign markers count as none and are rewritten.
    for (const char* text : {"not json", R"({"driver_version":5})", R"({"driver_version":"none","driver_version":"none"})", R"({})"}) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the next call reads it.
        std::ofstream(first_run_notice_path().value(), std::ios::binary | std::ios::trunc) << text;
        EXPECT_TRUE(first_run_notice_due("")) << text;
        EXPECT_EQ(marker_text(), R"({"driver_version":"none"})");
    }
    std::ofstream(first_run_notice_path().value(), std::ios::binary | std::ios::trunc)
        << R"({"driver_version":"none","other":1})";
    EXPECT_FALSE(first_run_notice_due(""));
}

TEST(CpuFallbackEvent, EmitsOncePerProcessFromAnyNumberOfThreads)
{
    RuntimeFallbackState state;
    std::atomic<int> emitted{0};
    auto emit = [&](std::string_view event, std::string_view session) {
        EXPECT_EQ(event, "pipeline:cpu-fallback");
        EXPECT_EQ(session, "s1");
        ++emitted;
    };
    // A false flag must leave the state untouched, or a real fallback later would stay silent.
    emit_cpu_fallback_event(state, false, "s1", emit);
    EXPECT_FALSE(state.cpu_fallback.load());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { emit_cpu_fallback_event(state, true, "s1", emit); });
    for (auto& t : threads)
        t.join();
    emit_cpu_fallback_event(state, true, "s1", emit);
    EXPECT_EQ(emitted.load(), 1);
}
