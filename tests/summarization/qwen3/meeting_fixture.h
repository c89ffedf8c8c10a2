#pragma once
// A made-up meeting for whole runs: short numbered lines by three speakers,
// 2 s apart, with given texts at given places.

#include "summarization/types/segment.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace scribolant::summarization::testing_support {

inline std::vector<TranscriptSegment> meeting(std::size_t count, const std::map<std::size_t, std::string>& special = {})
{
    std::vector<TranscriptSegment> segments;
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = special.find(i);
        segments.push_back({std::to_string(i), 2.0 * static_cast<double>(i), 2.0 * static_cast<double>(i) + 1.5,
                            found != special.end() ? found->second : "Punt " + std::to_string(i) + ".",
                            "Spreker " + std::to_string(i % 3 + 1)});
    }
    return segments;
}

} // namespace scribolant::summarization::testing_support
