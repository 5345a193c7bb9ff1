#include "xcode/readiness.h"

#include "command_call.h"
#include "core/project.h"
#include "core/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;
namespace stdfs = std::filesystem;

namespace {

json rows(std::initializer_list<std::array<const char*, 3>> list)
{
    json out = json::array();
    for (auto& [label, status, detail] : list)
        out.push_back({{"label", label}, {"status", status}, {"detail", detail}});
    return out;
}

json checklist_json(const readiness::Inputs& in)
{
    json out = json::array();
    for (auto& row : readiness::build_checklist(in))
        out.push_back(json(readiness::to_json(row)));
    return out;
}

stdfs::path workspace_of(TestApp& t, const project::Project& p)
{
    return t.data_dir() / "projects" / p.id / "workspace";
}

} // namespace

TEST(Readiness, EverythingInPlace)
{
    readiness::Inputs in{"com.acme.notes", "2.4", 17, 1, true, true, true, true};
    EXPECT_EQ(checklist_json(in),
              rows({
                  {"Signing team", "ok", "Set in Apple setup."},
                  {"App Store API key", "ok", "Set — uploads straight to TestFlight."},
                  {"Bundle ID", "ok", "com.acme.notes"},
                  {"Version & build", "ok", "2.4 (17)"},
                  {"App icon", "ok", "Present."},
                  {"Privacy manifest", "ok", "Included (Apple requires it)."},
                  {"Permissions", "ok", "1 permission declared with a usage string."},
              }));
}

TEST(Readiness, NothingInPlace)
{
    readiness::Inputs in{"", "1.0", 4294967295u, 0, false, false, false, false};
    EXPECT_EQ(checklist_json(in),
              rows({
                  {"Signing team", "fail", "Pick your Apple team in Settings — required to sign and ship."},
                  {"App Store API key", "warn", "Optional: add it in Settings to upload without opening Xcode."},
                  {"Bundle ID", "ok", ""},
                  {"Version & build", "ok", "1.0 (4294967295)"},
                  {"App icon", "warn", "Generated automatically on your next build or ship."},
                  {"Privacy manifest", "warn", "Missing — start a new project to include it automatically."},
                  {"Permissions", "ok", "No permission-gated APIs used."},
              }));
}

TEST(Readiness, PermissionCountWording)
{
    const std::pair<size_t, std::string> cases[] = {
        {0, "No permission-gated APIs used."},
        {1, "1 permission declared with a usage string."},
        {2, "2 permissions declared with usage strings."},
        {13, "13 permissions declared with usage strings."},
    };
    for (auto& [count, detail] : cases) {
        readiness::Inputs in;
        in.permission_count = count;
        EXPECT_EQ(readiness::build_checklist(in).back().detail, detail);
    }
}

TEST(Readiness, FreshProjectFromTheTemplate)
{
    TestApp t;
    auto p = project::create_project(t.app(), "Pocket Notes").value();
    auto answer = call(t.app(), "distribution_checklist", {{"projectId", p.id}}).value();
    EXPECT_EQ(answer,
              rows({
                  {"Signing team", "fail", "Pick your Apple team in Settings — required to sign and ship."},
                  {"App Store API key", "warn", "Optional: add it in Settings to upload without opening Xcode."},
                  {"Bundle ID", "ok", p.bundle_id.c_str()},
                  {"Version & build", "ok", "1.0 (1)"},
                  {"App icon", "warn", "Generated automatically on your next build or ship."},
                  {"Privacy manifest", "ok", "Included (Apple requires it)."},
                  {"Permissions", "ok", "No permission-gated APIs used."},
              }));
}

TEST(Readiness, FactsComeFromSettingsAndTheWorkspace)
{
    TestApp t;
    auto p = project::create_project(t.app(), "Lens").value();
    auto ws = workspace_of(t, p);
    // A team of spaces only passes the archive's check but not this one.
    ASSERT_TRUE(settings::set_settings(t.app(), "   ", ""));
    // Both ids stored, the key file gone.
    ASSERT_TRUE(settings::set_api_key(t.app(), "KEY123", "issuer-1", "-----BEGIN PRIVATE KEY-----"));
    stdfs::remove(t.data_dir() / "AuthKey.p8");
    write_file(ws / "TalloxApp/Assets.xcassets/AppIcon.appiconset/AppIcon.png", "png");
    stdfs::remove(ws / "TalloxApp/PrivacyInfo.xcprivacy");
    write_file(ws / "TalloxApp/Camera.swift", "let s = AVCaptureSession()\n");
    write_file(ws / "TalloxApp/Lock.swift", "let c = LAContext()\n");
    write_file(t.data_dir() / "projects" / p.id / "distribution.json", R"({"version": "3.2", "build": 41})");

    auto answer = call(t.app(), "distribution_checklist", {{"projectId", p.id}}).value();
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[0]["status"], "fail");
    EXPECT_EQ(answer[1]["status"], "warn");
    EXPECT_EQ(answer[3]["detail"], "3.2 (41)");
    EXPECT_EQ(answer[4]["status"], "ok");
    EXPECT_EQ(answer[5]["status"], "warn");
    EXPECT_EQ(answer[6]["detail"], "2 permissions declared with usage strings.");

    ASSERT_TRUE(settings::set_settings(t.app(), "ABCDE12345", ""));
    ASSERT_TRUE(settings::set_api_key(t.app(), "KEY123", "issuer-1", "-----BEGIN PRIVATE KEY-----"));
    answer = call(t.app(), "distribution_checklist", {{"projectId", p.id}}).value();
    EXPECT_EQ(answer[0]["status"], "ok");
    EXPECT_EQ(answer[1]["status"], "ok");
}

TEST(Readiness, UnknownProjectAnswersTheStoresMessage)
{
    TestApp t;
    EXPECT_EQ(call(t.app(), "distribution_checklist", {{"projectId", "nope"}}).error(), "No such file or directory");
    EXPECT_EQ(call(t.app(), "distribution_checklist", {{"projectId", "No/pe"}}).error(),
              "Invalid project id: use only lower-case letters, digits and hyphens.");
}
