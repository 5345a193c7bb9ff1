#pragma once

// A request the fake cloud holds (its config's "holds"), and a bounded wait
// for what the held request lets a test see.

#include "platform/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// Waits, at most a minute, until `done` answers true; fails naming `what`.
// A guard against hanging only: each step a test waits for is forced by a
// hold, never by the time it takes.
inline testing::AssertionResult within_a_minute(const std::function<bool()>& done, const std::string& what)
{
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionFailure() << "waited a minute for " << what;
}

// Holds the `call`-th request of a route until release(), at the latest
// when it goes, so nothing waits on it after the test. Declare it after the
// futures that wait for a held command: it is let go before they are.
struct HeldRequest {
    TempDir dir;
    json config(const std::string& route, int call_number) const
    {
        return {{"route", route},
                {"call", call_number},
                {"held", (dir / "held").string()},
                {"until", (dir / "release").string()}};
    }
    bool held() const { return std::filesystem::exists(dir / "held"); }
    void release() const { write_file(dir / "release", ""); }
    ~HeldRequest() { release(); }
};

} // namespace testing_support
