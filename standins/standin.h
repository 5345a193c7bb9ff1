#pragma once

// What the stand-ins for Xcode's tools share beyond the platform helpers:
// scenario files, call logs, the folder lock of their state, and PNG images
// (icons and screenshots must be valid images).

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/paths.h"

#include <png.h>
#include <sys/file.h>

#include <array>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace standin {

namespace stdfs = std::filesystem;

// Written whole and renamed into place. Unlike a stored file of the app, the
// folders on the way are made first: a tool writes where it is told.
inline bool write_file(const stdfs::path& path, std::string_view content)
{
    std::error_code ec;
    if (path.has_parent_path())
        stdfs::create_directories(path.parent_path(), ec);
    return fs::write_atomic(path, content).has_value();
}

// The scenario named by an environment variable: a JSON object, or an empty
// object when the variable is unset. A scenario that cannot be read is a
// test's mistake, so it ends the tool loudly.
inline json load_scenario(const char* variable)
{
    auto path = paths::env(variable);
    if (path.empty())
        return json::object();
    auto text = fs::read_file(path);
    if (!text) {
        std::cerr << "standin: cannot read scenario " << path << "\n";
        std::exit(70);
    }
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object()) {
        std::cerr << "standin: scenario " << path << " is not a JSON object\n";
        std::exit(70);
    }
    return parsed;
}

// Appends one line to the log named by an environment variable (when set),
// under an advisory lock so parallel calls never interleave.
inline void append_log_line(const char* variable, const json& line)
{
    auto path = paths::env(variable);
    if (path.empty())
        return;
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file)
        return;
    flock(fileno(file), LOCK_EX);
    auto text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    flock(fileno(file), LOCK_UN);
    std::fclose(file);
}

inline json argv_json(int argc, char** argv)
{
    json args = json::array();
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    return args;
}

inline void sleep_ms(long long ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] inline void hang()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

inline void put(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The parts of a scenario (or of one rule in it) that every stand-in honours:
//   "stdout" / "stderr"           text printed as is
//   "stdout_file" / "stderr_file" bytes of a file printed as is (for bytes a
//                                 JSON string cannot hold)
//   "sleep_ms"                    wait before exiting
//   "hang"                        never exit (until killed)
//   "exit"                        exit status
// Answers the exit status, or none when the scenario gives none.
inline std::optional<int> play_outputs(const json& s)
{
    if (auto it = s.find("stdout"); it != s.end() && it->is_string())
        put(stdout, it->get<std::string>());
    if (auto it = s.find("stdout_file"); it != s.end() && it->is_string())
        put(stdout, fs::read_file(it->get<std::string>()).value_or(""));
    if (auto it = s.find("stderr"); it != s.end() && it->is_string())
        put(stderr, it->get<std::string>());
    if (auto it = s.find("stderr_file"); it != s.end() && it->is_string())
        put(stderr, fs::read_file(it->get<std::string>()).value_or(""));
    sleep_ms(s.value("sleep_ms", 0LL));
    if (s.value("hang", false))
        hang();
    if (auto it = s.find("exit"); it != s.end() && it->is_number_integer())
        return it->get<int>();
    return std::nullopt;
}

// The first rule of the scenario's "rules" whose "match" (a list of strings)
// is a prefix of the arguments plays its outputs. Answers its exit status;
// -1 when the rule gives none (the normal behaviour follows); none when no
// rule matches.
inline std::optional<int> apply_rule(const json& scenario, const std::vector<std::string>& args)
{
    auto rules = scenario.find("rules");
    if (rules == scenario.end() || !rules->is_array())
        return std::nullopt;
    for (auto& rule : *rules) {
        auto match = rule.value("match", json::array());
        if (!match.is_array() || match.size() > args.size())
            continue;
        bool ok = true;
        for (size_t i = 0; i < match.size() && ok; ++i)
            ok = match[i].is_string() && match[i].get<std::string>() == args[i];
        if (ok)
            return play_outputs(rule).or_else([] { return std::optional<int>(-1); });
    }
    return std::nullopt;
}

// A shared lock file for state kept in a folder, so two calls at once (a
// screenshot thread beside a launch) never lose each other's writes.
class FolderLock {
public:
    explicit FolderLock(const stdfs::path& folder)
    {
        std::error_code ec;
        stdfs::create_directories(folder, ec);
        m_file = std::fopen((folder / ".lock").c_str(), "a");
        if (m_file)
            flock(fileno(m_file), LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_file) {
            flock(fileno(m_file), LOCK_UN);
            std::fclose(m_file);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::FILE* m_file = nullptr;
};

// ---- PNG --------------------------------------------------------------------

namespace png {

using Rgb = std::array<uint8_t, 3>;

// An 8-bit palette image: `pixel(x, y)` answers an index into `palette`.
// Empty when libpng gives up (it reports through longjmp; everything with a
// destructor is made before the jump target, so nothing is skipped).
inline std::string encode(uint32_t width, uint32_t height, const std::vector<Rgb>& palette,
                          const std::function<uint8_t(uint32_t, uint32_t)>& pixel)
{
    std::string out;
    std::vector<png_color> colours;
    for (const auto& c : palette)
        colours.push_back({c[0], c[1], c[2]});
    std::vector<png_byte> row(width);

    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!writer)
        return {};
    png_infop info = png_create_info_struct(writer);
    if (!info || setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return {};
    }
    png_set_write_fn(
        writer, &out,
        [](png_structp w, png_bytep data, size_t size) {
            static_cast<std::string*>(png_get_io_ptr(w))->append(reinterpret_cast<const char*>(data), size);
        },
        [](png_structp) {}); // libpng's default flush would take the string for a FILE
    png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(writer, info, colours.data(), int(colours.size()));
    png_write_info(writer, info);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
            row[x] = pixel(x, y);
        png_write_row(writer, row.data());
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return out;
}

} // namespace png

} // namespace standin
