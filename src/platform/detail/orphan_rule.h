#pragma once
// The orphan rule of the start-up sweep over a process tree in the form of
// /proc, so that its cases can be laid out as files: a machine does not make
// a process whose parent lies outside our view (parent 0) on demand. Private
// to the platform layer and its tests.

#include <cstdint>
#include <filesystem>

namespace scribolant::platform::detail {

// True when process `pid`, read from `proc_root`/<pid>, lost the parent that
// started it; false when it did not, or when it cannot be read.
bool lost_its_parent(std::uint32_t pid, const std::filesystem::path& proc_root);

} // namespace scribolant::platform::detail
