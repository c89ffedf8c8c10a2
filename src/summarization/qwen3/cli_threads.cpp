/*
 * Gives a thread count from the processor count and the foreground flag: in the background 8
 * processors give 4 threads, 5 give 2, and one still 2.
 */
#include "summarization/qwen3/cli_threads.h"

#include "platform/system_info.h"

namespace scribolant::summarization {

namespace {
constexpr std::uint32_t unknown_processors = 4;
}

std::uint32_t qwen3_cli_threads(bool all, std::optional<std::uint32_t> processors)
{
    const std::uint32_t n = processors.value_or(unknown_processors);
    if (all)
        return n;
    return n > 5 ? n / 2 : 2;
}

std::uint32_t qwen3_cli_threads(bool all) { return qwen3_cli_threads(all, platform::available_processors()); }

} // namespace scribolant::summarization
