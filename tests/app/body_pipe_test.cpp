/*
 * Takes a byte pipe between a sender and a reader through its contract: bytes in order followed by
 * an end or an error, a window that bounds what may wait in it, a close that ends both sides, and
 * a limit on how long a read waits. Where one thread both pushes and reads, the bytes fit the
 * window, so nothing blocks. Waiting for room is tried from a second thread, because only the
 * reader or a close can end that wait. A drain helper folds a whole read into one string, so a
 * single comparison covers the bytes and the way they ended.
 */
#include "app/body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace scribolant::app;
using namespace std::chrono_literals;

namespace {

// Everything the reader gets until the end or an error: the bytes, then
// "|" and the error text when one came.
std::string read_all(BodyPipe& pipe, std::size_t piece = 4)
{
    std::string got;
    std::string buffer(piece, '\0');
    for (;;) {
        auto n = pipe.read(buffer.data(), buffer.size());
        if (!n)
            return got + "|" + n.error();
        // Zero means the end of the body, never "nothing yet"; a read with nothing to hand over
        // has to wait instead.
        if (*n == 0)
            return got;
        got.append(buffer.data(), *n);
    }
}

} // namespace

TEST(BodyPipe, TheReaderGetsTheBytesInOrderThenTheEndOrTheReason)
{
    struct Case {
        const char* name;
        std::vector<std::string> pushes;
        std::string failure;  // empty: none
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"whole body in pieces", {"ab", "", "cdefg", "h"}, "", "abcdefgh"},
        {"sender breaks off: bytes first, then why", {"abc"}, "the sender went away", "abc|the sender went away"},
        {"more than declared", {"abcdef", "ghi"}, "", "abcdef|the sender sent more bytes than it declared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes are declared. The first case pushes 2 + 0 + 5 + 1 and ends without any
        // closing call; the third pushes 6 and then 3, and the ninth byte makes it an error.
        BodyPipe pipe(8);
        // Even the push that runs over the declared length returns true; the reader is the one who
        // hears of it.
        for (const std::string& piece : c.pushes)
            EXPECT_TRUE(pipe.push(piece));
        if (!c.failure.empty())
            pipe.fail(c.failure);
        EXPECT_EQ(read_all(pipe), c.expected);
    }
}

TEST(BodyPipe, AWindowHoldsTheSenderBackUntilTheReaderTakesBytes)
{
    BodyPipe pipe(12, 4);
    std::atomic<int> room_calls{0};
    pipe.set_room_callback([&] { ++room_calls; });
    EXPECT_EQ(pipe.room(), 4u);
    EXPECT_TRUE(pipe.push("abcd"));
    EXPECT_EQ(pipe.room(), 0u);
    // A deadline of now makes this a poll: the window is full, so it times out at once.
    EXPECT_EQ(pipe.wait_for_room(std::chrono::steady_clock::now()), BodyPipe::Wait::TimedOut);

    // A sender on a thread of its own waits for room; the reader makes it.
    auto sender = std::async(std::launch::async, [&] {
        for (const char* piece : {"efgh", "ijkl"}) {
            if (pipe.wait_for_room(std::chrono::steady_clock::now() + 60s) != BodyPipe::Wait::Room)
                return false;
            if (!pipe.push(piece))
                return false;
        }
        return true;
    });
    // Reading has to come before sender.get(): with the window full, the sender cannot finish
    // until bytes are taken.
    EXPECT_EQ(read_all(pipe, 3), "abcdefghijkl");
    EXPECT_TRUE(sender.get());
    EXPECT_GE(room_calls.load(), 1);  // an event-loop sender hears of the room too
    EXPECT_EQ(pipe.unpushed(), 0u);
}

TEST(BodyPipe, ClosingEndsBothSides)
{
    BodyPipe pipe(10, 2);
    std::atomic<int> room_calls{0};
    pipe.set_room_callback([&] { ++room_calls; });
    EXPECT_TRUE(pipe.push("ab"));  // full
    auto waiting = std::async(std::launch::async,
                              [&] { return pipe.wait_for_room(std::chrono::steady_clock::now() + 60s); });
    // Close may run before or after the other thread starts to wait; both orders must give Closed.
    pipe.close();
    EXPECT_EQ(waiting.get(), BodyPipe::Wait::Closed);
    EXPECT_EQ(room_calls.load(), 1);
    EXPECT_FALSE(pipe.push("c"));
    char byte;
    auto n = pipe.read(&byte, 1);
    // The unread "ab" is dropped: after a close the reader gets the reason at once, whereas fail()
    // lets the bytes through first.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "the request has been answered");
}

TEST(BodyPipe, AReaderWaitsNoLongerThanItsStallLimit)
{
    // One of four declared bytes arrives, so the second read waits out the 50 ms and returns an
    // error.
    BodyPipe pipe(4, 4, 50ms);
    EXPECT_TRUE(pipe.push("a"));
    EXPECT_EQ(read_all(pipe), "a|timed out waiting for the body");
}
