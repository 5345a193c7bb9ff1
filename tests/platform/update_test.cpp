/*
 * Tests the update checks: comparing dotted version strings, reading the JSON release document for
 * one platform, parsing the public key and verifying a package file against its detached
 * signature. Each test runs a table of inputs through one update function and checks whether it
 * accepts or refuses each one. In the signature test, the release kit also asks minisign about
 * every case, so both tools must give the same verdict. The kit builds its own directory, key
 * pairs and signatures, so each signature test constructs one before anything else.
 */
#include "platform/update.h"

#include "platform/base64.h"

#include "release_kit.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using testing_support::read_file;
using testing_support::write_file;

TEST(UpdateVersion, ComparesGroupsAsNumbersAndRefusesAnythingElse)
{
    struct Case {
        const char* offered;
        bool newer_than_running;
    };
    const Case cases[] = {
        {"0.1.54", true},       {"0.1.100", true},
        {"0.2", true},          {"1", true},
        {"0.1.53.1", true},     {"999999999.0.0.0", true},
        {"0.1.53", false},      {"0.1.53.0", false},
        {"0.1.053", false},     {"0.1.52", false},
        {"0.0.999", false},     {"v0.2", false},
        {"0.1.54-beta", false}, {"0.1.54 ", false},
        {"0..54", false},       {".1", false},
        {"1.", false},          {"", false},
        {"1.2.3.4.5", false},   {"1.1.1.1.1.1.1.1.1.1.1.1", false},
        {"1234567890", false},  {"+1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::is_newer(c.offered, "0.1.53"), c.newer_than_running) << c.offered;
    // A running version that cannot be parsed also gives false, even when the offered one is
    // valid.
    EXPECT_FALSE(update::is_newer("0.1.54", "not a version"));
    EXPECT_EQ(update::parse_version("0.1.100"), (std::vector<uint32_t>{0, 1, 100}));
}

TEST(UpdateDocument, ReadsOnlyAWellFormedDocument)
{
    // The newlines are written as JSON escapes so the document carries the signature as one
    // string; reading must turn them back into real newlines.
    const std::string sig = "untrusted comment: x\\nRUQ\\ntrusted comment: y\\nAA==\\n";
    // Builds a document with a single linux-x86_64 package; the extra text goes just before the
    // top object's closing brace, which the refused cases use to add repeated or unknown top keys.
    auto doc = [&](const std::string& version, const std::string& package, const std::string& extra = "") {
        return R"({"version": ")" + version + R"(", "packages": {"linux-x86_64": )" + package + "}" + extra + "}";
    };
    const std::string good_package = R"({"url": "https://h/p.zip", "size": 1234, "signature": ")" + sig + R"("})";

    auto good = update::read_release(doc("0.1.54", good_package), "linux-x86_64");
    // The result has two layers: an outer failure means the document was refused, and an empty
    // inner value means no release for this platform.
    ASSERT_TRUE(good && *good) << (good ? "" : good.error());
    EXPECT_EQ((*good)->version, "0.1.54");
    EXPECT_EQ((*good)->package.url, "https://h/p.zip");
    EXPECT_EQ((*good)->package.size, 1234u);
    EXPECT_EQ((*good)->package.signature, "untrusted comment: x\nRUQ\ntrusted comment: y\nAA==\n");

    // A well-formed document without the asked platform is read successfully but yields no
    // release.
    auto elsewhere = update::read_release(doc("0.1.54", good_package), "linux-aarch64");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere) << "no package for our platform is no update";

    struct Case {
        const char* name;
        std::string text;
    };
    // Every case here differs from a good document in one way only. For example, "version not
    // text" has an empty packages object, so only the version's type can cause the refusal.
    const Case refused[] = {
        {"not JSON", "<html>update</html>"},
        {"two documents", doc("0.1.54", good_package) + "{}"},
        {"not an object", "[]"},
        {"repeated top key", doc("0.1.54", good_package, R"(, "version": "9.9.9")")},
        {"repeated package key",
         doc("0.1.54", R"({"url": "https://h/p.zip", "size": 1, "size": 2, "signature": "s"})")},
        {"unknown top key", doc("0.1.54", good_package, R"(, "notes": "hi")")},
        {"unknown package key", doc("0.1.54", R"({"url": "https://h/p.zip", "size": 1, "signature": "s", "x": 1})")},
        {"bad version", doc("v0.2", good_package)},
        {"version not text", R"({"version": 54, "packages": {}})"},
        {"size zero", doc("0.1.54", R"({"url": "https://h/p.zip", "size": 0, "signature": "s"})")},
        {"size huge", doc("0.1.54", R"({"url": "https://h/p.zip", "size": 1099511627776, "signature": "s"})")},
        {"size negative", doc("0.1.54", R"({"url": "https://h/p.zip", "size": -5, "signature": "s"})")},
        {"size as text", doc("0.1.54", R"({"url": "https://h/p.zip", "size": "5", "signature": "s"})")},
        {"size fractional", doc("0.1.54", R"({"url": "https://h/p.zip", "size": 5.5, "signature": "s"})")},
        {"no signature", doc("0.1.54", R"({"url": "https://h/p.zip", "size": 5})")},
        {"package not an object", doc("0.1.54", R"("https://h/p.zip")")},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(update::read_release(c.text, "linux-x86_64")) << c.name;
}

// minisign decides every case the same way we do.
TEST(UpdateSignature, AgreesWithMinisignOnEveryCase)
{
    // The kit supplies a scratch directory, a trusted and an other key pair, signing, and a
    // minisign check.
    release_kit::Kit kit;
    auto file = kit.dir() / "package.zip";
    write_file(file, std::string(100000, 'p'));
    const std::string comment = "version:0.1.54 target:linux-x86_64";
    // The signature text has four newline-ended lines: untrusted comment, signature, trusted
    // comment, global signature.
    auto good = kit.sign(file, comment, kit.trusted);
    auto key = update::parse_public_key(kit.trusted.public_line());
    ASSERT_TRUE(key) << key.error();

    // Splits on newlines and drops anything after the last one; join puts a newline after every
    // part, so join(lines(good)) gives back good.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    };
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& part : parts)
            out += part + "\n";
        return out;
    };
    auto with_line = [&](size_t index, const std::string& line) {
        auto parts = lines(good);
        parts[index] = line;
        return join(parts);
    };
    // The signature line with another key id (bytes 2 to 9 of its base64).
    auto other_id = [&] {
        auto line = lines(good)[1];
        // Every four base64 characters carry three bytes, so character 4 holds the top bits of
        // byte 3 and changes only the key id. Picking A or B ensures the character really changes.
        line[4] = line[4] == 'A' ? 'B' : 'A';
        return with_line(1, line);
    }();
    auto other_file = kit.dir() / "other.zip";
    write_file(other_file, std::string(100000, 'q'));

    struct Case {
        const char* name;
        std::string signature;
        bool accepted;
    };
    // Only the untrusted comment is outside the signed data, so editing it is the one change that
    // is still accepted.
    const Case cases[] = {
        {"genuine", good, true},
        {"untrusted comment edited", with_line(0, "untrusted comment: anything at all"), true},
        {"another key", kit.sign(file, comment, kit.other), false},
        {"legacy kind", kit.sign(file, comment, kit.trusted, true), false},
        {"trusted comment edited", with_line(2, "trusted comment: version:0.1.99 target:linux-x86_64"), false},
        {"wrong key id", other_id, false},
        {"for another file", kit.sign(other_file, comment, kit.trusted), false},
        {"garbage", "this is not a signature\n", false},
        {"empty", "", false},
        {"last line missing", join({lines(good)[0], lines(good)[1], lines(good)[2]}), false},
        {"untrusted line missing", join({lines(good)[1], lines(good)[2], lines(good)[3]}), false},
        {"signature line not base64", with_line(1, "RUQ!!!!"), false},
        {"global signature garbled", with_line(3, std::string(88, 'A')), false},
    };
    for (const auto& c : cases) {
        // On success verify_file returns the trusted comment, which must equal the comment that
        // was signed.
        auto ours = update::verify_file(file, c.signature, *key);
        EXPECT_EQ(bool(ours), c.accepted) << c.name;
        EXPECT_EQ(bool(ours), kit.minisign_accepts(file, c.signature)) << c.name;
        if (ours) {
            EXPECT_EQ(*ours, comment) << c.name;
        }
    }
}

// A key given as its line or as the base64 of the whole key file must yield the same key and key
// id.
TEST(UpdateSignature, ReadsTheKeyAsALineOrAsTheWholeKeyFile)
{
    release_kit::Kit kit;
    auto line = update::parse_public_key(kit.trusted.public_line());
    auto whole = update::parse_public_key(base64::encode(read_file(kit.trusted.public_file)));
    ASSERT_TRUE(line && whole);
    EXPECT_EQ(line->key, whole->key);
    EXPECT_EQ(line->key_id, whole->key_id);
    // Empty text, a short base64 string and text that is not base64 are all refused.
    EXPECT_FALSE(update::parse_public_key(""));
    EXPECT_FALSE(update::parse_public_key("RWQ="));
    EXPECT_FALSE(update::parse_public_key("not base64 at all"));
}

} // namespace
