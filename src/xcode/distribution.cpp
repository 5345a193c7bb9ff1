/*
 * Keeps each project's distribution.json, which holds the version, build and permission
 * descriptions, and detects privacy-gated services in a workspace's Swift sources. DistConfig goes
 * to and from JSON through to_json and from_json. load reads the file through stored_json, while
 * save and update write it with fs::write_atomic under a file_lock::Guard on its path. update
 * performs its load, change and write inside one lock, so two changes made at once do not drop
 * each other. The permissions half walks the workspace's .swift files through beneath, matches
 * catalogue markers, and answers hits in catalogue order with the stored description or the
 * default.
 */
#include "xcode/distribution.h"

#include "platform/beneath.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/stored_json.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

#include <functional>
#include <limits>
#include <set>
#include <system_error>

namespace distribution {

namespace {

constexpr const char* file_name = "distribution.json";
// Build numbers above this are refused when read, and bump_build stops here instead of wrapping to
// 0.
constexpr uint32_t max_build = std::numeric_limits<uint32_t>::max();

// Returns the project folder joined with distribution.json. A project_dir failure passes through
// unchanged.
Result<std::filesystem::path> file_path(const project::ProjectStore& store, std::string_view id)
{
    auto dir = TRY(store.project_dir(id));
    return dir / file_name;
}

// The caller holds the file's lock.
Result<void> write(const std::filesystem::path& path, const DistConfig& config)
{
    // If the text cannot be produced, this returns before anything is written.
    auto text = TRY(to_text(config));
    return fs::write_atomic(path, text);
}

} // namespace

json to_json(const DistConfig& config)
{
    // The numbered lines inside only fill the object from the config's three fields.
    json out = json::object();
    out["version"] = config.version;
    out["build"] = config.build;
    json permissions = json::object();
    for (auto& [key, text] : config.permissions) // std::map: byte order
        permissions[key] = text;
    out["permissions"] = std::move(permissions);
    return out;
}

Result<std::string> to_text(const DistConfig& config)
{
    // This text is exactly what write stores in the file.
    return fs::dump(to_json(config), fs::JsonStyle::Pretty);
}

namespace {

// A stored file saying one thing twice is damaged.
bool every_object(const std::vector<std::string>&)
{
    // Ignores its argument and answers true for every call, so whatever per-object check
    // json_io::parse and stored_json::read make through it applies throughout the document.
    return true;
}

} // namespace

std::optional<DistConfig> from_json_text(std::string_view text)
{
    // Text that does not parse under that check gives nullopt, just as a wrong shape does.
    auto doc = json_io::parse(text, every_object);
    if (!doc)
        return std::nullopt;
    return from_json(*doc);
}

std::optional<DistConfig> from_json(const json& value)
{
    const json* doc = &value;
    // A non-object is refused. Missing keys keep the DistConfig defaults, version "1.0" and build
    // 1.
    if (!doc->is_object())
        return std::nullopt;
    DistConfig config;
    // If "version" is present it must be a string. It is stored as is, without the trimming or
    // validation applied to commands.
    if (auto it = doc->find("version"); it != doc->end()) {
        if (!it->is_string())
            return std::nullopt;
        config.version = it->get<std::string>();
    }
    // Worked bounds: 4294967295 is accepted, 4294967296 is refused, -3 is refused, and 1.5 is
    // refused.
    if (auto it = doc->find("build"); it != doc->end()) {
        // Negative, fractional and too large numbers are all the wrong type.
        if (it->is_number_unsigned() && it->get<uint64_t>() <= max_build)
            config.build = static_cast<uint32_t>(it->get<uint64_t>());
        else if (it->is_number_integer() && it->get<int64_t>() == 0)
            config.build = 0; // "-0"
        else
            return std::nullopt;
    }
    // A single non-string value refuses the whole record. Accepted keys land in the std::map,
    // sorted by bytes.
    if (auto it = doc->find("permissions"); it != doc->end()) {
        if (!it->is_object())
            return std::nullopt;
        for (auto& [key, value] : it->items()) {
            if (!value.is_string())
                return std::nullopt;
            config.permissions[key] = value.get<std::string>();
        }
    }
    return config;
}

Result<DistConfig> load(const project::ProjectStore& store, std::string_view id)
{
    auto path = TRY(file_path(store, id));
    // An empty result means the file does not exist. A read failure returns an error through TRY.
    auto stored = TRY(stored_json::read(path, every_object));
    // The defaults are returned without writing the file.
    if (!stored)
        return DistConfig{};
    auto config = from_json(*stored);
    // A file that parses but has the wrong shape is an error naming its path, never treated as the
    // defaults.
    if (!config)
        return fail(stored_json::unreadable(path, xcode::texts::not_a_distribution_record));
    return std::move(*config);
}

Result<void> save(const project::ProjectStore& store, std::string_view id, const DistConfig& config)
{
    auto path = TRY(file_path(store, id));
    // Takes the lock and writes without reading, so whatever the file held is replaced.
    file_lock::Guard lock(path);
    return write(path, config);
}

Result<void> update(const project::ProjectStore& store, std::string_view id,
                    const std::function<void(DistConfig&)>& change)
{
    auto path = TRY(file_path(store, id));
    // The lock spans load, change and write. A load error returns before change runs, so an
    // unreadable file stays untouched.
    file_lock::Guard lock(path);
    DistConfig config = TRY(load(store, id));
    change(config);
    return write(path, config);
}

bool valid_version(std::string_view version)
{
    size_t parts = 0;
    size_t start = 0;
    for (;;) {
        auto dot = version.find('.', start);
        // The part runs to the next dot, or to the end of the text if there is none.
        auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || ++parts > 3)
            return false;
        for (char c : part)
            if (c < '0' || c > '9')
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

Result<std::string> check_version_and_build(std::string_view version, uint32_t build)
{
    // Trimmed first, so " 2.0 " is checked and returned as "2.0".
    std::string trimmed(text_util::trim(version));
    if (!valid_version(trimmed))
        return fail(std::string(xcode::texts::bad_version));
    // Build 0 is the only value refused here. A bad version is reported first, so it hides a bad
    // build.
    if (build == 0)
        return fail(std::string(xcode::texts::bad_build));
    return trimmed;
}

// Goes through update, so the file is read, bumped and written under the lock. A config that
// cannot be read is left unchanged.
void bump_build(const project::ProjectStore& store, std::string_view id)
{
    (void)update(store, id, [](DistConfig& config) {
        // A build at 4294967295 stays there.
        if (config.build < max_build)
            ++config.build;
    });
}

// The config {"1.0", 1} gives "MARKETING_VERSION=1.0" and "CURRENT_PROJECT_VERSION=1". The
// encryption declaration is always NO. The version is inserted as stored, with no quoting.
std::vector<std::string> build_settings(const DistConfig& config)
{
    return {
        "MARKETING_VERSION=" + config.version,
        "CURRENT_PROJECT_VERSION=" + std::to_string(config.build),
        "INFOPLIST_KEY_ITSAppUsesNonExemptEncryption=NO",
    };
}

Result<DistConfig> get(const app::App& app, std::string_view id)
{
    // The id is checked before the store is opened or any path is built from it.
    TRY(project::check_id(id));
    auto store = TRY(project::store(app));
    return load(store, id);
}

Result<void> set(const app::App& app, std::string_view id, const std::string& version, uint32_t build)
{
    TRY(project::check_id(id));
    auto store = TRY(project::store(app));
    // Only version and build are replaced. Stored permission descriptions are read and written
    // back untouched.
    return update(store, id, [&](DistConfig& config) {
        config.version = version;
        config.build = build;
    });
}

} // namespace distribution

namespace permissions {

// Markers are plain case-sensitive substrings, so text such as "import CoreLocation" matches
// wherever it appears. The array order sets the order of every detection answer.
const std::array<KnownPermission, 13> CATALOGUE = {{
    {"NSCameraUsageDescription",
     "Camera",
     "This app uses the camera to capture photos and video.",
     {"AVCaptureDevice", "AVCaptureSession", "UIImagePickerController"}},
    {"NSPhotoLibraryUsageDescription",
     "Photo Library",
     "This app accesses your photo library so you can choose images.",
     {"PHPhotoLibrary", "PHAsset", "PhotosPicker", "PHPickerViewController"}},
    {"NSPhotoLibraryAddUsageDescription",
     "Save to Photos",
     "This app saves images you create to your photo library.",
     {"UIImageWriteToSavedPhotosAlbum"}},
    {"NSLocationWhenInUseUsageDescription",
     "Location",
     "This app uses your location to show nearby and relevant content.",
     {"CLLocationManager", "requestWhenInUseAuthorization", "import CoreLocation"}},
    {"NSMicrophoneUsageDescription",
     "Microphone",
     "This app uses the microphone to record audio.",
     {"AVAudioRecorder", "requestRecordPermission", "AVAudioEngine"}},
    {"NSContactsUsageDescription",
     "Contacts",
     "This app accesses your contacts to help you connect with people.",
     {"CNContactStore", "import Contacts"}},
    {"NSCalendarsUsageDescription",
     "Calendar",
     "This app accesses your calendar to manage your events.",
     {"EKEventStore", "import EventKit"}},
    {"NSRemindersUsageDescription",
     "Reminders",
     "This app accesses your reminders to keep your tasks in sync.",
     {"EKReminder"}},
    {"NSBluetoothAlwaysUsageDescription",
     "Bluetooth",
     "This app uses Bluetooth to connect to nearby devices.",
     {"CBCentralManager", "CBPeripheralManager", "import CoreBluetooth"}},
    {"NSMotionUsageDescription",
     "Motion & Fitness",
     "This app uses motion data to track your activity.",
     {"CMMotionManager", "CMPedometer", "import CoreMotion"}},
    {"NSSpeechRecognitionUsageDescription",
     "Speech Recognition",
     "This app uses speech recognition to transcribe what you say.",
     {"SFSpeechRecognizer"}},
    {"NSFaceIDUsageDescription",
     "Face ID",
     "This app uses Face ID to keep your data secure.",
     {"LAContext", "import LocalAuthentication"}},
    {"NSUserTrackingUsageDescription",
     "Tracking",
     "This identifier is used to deliver and measure relevant ads.",
     {"ATTrackingManager"}},
}};

json to_json(const PermissionInfo& info)
{
    json out = json::object();
    out["key"] = info.key;
    out["label"] = info.label;
    out["description"] = info.description;
    return out;
}

// A non-array fails with "expected a sequence", and any non-object element fails with "expected a
// map". The first bad item fails the whole list.
Result<std::vector<PermissionItem>> items_from_json(const json& items)
{
    if (!items.is_array())
        return fail("expected a sequence");
    std::vector<PermissionItem> out;
    for (const auto& item : items) {
        if (!item.is_object())
            return fail("expected a map");
        using ItemFields = json_io::Fields<"key", "description">;
        ItemFields fields(item, "struct PermissionItem");
        PermissionItem parsed;
        // Fields are checked key first, then description, so an item lacking both reports the
        // missing key.
        for (auto [key, target] : {std::pair{ItemFields::Key("key"), &parsed.key},
                                   std::pair{ItemFields::Key("description"), &parsed.description}}) {
            // A missing field fails with the message that fields.required words.
            const json* field = TRY(fields.required(key));
            // This list words a wrong type its own way, the field first.
            if (!field->is_string())
                return fail("invalid type for field `" + std::string(key.name()) + "`, expected a string");
            *target = field->get<std::string>();
        }
        out.push_back(std::move(parsed));
    }
    return out;
}

Result<void> each_swift(const std::filesystem::path& folder, const std::function<void(std::string_view)>& visit)
{
    // A folder that cannot be opened as the root, such as a missing workspace, succeeds with no
    // visits.
    auto root = beneath::open_root(folder);
    if (!root)
        return {};
    // Folders still to list, by their path beneath `folder`: a deep tree
    // costs memory for its names, not a descriptor or a stack frame a level.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        // Taken from the back, so the last folder found is listed next. Visit order is not
        // otherwise fixed; detect_sources reorders its results anyway.
        const std::string at = std::move(pending.back());
        pending.pop_back();
        // The empty path stands for the root itself and is listed as ".".
        auto entries = beneath::list(*root, at.empty() ? "." : at);
        // A folder that cannot be listed is silently skipped, and the walk goes on.
        if (!entries)
            continue;
        for (const auto& entry : *entries) {
            const std::string path = at.empty() ? entry.name : at + "/" + entry.name;
            if (entry.type == beneath::Entry::Type::Folder) {
                // Folders named project::build_folder_name are never queued, at any depth.
                if (entry.name != project::build_folder_name)
                    pending.push_back(path);
                continue;
            }
            // A link is never followed, to a file or a folder: what it
            // leads to is not the workspace's to vouch for.
            if (entry.type == beneath::Entry::Type::Link || std::filesystem::path(entry.name).extension() != ".swift")
                continue;
            // Each read is bounded by beneath::source_limit and asks for text content.
            auto text = beneath::read_small(*root, path, beneath::source_limit, beneath::Content::Text);
            // A read error fails the whole walk, naming the file by its path beneath the root.
            if (!text)
                return fail(beneath::not_read(path, text.error()));
            // A read that succeeds but holds no text is passed over without a visit.
            if (*text)
                visit(**text);
        }
    }
    return {};
}

// Each record is added at most once: the first marker that matches ends its search. For example,
// text with both "PHAsset" and "PhotosPicker" adds Photo Library once.
std::vector<const KnownPermission*> detect(std::string_view text)
{
    std::vector<const KnownPermission*> found;
    for (const auto& permission : CATALOGUE)
        for (auto marker : permission.markers)
            if (text.find(marker) != std::string_view::npos) {
                found.push_back(&permission);
                break;
            }
    return found;
}

Result<std::vector<const KnownPermission*>> detect_sources(const std::filesystem::path& workspace)
{
    // File by file: no marker holds a line feed, so none could have spanned
    // two files joined by one.
    std::set<const KnownPermission*> found;
    // The set merges hits across files, so a service used in many files counts once.
    TRY(each_swift(workspace, [&](std::string_view text) {
        for (const auto* permission : detect(text))
            found.insert(permission);
    }));
    // Walking CATALOGUE puts the set's pointers back into catalogue order.
    std::vector<const KnownPermission*> ordered;
    for (const auto& permission : CATALOGUE)
        if (found.contains(&permission))
            ordered.push_back(&permission);
    return ordered;
}

Result<size_t> detected_count(const std::filesystem::path& workspace)
{
    auto found = TRY(detect_sources(workspace));
    // Fails exactly when detect_sources fails.
    return found.size();
}

std::string description_for(const distribution::DistConfig& config, const KnownPermission& permission)
{
    // A stored text of only spaces falls back to the default. A non-blank text is returned with
    // its spaces intact.
    auto it = config.permissions.find(std::string(permission.key));
    if (it != config.permissions.end() && !text_util::trim(it->second).empty())
        return it->second;
    return std::string(permission.default_description);
}

Result<std::vector<PermissionInfo>> detect_for_project(const app::App& app, std::string_view id)
{
    TRY(project::check_id(id));
    auto store = TRY(project::store(app));
    // The config is loaded before the workspace is scanned, so an unreadable distribution file
    // fails before any source is read.
    auto config = TRY(distribution::load(store, id));
    auto workspace = TRY(store.workspace_path(id));
    // Every record returned carries a description: the stored one or the catalogue default.
    auto detected = TRY(detect_sources(workspace));
    std::vector<PermissionInfo> infos;
    for (const auto* permission : detected)
        infos.push_back(
            {std::string(permission->key), std::string(permission->label), description_for(config, *permission)});
    return infos;
}

Result<void> set_permissions(const app::App& app, std::string_view id, const std::vector<PermissionItem>& items)
{
    TRY(project::check_id(id));
    auto store = TRY(project::store(app));
    // Items are applied in order, so a later item with the same key wins. The text is trimmed
    // before it is stored.
    return distribution::update(store, id, [&](distribution::DistConfig& config) {
        for (const auto& item : items) {
            std::string text(text_util::trim(item.description));
            // A blank description removes the key, so description_for falls back to the catalogue
            // default again.
            if (text.empty())
                config.permissions.erase(item.key);
            else
                config.permissions[item.key] = std::move(text);
        }
    });
}

} // namespace permissions
