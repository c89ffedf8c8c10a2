#include "platform/power_supply.h"

#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

// First word of a one-line sysfs attribute; empty when unreadable.
std::string read_word(const fs::path& path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

bool is_adapter_type(const std::string& type)
{
    return type == "Mains" || type.rfind("USB", 0) == 0 || type == "BrickID" || type == "Wireless";
}

} // namespace

bool on_battery(const fs::path& root)
{
    std::error_code ec;
    bool system_battery = false;
    bool discharging = false;
    bool charging = false;
    bool adapter_listed = false;
    bool adapter_online = false;
    for (fs::directory_iterator it(root / "sys/class/power_supply", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path supply = it->path();
        const std::string type = read_word(supply / "type");
        if (type == "Battery") {
            // Batteries of mice, keyboards and pens say "Device".
            if (read_word(supply / "scope") == "Device")
                continue;
            system_battery = true;
            const std::string status = read_word(supply / "status");
            discharging = discharging || status == "Discharging";
            charging = charging || status == "Charging";
        } else if (is_adapter_type(type)) {
            // A USB port is listed whether or not a charger is plugged in.
            adapter_listed = true;
            adapter_online = adapter_online || read_word(supply / "online") == "1";
        }
    }
    if (!system_battery || adapter_online)
        return false;
    // Adapters listed and all offline: on battery, unless a battery says it
    // is charging, which leaves the supply in doubt. No adapter listed: only
    // a discharging battery tells.
    return adapter_listed ? !charging : discharging;
}

} // namespace scribolant::platform
