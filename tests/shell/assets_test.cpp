/*
 * Tests the page files built into the program: that they match the frontend build on disk, how a
 * request path is resolved to one of them, their MIME types, and that damaged compressed bytes are
 * refused.
 */
#include "shell/assets.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace stdfs = std::filesystem;

// Every embedded entry must decompress to the bytes of the same file under frontend/dist, and the
// two sets of paths must match. A file that is missing on either side makes the test fail.
TEST(Assets, EveryFileOfTheBuiltPageIsEmbeddedAndDecompressesToItsBytes)
{
    stdfs::path dist = testing_support::source_dir() / "frontend" / "dist";
    std::set<std::string> on_disk;
    for (const auto& entry : stdfs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            on_disk.insert("/" + stdfs::relative(entry.path(), dist).generic_string());

    std::set<std::string> embedded;
    for (const auto& entry : assets::table()) {
        embedded.insert(std::string(entry.path));
        auto body = assets::decompress(entry);
        ASSERT_TRUE(body) << entry.path;
        EXPECT_EQ(*body, testing_support::read_file(dist / std::string(entry.path).substr(1))) << entry.path;
    }
    EXPECT_EQ(embedded, on_disk);
    EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST(Assets, LookupOrder)
{
    auto index = assets::lookup("/index.html");
    ASSERT_TRUE(index);
    struct Case {
        const char* request;
        const char* served;
    };
    // Lookup drops the query and any trailing slash, percent-decodes the path and tries adding
    // ".html". Any path it still cannot match is served index.html.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},       // path + ".html"
        {"/index.html/", "/index.html"}, // trailing slash dropped
        {"/no/such/page", "/index.html"},
        {"/%69ndex.html", "/index.html"}, // percent-decoded
        {"/index.html?x=1", "/index.html"},
    };
    for (const auto& c : cases) {
        auto asset = assets::lookup(c.request);
        ASSERT_TRUE(asset) << c.request;
        EXPECT_EQ(asset->path, c.served) << c.request;
        EXPECT_EQ(asset->mime_type, "text/html") << c.request;
    }
    // Every table path must resolve to itself, so no fallback rule hides a file that really
    // exists.
    for (const auto& entry : assets::table()) {
        auto asset = assets::lookup(entry.path);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->path, entry.path);
    }
}

TEST(Assets, MimeTypes)
{
    // The type follows the file extension; an unknown extension gives application/octet-stream.
    EXPECT_EQ(assets::mime_type("/assets/index-abc.js"), "text/javascript");
    EXPECT_EQ(assets::mime_type("/assets/index-abc.css"), "text/css");
    EXPECT_EQ(assets::mime_type("/fonts/Geist-Variable.woff2"), "font/woff2");
    EXPECT_EQ(assets::mime_type("/tallox-logo.png"), "image/png");
    EXPECT_EQ(assets::mime_type("/x.unknown"), "application/octet-stream");
}

TEST(Assets, DamagedBytesAreRefused)
{
    static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(assets::decompress(assets::Entry{"/junk", junk, sizeof junk}));
}
