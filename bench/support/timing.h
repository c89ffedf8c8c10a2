#pragma once
// The two figures every benchmark prints: milliseconds of a steady-clock
// span, and the median of repeated runs.

#include <algorithm>
#include <chrono>
#include <vector>

namespace scribolant::bench {

inline double millis(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The middle value (the upper middle for an even count); `values` not empty.
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace scribolant::bench
