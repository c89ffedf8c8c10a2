/*
 * Works out a window's opening and least size, and decides what a close request does while the
 * page is being asked.
 */
#include "platform/window.h"

#include <algorithm>

namespace scribolant::platform {

FittedWindow fit_window(WindowSize wanted, WindowSize area)
{
    if (area.width <= 0 || area.height <= 0)
        return {wanted, {std::min(wanted.width, minimum_window_size.width), std::min(wanted.height, minimum_window_size.height)}};
    WindowSize size{std::min(wanted.width, area.width), std::min(wanted.height, area.height)};
    // Capped by the fitted size: 1280x800 wanted in an area of 1024x560 opens at 1024x560 with a
    // minimum of 800x560.
    WindowSize minimum{std::min(minimum_window_size.width, size.width), std::min(minimum_window_size.height, size.height)};
    return {size, minimum};
}

CloseStep CloseRequests::request(Clock::time_point now)
{
    if (!m_asked_at) {
        m_asked_at = now;
        return CloseStep::AskPage;
    }
    // The stamp stays that of the first request: clicks at 0, 4 and 10 seconds give AskPage, Keep
    // and Close.
    return now - *m_asked_at >= unanswered_limit ? CloseStep::Close : CloseStep::Keep;
}

CloseStep CloseRequests::answered(bool page_keeps_window)
{
    m_asked_at.reset();
    return page_keeps_window ? CloseStep::Keep : CloseStep::Close;
}

} // namespace scribolant::platform
