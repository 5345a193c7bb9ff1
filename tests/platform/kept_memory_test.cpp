#include "platform/kept_memory.h"

#include <gtest/gtest.h>

using kept_memory::Clock;

// Memory is released once per quiet spell after a use, never while in use
// and never twice for one use. Times lie far ahead of any other use in this
// process, so the order of tests does not matter.
TEST(KeptMemory, ReleaseIsDueOnceAfterAQuietSpell)
{
    using std::chrono::hours;
    using std::chrono::milliseconds;
    const milliseconds quiet(500);
    const Clock::time_point t0 = Clock::now() + hours(24);

    kept_memory::note_use(t0);
    EXPECT_FALSE(kept_memory::due(t0 + milliseconds(499), quiet));
    EXPECT_TRUE(kept_memory::due(t0 + quiet, quiet));
    EXPECT_FALSE(kept_memory::due(t0 + quiet + milliseconds(1), quiet)) << "released already";
    EXPECT_FALSE(kept_memory::due(t0 + hours(1), quiet)) << "nothing used since";

    const Clock::time_point t1 = t0 + hours(2);
    kept_memory::note_use(t1);
    kept_memory::note_use(t1 + milliseconds(400)); // still in use: the spell starts again
    EXPECT_FALSE(kept_memory::due(t1 + milliseconds(600), quiet));
    EXPECT_TRUE(kept_memory::due(t1 + milliseconds(900), quiet));
}
