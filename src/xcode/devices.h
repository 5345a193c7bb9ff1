#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

// Where a build runs: connected iPhones (through devicectl) and the installed
// iOS simulators (through simctl). Asked afresh each time; nothing is kept.
// Every function here blocks until its tools end; call them off the main
// thread.
namespace devices {

struct Simulator {
    std::string udid;
    std::string name;
    std::string runtime;
    bool booted = false;
    bool is_device = false;
};

// {"udid", "name", "runtime", "booted", "isDevice"} in this order.
json to_json(const Simulator& s);

// Connected devices first (in the device tool's order), then the iOS
// simulators sorted by runtime label descending, then name ascending (bytes).
Result<std::vector<Simulator>> list();

// Shuts every simulator down, boots this one and brings up the Simulator app.
Result<void> boot(const std::string& udid);

// The pure steps of `list`, for tests.
// The connected devices in a `devicectl list devices` JSON document; anything
// of the wrong shape is skipped.
std::vector<Simulator> parse_devicectl(std::string_view text);
// The iOS simulators in `simctl list devices available -j` output, sorted.
Result<std::vector<Simulator>> parse_simctl(std::string_view text);
// "com.apple.CoreSimulator.SimRuntime.iOS-26-0" -> "iOS 26.0"
std::string runtime_label(std::string_view key);

} // namespace devices
