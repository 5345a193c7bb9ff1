/*
 * Tests update::fetch_release and update::download against a loopback fake server started from a
 * JSON config, which logs each request. fetch_release sends one GET and yields a release, nothing
 * when no newer version exists, or an error. download succeeds only when exactly the announced
 * number of bytes arrives. Both refuse any address but https, and also allow plain http to the
 * loopback fake when the settings flag permits it. A Stop callback ends a request that is held
 * open.
 */
#include "platform/update.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace {

namespace stdfs = std::filesystem;
using testing_support::LoopbackFake;
using testing_support::read_file;
using testing_support::write_file;

// A Stop that never asks to stop.
const update::Stop never = [] { return false; };

// One fake endpoint with `config` (plus its log) for the scope of a test.
struct Endpoint {
    // The log path is added before the config is written and the fake started; the settings aim at
    // its /api/update with the flag that allows plain http to loopback.
    explicit Endpoint(json config)
    {
        config["log"] = (dir / "requests.log").string();
        write_file(dir / "config.json", config.dump());
        fake.emplace("fake_update", dir / "config.json");
        settings = update::Settings{fake->url() + "/api/update", "", true};
    }
    std::vector<json> requests() const { return testing_support::read_json_lines(dir / "requests.log"); }

    testing_support::TempDir dir;
    std::optional<LoopbackFake> fake;
    update::Settings settings;
};

// The document names a package only for update::target(), so it matches this build; {base} becomes
// the fake's address, as the url check shows.
const std::string document = R"({"version": "0.1.54", "packages": {")" + std::string(update::target())
    + R"(": {"url": "{base}/packages/p.zip", "size": 5, "signature": "s"}}})";

TEST(UpdateFetch, AsksOnceWithAPlainGetAndReadsOnlyAGoodAnswer)
{
    Endpoint good(json{{"scripts", {{"update", {{"raw", document}}}}}});
    auto release = update::fetch_release(good.settings, never);
    // The outer result fails on an error; the inner optional is empty when nothing is newer.
    ASSERT_TRUE(release && *release) << (release ? "no release" : release.error());
    EXPECT_EQ((*release)->version, "0.1.54");
    EXPECT_EQ((*release)->package.url, good.fake->url() + "/packages/p.zip");
    auto requests = good.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one plain GET, with no query and no extra headers.
    EXPECT_EQ(requests[0],
              (json{{"method", "GET"}, {"path", "/api/update"}, {"query", ""}, {"extra_headers", json::array()}}));

    Endpoint none(json::object()); // unscripted: 204, nothing newer
    auto nothing = update::fetch_release(none.settings, never);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    struct Case {
        const char* name;
        json answer;
    };
    // Each answer is an error, not "nothing newer": a server error, a dropped connection, a body
    // that is not JSON, a body over 64 KiB, and a redirect.
    const Case failing[] = {
        {"500", {{"status", 500}, {"raw", "oops"}}},    {"dropped", {{"drop", true}}},
        {"not JSON", {{"raw", "<html></html>"}}},       {"over 64 KiB", {{"raw", document + std::string(70000, ' ')}}},
        {"a redirect", {{"status", 302}, {"raw", ""}}},
    };
    for (const auto& c : failing) {
        Endpoint endpoint(json{{"scripts", {{"update", c.answer}}}});
        EXPECT_FALSE(update::fetch_release(endpoint.settings, never)) << c.name;
    }
}

TEST(UpdateFetch, OnlyHttpsLeavesThisMachine)
{
    Endpoint endpoint(json{{"scripts", {{"update", {{"raw", document}}}}}});
    auto shipped = endpoint.settings;
    // Without the loopback allowance, the plain http endpoint is refused before any request
    // leaves, as the empty log shows.
    shipped.loopback_http = false;
    EXPECT_FALSE(update::fetch_release(shipped, never));
    EXPECT_TRUE(endpoint.requests().empty()) << "a shipped build never sends a plain http request";

    auto test_build = endpoint.settings;
    // Even with the allowance, plain http to another host and other schemes are refused.
    for (const char* address : {"http://example.com/api/update", "ftp://127.0.0.1/api/update", "file:///etc/passwd"}) {
        test_build.endpoint = address;
        EXPECT_FALSE(update::fetch_release(test_build, never)) << address;
    }
}

TEST(UpdateFetch, DownloadsExactlyTheAnnouncedBytes)
{
    testing_support::TempDir files;
    const std::string content(300000, 'z');
    write_file(files / "p.zip", content);
    auto package = [&](const char* fault) { return json{{"file", (files / "p.zip").string()}, {"fault", fault}}; };
    Endpoint endpoint(json{{"packages",
                            {{"good", package("")},
                             {"short", package("short")},
                             {"long", package("long")},
                             {"redirect", package("redirect_http")}}}});
    auto url = [&](const std::string& name) { return endpoint.fake->url() + "/packages/" + name; };

    auto into = files / "good.out";
    // A Package gives the url, the exact size and the signature.
    auto done = update::download(endpoint.settings, {url("good"), content.size(), "s"}, into, never);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(into), content);
    // The downloaded file is readable and writable by its owner only.
    EXPECT_EQ(testing_support::mode_of(into), 0600u);

    struct Case {
        const char* name;
        update::Package package;
    };
    // A body too short or too long, a size announced one byte off either way, a redirect to plain
    // http, and a missing path must all fail.
    const Case failing[] = {
        {"short body under a full Content-Length", {url("short"), content.size(), "s"}},
        {"longer than announced", {url("long"), content.size(), "s"}},
        {"announced longer than sent", {url("good"), content.size() + 1, "s"}},
        {"announced shorter than sent", {url("good"), content.size() - 1, "s"}},
        {"redirect to plain http", {url("redirect"), content.size(), "s"}},
        {"missing", {url("nothing"), content.size(), "s"}},
    };
    for (const auto& c : failing) {
        auto file = files / (std::string(c.name) + ".out");
        EXPECT_FALSE(update::download(endpoint.settings, c.package, file, never)) << c.name;
    }
    for (const auto& request : endpoint.requests())
        EXPECT_NE(request["path"], "/plain/redirect") << "a redirect to plain http is never followed";
}

TEST(UpdateFetch, AStopEndsAHeldRequest)
{
    Endpoint endpoint(json{{"scripts", {{"update", {{"hold", true}, {"raw", document}}}}}});
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The count sits behind a shared_ptr so copies of the Stop share it; the fourth call returns
    // true, so the request the fake holds open is given up.
    update::Stop stop = [asked] { return ++*asked > 3; };
    EXPECT_FALSE(update::fetch_release(endpoint.settings, stop));
}

} // namespace
