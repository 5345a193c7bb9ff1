/*
 * Tests the listing and booting of iOS simulators and connected devices, from parsing tool output
 * up to the registered app commands. The first group feeds hand-built JSON to runtime_label,
 * parse_simctl and parse_devicectl. The second runs devices::list inside an XcodeEnv, which
 * scripts what xcrun and open answer, records their arguments, and reads its simulators and
 * devices from a state file. Later groups check the order of calls made by devices::boot and the
 * list_simulators and boot_simulator commands.
 */
#include "xcode/devices.h"

#include "platform/process.h"
#include "xcode/commands.h"
#include "xcode_env.h"

#include <gtest/gtest.h>

using testing_support::read_file;
using testing_support::write_file;
using xcode_test::XcodeEnv;

namespace {

// Flattens each entry to "name / runtime", adding " / booted" and " / device" only when those
// flags are set, so one string comparison checks order, labels and flags together.
std::vector<std::string> names(const std::vector<devices::Simulator>& list)
{
    std::vector<std::string> out;
    for (auto& s : list)
        out.push_back(s.name + " / " + s.runtime + (s.booted ? " / booted" : "") + (s.is_device ? " / device" : ""));
    return out;
}

// Builds one simctl device entry, always marked available, shut down unless a state is given.
json sim(const std::string& udid, const std::string& name, const std::string& state = "Shutdown")
{
    return {{"udid", udid}, {"name", name}, {"state", state}, {"isAvailable", true}};
}

// Each expected label drops the text up to the last dot and turns the dash before the version into
// a space and later dashes into dots. The last case shows that a dash before a letter ("xrOS-iOS")
// also becomes a dot, not the space.
TEST(Devices, RuntimeLabels)
{
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {
        {"com.apple.CoreSimulator.SimRuntime.iOS-26-0", "iOS 26.0"},
        {"com.apple.CoreSimulator.SimRuntime.iOS-18-2", "iOS 18.2"},
        {"com.apple.CoreSimulator.SimRuntime.iOS-17-0-1", "iOS 17.0.1"},
        {"iOS-9-0", "iOS 9.0"},
        {"com.example.xrOS-iOS-2", "xrOS.iOS 2"},
    };
    for (auto& c : cases)
        EXPECT_EQ(devices::runtime_label(c.key), c.label) << c.key;
}

// Only iOS runtimes survive: the watchOS, tvOS and xrOS entries below leave no trace in the
// expected list, and none of the seven results is marked as a device.
TEST(Devices, SimulatorsSortedAndFiltered)
{
    json doc = {
        {"devices",
         {{"com.apple.CoreSimulator.SimRuntime.iOS-18-2", {sim("A1", "iPhone 16"), sim("A2", "iPad mini")}},
          {"com.apple.CoreSimulator.SimRuntime.iOS-26-0",
           {sim("B1", "iPhone 17"), sim("B2", "iPhone 17 Pro", "Booted"), sim("B3", "Zed"), sim("B4", "apple")}},
          {"com.apple.CoreSimulator.SimRuntime.iOS-9-0", {sim("C1", "iPhone 6")}},
          {"com.apple.CoreSimulator.SimRuntime.watchOS-26-0", {sim("W1", "Apple Watch")}},
          {"com.apple.CoreSimulator.SimRuntime.tvOS-26-0", {sim("T1", "Apple TV")}},
          {"com.apple.CoreSimulator.SimRuntime.xrOS-26-0", {sim("X1", "Apple Vision Pro")}}}}};
    auto list = devices::parse_simctl(doc.dump());
    ASSERT_TRUE(list) << list.error();
    // Labels compare as bytes: "iOS 9.0" > "iOS 26.0" > "iOS 18.2"; names too:
    // capitals first.
    std::vector<std::string> expected = {
        "iPhone 6 / iOS 9.0",
        "Zed / iOS 26.0",
        "apple / iOS 26.0",
        "iPhone 17 / iOS 26.0",
        "iPhone 17 Pro / iOS 26.0 / booted",
        "iPad mini / iOS 18.2",
        "iPhone 16 / iOS 18.2",
    };
    // Labels sort descending by bytes: '9' (0x39) beats '2', and "26" beats "18". Names within a
    // runtime sort ascending by bytes: 'Z' (0x5A) < 'a' (0x61) < 'i', and "iPhone 17" is a prefix
    // of "iPhone 17 Pro", so it comes first.
    EXPECT_EQ(names(*list), expected);
    // Index 4 is the booted "iPhone 17 Pro"; to_json emits the readable label rather than the
    // runtime key, and this key order.
    EXPECT_EQ(devices::to_json((*list)[4]).dump(),
              R"({"udid":"B2","name":"iPhone 17 Pro","runtime":"iOS 26.0","booted":true,"isDevice":false})");
}

// An entry is dropped, not an error, when its udid is missing, empty or not a string, or when it
// isn't an object at all. A runtime whose value isn't an array is skipped too.
TEST(Devices, OddSimulatorEntriesAreSkipped)
{
    json doc = {{"devices",
                 {{"iOS-26-0",
                   {sim("", "empty udid"), json{{"name", "no udid"}}, json{{"udid", 7}}, json("text"),
                    json{{"udid", "U1"}, {"name", 3}, {"state", true}}}},
                  {"iOS-18-0", "not an array"}}}};
    auto list = devices::parse_simctl(doc.dump());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].udid, "U1");
    // A name or state of the wrong type is kept as an empty name and a shut-down simulator; only
    // the udid must be valid.
    EXPECT_EQ((*list)[0].name, "");
    EXPECT_FALSE((*list)[0].booted);
}

// Shape errors share one fixed message, while text the JSON parser rejects passes the parser's own
// message through.
TEST(Devices, SimctlOutputOfTheWrongShape)
{
    // "devices" must be an object keyed by runtime; an array, a missing member or a non-object
    // document all fail.
    EXPECT_EQ(devices::parse_simctl(R"({"devices":[]})").error(), "Unexpected simctl output.");
    EXPECT_EQ(devices::parse_simctl(R"({"runtimes":{}})").error(), "Unexpected simctl output.");
    EXPECT_EQ(devices::parse_simctl(R"([1,2])").error(), "Unexpected simctl output.");
    auto garbage = devices::parse_simctl("Booting...\n");
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().find("parse error"), std::string::npos) << garbage.error();
    // The lone 0xFF byte can't start a UTF-8 sequence, so the parser refuses the whole document
    // even though its shape is right.
    auto bad_bytes = devices::parse_simctl("{\"devices\":{\"iOS-1\":[{\"udid\":\"\xff\"}]}}");
    ASSERT_FALSE(bad_bytes);
    EXPECT_NE(bad_bytes.error().find("parse error"), std::string::npos);
}

// Unlike parse_simctl, this parser returns a plain list and never fails: bad input yields fewer or
// no devices.
TEST(Devices, ConnectedDevicesFromDevicectl)
{
    // Wraps the three property groups the way the parsed output nests them, adding "identifier"
    // unless the id is JSON null.
    auto dev = [](json conn, json props, json hardware, json id) {
        json d = {{"connectionProperties", conn}, {"deviceProperties", props}, {"hardwareProperties", hardware}};
        if (!id.is_null())
            d["identifier"] = id;
        return d;
    };
    json doc = {
        {"result",
         {{"devices",
           {dev({{"transportType", "wired"}}, {{"name", "Jane's iPhone"}, {"osVersionNumber", "26.0"}},
                {{"marketingName", "iPhone 16 Pro"}}, "D1"),
            dev({{"transportType", "None"}}, {{"name", "Off"}}, json::object(), "D2"),
            dev(json::object(), {{"name", "No transport"}}, json::object(), "D3"),
            dev({{"transportType", "localNetwork"}}, json::object(), json::object(), "D4"),
            dev({{"transportType", "wired"}}, {{"osVersionNumber", ""}}, {{"marketingName", "iPhone 15"}}, "D5"),
            dev({{"transportType", "wired"}}, json::object(), json::object(), ""),
            dev({{"transportType", "wired"}}, json::object(), json::object(), 42),
            dev({{"transportType", 1}}, json::object(), json::object(), "D8"), json("not a device")}}}}};
    auto list = devices::parse_devicectl(doc.dump());
    // D1 keeps its name and shows "model · iOS version". D2 ("None") and D3 (no transport) aren't
    // connected. D4 falls back to "iPhone" and "Device", and D5's empty OS version is left out. D6
    // and D7 lack a string id, D8 has a non-string transport, and the plain string isn't an
    // object. The kept entries stay in input order.
    std::vector<std::string> expected = {
        "Jane's iPhone / iPhone 16 Pro · iOS 26.0 / device",
        "iPhone / Device / device",
        "iPhone / iPhone 15 / device",
    };
    EXPECT_EQ(names(list), expected);
    EXPECT_EQ(list[0].udid, "D1");
    EXPECT_FALSE(list[0].booted);

    // Empty text, a "devices" object instead of an array and a bare array all read as no devices.
    EXPECT_TRUE(devices::parse_devicectl("").empty());
    EXPECT_TRUE(devices::parse_devicectl("{\"result\":{\"devices\":{}}}").empty());
    EXPECT_TRUE(devices::parse_devicectl("[]").empty());
}

// ---- through the stand-ins
// ---------------------------------------------------

TEST(DevicesList, DefaultStandInsGiveSimulatorsOnly)
{
    // With its default setup, the environment reports no connected device and four simulators
    // across two runtimes.
    XcodeEnv env;
    auto list = devices::list();
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> expected = {
        "iPad Air 11-inch (M3) / iOS 26.0",
        "iPhone 17 / iOS 26.0",
        "iPhone 17 Pro / iOS 26.0 / booted",
        "iPhone 16 / iOS 18.2",
    };
    EXPECT_EQ(names(*list), expected);
    // devicectl runs before simctl; its fifth argument is the JSON output file it is asked to
    // write.
    auto calls = env.xcrun_args();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "devicectl");
    // The output file lives in a fresh folder inside the environment's temporary directory.
    EXPECT_EQ(calls[0][4].get<std::string>().substr(0, env.tmp().string().size()), env.tmp().string());
    EXPECT_EQ(std::filesystem::path(calls[0][4].get<std::string>()).filename(), "tallox-devicectl.json");
    EXPECT_EQ(calls[1], json({"simctl", "list", "devices", "available", "-j"}));
    // Both the file and its folder are deleted after reading, even when no device was found.
    EXPECT_TRUE(std::filesystem::is_empty(env.tmp())) << "the device list file and its folder are removed";
}

TEST(DevicesList, ConnectedDeviceComesFirst)
{
    XcodeEnv env;
    // Two devices are described; the one with a null transport counts as disconnected and doesn't
    // appear.
    write_file(env.state_file(),
               json{{"simulators",
                     {{{"udid", "S1"},
                       {"name", "iPhone 17"},
                       {"runtime", "com.apple.CoreSimulator.SimRuntime.iOS-26-0"},
                       {"state", "Shutdown"},
                       {"apps", json::object()}}}},
                    {"devices",
                     {{{"identifier", "DEV-1"},
                       {"name", "Jane's iPhone"},
                       {"model", "iPhone 16 Pro"},
                       {"osVersion", "26.0"},
                       {"transport", "wired"},
                       {"apps", json::object()}},
                      {{"identifier", "DEV-2"},
                       {"name", "Drawer iPhone"},
                       {"model", "iPhone 12"},
                       {"transport", nullptr},
                       {"apps", json::object()}}}}}
                   .dump());
    auto list = devices::list();
    ASSERT_TRUE(list) << list.error();
    // Connected devices precede every simulator regardless of the byte order used among
    // simulators.
    std::vector<std::string> expected = {
        "Jane's iPhone / iPhone 16 Pro · iOS 26.0 / device",
        "iPhone 17 / iOS 26.0",
    };
    EXPECT_EQ(names(*list), expected);
    EXPECT_EQ((*list)[0].udid, "DEV-1");
}

// A failing devicectl is not an error: the listing falls back to the four simulators.
TEST(DevicesList, FailingDeviceToolLeavesOnlySimulators)
{
    XcodeEnv env;
    env.xcrun_scenario({{"rules", {{{"match", {"devicectl"}}, {"stderr", "ERROR: no CoreDevice\n"}, {"exit", 1}}}}});
    auto list = devices::list();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 4u);
    for (auto& s : *list)
        EXPECT_FALSE(s.is_device);
}

// Success without the output file also reads as "no devices" instead of failing.
TEST(DevicesList, DeviceToolWithoutItsFileLeavesOnlySimulators)
{
    XcodeEnv env;
    // A device tool that answers success without writing its file.
    env.xcrun_scenario({{"rules", {{{"match", {"devicectl"}}, {"stdout", "ok\n"}, {"exit", 0}}}}});
    auto list = devices::list();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 4u);
}

// One scripted simctl failure, with either the exact error or a fragment it must contain.
struct SimctlFailure {
    const char* name;
    json rule;
    std::string message; // empty: check `fragment` instead
    std::string fragment;
};

// simctl is required: any failure of it fails devices::list, even when a device is connected. The
// first two cases show the tool's exit status and output checked in that order.
TEST(DevicesList, SimctlFailuresFailTheWholeListing)
{
    std::vector<SimctlFailure> cases = {
        {"non-zero exit",
         {{"match", {"simctl", "list"}}, {"exit", 2}},
         "Couldn't list simulators. Make sure Xcode and its command line tools "
         "are installed.",
         ""},
        {"not JSON", {{"match", {"simctl", "list"}}, {"stdout", "== Devices ==\n"}, {"exit", 0}}, "", "parse error"},
        {"wrong shape",
         {{"match", {"simctl", "list"}}, {"stdout", "{\"devices\": [1]}"}, {"exit", 0}},
         "Unexpected simctl output.",
         ""},
        {"no devices member",
         {{"match", {"simctl", "list"}}, {"stdout", "{}"}, {"exit", 0}},
         "Unexpected simctl output.",
         ""},
    };
    // Each case gets its own environment, so scripted rules and state don't leak between cases.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        XcodeEnv env;
        // A connected device does not save the listing.
        write_file(env.state_file(),
                   json{{"simulators", json::array()},
                        {"devices", {{{"identifier", "DEV-1"}, {"name", "P"}, {"transport", "wired"}}}}}
                       .dump());
        env.xcrun_scenario({{"rules", {c.rule}}});
        auto list = devices::list();
        ASSERT_FALSE(list);
        if (!c.message.empty())
            EXPECT_EQ(list.error(), c.message);
        else
            EXPECT_NE(list.error().find(c.fragment), std::string::npos) << list.error();
    }
}

// A timeout is the one devicectl failure that isn't swallowed: it fails the listing instead of
// reading as "no device connected".
TEST(DevicesList, ADeviceToolPastItsTimeLimitSaysSoRatherThanThatNoneIsConnected)
{
    XcodeEnv env;
    // Far past any limit, yet it ends by itself.
    env.xcrun_scenario({{"rules", {{{"match", {"devicectl"}}, {"sleep_ms", 60000}}}}});
    // Lowers the process time limit for this scope so the 60000 ms sleep overruns it.
    testing_support::ScopedEnv limit(process::limit_override_env, "300");
    auto list = devices::list();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "`xcrun` ran past its time limit and was stopped");
}

// A simctl timeout gets the same message rather than the one suggesting Xcode is missing.
TEST(DevicesList, AListingPastItsTimeLimitSaysSoRatherThanThatXcodeIsMissing)
{
    XcodeEnv env;
    // Far past any limit, yet it ends by itself.
    env.xcrun_scenario({{"rules", {{{"match", {"simctl", "list"}}, {"sleep_ms", 60000}}}}});
    testing_support::ScopedEnv limit(process::limit_override_env, "300");
    auto list = devices::list();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "`xcrun` ran past its time limit and was stopped");
}

TEST(DevicesList, MissingXcrun)
{
    XcodeEnv env(XcodeEnv::Tools::None);
    auto list = devices::list();
    ASSERT_FALSE(list);
    // When xcrun can't be started at all, the system error text is appended to the message.
    EXPECT_EQ(list.error(), "Couldn't run simctl — is Xcode installed? (No such file or directory)");
}

// ---- booting
// ----------------------------------------------------------------------

TEST(DevicesBoot, ChosenSimulatorIsTheOnlyBootedOne)
{
    // The environment starts with another simulator booted, so this also proves that booting shuts
    // the others down.
    XcodeEnv env;
    const std::string udid = "0B9E8D7C-6A5F-4E3D-8C2B-1A0F9E8D7C62"; // iPhone 17, shut down
    ASSERT_TRUE(devices::boot(udid));
    auto list = devices::list();
    ASSERT_TRUE(list);
    for (auto& s : *list)
        EXPECT_EQ(s.booted, s.udid == udid) << s.name;
    auto calls = env.xcrun_args();
    ASSERT_GE(calls.size(), 2u);
    // boot runs "shutdown all" before "boot", which is why exactly one simulator ends up booted.
    EXPECT_EQ(calls[0], json({"simctl", "shutdown", "all"}));
    EXPECT_EQ(calls[1], json({"simctl", "boot", udid}));
    // The Simulator app is opened exactly once after booting.
    EXPECT_EQ(env.log("open"), std::vector<json>{json({"-a", "Simulator"})});
}

// A failed boot still opens the Simulator app, and the earlier "shutdown all" leaves nothing
// booted.
TEST(DevicesBoot, UnknownSimulator)
{
    XcodeEnv env;
    auto result = devices::boot("NOT-A-SIMULATOR");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't boot that simulator.");
    EXPECT_EQ(env.log("open"), std::vector<json>{json({"-a", "Simulator"})});
    auto list = devices::list();
    ASSERT_TRUE(list);
    for (auto& s : *list)
        EXPECT_FALSE(s.booted) << s.name;
}

// With xcrun absent, boot fails with the system error before open is ever run.
TEST(DevicesBoot, MissingXcrunDoesNotOpenTheSimulator)
{
    XcodeEnv env;
    env.only_tools({"open"});
    auto result = devices::boot("ANY");
    ASSERT_FALSE(result);
    // Unlike the unknown-udid message, this one carries the reason the tool couldn't be started.
    EXPECT_EQ(result.error(), "Couldn't boot the simulator: No such file or directory");
    EXPECT_TRUE(env.log("open").empty());
}

// ---- the commands
// -----------------------------------------------------------------

const router::Command& command(const router::Table& table, std::string_view name)
{
    // Linear search by name; a missing command throws, so a misnamed command fails the test
    // instead of being silently skipped.
    for (auto& c : table)
        if (c.name == name)
            return c;
    throw std::runtime_error("no such command");
}

TEST(DeviceCommands, ListAndBoot)
{
    XcodeEnv env;
    testing_support::TestApp app;
    auto table = xcode::commands();

    // list_simulators answers with the to_json form of each entry from devices::list.
    auto& list = command(table, "list_simulators");
    ASSERT_TRUE(list.run);
    auto answer = list.run(app.app(), json::object());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_array());
    ASSERT_EQ(answer->size(), 4u);
    // Index 2 is the booted simulator, after the iPad Air and "iPhone 17" in the default list.
    EXPECT_EQ((*answer)[2]["name"], "iPhone 17 Pro");
    EXPECT_EQ((*answer)[2]["booted"], true);
    EXPECT_EQ((*answer)[2]["isDevice"], false);
    EXPECT_EQ((*answer)[2]["runtime"], "iOS 26.0");

    auto& boot = command(table, "boot_simulator");
    ASSERT_TRUE(boot.run);
    // boot_simulator takes the udid from its arguments and answers JSON null on success.
    auto booted = boot.run(app.app(), json{{"udid", "0B9E8D7C-6A5F-4E3D-8C2B-1A0F9E8D7C62"}});
    ASSERT_TRUE(booted) << booted.error();
    EXPECT_TRUE(booted->is_null());
    // A failed boot passes devices::boot's message through unchanged.
    auto refused = boot.run(app.app(), json{{"udid", "nope"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't boot that simulator.");
}

} // namespace
