/*
 * Checks how on_battery decides whether the machine runs on its own battery, using made-up sysfs
 * trees. Each case is a map of supplies that fake_tree writes as small attribute files under a
 * temporary root, and on_battery is handed that root. The supply constants are shared between the
 * rows, so a row reads as one machine. The second test covers roots that hold no supply folder.
 */
#include "platform/power_supply.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using scribolant::platform::on_battery;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

// A supply folder: attribute name -> contents.
using Supply = std::map<std::string, std::string>;

fs::path fake_tree(const std::map<std::string, Supply>& supplies)
{
    const fs::path root = make_temp_dir("sysroot");
    // Made even for an empty map, so that "nothing listed" meets an existing empty folder, not a
    // missing one.
    fs::create_directories(root / "sys/class/power_supply");
    for (const auto& [name, attributes] : supplies)
        for (const auto& [attribute, value] : attributes)
            write_file(root / "sys/class/power_supply" / name / attribute, value + "\n");
    return root;
}

const Supply ac_online = {{"type", "Mains"}, {"online", "1"}};
const Supply ac_offline = {{"type", "Mains"}, {"online", "0"}};
const Supply battery_discharging = {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}};
// Differs from battery_discharging by the absent scope file, which must still count as the
// machine's battery.
const Supply battery_unscoped = {{"type", "Battery"}, {"status", "Discharging"}};
const Supply battery_charging = {{"type", "Battery"}, {"status", "Charging"}};
const Supply battery_full = {{"type", "Battery"}, {"status", "Full"}};
// Scope "Device" marks a battery that powers a peripheral, so its discharging says nothing about
// the machine.
const Supply mouse_battery = {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}};
const Supply usb_offline = {{"type", "USB"}, {"online", "0"}};
const Supply usb_online = {{"type", "USB_PD"}, {"online", "1"}};

} // namespace

TEST(OnBattery, TrueOnlyWhenTheMachineRunsOnItsOwnBattery)
{
    // Every row expecting true has a discharging battery that is not scoped "Device" and no supply
    // with online 1.
    struct Case {
        const char* name;
        std::map<std::string, Supply> supplies;
        bool expected;
    } cases[] = {
        {"laptop unplugged", {{"AC", ac_offline}, {"BAT0", battery_discharging}}, true},
        {"laptop unplugged, battery without scope", {{"ADP1", ac_offline}, {"BAT0", battery_unscoped}}, true},
        {"laptop unplugged, USB port listed", {{"AC", ac_offline}, {"ucsi", usb_offline}, {"BAT0", battery_discharging}}, true},
        {"laptop plugged in", {{"AC", ac_online}, {"BAT0", battery_charging}}, false},
        {"laptop charging over USB-C", {{"AC", ac_offline}, {"ucsi", usb_online}, {"BAT0", battery_charging}}, false},
        {"adapters offline yet charging: doubtful", {{"AC", ac_offline}, {"BAT0", battery_charging}}, false},
        {"desktop on mains", {{"AC", ac_online}}, false},
        {"desktop, wireless mouse discharging", {{"AC", ac_offline}, {"hidpp_battery_0", mouse_battery}}, false},
        {"no adapter listed, discharging", {{"BAT0", battery_discharging}}, true},
        {"no adapter listed, full", {{"BAT0", battery_full}}, false},
        {"nothing listed", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(on_battery(fake_tree(c.supplies)), c.expected) << c.name;
}

TEST(OnBattery, FalseWhenNothingCanBeRead)
{
    EXPECT_FALSE(on_battery(make_temp_dir("empty-root")));
    EXPECT_FALSE(on_battery("/nonexistent-root-for-power-supply"));
}
