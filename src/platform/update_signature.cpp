/*
 * Checks release signatures in minisign's format with libsodium. parse_public_key takes the key
 * from a base64 key line or from the base64 of a whole key file. verify_file splits the .minisig
 * text into four lines, checks the signature's kind and key id, and streams the file through
 * BLAKE2b in hash_file. It then verifies the Ed25519 signature over that digest and, last, the
 * global signature over the signature bytes and the trusted comment. Both public functions start
 * libsodium before any other call.
 */
#include "platform/update_signature.h"

#include "platform/base64.h"
#include "platform/fd.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace update {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view prehashed_kind = "ED";
constexpr std::string_view key_kind = "Ed";
// Decoded key line: a two-byte kind, an eight-byte key id, then the public key, which
// key_from_line copies from offsets 2 and 10.
constexpr size_t key_line_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// Decoded signature line, laid out the same with the signature in place of the key; verify_file
// reads the signature from offset 10.
constexpr size_t signature_line_bytes = 2 + 8 + crypto_sign_BYTES;

// The text's lines without their line feeds; one final line feed is allowed.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    // Removing one final line feed keeps "a\nb\n" at two lines; a second final line feed still
    // yields an empty last line, which the callers' exact line counts refuse.
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    while (true) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A carriage return before the line feed is dropped, so CRLF text parses the same.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The last piece has no line feed after it; an empty text still yields one empty line.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<PublicKey> key_from_line(std::string_view line)
{
    auto bytes = base64::decode(line);
    // Length and kind are checked before the fixed offsets below are read, so the copies stay
    // inside the decoded bytes.
    if (!bytes || bytes->size() != key_line_bytes || std::string_view(*bytes).substr(0, 2) != key_kind)
        return fail("not a minisign public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> hash_file(const std::filesystem::path& file)
{
    fd::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(std::strerror(errno));
    crypto_generichash_state state;
    // No key, and the largest output size, the same size as the returned array that verify_file
    // checks the signature against.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::strerror(errno));
        if (n == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), size_t(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view text)
{
    // sodium_init reports success as 0 or 1, so only a negative value fails.
    if (sodium_init() < 0)
        return fail("libsodium could not start");
    // A bare key line is tried first; only when that fails is the text decoded as a whole key
    // file.
    if (auto key = key_from_line(text))
        return key;
    // The base64 of a whole key file: its second line is the key.
    auto file = base64::decode(text);
    if (!file)
        return fail("not a minisign public key");
    auto lines = lines_of(*file);
    // A key file must be exactly an untrusted-comment line followed by the key line.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return fail("not a minisign public key");
    return key_from_line(lines[1]);
}

Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature, const PublicKey& key)
{
    if (sodium_init() < 0)
        return fail("libsodium could not start");
    auto lines = lines_of(signature);
    // Required order: untrusted comment, signature line, trusted comment, global signature; both
    // decoded parts are size-checked before any offset is read.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("not a minisign signature");
    auto sig = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    if (!sig || sig->size() != signature_line_bytes || !global || global->size() != crypto_sign_BYTES)
        return fail("not a minisign signature");
    // Only the prehashed kind passes, since the check below signs the digest and not the file's
    // bytes.
    if (std::string_view(*sig).substr(0, 2) != prehashed_kind)
        return fail("the signature is not of the prehashed kind");
    // Comparing key ids first gives a clearer error and skips hashing the file for a signature
    // made with another key.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return fail("the signature was made with another key");

    // TRY passes hash_file's open or read error on unchanged.
    auto digest = TRY(hash_file(file));
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key.key.data()) != 0)
        return fail("the signature does not match the file");

    // The global signature covers the raw signature bytes followed by the comment after its
    // prefix; the comment is returned only after both verifications pass.
    std::string comment(lines[2].substr(trusted_prefix.size()));
    std::string signed_part(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data())
        != 0)
        return fail("the trusted comment's signature does not match");
    return comment;
}

} // namespace update
