#pragma once

#include "platform/result.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

// Release signatures in minisign's format. Only the prehashed kind is
// accepted: the file is hashed as it streams by, so a large package never
// has to sit in memory, and the legacy kind (a signature over the whole
// file) is refused outright.
namespace update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The key from its base64 line ("RW…"), or from the base64 of the whole
// two-line key file, as the configuration carries it.
Result<PublicKey> parse_public_key(std::string_view text);

// Checks `signature` (the whole .minisig text) against `file` and `key`:
// the kind, the key id, the signature over the file's BLAKE2b-512 hash, and
// the global signature over that signature and the trusted comment, in that
// order. Answers the trusted comment, which is only read once it verified.
Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature, const PublicKey& key);

} // namespace update
