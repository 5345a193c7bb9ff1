/*
 * Builds a zip archive in memory with each entry stored uncompressed. For every entry, zip_of
 * appends a local header, name and data to one buffer, and a matching central-directory record
 * pointing back at that header to another. After the loop the directory follows the bodies and an
 * end record closes the archive.
 */
#pragma once

// Writes small zip archives entry by entry, including the hostile ones a
// real tool would not make: any name, any Unix mode, any claimed size.

#include <cstdint>
#include <string>
#include <vector>

namespace cloud_test {

struct ZipEntry {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;            // S_IFREG | 0644; 0120777 a link, 010644 a FIFO
    uint32_t claimed_size = UINT32_MAX; // UINT32_MAX: the data's own size
    uint8_t host = 3;                   // the writer the entry names: 3 Unix, 16 BeOS, 5 Atari, ...
};

// This is standard reflected CRC-32. The mask 0 - (crc & 1) is all ones only when the low bit is
// set, so the polynomial is XORed in without a branch.
inline uint32_t crc32_of(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

inline std::string zip_of(const std::vector<ZipEntry>& entries)
{
    auto put16 = [](std::string& out, uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string& out, uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };
    std::string body, central;
    for (const auto& e : entries) {
        // This is taken before the header is appended, so it is where this entry's header begins,
        // which the central record repeats.
        uint32_t offset = static_cast<uint32_t>(body.size());
        uint32_t crc = crc32_of(e.data);
        uint32_t size = static_cast<uint32_t>(e.data.size());
        uint32_t claimed = e.claimed_size == UINT32_MAX ? size : e.claimed_size;
        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, 0);
        put16(body, 0);
        put16(body, 0);
        put16(body, 0x21);
        put32(body, crc);
        // The stored size is always the data's real length; only the uncompressed size after it
        // carries the claim.
        put32(body, size);
        put32(body, claimed);
        put16(body, static_cast<uint32_t>(e.name.size()));
        put16(body, 0);
        body += e.name;
        body += e.data;
        put32(central, 0x02014b50);
        put16(central, (uint32_t(e.host) << 8) | 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, claimed);
        put16(central, static_cast<uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The Unix mode sits in the upper 16 bits of the external attributes: 0120777 becomes
        // 0xA1FF0000.
        put32(central, e.mode << 16);
        put32(central, offset);
        central += e.name;
    }
    std::string out = body + central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    // The directory begins right after the last entry, so its offset is the body's length.
    put32(out, static_cast<uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

} // namespace cloud_test
