#pragma once
// The display adapters the kernel lists (/sys/class/drm/card<N>/device), in
// place of WMI's Win32_VideoController rows. Reads below a root folder ("/"
// in production) so tests can give a fake tree. Never fails: what cannot be
// read is left empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::platform {

struct DisplayAdapter {
    std::string name;            // device name from pci.ids; empty when unknown
    std::string vendor;          // vendor name from pci.ids; empty when unknown
    std::string driver_version;  // /sys/module/<driver>/version; empty when none
    std::optional<std::uint64_t> vram_bytes;  // mem_info_vram_total, when the driver reports it
    std::string kernel_driver;   // "nvidia", "amdgpu", "i915", "virtio_gpu", ...
};

// In card order (card0, card1, ...); connector entries (card0-HDMI-A-1) are
// not adapters. Names come from <root>/usr/share/misc/pci.ids.
std::vector<DisplayAdapter> list_display_adapters(const std::filesystem::path& root = "/");

} // namespace scribolant::platform
