/*
 * Tests the check of a client's Accept-Encoding for brotli and the cache that builds one response
 * per asset and encoding.
 */
#include "shell/asset_cache.h"

#include <gtest/gtest.h>

TEST(AssetCache, BrotliGoesOutUnlessTheClientRefusesIt)
{
    struct Case {
        const char* accept;
        bool brotli;
    };
    // The token match ignores case and surrounding spaces, and only a q value of zero refuses it.
    // Text that only looks similar, such as "brotli" or "b r", never counts.
    const Case cases[] = {
        {"br", true},          {"BR", true},           {"gzip, deflate, br", true},
        {" br ,gzip", true},   {"gzip;q=0, br", true}, {"br;q=1", true},
        {"br; q=0.001", true}, {"br;Q=0.5", true},     {"br;q=0", false},
        {"br;q=0.000", false}, {"br ; q=0", false},    {"gzip, deflate", false},
        {"brotli", false},     {"b r", false},         {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::accepts_brotli(c.accept), c.brotli) << '"' << c.accept << '"';
}

TEST(AssetCache, KeepsEachResponseAndGivesNoPlainOneForDamagedBytes)
{
    const assets::Entry* index = assets::resolve("/");
    ASSERT_TRUE(index);
    static const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    const assets::Entry damaged{"/damaged.js", junk, sizeof junk};

    shell::AssetCache cache;
    // The cache returns the same response object on later calls with the same entry and encoding,
    // and a separate one for each encoding.
    MHD_Response* brotli = cache.response(*index, true);
    MHD_Response* plain = cache.response(*index, false);
    ASSERT_TRUE(brotli);
    ASSERT_TRUE(plain);
    EXPECT_NE(brotli, plain);
    EXPECT_EQ(cache.response(*index, true), brotli);
    EXPECT_EQ(cache.response(*index, false), plain);

    // The stored bytes go out as they are; only decompressing them fails.
    EXPECT_TRUE(cache.response(damaged, true));
    // A plain response needs decompression, so damaged bytes give none, and asking a second time
    // still gives none.
    EXPECT_FALSE(cache.response(damaged, false));
    EXPECT_FALSE(cache.response(damaged, false));
}
