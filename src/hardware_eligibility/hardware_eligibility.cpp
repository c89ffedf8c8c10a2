/*
 * Compares the facts of the machine with the minimums and collects a reason for each one that
 * falls short. Reading and judging are separate: read_hardware_facts leaves a fact empty when the
 * platform cannot supply it, and evaluate_hardware_eligibility skips empty facts. The verdict
 * follows from whether the list of reasons is empty.
 */
#include "hardware_eligibility/hardware_eligibility.h"

#include "platform/folders.h"
#include "platform/system_info.h"

#include <algorithm>

namespace scribolant::hardware_eligibility {

json::Value evaluate_hardware_eligibility(const HardwareFacts& facts, double required_disk_gb)
{
    json::Value reasons = json::Value::array();
    // The bound itself passes: 8 GB is enough and 7 GB is not. The build and disk checks treat
    // equality the same way.
    if (facts.ram_gb && *facts.ram_gb < min_ram_gb)
        reasons.push_back({{"type", "insufficientRam"}, {"detected_gb", *facts.ram_gb}, {"required_gb", min_ram_gb}});
    if (facts.windows_build && *facts.windows_build < min_windows_build)
        reasons.push_back({{"type", "osVersionTooOld"},
                           {"detected", "build " + std::to_string(*facts.windows_build)},
                           {"required", "Windows 10 (build " + std::to_string(min_windows_build) + ")"}});
    if (facts.arch && (*facts.arch == "x86" || *facts.arch == "ARM64"))
        reasons.push_back({{"type", "unsupportedArch"}, {"detected", *facts.arch}});
    if (facts.available_disk_gb && required_disk_gb > *facts.available_disk_gb)
        reasons.push_back({{"type", "insufficientDisk"},
                           {"available_gb", *facts.available_disk_gb},
                           {"required_gb", required_disk_gb},
                           {"drive", facts.drive.value_or("lokale schijf")}});
    json::Value result = json::Value::object();
    // This case has to return first, because all_of is true for an empty list and would mark a
    // supported machine as recoverable.
    if (reasons.empty()) {
        result["verdict"] = json::Value::object({{"verdict", "supported"}});
        result["diskRecoverable"] = false;
        return result;
    }
    // True only when disk space is the sole obstacle: too little RAM as well as disk gives false.
    // It is computed before the reasons are moved into the verdict.
    const bool disk_only = std::all_of(reasons.begin(), reasons.end(),
                                       [](const json::Value& reason) { return reason["type"] == "insufficientDisk"; });
    result["verdict"] = json::Value::object({{"verdict", "blocked"}, {"reasons", std::move(reasons)}});
    result["diskRecoverable"] = disk_only;
    return result;
}

HardwareFacts read_hardware_facts()
{
    HardwareFacts facts;
    if (auto ram = platform::detect_installed_ram())
        facts.ram_gb = ram->gb;
    if (auto arch = platform::processor_architecture())
        facts.arch = *arch;
    facts.windows_build = platform::read_windows_build_number();
    // Size and drive come from the same measurement, so the reason names the volume that was
    // measured.
    if (auto free = platform::disk_free_bytes(platform::data_dir())) {
        facts.available_disk_gb = free->free_gb;
        facts.drive = free->root;
    }
    return facts;
}

} // namespace scribolant::hardware_eligibility
