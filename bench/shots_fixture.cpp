// Lays out a project with screenshots for the list_shots measurement: a
// project named "Bench Shots" in the data folder that XDG_DATA_HOME gives,
// and COUNT PNG screenshots of WIDTH × HEIGHT in its shots folder. Prints
// the project's id and the screenshots' total size.
//
//   shots_fixture COUNT WIDTH HEIGHT
//   -> id=.. files=.. bytes=..

#include "core/app.h"
#include "core/project_store.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include "standins/standin.h"

#include <cstdio>
#include <cstdlib>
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
    std::printf("id=%s files=%d bytes=%zu\n", project->id.c_str(), count, bytes);
    app.shutdown();
    return 0;
}
