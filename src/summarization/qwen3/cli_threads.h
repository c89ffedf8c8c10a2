#pragma once
// Thread counts for the programs that share the machine with the page: the
// speech-to-text child of a meeting run is sized by this.

#include <cstdint>
#include <optional>

namespace scribolant::summarization {

// With n the logical processors available to the process (4 when unknown):
// n when `all` is set (foreground work); otherwise n / 2 when n > 5, else 2.
std::uint32_t qwen3_cli_threads(bool all, std::optional<std::uint32_t> processors);
// The same over the process's own processor affinity.
std::uint32_t qwen3_cli_threads(bool all);

} // namespace scribolant::summarization
