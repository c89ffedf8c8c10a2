#pragma once
// The installed memory as start-up detected it, registered as two managed
// states. Neither changes after start-up.

#include <cstdint>

namespace scribolant::config {

// Whole GB; 8 when detection failed.
struct RamState {
    std::uint64_t gb = 8;
};

// True when the figure is the installed memory rather than the usable
// total; false also when detection failed.
struct RamInstalledKnown {
    bool known = false;
};

} // namespace scribolant::config
