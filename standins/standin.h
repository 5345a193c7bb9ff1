#pragma once

// Small helpers the stand-ins for Xcode's tools share: scenario files, call
// logs, atomic writes, and a PNG writer (icons and screenshots need valid
// images, and the stand-ins must not depend on an image library).

#include "platform/json.h"

#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

namespace fs = std::filesystem;

inline std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

inline std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written beside the target and renamed over it, so a reader never sees half.
inline bool write_file(const fs::path& path, const std::string& content)
{
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    fs::path tmp = path;
    tmp += ".tmp-" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        if (!out.flush())
            return false;
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// The scenario named by an environment variable: a JSON object, or an empty
// object when the variable is unset. A scenario that cannot be read is a
// test's mistake, so it ends the tool loudly.
inline json load_scenario(const char* variable)
{
    auto path = env(variable);
    if (path.empty())
        return json::object();
    auto text = read_file(path);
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
    auto path = env(variable);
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
        put(stdout, read_file(it->get<std::string>()).value_or(""));
    if (auto it = s.find("stderr"); it != s.end() && it->is_string())
        put(stderr, it->get<std::string>());
    if (auto it = s.find("stderr_file"); it != s.end() && it->is_string())
        put(stderr, read_file(it->get<std::string>()).value_or(""));
    sleep_ms(s.value("sleep_ms", 0LL));
    if (s.value("hang", false))
        hang();
    if (auto it = s.find("exit"); it != s.end() && it->is_number_integer())
        return it->get<int>();
    return std::nullopt;
}

// A shared lock file for state kept in a folder, so two calls at once (a
// screenshot thread beside a launch) never lose each other's writes.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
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

inline uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Deflate with the fixed Huffman code, matching only runs of one repeated byte
// (distance 1). Flat-coloured images shrink to a few kilobytes that way.
class BitWriter {
public:
    void bits(uint32_t value, int count) // least significant bit first
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    void code(uint32_t code, int length) // Huffman codes go most significant bit first
    {
        for (int i = length - 1; i >= 0; --i)
            bit((code >> i) & 1);
    }
    std::vector<uint8_t> finish()
    {
        if (m_used)
            m_out.push_back(m_byte);
        m_byte = 0;
        m_used = 0;
        return std::move(m_out);
    }

private:
    void bit(uint32_t b)
    {
        m_byte |= uint8_t(b << m_used);
        if (++m_used == 8) {
            m_out.push_back(m_byte);
            m_byte = 0;
            m_used = 0;
        }
    }
    std::vector<uint8_t> m_out;
    uint8_t m_byte = 0;
    int m_used = 0;
};

inline void put_symbol(BitWriter& w, int symbol)
{
    if (symbol <= 143)
        w.code(0x30 + symbol, 8);
    else if (symbol <= 255)
        w.code(0x190 + (symbol - 144), 9);
    else if (symbol <= 279)
        w.code(symbol - 256, 7);
    else
        w.code(0xC0 + (symbol - 280), 8);
}

inline void put_length(BitWriter& w, int length) // 3..258
{
    static const int base[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                               35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int i = 28;
    while (base[i] > length)
        --i;
    put_symbol(w, 257 + i);
    w.bits(uint32_t(length - base[i]), extra[i]);
    w.code(0, 5); // distance code 0: distance 1
}

inline std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data)
{
    BitWriter w;
    w.bits(1, 1); // final block
    w.bits(1, 2); // fixed Huffman
    size_t i = 0;
    while (i < data.size()) {
        put_symbol(w, data[i]);
        size_t run = 0;
        while (i + 1 + run < data.size() && data[i + 1 + run] == data[i] && run < 258)
            ++run;
        ++i;
        if (run >= 3) {
            put_length(w, int(run));
            i += run;
        }
    }
    put_symbol(w, 256);
    auto body = w.finish();

    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    uint32_t adler = (b << 16) | a;
    std::vector<uint8_t> out;
    out.reserve(body.size() + 6);
    out.push_back(0x78);
    out.push_back(0x01);
    for (uint8_t byte : body)
        out.push_back(byte);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(adler >> shift));
    return out;
}

inline void put_chunk(std::string& out, const char* type, const std::vector<uint8_t>& data)
{
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(char(uint8_t(v >> shift)));
    };
    be32(uint32_t(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.append(reinterpret_cast<const char*>(typed.data()), typed.size());
    be32(crc32(typed.data(), typed.size()));
}

// An 8-bit palette image: `pixel(x, y)` answers an index into `palette`.
inline std::string encode(uint32_t width, uint32_t height, const std::vector<Rgb>& palette,
                          const std::function<uint8_t(uint32_t, uint32_t)>& pixel)
{
    std::string out = "\x89PNG\r\n\x1a\n";
    std::vector<uint8_t> header;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(uint8_t(v >> shift));
    header.insert(header.end(), {8, 3, 0, 0, 0}); // depth 8, palette, no interlace
    put_chunk(out, "IHDR", header);
    std::vector<uint8_t> plte;
    for (auto& c : palette)
        plte.insert(plte.end(), c.begin(), c.end());
    put_chunk(out, "PLTE", plte);
    std::vector<uint8_t> raw;
    raw.reserve(size_t(width + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        for (uint32_t x = 0; x < width; ++x)
            raw.push_back(pixel(x, y));
    }
    put_chunk(out, "IDAT", zlib_compress(raw));
    put_chunk(out, "IEND", {});
    return out;
}

} // namespace png

} // namespace standin
