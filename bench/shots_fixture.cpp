// Lays out a project with screenshots for the list_shots measurement: a
// project named "Bench Shots" in the data folder that XDG_DATA_HOME gives,
// and COUNT PNG screenshots of WIDTH × HEIGHT in its shots folder. Prints
// the project's id and the screenshots' total size, and the floor for
// list_shots: reading every file and base64-encoding it in this one process
// (the median of 9 rounds).
//
//   shots_fixture COUNT WIDTH HEIGHT
//   -> id=.. files=.. bytes=.. encode_ms=..

#include "core/app.h"
#include "core/project.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include "standins/standin.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// A picture like a screen: flat bands of colour, with a grain over a third
// of the rows so the file is about the size of a real capture.
std::string screen_png(uint32_t width, uint32_t height, uint32_t seed)
{
    std::vector<standin::png::Rgb> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back({uint8_t(40 + i / 4), uint8_t(20 + i / 8), uint8_t(200 - i / 5)});
    std::minstd_rand noise(seed);
    return standin::png::encode(width, height, palette, [&](uint32_t, uint32_t y) -> uint8_t {
        auto band = uint8_t((y * 7 / height) * 32);
        return (y / 64) % 3 == 0 ? uint8_t(band + noise() % 24) : band;
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: shots_fixture COUNT WIDTH HEIGHT\n");
        return 2;
    }
    int count = std::atoi(argv[1]);
    auto width = uint32_t(std::atol(argv[2]));
    auto height = uint32_t(std::atol(argv[3]));
    app::App app;
    app.data_dir = paths::data_dir();
    auto project = project::create_project(app, "Bench Shots");
    if (!project) {
        std::fprintf(stderr, "shots_fixture: %s\n", project.error().c_str());
        return 1;
    }
    auto shots = app.data_dir / "projects" / project->id / "workspace" / ".tallox-build" / "screenshots";
    std::filesystem::create_directories(shots);
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        auto png = screen_png(width, height, uint32_t(i + 1));
        bytes += png.size();
        auto name = "shot-" + std::to_string(1765000000000 + i) + ".png";
        if (!fs::write_atomic(shots / name, png)) {
            std::fprintf(stderr, "shots_fixture: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    // The floor does only that work: each file read whole into one buffer
    // and encoded into another, both kept from file to file and round to
    // round, so no round pays for fresh memory.
    std::string file, text;
    std::vector<double> rounds;
    for (int round = 0; round < 9; ++round) {
        auto start = std::chrono::steady_clock::now();
        size_t encoded = 0;
        for (const auto& entry : std::filesystem::directory_iterator(shots)) {
            std::ifstream in(entry.path(), std::ios::binary);
            file.resize(size_t(entry.file_size()));
            if (!in.read(file.data(), std::streamsize(file.size())))
                return 1;
            text.resize(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL));
            sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(file.data()),
                              file.size(), sodium_base64_VARIANT_ORIGINAL);
            encoded += text.size() - 1;
        }
        rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (encoded == 0)
            return 1;
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("id=%s files=%d bytes=%zu encode_ms=%.1f\n", project->id.c_str(), count, bytes, rounds[4]);
    app.shutdown();
    return 0;
}
