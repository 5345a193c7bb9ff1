// The one JSON reader against the library's own parsers on the same text:
// objects of many small keys (a body of 100,000 keys, and as many as the
// reader takes: about 14 MiB of them),
// a list of small records, and keys chosen to collide under an unseeded
// hash. The ordered library type is the quadratic case the reader avoids;
// the plain (sorted) type is the yardstick.

#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>

namespace {

std::string many_keys(size_t count)
{
    std::string out = "{";
    for (size_t i = 0; i < count; ++i)
        out += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}";
}

std::string records(size_t count)
{
    std::string out = "[";
    for (size_t i = 0; i < count; ++i)
        out += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i)
            + R"(","name":"Project","created_at":"2024-01-01T00:00:00Z","done":true,"size":12.5})";
    return out + "]";
}

// Keys that an unseeded hash would put on one slot of the reader's index
// (std::hash cut to 32 bits, as it once was, for an index of 16,384 slots):
// reading them is linear only because the index's hash is seeded per
// process. Found by trying names, so made once, when first asked for.
std::string colliding_keys()
{
    constexpr size_t count = 8192;
    constexpr uint32_t mask = 16384 - 1;
    std::string out = "{";
    size_t found = 0;
    for (uint64_t n = 0; found < count; ++n) {
        std::string key = "k" + std::to_string(n);
        const size_t hash = std::hash<std::string_view>{}(key);
        if ((uint32_t(hash ^ (hash >> 32)) & mask) != 0)
            continue;
        out += (found++ ? ",\"" : "\"") + key + "\":0";
    }
    return out + "}";
}

const std::string& text_for(int which)
{
    static const std::string texts[] = {many_keys(100000), many_keys(json_io::max_values - 1), records(100000)};
    if (which == 3) {
        static const std::string colliding = colliding_keys();
        return colliding;
    }
    return texts[which];
}

void reader(benchmark::State& state)
{
    const std::string& text = text_for(int(state.range(0)));
    for (auto _ : state) {
        auto value = json_io::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void plain_library(benchmark::State& state)
{
    const std::string& text = text_for(int(state.range(0)));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Quadratic: only the 100,000 keys, once, to show what the reader saves.
void ordered_library(benchmark::State& state)
{
    const std::string& text = text_for(0);
    for (auto _ : state) {
        auto value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
    }
}

} // namespace

// 0: 100,000 keys; 1: the most keys an object may hold; 2: 100,000 records; 3: 8,192 keys
// chosen to collide under an unseeded hash.
BENCHMARK(reader)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_library)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ordered_library)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
