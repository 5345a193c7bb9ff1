// Stand-in for `swift` running a script: `swift SCRIPT ARG...`. It plays the
// job of the placeholder-icon script (templates/icon_gen.swift): with the
// arguments SCRIPT NAME OUTPUT it writes a 1024x1024 PNG to OUTPUT, a colour
// chosen from the name with the name's first letter drawn large.
//
// Environment:
//   TALLOX_SWIFT_SCENARIO  JSON file (all keys optional): "stdout", "stderr"
//                          (or "stdout_file", "stderr_file"), "sleep_ms",
//                          "hang", "exit" (a non-zero status writes nothing),
//                          "write": false to exit 0 without writing the PNG
//   TALLOX_SWIFT_LOG       file that gets one JSON line per call: the array
//                          of arguments

#include "standin.h"

#include <cctype>
#include <map>

namespace stdfs = std::filesystem;
using standin::put;

namespace {

// A 5x7 bitmap font for the letter drawn on the icon.
const std::map<char, std::array<const char*, 7>> k_glyphs = {
    {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {'C', {"01111", "10000", "10000", "10000", "10000", "10000", "01111"}},
    {'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
    {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
    {'F', {"11111", "10000", "10000", "11110", "10000", "10000", "10000"}},
    {'G', {"01111", "10000", "10000", "10011", "10001", "10001", "01111"}},
    {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
    {'I', {"11111", "00100", "00100", "00100", "00100", "00100", "11111"}},
    {'J', {"00111", "00010", "00010", "00010", "00010", "10010", "01100"}},
    {'K', {"10001", "10010", "10100", "11000", "10100", "10010", "10001"}},
    {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
    {'M', {"10001", "11011", "10101", "10101", "10001", "10001", "10001"}},
    {'N', {"10001", "11001", "10101", "10011", "10001", "10001", "10001"}},
    {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'P', {"11110", "10001", "10001", "11110", "10000", "10000", "10000"}},
    {'Q', {"01110", "10001", "10001", "10001", "10101", "10010", "01101"}},
    {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
    {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
    {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
    {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
    {'V', {"10001", "10001", "10001", "10001", "10001", "01010", "00100"}},
    {'W', {"10001", "10001", "10001", "10101", "10101", "10101", "01010"}},
    {'X', {"10001", "10001", "01010", "00100", "01010", "10001", "10001"}},
    {'Y', {"10001", "10001", "01010", "00100", "00100", "00100", "00100"}},
    {'Z', {"11111", "00001", "00010", "00100", "01000", "10000", "11111"}},
    {'0', {"01110", "10001", "10011", "10101", "11001", "10001", "01110"}},
    {'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
    {'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
    {'3', {"11110", "00001", "00001", "01110", "00001", "00001", "11110"}},
    {'4', {"00010", "00110", "01010", "10010", "11111", "00010", "00010"}},
    {'5', {"11111", "10000", "11110", "00001", "00001", "10001", "01110"}},
    {'6', {"00110", "01000", "10000", "11110", "10001", "10001", "01110"}},
    {'7', {"11111", "00001", "00010", "00100", "01000", "01000", "01000"}},
    {'8', {"01110", "10001", "10001", "01110", "10001", "10001", "01110"}},
    {'9', {"01110", "10001", "10001", "01111", "00001", "00010", "01100"}},
};

// Answers the icon's PNG bytes, or an empty string when encoding fails; the same name always gives
// the same image.
std::string icon_png(const std::string& name)
{
    // Two colours picked from the name, blended top to bottom in 64 steps.
    static const std::vector<std::pair<standin::png::Rgb, standin::png::Rgb>> pairs = {
        {{79, 70, 229}, {147, 51, 234}}, {{14, 165, 233}, {37, 99, 235}}, {{16, 185, 129}, {5, 150, 105}},
        {{245, 158, 11}, {234, 88, 12}}, {{236, 72, 153}, {190, 24, 93}}, {{100, 116, 139}, {51, 65, 85}}};
    // A 32-bit hash of the name's bytes. Each byte is XORed in, then the value is multiplied,
    // wrapping modulo 2^32. An empty name keeps the starting value.
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    // The hash modulo the six pairs picks the gradient, so a given name always keeps its colours.
    auto [top, bottom] = pairs[hash % pairs.size()];

    std::vector<standin::png::Rgb> palette;
    // Palette entries 0 to 63 run from the top colour to the bottom one.
    for (int i = 0; i < 64; ++i) {
        standin::png::Rgb c;
        for (int k = 0; k < 3; ++k)
            c[k] = uint8_t(top[k] + (int(bottom[k]) - int(top[k])) * i / 63);
        palette.push_back(c);
    }
    // The letter's colour goes last, at index 64, after the 64 gradient entries, so no gradient
    // pixel can take it.
    const uint8_t white = uint8_t(palette.size());
    palette.push_back({255, 255, 255});

    // The first letter or digit of the name, upper-cased to match the glyph keys. It stays 0 when
    // the name has none, and 0 has no glyph.
    char letter = 0;
    for (unsigned char c : name)
        if (std::isalnum(c)) {
            letter = char(std::toupper(c));
            break;
        }
    auto glyph = k_glyphs.find(letter);

    // With 72-pixel cells the glyph is centred: left = (1024 - 360) / 2 = 332 and top = (1024 -
    // 504) / 2 = 260.
    const uint32_t size = 1024, cell = 72; // the glyph covers 360 x 504
    const uint32_t left = (size - 5 * cell) / 2, top_edge = (size - 7 * cell) / 2;
    return standin::png::encode(size, size, palette, [&](uint32_t x, uint32_t y) -> uint8_t {
        if (glyph != k_glyphs.end()) {
            // Inside the glyph box, the cell under a pixel is its offset divided by 72. Pixel
            // (400, 300) falls in row (300-260)/72 = 0 and column (400-332)/72 = 0.
            if (x >= left && x < left + 5 * cell && y >= top_edge && y < top_edge + 7 * cell)
                if (glyph->second[(y - top_edge) / cell][(x - left) / cell] == '1')
                    return white;
        } else {
            // No drawable letter: a white disc.
            int dx = int(x) - 512, dy = int(y) - 512;
            // A radius of 220 pixels around the centre pixel (512, 512).
            if (dx * dx + dy * dy < 220 * 220)
                return white;
        }
        // Background: the row picks its gradient step, y * 64 / 1024, so each band is 16 rows high
        // and row 1023 gets index 63.
        return uint8_t(y * 64 / size);
    });
}

} // namespace

int main(int argc, char** argv)
{
    // Every call is logged first, even a --version or a failing one, so a test sees all attempts.
    standin::append_log_line("TALLOX_SWIFT_LOG", standin::argv_json(argc, argv));
    json scenario = standin::load_scenario("TALLOX_SWIFT_SCENARIO");
    // The scenario is already loaded here, so an unreadable scenario ends even a version query
    // with status 70.
    if (argc >= 2 && std::string(argv[1]) == "--version") {
        put(stdout,
            "swift-driver version: 1.127.14.1 Apple Swift version 6.2 "
            "(swiftlang-6.2.0.19.9)\n"
            "Target: arm64-apple-macosx26.0\n");
        return 0;
    }
    if (argc < 2) {
        put(stderr, "error: the swift stand-in only runs scripts: swift SCRIPT [ARG...]\n");
        return 1;
    }
    // The script itself is never run; it only has to exist as a regular file.
    if (!stdfs::is_regular_file(argv[1])) {
        put(stderr, std::string("error: no such file or directory: '") + argv[1] + "'\n");
        return 1;
    }
    // The scenario's outputs come before the argument check. A non-zero exit ends the run before
    // any usage message or PNG, while exit 0 or no exit carries on.
    auto status = standin::play_outputs(scenario);
    if (status && *status != 0)
        return *status;
    // NAME and OUTPUT are argv[2] and argv[3]; with fewer arguments the usage line of
    // icon_gen.swift and status 2 are given.
    if (argc < 4) {
        put(stderr, "usage: icon_gen.swift <app name> <output.png>\n");
        return 2;
    }
    // "write": false skips the image but still succeeds.
    if (!scenario.value("write", true))
        return 0;
    auto png = icon_png(argv[2]);
    // An empty encoding counts as a write failure, so nothing is written to OUTPUT.
    if (png.empty() || !standin::write_file(argv[3], png)) {
        put(stderr, std::string("icon_gen: cannot write ") + argv[3] + "\n");
        return 1;
    }
    return 0;
}
