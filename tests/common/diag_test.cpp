/*
 * Checks that a Capture records the lines written through out(), err() and write() while it
 * exists, each with its stream and in order. The tests write from their own thread or from several
 * at once, then read back through lines(), texts() or contains(). A Capture has to exist before
 * the writes it is to see.
 */
#include "common/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace scribolant::diag {
namespace {

TEST(DiagCapture, CollectsBothStreamsInOrder)
{
    Capture capture;
    out("[Pipeline] stage=transcription");
    err("[Pipeline] error=kapot");
    write(Stream::Out, "[Pipeline] done");

    const std::vector<Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].stream, Stream::Out);
    EXPECT_EQ(lines[1].stream, Stream::Err);
    EXPECT_EQ(lines[2].stream, Stream::Out);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"[Pipeline] stage=transcription", "[Pipeline] error=kapot", "[Pipeline] done"}));
    EXPECT_TRUE(capture.contains("error=kapot"));
    EXPECT_FALSE(capture.contains("secret"));
}

TEST(DiagCapture, StartsEmptyEachTime)
{
    {
        Capture first;
        out("[A] one");
    }
    // The first capture has ended, and its line must not carry over.
    Capture second;
    EXPECT_TRUE(second.lines().empty());
}

TEST(DiagCapture, KeepsLinesWholeAcrossThreads)
{
    constexpr int thread_count = 8;
    constexpr int lines_per_thread = 250;
    Capture capture;
    {
        // The jthreads join when this block ends, so all lines are in before they are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < lines_per_thread; ++i) {
                    const std::string line = "[T] thread=" + std::to_string(t) + " line=" + std::to_string(i);
                    if (i % 2 == 0)
                        out(line);
                    else
                        err(line);
                }
            });
        }
    }

    const std::vector<Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(thread_count * lines_per_thread));
    // The next line number expected from each thread. Lines of different threads may mix freely,
    // so order is checked per thread.
    std::vector<int> next(thread_count, 0);
    for (const Line& line : lines) {
        int t = -1;
        int i = -1;
        // Both numbers must parse, or the line was torn. sscanf ignores trailing text, so the line
        // is also rebuilt and compared in full below.
        ASSERT_EQ(std::sscanf(line.text.c_str(), "[T] thread=%d line=%d", &t, &i), 2) << line.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, thread_count);
        // Each thread's lines arrive complete and in the order it wrote them.
        EXPECT_EQ(i, next[t]) << line.text;
        EXPECT_EQ(line.text, "[T] thread=" + std::to_string(t) + " line=" + std::to_string(i));
        EXPECT_EQ(line.stream, i % 2 == 0 ? Stream::Out : Stream::Err);
        next[t] = i + 1;
    }
}

} // namespace
} // namespace scribolant::diag
