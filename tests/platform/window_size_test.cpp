// The size the window opens at, whatever the screen.

#include "platform/window.h"

#include <gtest/gtest.h>

namespace sp = scribolant::platform;

TEST(WindowSize, TheWindowFitsTheScreensWorkAreaAndKeepsAUsableMinimum)
{
    struct Case {
        const char* name;
        sp::WindowSize area;
        sp::WindowSize size;
        sp::WindowSize minimum;
    };
    // Each side is limited on its own: in an area of 1366 by 728 the width stays 1280 while the
    // height drops to 728. The minimum shrinks as well when the area is below 800 by 600, and an
    // area of 0 by 0 limits nothing.
    const std::vector<Case> cases = {
        {"a large screen", {1920, 1050}, {1280, 800}, {800, 600}},
        {"exactly the page's size", {1280, 800}, {1280, 800}, {800, 600}},
        {"a small laptop", {1024, 700}, {1024, 700}, {800, 600}},
        {"a panel eats the height", {1366, 728}, {1280, 728}, {800, 600}},
        {"smaller than the minimum", {640, 480}, {640, 480}, {640, 480}},
        {"no monitor known", {0, 0}, {1280, 800}, {800, 600}},
    };
    for (const auto& c : cases) {
        sp::FittedWindow fitted = sp::fit_window({1280, 800}, c.area);
        EXPECT_EQ(fitted.size, c.size) << c.name;
        EXPECT_EQ(fitted.minimum, c.minimum) << c.name;
    }
}
