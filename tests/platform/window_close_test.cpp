// What the window does with close requests while its page decides.

#include "platform/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sp = scribolant::platform;
using namespace std::chrono_literals;

// Replays requests and answers against fixed times, so a ten-second limit is tested without
// waiting.
TEST(WindowClose, ThePageIsAskedAndAHungPageCannotKeepTheWindowOpen)
{
    // One step of a case: a close request after `at`, or the page's answer.
    struct Step {
        enum { Request, PageKeeps, PageCloses } what;
        // Counted from the start of the case. Only requests use it; answered() takes no time, so
        // on an answer it just keeps the row readable.
        std::chrono::milliseconds at{0};
        sp::CloseStep expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using S = sp::CloseStep;
    // An unanswered question holds the window for 10 seconds: a request at 9,999 ms is kept, one
    // at 10 s closes. An answer ends that wait, so the next request asks again and counts from its
    // own time: asked at 60 s, the window closes at 75 s.
    const std::vector<Case> cases = {
        {"a page with nothing at risk closes at once", {{Step::Request, 0ms, S::AskPage}, {Step::PageCloses, 0ms, S::Close}}},
        {"a page that asks keeps the window",
         {{Step::Request, 0ms, S::AskPage}, {Step::PageKeeps, 0ms, S::Keep}, {Step::Request, 30s, S::AskPage},
          {Step::PageKeeps, 30s, S::Keep}}},
        {"a quick second click waits for the page's answer",
         {{Step::Request, 0ms, S::AskPage}, {Step::Request, 200ms, S::Keep}, {Step::PageKeeps, 300ms, S::Keep}}},
        {"an answer just inside the limit still counts",
         {{Step::Request, 0ms, S::AskPage}, {Step::Request, 9999ms, S::Keep}, {Step::PageKeeps, 9999ms, S::Keep},
          {Step::Request, 20s, S::AskPage}}},
        {"a page silent for the limit: the next request closes",
         {{Step::Request, 0ms, S::AskPage}, {Step::Request, 3s, S::Keep}, {Step::Request, 10s, S::Close}}},
        {"a page that answered once and then hangs",
         {{Step::Request, 0ms, S::AskPage}, {Step::PageKeeps, 0ms, S::Keep}, {Step::Request, 60s, S::AskPage},
          {Step::Request, 75s, S::Close}}},
    };
    // An hour past the clock's epoch, so that no request falls on the value of a default
    // time_point.
    const auto start = sp::CloseRequests::Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        // New for each case, so no open question carries over.
        sp::CloseRequests requests;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const sp::CloseStep got = step.what == Step::Request ? requests.request(start + step.at)
                                                                 : requests.answered(step.what == Step::PageKeeps);
            EXPECT_EQ(got, step.expected) << c.name << ", step " << i;
        }
    }
}
