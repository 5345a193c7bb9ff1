// Sync commands dispatched through the router in process, the way a shell
// calls them on its main thread: name lookup, argument check, handler, reply.

#include "shell/all_commands.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A private data folder for the whole run, removed at exit.
std::filesystem::path g_data_dir;

router::Table bench_table()
{
    auto table = shell::all_commands();
    // Answers its argument: the router's own cost with no handler work.
    table.push_back({"bench_echo",
                     router::Runs::Lane,
                     {{"value", router::Type::Any}},
                     [](app::App&, const json& a) -> Result<json> { return a.at("value"); }});
    return table;
}

struct Bench {
    app::App app;
    router::Router router{bench_table()};

    Bench() { app.data_dir = g_data_dir; }

    Result<json> call(std::string_view name, const json& args)
    {
        Result<json> answer = fail("no reply");
        bool known = router.dispatch(app, name, args, [&answer](Result<json> r) { answer = std::move(r); });
        if (!known)
            return fail(router::unknown_command(name));
        return answer;
    }
};

Bench& bench()
{
    static Bench b;
    return b;
}

void BM_dispatch(benchmark::State& state, const char* name, json args)
{
    auto& b = bench();
    if (auto first = b.call(name, args); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto answer = b.call(name, args);
        benchmark::DoNotOptimize(answer);
    }
}

// The same request bodies bench/run sends through the loopback shell.
BENCHMARK_CAPTURE(BM_dispatch, get_settings, "get_settings", json::object());
BENCHMARK_CAPTURE(BM_dispatch, has_api_key, "has_api_key", json::object());
BENCHMARK_CAPTURE(BM_dispatch, echo, "bench_echo", json{{"value", "pong"}});

} // namespace

int main(int argc, char** argv)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tallox-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_data_dir = pattern;

    // A stored settings file, so get_settings reads and parses a real record.
    auto stored = bench().call("set_settings", json{{"teamId", "ABCDE12345"}, {"bundlePrefix", "com.example"}});
    if (!stored) {
        std::fprintf(stderr, "set_settings: %s\n", stored.error().c_str());
        std::filesystem::remove_all(g_data_dir);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    int status = benchmark::ReportUnrecognizedArguments(argc, argv) ? 1 : 0;
    if (status == 0)
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_data_dir);
    return status;
}
