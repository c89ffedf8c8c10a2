/*
 * Counts the CPUs that the affinity mask lets the caller run on: 2 when pinned to two of eight.
 */
#include "platform/system_info.h"

#include <sched.h>

namespace scribolant::platform {

std::optional<std::uint32_t> available_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return std::nullopt;
    const int count = CPU_COUNT(&set);
    if (count <= 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(count);
}

} // namespace scribolant::platform
