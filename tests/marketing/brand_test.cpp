/*
 * Tests the brand kit helpers: the byte-exact brand prompt, the lenient reading of an AI reply
 * into a BrandKit with a cleanup rule for each field, and what usable means. They also check the
 * strict file round trip through save_brand and load_brand, and the error texts of kit_from_json.
 * Replies are forgiving, so bad fields become empty. The stored file is strict, and any fault
 * fails the whole read with an error naming brand.json.
 */
#include "marketing/brand.h"

#include "marketing_env.h"

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

const std::string request_text =
    " Return ONLY a JSON object with exactly these keys: \"palette\" (array of 4-5 hex color strings like "
    "\"#1F1F1F\" that work well together; the first is the primary brand color), \"headingFont\" (a real font family "
    "name for headings), \"bodyFont\" (a real font family name for body text), \"voice\" (one sentence describing "
    "the brand's tone of voice), \"tagline\" (a punchy tagline, max 8 words), \"handle\" (a lowercase social handle "
    "without the @ and without spaces), \"profileName\" (the display name for a social profile), \"bio\" (a social "
    "profile bio, max 150 characters, may use 1-2 emojis). Output JSON only, no code fences.";

const std::string head = "You are a brand designer. Create a brand and social identity for an iOS app called \"";

// The values follow the field order palette, headingFont, bodyFont, voice, tagline, handle,
// profileName and bio. The bio ends in a four-byte UTF-8 character, so the round trip covers
// non-ASCII text.
brand::BrandKit full_kit()
{
    return {{"#112233", "#AABBCC"}, "Inter",   "Source Serif", "Warm and direct.",
            "Count every step",     "stepper", "Stepper",      "Walk more \xF0\x9F\x9A\xB6"};
}

} // namespace

// An idea is trimmed and followed by a period. The name's spaces and quotes are kept and not
// escaped.
TEST(BrandPrompt, ByteForByte)
{
    struct Case {
        std::string name, idea, expected;
    };
    const Case cases[] = {
        {"My App!", "", head + "My App!\"." + request_text},
        {"My App!", "  calm and playful \n", head + "My App!\". The app: calm and playful." + request_text},
        // The name goes in as stored; a concept of white space adds nothing.
        {" Spaced \"Name\" ", " \t\u3000", head + " Spaced \"Name\" \"." + request_text},
    };
    for (const auto& c : cases)
        EXPECT_EQ(brand::brand_prompt(c.name, c.idea), c.expected) << c.idea;
}

// The handle is trimmed, loses its leading at signs and spaces, and is lower-cased: "  @@My Cool
// App  " becomes "mycoolapp". Palette entries are trimmed, non-strings are dropped and empty
// strings stay. A palette that is not an array, or a font that is not a string, becomes empty.
TEST(ParseBrand, ReadsEachFieldByItsRule)
{
    auto kit = brand::parse_brand(R"(
        {"handle": "  @@My Cool App  ", "palette": ["  #1F1F1F ", 7, "", "#FFFFFF"], "extra": 1}  )");
    EXPECT_EQ(kit.handle, "mycoolapp");
    EXPECT_EQ(kit.palette, (std::vector<std::string>{"#1F1F1F", "", "#FFFFFF"}));
    EXPECT_EQ(kit.headingFont, "");
    EXPECT_EQ(kit.bio, "");

    kit = brand::parse_brand(R"({"palette": "#000", "headingFont": " Inter ", "bodyFont": 3, "voice": " Calm. ",
        "tagline": "\tGo\n", "handle": " @x\tY@ \u00C4pp", "profileName": " X ", "bio": " hi "})");
    EXPECT_EQ(kit.palette, std::vector<std::string>{});
    EXPECT_EQ(kit.headingFont, "Inter");
    EXPECT_EQ(kit.bodyFont, "");
    EXPECT_EQ(kit.voice, "Calm.");
    EXPECT_EQ(kit.tagline, "Go");
    // Only U+0020 goes; a tab inside stays, an at sign past the start stays.
    EXPECT_EQ(kit.handle, "x\ty@\u00E4pp");
    EXPECT_EQ(kit.profileName, "X");
    EXPECT_EQ(kit.bio, "hi");
}

// Anything other than a single whole JSON object gives the empty kit, which is never usable.
TEST(ParseBrand, AnythingButOneObjectIsTheEmptyKit)
{
    const std::string object = R"({"tagline": "Go"})";
    for (const std::string& text :
         {"```json\n" + object + "\n```", "Here you go: " + object, object + " thanks", std::string("[") + object + "]",
          std::string("42"), std::string(""), std::string("null"), std::string("\"text\"")}) {
        EXPECT_EQ(brand::parse_brand(text), brand::BrandKit{}) << text;
        EXPECT_FALSE(brand::usable(brand::parse_brand(text))) << text;
    }
    EXPECT_EQ(brand::parse_brand(object).tagline, "Go");
}

// A kit is usable only when some field is non-empty after cleanup. Blank palette entries and a
// handle of only at signs and spaces count as empty.
TEST(ParseBrand, UsableMeansSomethingIsNotEmpty)
{
    EXPECT_FALSE(brand::usable(brand::parse_brand(R"({"palette": ["", " "], "bio": "  ", "handle": "@@ "})")));
    EXPECT_TRUE(brand::usable(brand::parse_brand(R"({"palette": ["", "#000"]})")));
    EXPECT_TRUE(brand::usable(brand::parse_brand(R"({"bio": "b"})")));
}

// The file is compact JSON in field order and reads back equal, including the non-ASCII bio.
TEST(BrandFile, IsCompactInFieldOrderAndReadsBack)
{
    Env env;
    auto id = env.project();
    auto store = project::store(env.app()).value();
    ASSERT_TRUE(brand::save_brand(store, id, full_kit()));
    EXPECT_EQ(read_file(store.root / id / "brand.json"),
              R"({"palette":["#112233","#AABBCC"],"headingFont":"Inter","bodyFont":"Source Serif",)"
              R"("voice":"Warm and direct.","tagline":"Count every step","handle":"stepper","profileName":"Stepper",)"
              "\"bio\":\"Walk more \xF0\x9F\x9A\xB6\"}");
    EXPECT_EQ(brand::load_brand(store, id), full_kit());
}

// A failing case is marked by an expected empty kit. Leading white space and extra keys are
// accepted, and values are read as stored, so the handle "@E" is not cleaned. A missing bio, a
// repeated key, a non-string palette entry, a null field, an array wrapper, two objects, empty
// text and an invalid UTF-8 byte all fail.
TEST(BrandFile, ReadsWholeOrFailsNamingTheFile)
{
    const std::string good = R"({"palette":["red"],"headingFont":"a","bodyFont":"b","voice":"c","tagline":"d",)"
                             R"("handle":"@E","profileName":"f","bio":"g"})";
    const brand::BrandKit read{{"red"}, "a", "b", "c", "d", "@E", "f", "g"};
    struct Case {
        std::string file;
        brand::BrandKit expected;
    };
    const Case cases[] = {
        {good, read},
        {" \n" + good.substr(0, good.size() - 1) + R"(,"more":[1]})" + "\n", read},
        {R"({"palette":[],"headingFont":"a","bodyFont":"b","voice":"c","tagline":"d","handle":"e","profileName":"f"})",
         {}},
        {R"({"bio":"x",)" + good.substr(1), {}},
        {R"({"palette":["red",1],"headingFont":"a","bodyFont":"b","voice":"c","tagline":"d","handle":"e",)"
         R"("profileName":"f","bio":"g"})",
         {}},
        {R"({"palette":["red"],"headingFont":null,"bodyFont":"b","voice":"c","tagline":"d","handle":"e",)"
         R"("profileName":"f","bio":"g"})",
         {}},
        {"[" + good + "]", {}},
        {good + good, {}},
        {"", {}},
        {"{\"palette\":[\"\xFF\"]" + good.substr(good.find(',')), {}},
    };
    Env env;
    auto id = env.project();
    auto store = project::store(env.app()).value();
    for (const auto& c : cases) {
        write_file(store.root / id / "brand.json", c.file);
        auto got = brand::load_brand(store, id);
        if (c.expected == brand::BrandKit{}) {
            ASSERT_FALSE(got) << c.file;
            EXPECT_TRUE(got.error().starts_with("Couldn't read brand.json: ")) << got.error();
        } else {
            EXPECT_EQ(got, c.expected) << c.file;
        }
    }
    // A missing file, or a project that does not exist, reads as the empty kit, not as an error.
    std::filesystem::remove(store.root / id / "brand.json");
    EXPECT_EQ(brand::load_brand(store, id), brand::BrandKit{});
    EXPECT_EQ(brand::load_brand(store, "no-such-project"), brand::BrandKit{});
}

TEST(BrandFile, SavingWithoutTheProjectFolderFailsAndMakesNone)
{
    Env env;
    auto store = project::store(env.app()).value();
    auto saved = brand::save_brand(store, "gone", full_kit());
    ASSERT_FALSE(saved);
    // The error carries the system's own message for the missing folder.
    EXPECT_NE(saved.error().find("No such file or directory"), std::string::npos) << saved.error();
    EXPECT_FALSE(std::filesystem::exists(store.root / "gone"));
}

// kit_from_json names the first fault: a missing field by its name, and a wrong type by the type
// found and the type expected.
TEST(BrandKitRecord, StrictReadingNamesTheFault)
{
    auto value = brand::to_json(full_kit());
    EXPECT_EQ(brand::kit_from_json(value).value(), full_kit());
    auto without_bio = value;
    without_bio.erase("bio");
    EXPECT_EQ(brand::kit_from_json(without_bio).error(), "missing field `bio`");
    auto numeric = value;
    numeric["tagline"] = 5;
    EXPECT_EQ(brand::kit_from_json(numeric).error(), "invalid type: integer, expected a string");
    auto bad_colour = value;
    bad_colour["palette"] = json::array({"#000", nullptr});
    EXPECT_EQ(brand::kit_from_json(bad_colour).error(), "invalid type: null, expected a string");
}
