#pragma once
// Whether this machine can run the application at all: RAM, operating
// system build, processor architecture and free disk space for the models,
// against fixed minimums. Facts that cannot be read never block.

#include "common/json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace scribolant::hardware_eligibility {

struct HardwareFacts {
    std::optional<std::uint64_t> ram_gb;
    std::optional<double> available_disk_gb;
    std::optional<std::string> arch;   // "x86", "x64", "ARM64"
    std::optional<std::string> drive;  // where the free space was measured
    std::optional<std::uint32_t> windows_build;
};

inline constexpr std::uint64_t min_ram_gb = 8;
inline constexpr std::uint32_t min_windows_build = 10240;

// {"verdict":{"verdict":"supported"|"blocked","reasons":[...]},"diskRecoverable":bool}
json::Value evaluate_hardware_eligibility(const HardwareFacts& facts, double required_disk_gb);

// The facts of this machine: installed RAM, architecture, build, free space
// of the local data folder.
HardwareFacts read_hardware_facts();

} // namespace scribolant::hardware_eligibility
