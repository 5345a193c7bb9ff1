/*
 * Finds where a build can run, and boots a simulator, by running xcrun tools and parsing the JSON
 * they print. list first asks devicectl for connected devices, which writes its JSON into a file
 * in a private temporary folder, and then asks simctl for the available simulators, appending them
 * after the devices. Both documents go through the parse functions, which reach nested fields with
 * path and string_at and skip any entry missing what they need. boot shuts down all simulators,
 * boots the chosen one under a two-minute limit, then opens the Simulator app. Nothing is kept
 * between calls.
 */
#include "xcode/devices.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

#include <algorithm>
#include <system_error>

namespace devices {

namespace texts = xcode::texts;
namespace stdfs = std::filesystem;

namespace {

// Booting a simulator, or shutting the booted ones down, takes a while.
constexpr std::chrono::minutes boot_time_limit{2};

// Follows the keys one member at a time and returns null at the first one that is missing. For
// example, {"result","devices"} on {"result":{}} stops at "devices". The pointer returned points
// into root.
const json* path(const json& root, std::initializer_list<const char*> keys)
{
    const json* at = &root;
    for (auto key : keys)
        if (!(at = member(*at, key)))
            return nullptr;
    return at;
}

// Null unless the value at the end of the path exists and is a string. The pointer is valid only
// while root lives.
const std::string* string_at(const json& root, std::initializer_list<const char*> keys)
{
    const json* v = path(root, keys);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// None connected when the tool cannot be started or fails; one that did not
// answer (past its time limit) is the error, never "no device".
Result<std::vector<Simulator>> connected_devices()
{
    // A private folder, so nobody else can place or read a file at that name.
    auto dir = temp_dir::Folder::make();
    // If no temporary folder can be made, the answer is an empty device list, not an error.
    if (!dir)
        return std::vector<Simulator>{};
    const auto file = *dir / "tallox-devicectl.json";
    // devicectl writes its JSON into the file named after --json-output; its stdout is not read.
    auto run = process::run({"xcrun", "devicectl", "list", "devices", "--json-output", file.string()});
    // Only a run error other than NotStarted, such as exceeding the time limit, becomes an error.
    // A tool that cannot start falls through to the empty list.
    if (!run && run.error().kind != process::Error::Kind::NotStarted)
        return fail(run.error().message);
    // A tool that ran but exited unsuccessfully also means no devices.
    if (!run || !run->success())
        return std::vector<Simulator>{};
    // An unreadable file becomes "", which fails to parse and so yields an empty list.
    return parse_devicectl(fs::read_file(file).value_or(""));
}

} // namespace

json to_json(const Simulator& s)
{
    return json{
        {"udid", s.udid}, {"name", s.name}, {"runtime", s.runtime}, {"booted", s.booted}, {"isDevice", s.is_device}};
}

// Keeps the text after the last dot, or the whole key if there is none. It then turns the first
// "iOS-" into "iOS " and the remaining dashes into dots. Trace: "…SimRuntime.iOS-26-0" gives
// "iOS-26-0", then "iOS 26-0", then "iOS 26.0". The replacement must come before the dash pass, or
// "iOS-" would already be "iOS.".
std::string runtime_label(std::string_view key)
{
    auto dot = key.rfind('.');
    std::string label(dot == std::string_view::npos ? key : key.substr(dot + 1));
    if (auto ios = label.find("iOS-"); ios != std::string::npos)
        label.replace(ios, 4, "iOS ");
    std::replace(label.begin(), label.end(), '-', '.');
    return label;
}

std::vector<Simulator> parse_devicectl(std::string_view text)
{
    std::vector<Simulator> found;
    // Text that is not JSON parses to a null document, so the path lookup below fails and the
    // result is empty.
    auto doc = json_io::parse(text).value_or(json());
    const json* list = path(doc, {"result", "devices"});
    if (!list || !list->is_array())
        return found;
    for (const auto& d : *list) {
        auto transport = string_at(d, {"connectionProperties", "transportType"});
        auto identifier = string_at(d, {"identifier"});
        // Entries with no transport type, a transport of "None", or an empty or missing identifier
        // are skipped.
        if (!transport || *transport == "None" || !identifier || identifier->empty())
            continue;
        auto name = string_at(d, {"deviceProperties", "name"});
        auto model = string_at(d, {"hardwareProperties", "marketingName"});
        auto os = string_at(d, {"deviceProperties", "osVersionNumber"});
        Simulator s;
        s.udid = *identifier;
        // Missing fields fall back to "iPhone" and "Device". An OS version is appended, so a
        // device with no marketing name and OS "17.0" shows "Device · iOS 17.0".
        s.name = name ? *name : "iPhone";
        s.runtime = model ? *model : "Device";
        if (os && !os->empty())
            s.runtime += " · iOS " + *os;
        s.is_device = true;
        found.push_back(std::move(s));
    }
    return found;
}

Result<std::vector<Simulator>> parse_simctl(std::string_view text)
{
    auto read = json_io::parse(text);
    // Unlike devicectl output, simctl text that is not JSON is an error. The parser's message
    // passes through utf8::lossy.
    if (!read)
        return fail(utf8::lossy(read.error())); // the reader quotes the bytes it choked on
    json doc = std::move(*read);
    const json* runtimes = member(doc, "devices");
    if (!runtimes || !runtimes->is_object())
        return fail(std::string(texts::simctl_unexpected));

    // Runtimes in byte order of their identifiers, whatever the text's order.
    const json sorted = sorted_keys(*runtimes);
    std::vector<Simulator> sims;
    for (const auto& [key, entries] : sorted.items()) {
        // Runtime keys without "iOS" anywhere in them are skipped.
        if (key.find("iOS") == std::string::npos)
            continue;
        auto label = runtime_label(key);
        // The runtime is skipped if its value is not an array.
        if (!entries.is_array())
            continue;
        for (const auto& e : entries) {
            auto udid = string_at(e, {"udid"});
            if (!udid || udid->empty())
                continue;
            auto name = string_at(e, {"name"});
            auto state = string_at(e, {"state"});
            // A simulator counts as booted only when its state is exactly "Booted". A missing name
            // becomes "".
            sims.push_back({*udid, name ? *name : "", label, state && *state == "Booted", false});
        }
    }
    // Runtime labels are compared as strings, descending, so "iOS 18.0" comes before "iOS 17.5".
    // Within a runtime, names sort ascending. stable_sort keeps exact ties in the order the sorted
    // runtime keys gave.
    std::stable_sort(sims.begin(), sims.end(), [](const Simulator& a, const Simulator& b) {
        if (a.runtime != b.runtime)
            return a.runtime > b.runtime;
        return a.name < b.name;
    });
    return sims;
}

Result<std::vector<Simulator>> list()
{
    // Only a devicectl error that is not a start failure, such as a timeout, stops the listing
    // here.
    auto found = TRY(connected_devices());

    auto run = process::run({"xcrun", "simctl", "list", "devices", "available", "-j"});
    // simctl is required: if it fails to start, the message is built by process::failure_text.
    if (!run)
        return fail(process::failure_text(run.error(), texts::simctl_not_started, ")"));
    if (!run->success())
        return fail(std::string(texts::simctl_list_failed));
    auto sims = TRY(parse_simctl(run->out));
    // Devices go first, then simulators, matching the order the header promises.
    found.insert(found.end(), sims.begin(), sims.end());
    return found;
}

Result<void> boot(const std::string& udid)
{
    // Shutdown and boot both run under the two-minute limit. Shutdown's result is discarded, so
    // the boot is tried whatever it returned.
    process::Options booting;
    booting.time_limit = boot_time_limit;
    (void)process::run({"xcrun", "simctl", "shutdown", "all"}, booting);
    auto run = process::run({"xcrun", "simctl", "boot", udid}, booting);
    // Reached when the boot command could not be run at all; the process error's reason is
    // appended to the message.
    if (!run)
        return fail(std::string(texts::boot_not_started) + run.error().reason);
    // The Simulator app is opened, with its result ignored, even when the boot exited
    // unsuccessfully. Only after that is the boot's exit status checked.
    process::Options handed_over;
    handed_over.time_limit = process::hand_over_time_limit;
    (void)process::run({"open", "-a", "Simulator"}, handed_over);
    if (!run->success())
        return fail(std::string(texts::boot_failed));
    return {};
}

} // namespace devices
