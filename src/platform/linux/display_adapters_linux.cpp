/*
 * Lists the machine's graphics cards by reading small sysfs text files below a given root and
 * turning each card's PCI ids into names through pci.ids, with a short built-in vendor table as
 * fallback. Lookups fail softly: a missing file leaves its field without a value and the card is
 * still listed. Nothing is cached, so pci.ids is read again for each card.
 */
#include "platform/display_adapters.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

namespace scribolant::platform {

namespace fs = std::filesystem;

namespace {

std::string read_trimmed(const fs::path& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// "0x10de" -> "10de".
std::string pci_id(const fs::path& path)
{
    std::string text = read_trimmed(path);
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.erase(0, 2);
    // Both pci_names() and known_vendor() compare ids case-sensitively against lower-case text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_hex4(const std::string& line, std::size_t at)
{
    // Checked first so that the iterators below stay inside the line; with `at` 1 the line needs
    // five characters.
    if (line.size() < at + 4)
        return false;
    return std::all_of(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at + 4),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

struct PciNames {
    std::string vendor;
    std::string device;
};

// Looks the pair up in pci.ids: "vvvv  Vendor", then "\tdddd  Device" lines.
PciNames pci_names(const fs::path& ids, const std::string& vendor_id, const std::string& device_id)
{
    PciNames out;
    std::ifstream in(ids);
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] != '\t') {
            // The next unindented line ends the vendor's block; reading on could match the same
            // device id under another maker.
            if (in_vendor)
                break;
            if (is_hex4(line, 0) && line.compare(0, 4, vendor_id) == 0 && line.size() > 6) {
                in_vendor = true;
                out.vendor = line.substr(6);
            }
            continue;
        }
        // A second tab marks a subsystem line, which is passed over. The name starts at 7: one
        // tab, four digits, two spaces.
        if (in_vendor && line.size() > 7 && line[1] != '\t' && is_hex4(line, 1) && line.compare(1, 4, device_id) == 0) {
            out.device = line.substr(7);
            break;
        }
    }
    return out;
}

std::optional<std::uint64_t> read_u64(const fs::path& path)
{
    const std::string text = read_trimmed(path);
    // Digits only, because stoull would accept "-1" and wrap it to a huge number; too many digits
    // throw and are caught below.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (...) {
        return std::nullopt;
    }
}

// The makers whose adapters matter to the GPU choice, for a machine without
// pci.ids.
std::string known_vendor(const std::string& vendor_id)
{
    if (vendor_id == "10de")
        return "NVIDIA Corporation";
    if (vendor_id == "1002")
        return "Advanced Micro Devices, Inc. [AMD/ATI]";
    if (vendor_id == "8086")
        return "Intel Corporation";
    return {};
}

} // namespace

std::vector<DisplayAdapter> list_display_adapters(const fs::path& root)
{
    const fs::path drm = root / "sys/class/drm";
    // Ordered by number, so card2 comes before card10 whatever order the folder is read in.
    std::map<unsigned long, fs::path> cards;
    std::error_code ec;
    for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Leaves out connectors such as "card0-HDMI-A-1". At most nine digits (13 - 4) keep stoul
        // within range.
        if (name.size() <= 4 || name.size() > 13 || !name.starts_with("card") ||
            !std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        cards[std::stoul(name.substr(4))] = it->path();
    }

    std::vector<DisplayAdapter> adapters;
    for (const auto& [number, card] : cards) {
        const fs::path device = card / "device";
        DisplayAdapter adapter;
        const PciNames names =
            pci_names(root / "usr/share/misc/pci.ids", pci_id(device / "vendor"), pci_id(device / "device"));
        adapter.name = names.device;
        adapter.vendor = names.vendor.empty() ? known_vendor(pci_id(device / "vendor")) : names.vendor;
        std::error_code link_ec;
        const fs::path driver = fs::read_symlink(device / "driver", link_ec);
        // The link's last part is the driver's name: ".../drivers/amdgpu" gives "amdgpu".
        if (!link_ec)
            adapter.kernel_driver = driver.filename().string();
        if (!adapter.kernel_driver.empty())
            adapter.driver_version = read_trimmed(root / "sys/module" / adapter.kernel_driver / "version");
        adapter.vram_bytes = read_u64(device / "mem_info_vram_total");
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

} // namespace scribolant::platform
