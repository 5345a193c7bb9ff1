/*
 * Tests the App Store listing helpers: building prompts from a name, a concept and competing apps,
 * reading the AI service's answers for metadata and keywords, and storing the copy in a project's
 * aso.json. The prompt tests compare whole strings built from the request texts below, so any
 * change of wording in the prompt builders must be made here too. Answer tests pair each input
 * with the parsed result or nullopt. File tests use a temporary project store whose habit-1 folder
 * the fixture creates.
 */
#include "marketing/aso.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The two requests as the AI service reads them, whole.
const std::string aso_request =
    R"( Return ONLY a JSON object with exactly these string keys: "title" (the App Store name, max 30 characters), )"
    R"("subtitle" (a short tagline shown under the name, max 30 characters), "description" (compelling, 2-3 short )"
    R"(plain-text paragraphs, no markdown), "promotional" (one punchy line, max 170 characters), "keywords" )"
    R"((comma-separated, no spaces after commas, max 100 characters total). Output JSON only, no code fences.)";
// keyword_prompt appends this request last, after any seed, competitor and web sections.
const std::string keyword_request =
    R"( Return ONLY a JSON object with exactly these keys: "keywords" (an array of up to 20 ranked keyword phrases, )"
    R"(1-3 words each, most valuable first, lowercase, no duplicates), "field" (the best comma-separated subset )"
    R"(that fits within 100 characters total, no spaces after commas). JSON only, no fences.)";
// The heading is emitted only when at least one app is left after filtering, and one line per app
// follows it.
const std::string competitor_heading = " Top-ranking similar apps on the App Store, to ground your keywords and "
                                       "positioning (inform yours, do NOT copy):\n";
// Each web line follows this heading on its own line, ending in a line feed.
const std::string web_heading = " How the web describes this space (real search vocabulary):\n";

// With the defaults, an app named Streaks renders as the block line "- Streaks (Health): Daily
// streaks.".
market::MarketApp store_app(std::string name, std::string genre = "Health", std::string description = "Daily streaks.")
{
    market::MarketApp a;
    a.name = std::move(name);
    a.genre = std::move(genre);
    a.description = std::move(description);
    return a;
}

// Seven eligible apps, A to G.
std::vector<market::MarketApp> seven()
{
    // Each app has a one-letter name, genre G and description d, so its line is "- A (G): d".
    // Seven apps are more than both the five-line block and the six-name keyword list hold.
    std::vector<market::MarketApp> apps;
    for (char c = 'A'; c <= 'G'; ++c)
        apps.push_back(store_app(std::string(1, c), "G", "d"));
    return apps;
}

aso::AsoContent copy(const char* title, const char* subtitle, const char* description, const char* promotional,
                     const char* keywords)
{
    return {title, subtitle, description, promotional, keywords};
}

} // namespace

TEST(AsoPrompt, ComposedOfNameConceptAndCompetitors)
{
    const std::string habit_line = "- Streaks (Health): Daily streaks.\n";
    struct Case {
        std::string name;
        std::string app_concept;
        std::vector<market::MarketApp> apps;
        std::string expected;
    };
    // A blank concept, even one made of tabs and line feeds, drops the "The app:" sentence. A
    // concept with text is trimmed and followed by a full stop.
    const Case cases[] = {
        {"Habit", "", {}, R"(Write App Store metadata for an iOS app called "Habit".)" + aso_request},
        {"Habit", " \n\t ", {}, R"(Write App Store metadata for an iOS app called "Habit".)" + aso_request},
        // The name goes in as stored; the concept trimmed.
        {" Habit \"Pro\"",
         "  tracks habits\n",
         {},
         R"(Write App Store metadata for an iOS app called " Habit "Pro"". The app: tracks habits.)" + aso_request},
        // The block's last line feed stands right before the request.
        {"Habit",
         "x",
         {store_app("Streaks")},
         R"(Write App Store metadata for an iOS app called "Habit". The app: x.)" + competitor_heading + habit_line
             + aso_request},
        // Only the own name differing in ASCII case and blank names are left out.
        {"Habit",
         "",
         {store_app("HABIT"), store_app(" \u3000"), store_app(""), store_app(" Habit", "", ""), store_app("Streaks")},
         R"(Write App Store metadata for an iOS app called "Habit".)" + competitor_heading + "- " + " Habit (): \n"
             + habit_line + aso_request},
    };
    // The block is built by competitor_context and passed in, so these cases also test its
    // filtering. An ideographic space counts as blank. " Habit" stays because its leading space
    // makes it differ from the own name, and its empty genre and description give " Habit (): ".
    for (const auto& c : cases)
        EXPECT_EQ(aso::aso_prompt(c.name, c.app_concept, aso::competitor_context(c.apps, c.name)), c.expected)
            << c.name << " / " << c.app_concept;
}

TEST(AsoPrompt, CompetitorBlockLines)
{
    // 300 characters, two bytes each, with line feeds early on: the short
    // description is the first 140 characters, line feeds as spaces, trimmed.
    std::string long_description = "\n\u00e9\u00e9\n";
    // The string starts at 6 bytes and each é adds 2, so it ends at exactly 600 bytes. The cut
    // counts characters, not bytes: 140 characters are a line feed, two é, a line feed and 136 é.
    // Once line feeds become spaces and the line is trimmed, only the inner space is left.
    while (long_description.size() < 600)
        long_description += "\u00e9";
    std::string short_description = "\u00e9\u00e9 ";
    for (int i = 0; i < 136; ++i)
        short_description += "\u00e9";
    struct Case {
        std::vector<market::MarketApp> apps;
        std::string expected;
    };
    // An empty list, or one that is all own name and blank names, gives an empty string with no
    // heading. Tabs inside a description survive, since only line feeds are replaced.
    const Case cases[] = {
        {{}, ""},
        {{store_app("Habit"), store_app("  ")}, ""},
        {{store_app("Long", "Books", long_description)},
         competitor_heading + "- Long (Books): " + short_description + "\n"},
        {{store_app("Tabs", "Utilities", "  one\ttwo  ")}, competitor_heading + "- Tabs (Utilities): one\ttwo\n"},
        // Five at most, in the given order.
        {seven(), competitor_heading + "- A (G): d\n- B (G): d\n- C (G): d\n- D (G): d\n- E (G): d\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aso::competitor_context(c.apps, "Habit"), c.expected);
}

TEST(KeywordPrompt, ComposedOfNameSeedCompetitorsAndWebLines)
{
    // The sections after this sentence always come in the order seed, competitors, web lines,
    // request.
    const std::string head = R"(Suggest App Store search keywords for an iOS app called "Habit".)";
    struct Case {
        std::string seed;
        std::vector<std::string> web;
        std::vector<market::MarketApp> apps;
        std::string expected;
    };
    // The seed is trimmed and ends with a full stop. Competitor names are kept as stored, so "
    // Tide " brings its own spaces. The own-name check ignores ASCII case, which drops "habit".
    const Case cases[] = {
        {"", {}, {}, head + keyword_request},
        {"  sleep, focus \n", {}, {}, head + " Seed terms from the user: sleep, focus." + keyword_request},
        // Six names at most, as stored; the own name and blank names are no competitors.
        {"",
         {},
         {store_app("habit"), store_app(" Tide "), store_app("\t")},
         head + " Competing apps:  Tide ." + keyword_request},
        {"", {}, seven(), head + " Competing apps: A, B, C, D, E, F." + keyword_request},
        {"",
         {"Habit tracker — build routines", "Streak apps"},
         {},
         head + web_heading + "Habit tracker — build routines\nStreak apps\n" + keyword_request},
        {"s",
         {"w"},
         {store_app("Z")},
         head + " Seed terms from the user: s. Competing apps: Z." + web_heading + "w\n" + keyword_request},
    };
    // "Habit" is passed in both name positions.
    for (const auto& c : cases)
        EXPECT_EQ(aso::keyword_prompt("Habit", c.seed, c.web, c.apps, "Habit"), c.expected) << c.seed;
}

TEST(AsoAnswer, ReadsTheCopyOrNothingUsable)
{
    // The value is 1 << 20 = 1,048,576 bytes of x, which must read as nothing usable.
    const std::string mega(1 << 20, 'x');
    struct Case {
        std::string answer;
        std::optional<aso::AsoContent> expected;
    };
    // Values are trimmed, unknown keys ignored and key order is free. A missing or mistyped key
    // gives an empty field. Code fences, or any text before or after the object, make the answer
    // unusable. An all-blank object is nullopt, so the fallback for a blank description applies
    // only when another field has text.
    const Case cases[] = {
        {R"({"title":" Habit ","subtitle":"s\n","description":"d","promotional":"p","keywords":"a,b","x":1})",
         copy("Habit", "s", "d", "p", "a,b")},
        {"\n  {\"promotional\": \"p\", \"description\": \"d\"}  ", copy("", "", "d", "p", "")},
        // Present but mistyped values read as empty.
        {R"({"title":7,"subtitle":null,"description":"d","promotional":["p"]})", copy("", "", "d", "", "")},
        // A blank description becomes the whole trimmed answer.
        {R"(  {"title":"T","description":"  "} )", copy("T", "", R"({"title":"T","description":"  "})", "", "")},
        // Nothing usable.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"```json\n{\"title\":\"T\",\"description\":\"d\"}\n```", std::nullopt},
        {"Here it is: {\"description\":\"d\"}", std::nullopt},
        {"{\"description\":\"d\"} Enjoy!", std::nullopt},
        {"[]", std::nullopt},
        {R"(["t","s","d","p","k"])", std::nullopt},
        {"42", std::nullopt},
        {"\"just text\"", std::nullopt},
        {"{}", std::nullopt},
        {R"({"title":" ","description":"","keywords":3})", std::nullopt},
        {mega, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aso::parse_aso(c.answer), c.expected) << c.answer.substr(0, 80);
}

TEST(KeywordAnswer, ReadsPhrasesAndFieldOrNothingUsable)
{
    // The answer holds 25 phrases, k0 to k24, and a 140-character field. Both go beyond the 20
    // phrases and 100 characters that the request asks for, yet the expected result keeps them
    // whole.
    std::string many = "{\"keywords\":[";
    std::vector<std::string> many_phrases;
    for (int i = 0; i < 25; ++i) {
        many_phrases.push_back("k" + std::to_string(i));
        many += (i ? ",\"" : "\"") + many_phrases.back() + "\"";
    }
    const std::string long_field(140, 'f');
    many += "],\"field\":\"" + long_field + "\"}";
    struct Case {
        std::string answer;
        std::optional<std::vector<std::string>> keywords; // none: nothing usable
        std::string field;
    };
    // Non-string and blank entries are dropped. Lower-casing follows Unicode: É becomes é, İ
    // becomes i plus a combining dot, and capital sigma becomes σ even at the end of a word. A
    // keywords value that is not an array reads as an empty list, and the answer is still usable
    // if the field has text.
    const Case cases[] = {
        // Trimmed and lower-cased, nothing removed as a duplicate.
        {R"({"keywords":["  Habit Tracker ",42,"","habit tracker",null],"field":" habit,streak "})",
         std::vector<std::string>{"habit tracker", "habit tracker"}, "habit,streak"},
        {R"({"keywords":["\u00c9COLE", "\u0130stanbul", "\u03a3\u039f\u03a6\u0399\u0391"]})",
         std::vector<std::string>{"\u00e9cole", "i\u0307stanbul", "\u03c3\u03bf\u03c6\u03b9\u03b1"}, ""},
        {many, many_phrases, long_field},
        {R"({"keywords":"a, b","field":"a,b"})", std::vector<std::string>{}, "a,b"},
        {R"({"keywords":[" ", 1],"field":"  "})", std::nullopt, ""},
        {R"({"keywords":[]})", std::nullopt, ""},
        {"```json\n{\"keywords\":[\"a\"]}\n```", std::nullopt, ""},
        {R"([{"keywords":["a"]}])", std::nullopt, ""},
        {"12", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto result = aso::parse_keywords(c.answer);
        // A mismatch in usability stops the case before the optionals are dereferenced.
        ASSERT_EQ(result.has_value(), c.keywords.has_value()) << c.answer;
        if (!result)
            continue;
        EXPECT_EQ(result->keywords, *c.keywords) << c.answer;
        EXPECT_EQ(result->field, c.field) << c.answer;
    }
}

TEST(KeywordAnswer, AnsweredKeywordsFirst)
{
    // Keywords are written before field.
    EXPECT_EQ(aso::to_json(aso::KeywordResult{{"a", "b"}, "a,b"}).dump(), R"({"keywords":["a","b"],"field":"a,b"})");
}

class AsoFile : public ::testing::Test {
protected:
    // The project folder exists, so saving and loading here test file handling. Tests that need a
    // missing folder use no-such.
    AsoFile() { std::filesystem::create_directories(m_store.root / "habit-1"); }

    std::filesystem::path file() const { return m_store.root / "habit-1" / "aso.json"; }

    TempDir m_dir;
    // m_store is declared after m_dir, so the temporary directory exists before the store root
    // inside it is formed.
    project::ProjectStore m_store{m_dir.path() / "projects"};
};

TEST_F(AsoFile, ReadingRules)
{
    // The object form needs description, promotional and keywords as strings. Title and subtitle
    // may be absent, but not null or mistyped. The array form must be exactly five strings.
    // Trailing text, a duplicate key, the invalid byte 0xff, a bare string and an empty file all
    // fail.
    const auto full = copy("T", "S", "D", "P", "K");
    const auto empty = aso::AsoContent{};
    struct Case {
        std::string text;
        aso::AsoContent expected;
    };
    const Case cases[] = {
        {R"({"title":"T","subtitle":"S","description":"D","promotional":"P","keywords":"K"})", full},
        {"\n {\"keywords\":\"K\",\"promotional\":\"P\",\"description\":\"D\",\"extra\":[1]}\t\n",
         copy("", "", "D", "P", "K")},
        {R"(["T","S","D","P","K"])", full},
        {R"(["T","S","D","P"])", empty},
        {R"(["T","S","D","P","K","X"])", empty},
        {R"(["T","S","D","P",5])", empty},
        {R"({"title":"T","description":"D","promotional":"P"})", empty},
        {R"({"title":1,"description":"D","promotional":"P","keywords":"K"})", empty},
        {R"({"subtitle":null,"description":"D","promotional":"P","keywords":"K"})", empty},
        {R"({"description":"D","promotional":"P","keywords":"K"} x)", empty},
        {R"({"description":"D","promotional":"P","keywords":"K","keywords":"L"})", empty},
        {"{\"description\":\"D\xff\",\"promotional\":\"P\",\"keywords\":\"K\"}", empty},
        {R"("D")", empty},
        {"", empty},
    };
    // A file that does not read whole is a failure naming it, never the
    // empty copy a save would then write over it.
    for (const auto& c : cases) {
        write_file(file(), c.text);
        auto got = aso::load_aso(m_store, "habit-1");
        // An all-empty expected value marks a case that must fail, since no case meant to succeed
        // expects the empty copy.
        if (c.expected == empty) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_TRUE(got.error().starts_with("Couldn't read " + file().filename().string() + ": ")) << got.error();
        } else {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
}

TEST_F(AsoFile, MissingFileOrFolderReadsAsTheEmptyCopy)
{
    // A missing file and a missing project folder both give the empty copy, unlike a file that
    // cannot be read.
    EXPECT_EQ(aso::load_aso(m_store, "habit-1"), aso::AsoContent{});
    EXPECT_EQ(aso::load_aso(m_store, "no-such"), aso::AsoContent{});
    EXPECT_EQ(aso::to_json(aso::AsoContent{}).dump(),
              R"({"title":"","subtitle":"","description":"","promotional":"","keywords":""})");
}

TEST_F(AsoFile, WrittenCompactInFieldOrderAndReadBack)
{
    auto stored = copy("T", "", "Line one\nsaid \"hi\" \\ caf\u00e9 \x01", "P", "a,b");
    ASSERT_TRUE(aso::save_aso(m_store, "habit-1", stored));
    EXPECT_EQ(read_file(file()),
              "{\"title\":\"T\",\"subtitle\":\"\",\"description\":\"Line one\\nsaid \\\"hi\\\" "
              "\\\\ caf\u00e9 \\u0001\",\"promotional\":\"P\",\"keywords\":\"a,b\"}");
    EXPECT_EQ(aso::load_aso(m_store, "habit-1"), stored);
}

TEST_F(AsoFile, WriteReplacesTheFileByRename)
{
    // A second name for the old file keeps the old bytes: the new copy is a
    // new file renamed over it, never the old one rewritten in place.
    write_file(file(), "old");
    auto other = m_dir.path() / "old-link";
    // A hard link shares the file's data, so rewriting the file in place would show through the
    // link.
    std::filesystem::create_hard_link(file(), other);
    ASSERT_TRUE(aso::save_aso(m_store, "habit-1", copy("", "", "D", "", "")));
    EXPECT_EQ(read_file(other), "old");
    EXPECT_EQ(aso::load_aso(m_store, "habit-1").value().description, "D");
}

TEST_F(AsoFile, WriteCreatesNoFolder)
{
    // The save fails with the file system's own text and leaves no folder behind.
    auto written = aso::save_aso(m_store, "no-such", copy("", "", "D", "", ""));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("No such file or directory"), std::string::npos) << written.error();
    EXPECT_FALSE(std::filesystem::exists(m_store.root / "no-such"));
}
