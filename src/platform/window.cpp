#include "platform/window.h"

#include <algorithm>

namespace scribolant::platform {

FittedWindow fit_window(WindowSize wanted, WindowSize area)
{
    if (area.width <= 0 || area.height <= 0)
        return {wanted, {std::min(wanted.width, minimum_window_size.width), std::min(wanted.height, minimum_window_size.height)}};
    WindowSize size{std::min(wanted.width, area.width), std::min(wanted.height, area.height)};
    WindowSize minimum{std::min(minimum_window_size.width, size.width), std::min(minimum_window_size.height, size.height)};
    return {size, minimum};
}

} // namespace scribolant::platform
