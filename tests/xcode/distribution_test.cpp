/*
 * Tests the per-project distribution settings (version, build number, permission usage
 * descriptions) kept in distribution.json, and the scanning of Swift sources that decides which
 * permissions a project needs. Reading is strict: any damage or ambiguity refuses the whole file,
 * and a refused file is never written over. The app commands get_distribution, set_distribution,
 * set_permissions and detect_permissions are driven through TestApp, whose data folder holds
 * projects/<id>/distribution.json beside a workspace folder. Direct calls cover the writer's exact
 * bytes, the version check, build bumping, build settings and the walk over the workspace.
 */
#include "xcode/distribution.h"

#include "command_call.h"
#include "platform/beneath.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <sys/stat.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

// Exact messages set_distribution returns, shared by several tests.
const std::string version_message = "Use a version like 1.0 or 1.2.3 (numbers and dots only).";
const std::string build_message = "The build number must be 1 or higher.";

// Every project's files sit under the app's data folder in projects/<id>; nothing here creates it.
stdfs::path project_dir(TestApp& t, const std::string& id)
{
    return t.data_dir() / "projects" / id;
}
stdfs::path dist_file(TestApp& t, const std::string& id)
{
    return project_dir(t, id) / "distribution.json";
}

// A project folder with a workspace holding the given Swift sources.
void put_project(TestApp& t, const std::string& id,
                 std::initializer_list<std::pair<const char*, std::string>> files = {})
{
    stdfs::create_directories(project_dir(t, id) / "workspace");
    for (auto& [rel, text] : files)
        write_file(project_dir(t, id) / "workspace" / rel, text);
}

// A store rooted at the same projects folder the commands use, for calling distribution functions
// directly.
project::ProjectStore store_of(TestApp& t)
{
    return project::ProjectStore{t.data_dir() / "projects"};
}

// detect returns pointers into permissions::CATALOGUE; only their keys are compared.
std::vector<std::string> keys_of(const std::string& text)
{
    std::vector<std::string> keys;
    for (const auto* p : permissions::detect(text))
        keys.emplace_back(p->key);
    return keys;
}

} // namespace

// ---- the stored file
// ---------------------------------------------------------

TEST(Distribution, StoredBytes)
{
    EXPECT_EQ(distribution::to_text(distribution::DistConfig{}).value(),
              "{\n  \"version\": \"1.0\",\n  \"build\": 1,\n  \"permissions\": {}\n}");

    distribution::DistConfig config{
        "2.3.1", 4294967295u, {{"NSMotionUsageDescription", "Steps"}, {"NSCameraUsageDescription", "Scan \"codes\""}}};
    // Permissions are written sorted by key, so Camera comes before Motion though given second.
    // The build goes up to 4294967295, the largest 32-bit unsigned value, and embedded quotes are
    // escaped.
    EXPECT_EQ(distribution::to_text(config).value(),
              "{\n"
              "  \"version\": \"2.3.1\",\n"
              "  \"build\": 4294967295,\n"
              "  \"permissions\": {\n"
              "    \"NSCameraUsageDescription\": \"Scan \\\"codes\\\"\",\n"
              "    \"NSMotionUsageDescription\": \"Steps\"\n"
              "  }\n"
              "}");
}

// Absent fields take the defaults ("1.0", 1, none), and unknown fields are ignored. Reading
// neither trims the version nor rejects build 0, unlike set_distribution.
TEST(Distribution, StrictReadTable)
{
    using Config = distribution::DistConfig;
    const std::pair<std::string, std::optional<Config>> cases[] = {
        {"{}", Config{}},
        {R"({"build": 7})", Config{"1.0", 7, {}}},
        {R"({"permissions": {"B": "b", "A": "a"}, "extra": [1, {"x": 2}], "build": 0, "version": " 2.0 "})",
         Config{" 2.0 ", 0, {{"A", "a"}, {"B", "b"}}}},
        {R"({"build": 4294967295})", Config{"1.0", 4294967295u, {}}},
        {R"({"build": -3})", std::nullopt},
        {R"({"build": 4294967296})", std::nullopt},
        {R"({"build": 18446744073709551616})", std::nullopt},
        {R"({"build": 1.5})", std::nullopt},
        {R"({"build": 2.0})", std::nullopt},
        {R"({"build": "3"})", std::nullopt},
        {R"({"version": 2})", std::nullopt},
        {R"({"version": null})", std::nullopt},
        {R"({"build": 1, "build": 2})", std::nullopt},
        {R"({"permissions": {"A": "x", "A": "y"}})", std::nullopt},
        {R"({"permissions": {"A": 1}})", std::nullopt},
        {R"({"permissions": []})", std::nullopt},
        {"[]", std::nullopt},
        {"\"1.0\"", std::nullopt},
        {"", std::nullopt},
        {"{\"build\": 3", std::nullopt},
        {"{\"build\": 3} {}", std::nullopt},
        {"{\"version\": \"\xff\"}", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto got = distribution::from_json_text(text);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->version, expected->version);
        EXPECT_EQ(got->build, expected->build);
        EXPECT_EQ(got->permissions, expected->permissions);
    }
}

// Only a missing file reads as defaults; a damaged one is an error naming distribution.json.
TEST(Distribution, MissingFileReadsAsDefaultsAndADamagedOneIsNeverSavedOver)
{
    TestApp t;
    put_project(t, "p");
    const json defaults = {{"version", "1.0"}, {"build", 1}, {"permissions", json::object()}};
    EXPECT_EQ(call(t.app(), "get_distribution", {{"projectId", "p"}}).value(), defaults);

    const std::string damaged = R"({"version": "3.0", "build": -3, "permissions": {"A": "kept?"}})";
    write_file(dist_file(t, "p"), damaged);
    auto got = call(t.app(), "get_distribution", {{"projectId", "p"}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Couldn't read " + dist_file(t, "p").filename().string() + ": "))
        << got.error();
    // set_distribution has to read the file to keep its permissions, so it fails with the same
    // error and leaves the damaged bytes exactly as they were.
    auto set = call(t.app(), "set_distribution", {{"projectId", "p"}, {"version", "2.0"}, {"build", 5}});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), got.error());
    EXPECT_EQ(read_file(dist_file(t, "p")), damaged);
}

// A project id without a folder reads as defaults and as no detected permissions. Both set
// commands fail with the system's "no such file" text and don't create the folder.
TEST(Distribution, ProjectWithoutAFolder)
{
    TestApp t;
    stdfs::create_directories(t.data_dir() / "projects");
    EXPECT_EQ(call(t.app(), "get_distribution", {{"projectId", "ghost"}}).value()["build"], 1);
    EXPECT_EQ(call(t.app(), "detect_permissions", {{"projectId", "ghost"}}).value(), json::array());

    auto set = call(t.app(), "set_distribution", {{"projectId", "ghost"}, {"version", "1.1"}, {"build", 2}});
    EXPECT_EQ(set.error(), "No such file or directory");
    auto perms =
        call(t.app(), "set_permissions", {{"projectId", "ghost"}, {"items", {{{"key", "K"}, {"description", "d"}}}}});
    EXPECT_EQ(perms.error(), "No such file or directory");
    EXPECT_FALSE(stdfs::exists(project_dir(t, "ghost")));
}

// An id containing "../" is refused by its format before any path is built.
TEST(Distribution, BadProjectIdTouchesNothing)
{
    TestApp t;
    for (const char* command : {"get_distribution", "detect_permissions"}) {
        auto answer = call(t.app(), command, {{"projectId", "../p"}});
        EXPECT_EQ(answer.error(), "Invalid project id: use only lower-case letters, digits and hyphens.") << command;
    }
}

// ---- version and build
// -------------------------------------------------------

TEST(Distribution, VersionCheckTable)
{
    // A version is one to three dot-separated runs of ASCII digits. Leading zeros and runs too big
    // for any integer type are accepted; empty parts, signs, spaces, commas and non-ASCII digits
    // are not.
    for (const char* good : {"1", "1.0", "1.2.3", "007.0010", "12345678901234567890.1"})
        EXPECT_TRUE(distribution::valid_version(good)) << good;
    for (const char* bad : {"", "1.", ".5", "1..2", "1.2.3.4", "v1", "1.a", "-1", "+1", "1 .2", "1,2", "١.٢", "１.0"})
        EXPECT_FALSE(distribution::valid_version(bad)) << bad;
}

TEST(Distribution, SetDistributionChecksBeforeWriting)
{
    TestApp t;
    put_project(t, "p");
    const std::string stored = "{\n  \"version\": \"4.0\",\n  \"build\": 9,\n  "
                               "\"permissions\": {\n    \"K\": \"kept\"\n  }\n}";
    write_file(dist_file(t, "p"), stored);

    struct Case {
        json version;
        json build;
        std::string message;
    };
    // The version is checked before the build: "x" with build 0 reports the version, not the
    // build.
    const Case cases[] = {
        {"1.2.3.4", 2, version_message}, {"1.", 2, version_message}, {".5", 2, version_message},
        {"1..2", 2, version_message},    {"v1", 2, version_message}, {"", 2, version_message},
        {"1.0", 0, build_message},       {"x", 0, version_message},
    };
    for (const auto& c : cases) {
        auto answer =
            call(t.app(), "set_distribution", {{"projectId", "p"}, {"version", c.version}, {"build", c.build}});
        EXPECT_EQ(answer.error(), c.message) << c.version << " " << c.build;
    }
    // 4294967296 is one past the 32-bit range and is refused.
    auto too_big = call(t.app(), "set_distribution", {{"projectId", "p"}, {"version", "1.0"}, {"build", 4294967296u}});
    EXPECT_FALSE(too_big);
    // Refused values never reach the id check or the disk.
    auto bad_id = call(t.app(), "set_distribution", {{"projectId", "../x"}, {"version", "v1"}, {"build", 1}});
    EXPECT_EQ(bad_id.error(), version_message);
    // None of the refused calls touched the stored file.
    EXPECT_EQ(read_file(dist_file(t, "p")), stored);
}

// Surrounding spaces, tabs and newlines are trimmed from the version before it is checked and
// stored. The file's missing version is replaced, and its permissions are carried over.
TEST(Distribution, SetDistributionTrimsTheVersionAndKeepsPermissions)
{
    TestApp t;
    put_project(t, "p");
    write_file(dist_file(t, "p"), R"({"permissions": {"K": "kept"}, "build": 3})");
    ASSERT_EQ(call(t.app(), "set_distribution", {{"projectId", "p"}, {"version", " \t1.2\n"}, {"build", 4294967295u}})
                  .value(),
              nullptr);
    EXPECT_EQ(read_file(dist_file(t, "p")),
              "{\n  \"version\": \"1.2\",\n  \"build\": 4294967295,\n  "
              "\"permissions\": {\n    \"K\": \"kept\"\n  }\n}");
}

// Each bump adds one and keeps the rest of the configuration, so 7 becomes 8 with "K" intact.
TEST(Distribution, BumpBuildStopsAtTheTop)
{
    TestApp t;
    put_project(t, "p");
    auto store = store_of(t);
    ASSERT_TRUE(distribution::save(store, "p", {"1.0", 7, {{"K", "v"}}}));
    distribution::bump_build(store, "p");
    EXPECT_EQ(distribution::load(store, "p").value().build, 8u);
    EXPECT_EQ(distribution::load(store, "p").value().permissions.at("K"), "v");

    ASSERT_TRUE(distribution::save(store, "p", {"1.0", 4294967295u, {}}));
    distribution::bump_build(store, "p");
    // At 4294967295 the build stays put rather than wrapping to 0.
    EXPECT_EQ(distribution::load(store, "p").value().build, 4294967295u);

    distribution::bump_build(store, "no-folder"); // the failed write is dropped
    // bump_build has no error result: a project without a folder is left as it is, and no folder
    // is created.
    EXPECT_FALSE(stdfs::exists(project_dir(t, "no-folder")));
}

TEST(Distribution, BuildSettings)
{
    // The configuration maps to three build settings: the version to MARKETING_VERSION, the build
    // to CURRENT_PROJECT_VERSION, and the encryption declaration here set to NO.
    EXPECT_EQ(distribution::build_settings({"2.1", 42, {{"K", "v"}}}),
              (std::vector<std::string>{"MARKETING_VERSION=2.1", "CURRENT_PROJECT_VERSION=42",
                                        "INFOPLIST_KEY_ITSAppUsesNonExemptEncryption=NO"}));
}

// ---- usage descriptions
// ------------------------------------------------------

TEST(Permissions, SetPermissionsTrimsRemovesAndLetsTheLaterItemWin)
{
    // Descriptions are trimmed, and one that is only whitespace deletes its key ("Gone"). Keys are
    // not trimmed and need not be in the catalogue. When a key repeats within one call, the later
    // item wins, and extra item fields are ignored.
    TestApp t;
    put_project(t, "p");
    write_file(dist_file(t, "p"),
               R"({"version": "3.1", "build": 6, "permissions": {"NSCameraUsageDescription": "old", "Gone": "x"}})");
    json items = json::array({
        {{"key", "NSCameraUsageDescription"}, {"description", "  Scan receipts.  "}, {"extra", 1}},
        {{"key", "Gone"}, {"description", " \t "}},
        {{"key", "NotInCatalogue "}, {"description", "first"}},
        {{"key", "NotInCatalogue "}, {"description", "second"}},
    });
    ASSERT_EQ(call(t.app(), "set_permissions", {{"projectId", "p"}, {"items", items}}).value(), nullptr);
    // Version and build come through untouched; only the permissions changed.
    EXPECT_EQ(call(t.app(), "get_distribution", {{"projectId", "p"}}).value(),
              json({{"version", "3.1"},
                    {"build", 6},
                    {"permissions", {{"NSCameraUsageDescription", "Scan receipts."}, {"NotInCatalogue ", "second"}}}}));
}

TEST(Permissions, ItemsNeedBothTextFields)
{
    TestApp t;
    put_project(t, "p");
    write_file(dist_file(t, "p"), "{}");
    // Each item needs string "key" and "description" fields; the error names the argument, the
    // command and the field.
    const std::pair<json, std::string> cases[] = {
        {{{"description", "d"}}, "missing field `key`"},
        {{{"key", "K"}}, "missing field `description`"},
        {{{"key", 3}, {"description", "d"}}, "invalid type for field `key`, expected a string"},
        {{{"key", "K"}, {"description", nullptr}}, "invalid type for field `description`, expected a string"},
    };
    for (const auto& [item, reason] : cases) {
        auto answer = call(t.app(), "set_permissions", {{"projectId", "p"}, {"items", json::array({item})}});
        EXPECT_EQ(answer.error(), "invalid args `items` for command `set_permissions`: " + reason);
    }
    // A rejected item aborts the call before anything is written.
    EXPECT_EQ(read_file(dist_file(t, "p")), "{}");
}

TEST(Permissions, CatalogueMarkersEachDetectTheirOwnRecordOnly)
{
    std::set<std::string_view> keys;
    // Each marker string alone must detect exactly its own record, so no marker is a substring
    // that also triggers another record.
    for (const auto& record : permissions::CATALOGUE) {
        keys.insert(record.key);
        ASSERT_FALSE(record.markers.empty());
        for (auto marker : record.markers)
            EXPECT_EQ(keys_of(std::string(marker)), std::vector<std::string>{std::string(record.key)}) << marker;
    }
    // Thirteen distinct keys; also pins the first and last records, whose order detection follows.
    EXPECT_EQ(keys.size(), 13u);
    EXPECT_EQ(permissions::CATALOGUE.front().key, "NSCameraUsageDescription");
    EXPECT_EQ(permissions::CATALOGUE.back().key, "NSUserTrackingUsageDescription");
}

TEST(Permissions, DetectionKeepsCatalogueOrderAndIsCaseSensitive)
{
    // Results follow catalogue order, not source order. Matching is plain text, so the
    // commented-out CLLocationManager still counts, and the second camera use adds nothing.
    EXPECT_EQ(keys_of("let c = LAContext()\n// let m = CLLocationManager()\nlet "
                      "s = AVCaptureSession()\n"
                      "let s2 = AVCaptureDevice.default(for: .video)\n"),
              (std::vector<std::string>{"NSCameraUsageDescription", "NSLocationWhenInUseUsageDescription",
                                        "NSFaceIDUsageDescription"}));
    // Marker matching is case-sensitive: lower- or upper-cased markers find nothing.
    EXPECT_TRUE(keys_of("lacontext avcapturesession IMPORT CONTACTS").empty());
    EXPECT_TRUE(keys_of("").empty());
}

TEST(Permissions, CollectionTable)
{
    TempDir dir;
    auto ws = dir.path() / "ws";
    // Only files ending in lower-case ".swift" are read, so Loud.SWIFT and Notes.txt are skipped.
    write_file(ws / "App/Commented.swift", "// let manager = CLLocationManager()\n");
    // Folders named exactly ".tallox-build" are skipped at any depth, while ".tallox-build-notes"
    // is still read.
    write_file(ws / ".tallox-build/Build.swift", "let c = LAContext()\n");
    write_file(ws / "Deep/er/.tallox-build/Gen.swift", "let e = EKEventStore()\n");
    write_file(ws / "Loud.SWIFT", "let r = SFSpeechRecognizer()\n");
    write_file(ws / "Notes.txt", "let p = CMPedometer()\n");
    write_file(ws / "Deep/er/Store.swift", "import Contacts\n");
    write_file(ws / ".tallox-build-notes/Kept.swift", "let m = CMMotionManager()\n");
    // Links are never followed: a loop ends, and nothing outside is read,
    // neither a folder nor a file.
    stdfs::create_directory_symlink("..", ws / "Deep/er/loop");
    write_file(dir.path() / "outside/Bt.swift", "let b = CBCentralManager()\n");
    write_file(dir.path() / "outside/Track.swift", "let t = ATTrackingManager.self\n");
    stdfs::create_directory_symlink(dir.path() / "outside", ws / "outside-link");
    stdfs::create_symlink(dir.path() / "outside/Track.swift", ws / "App/Track.swift");

    // Only three files are read: Commented.swift, Store.swift and Kept.swift. Visiting order isn't
    // fixed, hence the sort.
    std::vector<std::string> texts;
    ASSERT_TRUE(permissions::each_swift(ws, [&](std::string_view text) { texts.emplace_back(text); }));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"// let manager = CLLocationManager()\n", "import Contacts\n",
                                        "let m = CMMotionManager()\n"}));
    // The three texts yield location, contacts and motion, reported in catalogue order.
    auto found = permissions::detect_sources(ws);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> keys;
    for (const auto* p : *found)
        keys.emplace_back(p->key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"NSLocationWhenInUseUsageDescription", "NSContactsUsageDescription",
                                        "NSMotionUsageDescription"}));
    EXPECT_EQ(permissions::detected_count(ws), 3u);
    // A workspace that doesn't exist counts as zero detected permissions rather than an error.
    EXPECT_EQ(permissions::detected_count(dir.path() / "missing"), 0u);
}

// A source the agent made unreadable stops the detection, naming the file by
// its place in the workspace: a permission it uses must not go missing from
// the shipped app unseen.
TEST(Permissions, ASourceThatCannotBeReadFailsNamingIt)
{
    struct Case {
        const char* label;
        std::function<void(const stdfs::path&)> plant;
        std::string reason;
    };
    // Invalid UTF-8, a file one byte over beneath::source_limit, and a named pipe are each refused
    // with their own reason.
    const Case cases[] = {
        {"not UTF-8", [](const stdfs::path& at) { write_file(at, "// caf\xe9\nlet a = ATTrackingManager.self\n"); },
         "It is not UTF-8 text."},
        {"larger than a source file",
         [](const stdfs::path& at) { write_file(at, std::string(beneath::source_limit + 1, ' ')); },
         "It is larger than 524288 bytes."},
        {"a pipe", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "It is not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        write_file(dir / "ws/App/Fine.swift", "import Contacts\n");
        stdfs::create_directories(dir / "ws/App/Sub");
        c.plant(dir / "ws/App/Sub/Odd.swift");
        // Fine.swift is readable, but one bad file fails the whole detection, with the path given
        // relative to the workspace.
        auto found = permissions::detect_sources(dir / "ws");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), "Couldn't read App/Sub/Odd.swift in the workspace: " + c.reason);
        // detected_count reports 0 when detection fails.
        EXPECT_FALSE(permissions::detected_count(dir / "ws"));
    }
}

// One entry per detected permission in catalogue order (camera, microphone, Face ID). A stored
// non-blank description is returned untrimmed. A blank one falls back to the catalogue text, and a
// stored key that wasn't detected (contacts) is left out.
TEST(Permissions, DetectAnswersStoredTextOrTheDefault)
{
    TestApp t;
    put_project(t, "p",
                {{"TalloxApp/Scanner.swift", "import AVFoundation\nlet s = AVCaptureSession()\n"},
                 {"TalloxApp/Lock.swift", "import LocalAuthentication\n"},
                 {"TalloxApp/Mic.swift", "let r = AVAudioRecorder()\n"}});
    write_file(dist_file(t, "p"),
               R"({"permissions": {"NSCameraUsageDescription": "  Scan receipts. ",
        "NSMicrophoneUsageDescription": "   ", "NSContactsUsageDescription": "Not detected"}})");
    EXPECT_EQ(call(t.app(), "detect_permissions", {{"projectId", "p"}}).value(), json::parse(R"([
                {"key": "NSCameraUsageDescription", "label": "Camera", "description": "  Scan receipts. "},
                {"key": "NSMicrophoneUsageDescription", "label": "Microphone",
                 "description": "This app uses the microphone to record audio."},
                {"key": "NSFaceIDUsageDescription", "label": "Face ID",
                 "description": "This app uses Face ID to keep your data secure."}])"));
}

// Twenty writes to one file run together. All ten distinct permission keys survive, so each
// read-modify-write sees the others' results. This also shows set_permissions keeps keys its items
// don't mention.
TEST(Distribution, ChangesSentAtOnceAllLand)
{
    TestApp t;
    put_project(t, "p");
    std::vector<std::pair<std::string, json>> calls;
    for (int i = 0; i < 10; ++i) {
        calls.push_back({"set_distribution", {{"projectId", "p"}, {"version", "2.0"}, {"build", 5}}});
        calls.push_back(
            {"set_permissions",
             {{"projectId", "p"}, {"items", json::array({{{"key", "K" + std::to_string(i)}, {"description", "d"}}})}}});
    }
    for (auto& answer : call_at_once(t.app(), calls))
        ASSERT_TRUE(answer) << answer.error();
    auto config = distribution::load(store_of(t), "p").value();
    EXPECT_EQ(config.version, "2.0");
    EXPECT_EQ(config.build, 5u);
    EXPECT_EQ(config.permissions.size(), 10u);
}
