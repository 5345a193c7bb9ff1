#pragma once

// Drives a command through the router as the page does and waits for its one
// answer (async commands answer from their own thread).

#include "core/router.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// The commands a suite drives: its layer's and those beneath it. Each suite
// defines it in its suite_commands.cpp.
router::Table suite_commands();

inline Result<json> call(app::App& app, const std::string& name, json args = json::object())
{
    static const router::Router router(suite_commands());
    std::promise<Result<json>> answer;
    auto future = answer.get_future();
    router.dispatch(app, name, std::move(args), [&](Result<json> r) { answer.set_value(std::move(r)); });
    return future.get();
}

// Sends every call at once, each from a thread of its own (as two pages, or
// a page and a sync, would), and answers their results in the same order.
inline std::vector<Result<json>> call_at_once(app::App& app, const std::vector<std::pair<std::string, json>>& calls)
{
    std::vector<std::optional<Result<json>>> answers(calls.size());
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i] = call(app, calls[i].first, calls[i].second);
        });
    for (auto& t : threads)
        t.join();
    std::vector<Result<json>> out;
    for (auto& a : answers)
        out.push_back(std::move(*a));
    return out;
}

// Expects each call (a command and its other arguments) to refuse, with
// `bad_id`, every one of a set of bad project ids given as `key`: empty,
// dot segments, slashes, upper case and ids that lead out of the store.
inline void expect_bad_ids_refused(app::App& app, const std::vector<std::pair<std::string, json>>& calls,
                                   const std::string& key = "id")
{
    for (std::string id : {"", "..", "/", "a/b", "A", "x/../..", "../projects/x"})
        for (const auto& [name, args] : calls) {
            json with_id = args;
            with_id[key] = id;
            auto answer = call(app, name, std::move(with_id));
            ASSERT_FALSE(answer) << name << " " << id;
            EXPECT_EQ(answer.error(), bad_id) << name << " " << id;
        }
}

} // namespace testing_support
