// Stand-in for `xcrun`, playing two of Xcode's tools:
//   simctl  list [devices] [available|booted|TERM] [-j], boot, shutdown,
//           install, uninstall, launch, io DEVICE screenshot PATH
//   devicectl  list devices [--json-output PATH], device install app,
//              device process launch
// Simulated simulators and connected devices live in a state folder as
// state.json (written atomically under a lock). A missing state file starts
// with a few iOS simulators, one of them booted, a watchOS one, and no
// connected device, so the app's main road works on Linux.
//
// state.json:
//   {"simulators": [{"udid", "name", "runtime" (runtime identifier),
//                    "deviceType", "state" ("Booted"|"Shutdown"),
//                    "apps": {bundle id: app path}}],
//    "devices": [{"identifier", "udid", "name", "model", "osVersion",
//                 "transport" ("wired"|"localNetwork"|null), "apps": {...}}]}
//
// Environment:
//   TALLOX_SIM_STATE       the state folder (default: $XDG_DATA_HOME or
//                          ~/.local/share, joined with tallox-standins/xcrun)
//   TALLOX_XCRUN_SCENARIO  JSON file {"rules": [RULE, ...]}. The first rule
//                          whose "match" (a list of strings) is a prefix of
//                          the arguments applies: it prints "stdout"/
//                          "stderr" (or "stdout_file"/"stderr_file"), waits
//                          "sleep_ms" or "hang"s; with "exit" the tool ends
//                          with that status, without it the normal behaviour
//                          follows. A top-level "screenshot" of
//                          "not-png" makes `io ... screenshot` write a file
//                          that is no image, and "nothing" makes it exit 0
//                          having written nothing.
//   TALLOX_XCRUN_LOG       file that gets one JSON line per call:
//                          {"args": [...], "env": {SIMCTL_CHILD_* values}}

#include "standin.h"

#include "platform/fs.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>

namespace stdfs = std::filesystem;
using standin::put;

// Gives main access to the process environment so it can copy every SIMCTL_CHILD_ variable into
// the call log.
extern char** environ;

namespace {

using Args = std::vector<std::string>;

// Picks the folder that holds state.json and the folder lock. TALLOX_SIM_STATE wins when set.
// Otherwise XDG_DATA_HOME is used only if it is an absolute path, and a relative value falls back
// to HOME/.local/share. In both cases tallox-standins/xcrun is appended.
stdfs::path state_dir()
{
    if (auto dir = paths::env("TALLOX_SIM_STATE"); !dir.empty())
        return dir;
    stdfs::path base;
    if (auto xdg = paths::env("XDG_DATA_HOME"); !xdg.empty() && xdg[0] == '/')
        base = xdg;
    else
        base = stdfs::path(paths::env("HOME")) / ".local" / "share";
    return base / "tallox-standins" / "xcrun";
}

// Builds the state used when no state.json exists: five simulators over three runtimes, only the
// first booted, each with an empty apps map, and an empty devices list.
json default_state()
{
    // Each device type is the short type name appended to the CoreSimulator SimDeviceType prefix,
    // which matches the deviceTypeIdentifier that list -j reports.
    auto sim = [](const char* udid, const char* name, const char* runtime, const char* type, const char* state) {
        return json{{"udid", udid},       {"name", name},
                    {"runtime", runtime}, {"deviceType", std::string("com.apple.CoreSimulator.SimDeviceType.") + type},
                    {"state", state},     {"apps", json::object()}};
    };
    const char* ios26 = "com.apple.CoreSimulator.SimRuntime.iOS-26-0";
    const char* ios18 = "com.apple.CoreSimulator.SimRuntime.iOS-18-2";
    const char* watch = "com.apple.CoreSimulator.SimRuntime.watchOS-26-0";
    return json{
        {"simulators",
         json::array({
             sim("6A1F3C2E-7B4D-4E8A-9C10-2D3E4F5A6B71", "iPhone 17 Pro", ios26, "iPhone-17-Pro", "Booted"),
             sim("0B9E8D7C-6A5F-4E3D-8C2B-1A0F9E8D7C62", "iPhone 17", ios26, "iPhone-17", "Shutdown"),
             sim("C4D5E6F7-0812-4A3B-9C4D-5E6F70819A53", "iPad Air 11-inch (M3)", ios26, "iPad-Air-11-inch-M3",
                 "Shutdown"),
             sim("9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B14", "iPhone 16", ios18, "iPhone-16", "Shutdown"),
             sim("1A2B3C4D-5E6F-4708-8192-A3B4C5D6E7F5", "Apple Watch Series 11 (46mm)", watch,
                 "Apple-Watch-Series-11-46mm", "Shutdown"),
         })},
        {"devices", json::array()},
    };
}

// The state, loaded and saved under the folder lock held by the caller.
json load_state(const stdfs::path& dir)
{
    // A missing file is not an error. The defaults are written to disk at once, so they persist
    // even if the command that follows fails and main skips saving.
    auto text = fs::read_file(dir / "state.json");
    if (!text) {
        json state = default_state();
        standin::write_file(dir / "state.json", state.dump(2));
        return state;
    }
    // Parsing does not throw here, so unreadable JSON and JSON whose top level is not an object
    // both reach the exit-70 branch below. That exit happens before any command runs, and the file
    // is left untouched.
    auto state = json::parse(*text, nullptr, false);
    if (!state.is_object()) {
        put(stderr, "xcrun stand-in: damaged state " + (dir / "state.json").string() + "\n");
        std::exit(70);
    }
    // Fills in missing top-level lists so every later loop over simulators or devices can iterate
    // without checking for absence.
    if (!state.contains("simulators"))
        state["simulators"] = json::array();
    if (!state.contains("devices"))
        state["devices"] = json::array();
    return state;
}

// Called only by main, and only after a command returns 0. Pretty-printed with two-space indent,
// the same form load_state writes for the defaults.
void save_state(const stdfs::path& dir, const json& state)
{
    standin::write_file(dir / "state.json", state.dump(2));
}

// "com.apple.CoreSimulator.SimRuntime.iOS-26-0" -> "iOS 26.0"
std::string runtime_label(const std::string& id)
{
    // The text after the last dot is the runtime name. With no dot, rfind gives npos, and npos+1
    // wraps to 0, so the whole id is used.
    auto piece = id.substr(id.rfind('.') + 1);
    auto dash = piece.find('-');
    if (dash == std::string::npos)
        return piece;
    auto label = piece.substr(0, dash) + " " + piece.substr(dash + 1);
    // Dashes are swapped only from the first dash onward. For "iOS-26-0": dash=3, label "iOS
    // 26-0", and replacing from index 3 turns it into "iOS 26.0".
    std::replace(label.begin() + long(dash), label.end(), '-', '.');
    return label;
}

std::string iso_now()
{
    // UTC to the second, in ISO 8601 with a Z suffix. Stored as lastBootedAt by boot and reported
    // by list -j.
    auto t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

// Prints a CoreSimulator-style error block naming the domain and code, then returns `status` so
// callers can write `return sim_error(...)`.
int sim_error(const std::string& domain, int code, const std::string& text, int status)
{
    put(stderr,
        "An error was encountered processing the command (domain=" + domain + ", code=" + std::to_string(code) + "):\n"
            + text + "\n");
    return status;
}

// The simulator a command names: "booted" or a UDID (or a name).
json* find_sim(json& state, const std::string& which)
{
    // "booted" picks the first simulator in state order whose state is Booted. Any other value
    // must equal a UDID or a full name exactly; there is no partial match here.
    for (auto& s : state["simulators"]) {
        if (which == "booted" ? s.value("state", "") == "Booted"
                              : (s.value("udid", "") == which || s.value("name", "") == which))
            return &s;
    }
    return nullptr;
}

int no_such_device(const std::string& which)
{
    // Exit status 149 for "no booted device" and 148 for an unknown UDID or name, so callers can
    // tell the two failures apart.
    if (which == "booted") {
        put(stderr, "No devices are booted.\n");
        return 149;
    }
    put(stderr, "Invalid device: " + which + "\n");
    return 148;
}

// The simulator a command acts on; with `Booted` it must be running. On
// failure the tool's message is printed and `status` holds its exit status.
enum class Need { Any, Booted };
// Combines lookup and state check for commands that need them. On a null result `status` is
// already set and the message is already printed, so callers just return it.
json* target(json& state, const std::string& which, Need need, int& status)
{
    json* sim = find_sim(state, which);
    if (!sim) {
        status = no_such_device(which);
        return nullptr;
    }
    // Need::Booted rejects a shut-down simulator with status 149 and a 405 SimError. Need::Any
    // accepts either state.
    if (need == Need::Booted && (*sim)["state"] != "Booted") {
        status = sim_error("com.apple.CoreSimulator.SimError", 405, "Unable to lookup in current state: Shutdown", 149);
        return nullptr;
    }
    return sim;
}

// Exit status 64 for missing arguments, the same value simctl uses for an empty or unknown
// subcommand.
int usage(const std::string& text)
{
    put(stderr, "Usage: simctl " + text + "\n");
    return 64;
}

std::optional<std::string> bundle_id_of(const stdfs::path& app)
{
    // An app is identified only by its Info.plist. A missing plist or a plist without
    // CFBundleIdentifier yields nullopt, which callers turn into an install error.
    auto plist = fs::read_file(app / "Info.plist");
    if (!plist)
        return std::nullopt;
    // Matches only the XML plist form, allowing whitespace between the key and its string element.
    // The first captured group is the bundle id.
    static const std::regex key(R"(<key>CFBundleIdentifier</key>\s*<string>([^<]*)</string>)");
    std::smatch m;
    if (!std::regex_search(*plist, m, key))
        return std::nullopt;
    return m[1].str();
}

// ---- simctl -----------------------------------------------------------------

int simctl_list(json& state, const Args& args)
{
    // Flags may appear anywhere. Only the first argument can choose the list type. Any other
    // non-flag argument becomes the filter, so if there are several, the last one wins.
    bool as_json = false;
    std::string type = "devices";
    std::string filter;
    for (size_t i = 0; i < args.size(); ++i) {
        auto& a = args[i];
        if (a == "-j" || a == "--json")
            as_json = true;
        else if (a == "-v")
            continue;
        else if (i == 0 && (a == "devices" || a == "runtimes" || a == "devicetypes" || a == "pairs"))
            type = a;
        else
            filter = a;
    }
    // "available" and an empty filter keep everything. "booted" keeps running simulators. Any
    // other filter keeps names containing it as a substring, or a UDID equal to it.
    auto keep = [&](const json& s) {
        if (filter.empty() || filter == "available")
            return true;
        if (filter == "booted")
            return s.value("state", "") == "Booted";
        return s.value("name", "").find(filter) != std::string::npos || s.value("udid", "") == filter;
    };

    // Runtimes in order of first appearance.
    std::vector<std::string> runtimes;
    // Runtimes come from the simulators themselves, so a runtime with no simulators is never
    // listed, and the output follows state order.
    for (auto& s : state["simulators"]) {
        auto r = s.value("runtime", "");
        if (std::find(runtimes.begin(), runtimes.end(), r) == runtimes.end())
            runtimes.push_back(r);
    }

    // The runtime listing ignores the filter. Every runtime is reported as available.
    if (type == "runtimes") {
        if (as_json) {
            json list = json::array();
            for (auto& r : runtimes)
                list.push_back({{"identifier", r}, {"name", runtime_label(r)}, {"isAvailable", true}});
            put(stdout, json{{"runtimes", list}}.dump(2) + "\n");
        } else {
            std::string text = "== Runtimes ==\n";
            for (auto& r : runtimes)
                text += runtime_label(r) + " - " + r + "\n";
            put(stdout, text);
        }
        return 0;
    }

    if (as_json) {
        json devices = json::object();
        for (auto& r : runtimes) {
            json list = json::array();
            for (auto& s : state["simulators"]) {
                // Simulators are grouped under their runtime identifier, so one with a runtime
                // that was first seen later still lands in the right group.
                if (s.value("runtime", "") != r || !keep(s))
                    continue;
                std::string udid = s.value("udid", "");
                list.push_back({
                    {"lastBootedAt", s.value("lastBootedAt", "2025-09-15T08:00:00Z")},
                    {"dataPath", "/Users/tallox/Library/Developer/CoreSimulator/Devices/" + udid + "/data"},
                    {"dataPathSize", 18248192},
                    {"logPath", "/Users/tallox/Library/Logs/CoreSimulator/" + udid},
                    {"udid", udid},
                    {"isAvailable", true},
                    {"deviceTypeIdentifier", s.value("deviceType", "")},
                    {"state", s.value("state", "Shutdown")},
                    {"name", s.value("name", "")},
                });
            }
            // With a real filter, runtimes left with no matching simulator are dropped from the
            // JSON. Without a filter, or with "available", every runtime appears, even if its list
            // is empty.
            if (!list.empty() || filter.empty() || filter == "available")
                devices[r] = list;
        }
        put(stdout, json{{"devices", devices}}.dump(2) + "\n");
        return 0;
    }

    // The text form uses the same grouping and the same rule for dropping empty runtimes. Each
    // line reads "name (udid) (state)".
    std::string text = "== Devices ==\n";
    for (auto& r : runtimes) {
        std::string block;
        for (auto& s : state["simulators"])
            if (s.value("runtime", "") == r && keep(s))
                block += "    " + s.value("name", "") + " (" + s.value("udid", "") + ") ("
                    + s.value("state", "Shutdown") + ") \n";
        if (!block.empty() || filter.empty() || filter == "available")
            text += "-- " + runtime_label(r) + " --\n" + block;
    }
    put(stdout, text);
    return 0;
}

int simctl_boot(json& state, const Args& args)
{
    if (args.empty())
        return usage("boot <device> [--arch=<arch>]");
    json* sim = find_sim(state, args[0]);
    // "booted" is refused even when a booted simulator exists. Boot needs a concrete device, and
    // this uses the same 148 status as an unknown one.
    if (!sim || args[0] == "booted") {
        put(stderr, "Invalid device or device pair: " + args[0] + "\n");
        return 148;
    }
    // Booting a running simulator fails with 149, and main then leaves state.json unchanged.
    if ((*sim)["state"] == "Booted")
        return sim_error("com.apple.CoreSimulator.SimError", 405, "Unable to boot device in current state: Booted",
                         149);
    (*sim)["state"] = "Booted";
    (*sim)["lastBootedAt"] = iso_now();
    return 0;
}

int simctl_shutdown(json& state, const Args& args)
{
    if (args.empty())
        return usage("shutdown <device> | all");
    // "all" marks every simulator Shutdown, including ones already shut down, and always succeeds.
    // Single-device shutdown instead fails on a simulator that is not running.
    if (args[0] == "all") {
        for (auto& s : state["simulators"])
            s["state"] = "Shutdown";
        return 0;
    }
    int status = 0;
    json* sim = target(state, args[0], Need::Any, status);
    if (!sim)
        return status;
    if ((*sim)["state"] != "Booted")
        return sim_error("com.apple.CoreSimulator.SimError", 405,
                         "Unable to shutdown device in current state: Shutdown", 149);
    (*sim)["state"] = "Shutdown";
    return 0;
}

int simctl_install(json& state, const Args& args)
{
    if (args.size() < 2)
        return usage("install <device> <path>");
    int status = 0;
    // Install needs a booted simulator. The app path must then be an existing directory that
    // carries a bundle id, and each failure exits with the status given in its error.
    json* sim = target(state, args[0], Need::Booted, status);
    if (!sim)
        return status;
    stdfs::path app = args[1];
    if (!stdfs::is_directory(app))
        return sim_error("NSPOSIXErrorDomain", 2,
                         "Failed to install the requested application\n"
                         "The application could not be found at "
                             + app.string()
                             + ".\n"
                               "Underlying error (domain=NSPOSIXErrorDomain, code=2):\n"
                               "\tNo such file or directory",
                         2);
    auto id = bundle_id_of(app);
    if (!id)
        return sim_error("IXErrorDomain", 13,
                         "Failed to install the requested application\n"
                         "The application's Info.plist does not contain a valid "
                         "CFBundleIdentifier.",
                         13);
    (*sim)["apps"][*id] = stdfs::absolute(app).string();
    return 0;
}

int simctl_uninstall(json& state, const Args& args)
{
    if (args.size() < 2)
        return usage("uninstall <device> <app bundle identifier>");
    int status = 0;
    json* sim = target(state, args[0], Need::Any, status);
    if (!sim)
        return status;
    (*sim)["apps"].erase(args[1]);
    return 0;
}

int simctl_launch(json& state, const Args& args)
{
    std::string out_path, err_path;
    Args rest;
    for (auto& a : args) {
        // --stdout= and --stderr= are nine characters long, so substr(9) keeps just the path. They
        // are accepted anywhere in the argument list.
        if (a.rfind("--stdout=", 0) == 0)
            out_path = a.substr(9);
        else if (a.rfind("--stderr=", 0) == 0)
            err_path = a.substr(9);
        else if (rest.empty() && !a.empty() && a[0] == '-')
            continue; // --terminate-running-process, --console, -w ...
        else
            rest.push_back(a);
    }
    if (rest.size() < 2)
        return usage("launch [options] <device> <bundle identifier> [<argv>...]");
    int status = 0;
    json* sim = target(state, rest[0], Need::Any, status);
    if (!sim)
        return status;
    const std::string& bundle = rest[1];
    // Launching on a shut-down simulator and launching an uninstalled bundle both give the same
    // code-4 error and exit status 4.
    if ((*sim)["state"] != "Booted" || !(*sim)["apps"].contains(bundle))
        return sim_error("FBSOpenApplicationServiceErrorDomain", 4,
                         "The request to open \"" + bundle
                             + "\" failed.\n"
                               "Underlying error (domain=FBSOpenApplicationErrorDomain, code=4):\n"
                               "\tThe operation couldn't be completed. Application info provider "
                               "(FBSApplicationLibrary) "
                               "returned nil for \""
                             + bundle + "\"",
                         4);
    stdfs::path app = (*sim)["apps"][bundle].get<std::string>();
    // The app's "output" is the stdout.txt file inside its bundle folder. If that file is missing,
    // the output is empty.
    auto printed = fs::read_file(app / "stdout.txt").value_or("");
    // The app writes to the files it was given; they are appended to, as an
    // app's output streams would be.
    if (!out_path.empty()) {
        if (std::FILE* f = std::fopen(out_path.c_str(), "a")) {
            std::fwrite(printed.data(), 1, printed.size(), f);
            std::fclose(f);
        }
    }
    if (!err_path.empty()) {
        // The stderr file is only created or touched, because nothing is ever written to it.
        if (std::FILE* f = std::fopen(err_path.c_str(), "a"))
            std::fclose(f);
    }
    // The printed pid is derived from this process: 40000 + getpid() % 20000, always between 40000
    // and 59999. For pid 123456, 123456 % 20000 = 3456, so it prints 43456.
    put(stdout, bundle + ": " + std::to_string(40000 + getpid() % 20000) + "\n");
    return 0;
}

int simctl_io(json& state, const Args& args)
{
    // The file is taken from the last argument, so options such as --type or --mask between
    // "screenshot" and the path are accepted and ignored.
    if (args.size() < 3 || args[1] != "screenshot")
        return usage("io <device> screenshot [--type=png] [--mask=...] <file>");
    int status = 0;
    if (!target(state, args[0], Need::Booted, status))
        return status;
    stdfs::path path = args.back();
    // The scenario file is read a second time here for its top-level "screenshot" mode. Main has
    // already applied its rules separately.
    auto odd = standin::load_scenario("TALLOX_XCRUN_SCENARIO").value("screenshot", "");
    if (odd == "nothing")
        return 0;
    if (odd == "not-png")
        return standin::write_file(path, "not an image\n") ? 0 : 2;
    const uint32_t w = 1206, h = 2622;
    const std::vector<standin::png::Rgb> palette = {
        {246, 246, 248}, {255, 255, 255}, {10, 132, 255}, {28, 28, 30}, {229, 229, 234}};
    // The callback returns a palette index for each pixel. 0 is background, 1 is card white, 2 is
    // accent, 3 is dark title and 4 is the tab bar.
    auto png = standin::png::encode(w, h, palette, [&](uint32_t x, uint32_t y) -> uint8_t {
        if (y < 160)
            return 0; // status bar
        if (y < 300)
            return (x > 60 && x < 700 && y > 200 && y < 260) ? 3 : 0; // title
        // The last 199 rows, y above 2422, form the tab bar. This check comes before the card
        // rows, so it wins where the two overlap.
        if (y > h - 200)
            return 4; // tab bar
        // Below y=300 the screen is cut into 220-pixel rows, with up to 8 cards. For y=350, row 0
        // and in_row 50 fall on a card: x=100 gives accent 2, and x=700 gives 1.
        uint32_t row = (y - 300) / 220;
        uint32_t in_row = (y - 300) % 220;
        if (row < 8 && in_row > 20 && x > 48 && x < w - 48)
            return (in_row < 60 && x < 600) ? 2 : 1; // cards with an accent line
        return 0;
    });
    if (png.empty() || !standin::write_file(path, png))
        return sim_error("NSCocoaErrorDomain", 512, "Error creating the image", 2);
    // The confirmation goes to stderr, and stdout stays empty.
    put(stderr, "Detected file type 'PNG' from extension\nWrote screenshot to: " + path.string() + "\n");
    return 0;
}

int simctl(json& state, const Args& args)
{
    // An empty simctl call and an unknown subcommand both exit 64, and neither changes state.
    if (args.empty()) {
        put(stderr, "usage: simctl [--set <path>] [--profiles <path>] <subcommand> ...\n");
        return 64;
    }
    Args rest(args.begin() + 1, args.end());
    const auto& cmd = args[0];
    if (cmd == "list")
        return simctl_list(state, rest);
    if (cmd == "boot")
        return simctl_boot(state, rest);
    if (cmd == "shutdown")
        return simctl_shutdown(state, rest);
    if (cmd == "install")
        return simctl_install(state, rest);
    if (cmd == "uninstall")
        return simctl_uninstall(state, rest);
    if (cmd == "launch")
        return simctl_launch(state, rest);
    if (cmd == "io")
        return simctl_io(state, rest);
    put(stderr, "Unknown subcommand '" + cmd + "'\n");
    return 64;
}

// ---- devicectl --------------------------------------------------------------

bool connected(const json& d)
{
    // A device counts as connected only if it has a string transport other than "None". A null
    // transport or a missing one means disconnected.
    return d.contains("transport") && d["transport"].is_string() && d["transport"] != "None";
}

json* find_device(json& state, const std::string& id)
{
    // The first device whose identifier, UDID or name equals the argument wins.
    for (auto& d : state["devices"])
        if (d.value("identifier", "") == id || d.value("udid", "") == id || d.value("name", "") == id)
            return &d;
    return nullptr;
}

int devicectl_error(const std::string& text)
{
    put(stderr, "ERROR: " + text + "\n");
    return 1;
}

std::string value_after(const Args& args, const std::string& flag)
{
    // Returns the argument that follows `flag`. If the flag is absent, or is the last argument
    // with nothing after it, the result is empty.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag)
            return args[i + 1];
    return "";
}

// The connected device named after --device; else the tool's error status.
json* connected_device(json& state, const Args& args, int& status)
{
    auto id = value_after(args, "--device");
    // A missing --device value is reported as "device not found", the same as an unknown id.
    json* d = id.empty() ? nullptr : find_device(state, id);
    if (!d)
        status = devicectl_error("The specified device was not found. "
                                 "(com.apple.dt.CoreDeviceError error 1000.)");
    else if (!connected(*d))
        status = devicectl_error("The device is not connected. (com.apple.dt.CoreDeviceError error 4.)");
    else
        return d;
    return nullptr;
}

int devicectl_list(json& state, const Args& args, const Args& all)
{
    json list = json::array();
    std::string table = "Name   Hostname   Identifier   State   Model\n"
                        "----   --------   ----------   -----   -----\n";
    for (auto& d : state["devices"]) {
        // The tunnel state follows connected(). transportType is reported only when the stored
        // transport is a string.
        json conn = {{"pairingState", "paired"}, {"tunnelState", connected(d) ? "connected" : "unavailable"}};
        if (d.contains("transport") && d["transport"].is_string())
            conn["transportType"] = d["transport"];
        json props = {{"name", d.value("name", "iPhone")}, {"bootState", "booted"}};
        if (d.contains("osVersion") && d["osVersion"].is_string())
            props["osVersionNumber"] = d["osVersion"];
        json hardware = {{"platform", "iOS"}, {"udid", d.value("udid", "")}, {"deviceType", "iPhone"}};
        if (d.contains("model") && d["model"].is_string())
            hardware["marketingName"] = d["model"];
        list.push_back({{"capabilities", json::array()},
                        {"connectionProperties", conn},
                        {"deviceProperties", props},
                        {"hardwareProperties", hardware},
                        {"identifier", d.value("identifier", "")},
                        {"visibilityClass", "default"}});
        // The hostname column is the device name with a coredevice.local suffix.
        table += d.value("name", "iPhone") + "   " + d.value("name", "iPhone") + ".coredevice.local   "
            + d.value("identifier", "") + "   " + (connected(d) ? "connected" : "unavailable") + "   "
            + d.value("model", "iPhone") + "\n";
    }
    // The table header is replaced entirely when there are no devices, but the JSON file below is
    // still written with an empty list.
    if (state["devices"].empty())
        table = "No devices found.\n";
    put(stdout, table);
    if (auto out = value_after(args, "--json-output"); !out.empty()) {
        // `all` is the full argument list, including "list devices", so the JSON records the whole
        // command as given.
        json doc = {{"info",
                     {{"arguments", all},
                      {"commandType", "devicectl.list.devices"},
                      {"jsonVersion", 2},
                      {"outcome", "success"},
                      {"version", "477.29"}}},
                    {"result", {{"devices", list}}}};
        if (!standin::write_file(out, doc.dump(2)))
            return devicectl_error("Unable to write the JSON output to " + out + ".");
    }
    return 0;
}

int devicectl_install(json& state, const Args& args)
{
    int status = 0;
    json* d = connected_device(state, args, status);
    if (!d)
        return status;
    // The app is the last argument. Unlike simctl install, there is no directory check, so a
    // missing folder shows up only as a missing bundle id.
    stdfs::path app = args.back();
    auto bundle = bundle_id_of(app);
    if (!bundle)
        return devicectl_error("Failed to install the app on the device. "
                               "(com.apple.dt.CoreDeviceError error "
                               "3002.)\n       The item at "
                               + app.filename().string() + " is not a valid bundle.");
    (*d)["apps"][*bundle] = stdfs::absolute(app).string();
    put(stdout,
        "App installed:\n• bundleID: " + *bundle
            + "\n• installationURL: file:///private/var/containers/"
              "Bundle/Application/"
            + app.filename().string() + "/\n");
    return 0;
}

int devicectl_launch(json& state, const Args& args)
{
    int status = 0;
    json* d = connected_device(state, args, status);
    if (!d)
        return status;
    // The bundle id is the last argument. Checking contains("apps") first avoids creating an empty
    // apps map on a device that never had an install.
    const std::string& bundle = args.back();
    // Only installed bundles launch. Nothing is read from or written to the app, and the device
    // state is left as it was.
    if (!d->contains("apps") || !(*d)["apps"].contains(bundle))
        return devicectl_error("The application failed to launch. (com.apple.dt.CoreDeviceError error "
                               "10002.)\n"
                               "       Unable to find an installed app with bundle identifier "
                               + bundle + ".");
    put(stdout, "Launched application with " + bundle + " bundle identifier.\n");
    return 0;
}

int devicectl(json& state, const Args& args)
{
    // Each handler receives only the arguments after its subcommand words, so flag searches do not
    // match the subcommand itself.
    if (args.size() >= 2 && args[0] == "list" && args[1] == "devices")
        return devicectl_list(state, Args(args.begin() + 2, args.end()), args);
    if (args.size() >= 3 && args[0] == "device" && args[1] == "install" && args[2] == "app")
        return devicectl_install(state, Args(args.begin() + 3, args.end()));
    if (args.size() >= 3 && args[0] == "device" && args[1] == "process" && args[2] == "launch")
        return devicectl_launch(state, Args(args.begin() + 3, args.end()));
    put(stderr, "error: the devicectl stand-in does not play this subcommand\n");
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    Args args(argv + 1, argv + argc);
    json env = json::object();
    // Only variables whose names begin with SIMCTL_CHILD_ are logged, split at the first '=' into
    // name and value.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("SIMCTL_CHILD_", 0) == 0) {
            auto eq = entry.find('=');
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // The call is logged before any scenario rule runs, so calls that a rule ends early still
    // appear in the log.
    standin::append_log_line("TALLOX_XCRUN_LOG", json{{"args", args}, {"env", env}});

    json scenario = standin::load_scenario("TALLOX_XCRUN_SCENARIO");
    // A status of zero or more from a matching rule ends the tool right there, before the state
    // folder is touched. Otherwise the normal handling follows.
    if (auto status = standin::apply_rule(scenario, args); status && *status >= 0)
        return *status;

    if (args.empty()) {
        put(stderr, "Usage: xcrun [options] <tool name> ... arguments ...\n");
        return 1;
    }
    const auto& tool = args[0];
    // Any tool other than simctl or devicectl exits 72 without taking the lock or reading state.
    if (tool != "simctl" && tool != "devicectl") {
        put(stderr, "xcrun: error: unable to find utility \"" + tool + "\", not a developer tool or in PATH\n");
        return 72;
    }

    auto dir = state_dir();
    // The lock is taken before loading, so the load, the command and the save run as one unit
    // against other instances using the same folder.
    standin::FolderLock lock(dir);
    json state = load_state(dir);
    Args rest(args.begin() + 1, args.end());
    int status = tool == "simctl" ? simctl(state, rest) : devicectl(state, rest);
    // Only a successful command is saved, so a failed one leaves state.json exactly as it was
    // loaded. The one exception is a state file that load_state had to create.
    if (status == 0)
        save_state(dir, state);
    return status;
}
