/*
 * Exercises the screenshot commands and helpers: name checks, PNG header reading, listing shots
 * with their captions and inline image data, the captions file and its lock, deletion, caption
 * text cleaning and the reduced image sent for captioning. Most tests build an Env, make a
 * project, plant files in its shots folder and go through env.call with a command name. Each such
 * test checks both the JSON answer and what is left on disk. Other tests call screenshots::
 * functions directly, with a store or workspace taken from the same Env.
 */
#include "marketing/screenshots.h"

#include "large_files.h"
#include "marketing_env.h"
#include "platform/answer_budget.h"
#include "platform/base64.h"
#include "platform/stored_json.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Collects the "name" field of each shot in a list answer, keeping the answer's order.
std::vector<std::string> names_of(const json& list)
{
    std::vector<std::string> names;
    for (const auto& shot : list)
        names.push_back(shot["name"]);
    return names;
}

// Returns the sorted file names directly inside dir. The error_code form of the iterator makes a
// missing or unreadable folder give an empty list instead of throwing.
std::vector<std::string> files_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(ShotNames, RefusedAndAccepted)
{
    // Refused: a path separator or '..' anywhere, even inside "a..png", the empty name, '.' and
    // '..', an embedded NUL, an absolute path and a line break. The NUL case is built with an
    // explicit length because a literal would end at the NUL.
    for (std::string bad : std::vector<std::string>{"../x.png", "a/b.png", "a..png", "", ".", "..",
                                                    std::string("x\0", 2), "/abs.png", "line\nfeed.png"})
        EXPECT_EQ(screenshots::check_name(bad).error(), "Invalid name.") << bad;
    // A leading dot, spaces, a backslash and non-ASCII letters are all accepted, so a backslash
    // does not count as a separator here.
    for (std::string good : std::vector<std::string>{".x.png", "a b.png", "back\\slash.png", "shot-1.png", "été.png"})
        EXPECT_TRUE(screenshots::check_name(good)) << good;
}

TEST(ShotNames, CommandsRefuseBeforeTouchingAnything)
{
    Env env;
    auto id = env.project();
    write_file(env.shots(id) / "x.png", marketing_test::png(30, 30));
    // This file sits one level above the shots folder, which "../x.png" would reach if the name
    // were resolved.
    write_file(env.shots(id).parent_path() / "x.png", "keep");
    for (const char* bad : {"../x.png", "a/b.png", "a..png"}) {
        EXPECT_EQ(env.call("delete_screenshot", {{"projectId", id}, {"name", bad}}).error(), "Invalid name.");
        EXPECT_EQ(env.call("save_caption", {{"projectId", id}, {"name", bad}, {"caption", "c"}}).error(),
                  "Invalid name.");
    }
    EXPECT_EQ(read_file(env.shots(id).parent_path() / "x.png"), "keep");
    // No captions.json was made and x.png was not deleted, so every refusal came before any file
    // work.
    EXPECT_EQ(files_in(env.shots(id)), std::vector<std::string>{"x.png"});
}

TEST(PngSize, ReadsTheHeader)
{
    const auto png = marketing_test::png(1320, 2868);
    EXPECT_EQ(screenshots::png_size(png), std::pair(1320u, 2868u));
    // 24 bytes are enough: the 8-byte PNG signature, the IHDR chunk's 4-byte length and 4-byte
    // type, then width and height as 4 bytes each. One byte fewer cannot hold the whole height.
    EXPECT_EQ(screenshots::png_size(png.substr(0, 24)), std::pair(1320u, 2868u));
    EXPECT_FALSE(screenshots::png_size(png.substr(0, 23)));
    // Replacing the first six bytes breaks the signature, so no size is read even though the
    // header after it is intact.
    EXPECT_FALSE(screenshots::png_size("GIF89a" + png.substr(6)));
}

TEST(ListShots, KeepsReadablePngFilesInByteOrder)
{
    Env env;
    auto id = env.project();
    auto dir = env.shots(id);
    // b.png is written before a.png, so the answer's order comes from sorting the names, not from
    // when the files were made.
    write_file(dir / "b.png", marketing_test::png(40, 80));
    write_file(dir / "a.png", marketing_test::png(1320, 2868));
    // From here on every entry is left out: an upper-case extension, a non-PNG name, a folder, a
    // cut header, bytes without the signature, a FIFO and a link to a real PNG outside. The
    // listing must still return with the FIFO present.
    write_file(dir / "c.PNG", marketing_test::png(10, 10));
    write_file(dir / "notes.txt", "hello");
    std::filesystem::create_directories(dir / "d.png");
    write_file(dir / "short.png", marketing_test::png(10, 10).substr(0, 20));
    write_file(dir / "fake.png", std::string(64, 'x'));
    ASSERT_EQ(::mkfifo((dir / "x.png").c_str(), 0644), 0);
    write_file(env.root() / "elsewhere.png", marketing_test::png(10, 10));
    std::filesystem::create_symlink(env.root() / "elsewhere.png", dir / "link.png");
    // The caption for gone.png has no shot and is not shown, while b.png's caption is.
    write_file(dir / "captions.json", R"({"b.png":"Track every run","gone.png":"old"})");

    auto list = env.call("list_shots", {{"projectId", id}}).value();
    ASSERT_EQ(names_of(list), (std::vector<std::string>{"a.png", "b.png"}));
    // Compared as dumped text, so the key order name, src, caption, width, height is checked too.
    // A shot with no caption gets an empty string.
    EXPECT_EQ(list[0].dump(),
              json({{"name", "a.png"},
                    {"src", "data:image/png;base64," + base64::encode(marketing_test::png(1320, 2868))},
                    {"caption", ""},
                    {"width", 1320},
                    {"height", 2868}})
                  .dump());
    EXPECT_EQ(list[1]["caption"], "Track every run");
    EXPECT_EQ(list[1]["width"], 40);
    // What is left out stays on disk.
    EXPECT_EQ(files_in(dir),
              (std::vector<std::string>{"a.png", "b.png", "c.PNG", "captions.json", "d.png", "fake.png", "link.png",
                                        "notes.txt", "short.png", "x.png"}));
}

// The pictures of one answer carry a bounded total: in listing order, each
// that still fits is carried, and those beyond are listed without theirs.
TEST(ListShots, PicturesPastWhatOneAnswerCarriesAreListedWithoutThem)
{
    Env env;
    auto id = env.project();
    auto dir = env.shots(id);
    // Each of the five files is a quarter of the limit less 1024 bytes. Four of them together stay
    // within the limit, the fifth cannot join them, and the small f.png listed after it still
    // fits.
    const off_t large = off_t(answer_budget::gathered_limit / 4 - 1024);
    const std::string head = marketing_test::png(1320, 2868);
    // Each file starts with a real 1320x2868 header, so its size can still be read when its
    // picture is not carried.
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"})
        large_files::sparse_file(dir / name, large, head);
    write_file(dir / "f.png", marketing_test::png(10, 20));
    write_file(dir / "captions.json", R"({"e.png":"Left out"})");

    auto list = env.call("list_shots", {{"projectId", id}}).value();
    ASSERT_EQ(names_of(list), (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}));
    const std::string carried = "data:image/png;base64," + base64::encode(large_files::sparse_bytes(large, head));
    // EXPECT_TRUE on the comparison keeps a failure from printing both very long strings.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(list[i]["src"] == carried) << list[i]["name"];
    // The fifth shot keeps its name, its caption and the size from its header. Only src is empty.
    EXPECT_EQ(list[4],
              (json{{"name", "e.png"}, {"src", ""}, {"caption", "Left out"}, {"width", 1320}, {"height", 2868}}));
    // A picture left out does not stop later, smaller ones from being carried.
    EXPECT_EQ(list[5]["src"], "data:image/png;base64," + base64::encode(marketing_test::png(10, 20)));
}

TEST(ListShots, WithoutAFolderIsEmpty)
{
    Env env;
    auto id = env.project();
    // A project with no shots folder answers an empty array, not an error, while an unknown
    // project id fails.
    EXPECT_EQ(env.call("list_shots", {{"projectId", id}}).value(), json::array());
    EXPECT_FALSE(env.call("list_shots", {{"projectId", "No Such"}}));
}

TEST(Captions, ADamagedFileFailsNamingItAndIsNeverSavedOver)
{
    Env env;
    auto id = env.project();
    auto store = project::store(env.app()).value();
    const auto file = env.shots(id) / "captions.json";
    // Four damaged contents: a caption that is not a string, an array instead of an object, text
    // that is not JSON, and an empty file.
    for (const char* damaged : {R"({"a.png":3})", "[1]", "{not json", ""}) {
        write_file(file, damaged);
        auto read = screenshots::read_captions(store, id);
        ASSERT_FALSE(read) << damaged;
        // The message names the file by its bare file name, whatever the reason that follows.
        EXPECT_TRUE(read.error().starts_with("Couldn't read " + file.filename().string())) << read.error();
        auto saved = env.call("save_caption", {{"projectId", id}, {"name", "a.png"}, {"caption", "new"}});
        ASSERT_FALSE(saved) << damaged;
        // save_caption fails with the same error that reading gives, and the next line checks that
        // the damaged bytes stay as they were.
        EXPECT_EQ(saved.error(), read.error());
        EXPECT_EQ(read_file(file), damaged);
    }
}

// Captions the agent made unreadable: the shots are listed without them, and
// a save fails naming the file instead of writing over it.
TEST(Captions, AnUnreadableFileShowsNoCaptionsAndIsNeverSavedOver)
{
    // label names the case for SCOPED_TRACE, plant puts something at the captions path, and reason
    // is the text the failed save must carry.
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"a pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "It is not a regular file"},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, "Is a directory"},
        {"past a megabyte",
         [](const std::filesystem::path& at) { write_file(at, R"({"a.png":")" + std::string(1u << 20, 'x') + "\"}"); },
         "It is larger than 1048576 bytes"},
        {"not UTF-8", [](const std::filesystem::path& at) { write_file(at, "{\"a.png\":\"caf\xe9\"}"); },
         "It is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Env env;
        auto id = env.project();
        write_file(env.shots(id) / "a.png", marketing_test::png(10, 20));
        const auto file = env.shots(id) / "captions.json";
        c.plant(file);
        // Taken before any command runs, without following links, so the type check at the end
        // shows the save neither removed nor replaced what was planted.
        const auto status = std::filesystem::symlink_status(file);

        // Unlike a file with damaged content, these leave listing working; the shots simply show
        // empty captions.
        auto list = env.call("list_shots", {{"projectId", id}});
        ASSERT_TRUE(list) << list.error();
        ASSERT_EQ(names_of(*list), std::vector<std::string>{"a.png"});
        EXPECT_EQ((*list)[0]["caption"], "");

        auto saved = env.call("save_caption", {{"projectId", id}, {"name", "a.png"}, {"caption", "new"}});
        ASSERT_FALSE(saved);
        // The failure names the file by a relative path and is built with stored_json::unreadable,
        // so the wording matches that helper's.
        EXPECT_EQ(saved.error(), stored_json::unreadable(".tallox-build/screenshots/captions.json", c.reason));
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), status.type());
    }
}

TEST(Captions, ALinkAtTheFileIsReplacedNotWrittenThrough)
{
    Env env;
    auto id = env.project();
    write_file(env.root() / "theirs.json", R"({"x.png":"theirs"})");
    std::filesystem::create_directories(env.shots(id));
    std::filesystem::create_symlink(env.root() / "theirs.json", env.shots(id) / "captions.json");

    // Reading does not follow the link, so the captions start empty instead of showing the
    // target's x.png entry.
    EXPECT_TRUE(screenshots::read_captions(project::store(env.app()).value(), id).value().empty());
    ASSERT_TRUE(env.call("save_caption", {{"projectId", id}, {"name", "a.png"}, {"caption", "Mine"}}));
    // The save put a regular file where the link was, written compactly. The next lines show the
    // target kept its content.
    EXPECT_FALSE(std::filesystem::is_symlink(env.shots(id) / "captions.json"));
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), R"({"a.png":"Mine"})");
    EXPECT_EQ(read_file(env.root() / "theirs.json"), R"({"x.png":"theirs"})");
}

TEST(Captions, AFailedWriteIsAnsweredNotSwallowed)
{
    Env env;
    auto id = env.project();
    // No shots folder: nothing is made for the captions alone.
    auto answer = env.call("save_caption", {{"projectId", id}, {"name", "a.png"}, {"caption", "c"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error(), "");
    // The failed save did not create the shots folder just to hold captions.json.
    EXPECT_FALSE(std::filesystem::exists(env.shots(id)));
}

TEST(Captions, SavesAtOnceKeepEachOther)
{
    Env env;
    auto id = env.project();
    std::filesystem::create_directories(env.shots(id));
    std::vector<std::pair<std::string, json>> calls;
    // Twelve saves of distinct names run at once. All twelve surviving shows that no save wrote
    // over another's entry.
    for (int i = 0; i < 12; ++i)
        calls.push_back(
            {"save_caption",
             {{"projectId", id}, {"name", "s" + std::to_string(i) + ".png"}, {"caption", std::to_string(i)}}});
    for (auto& answer : testing_support::call_at_once(env.app(), calls))
        EXPECT_TRUE(answer);
    auto captions = screenshots::read_captions(project::store(env.app()).value(), id).value();
    EXPECT_EQ(captions.size(), 12u);
    // The lock is named after the file it guards, as every other lock is.
    const auto project_dir = project::store(env.app()).value().project_dir(id).value();
    EXPECT_TRUE(std::filesystem::exists(project_dir / ".captions.json.lock"));
    EXPECT_FALSE(std::filesystem::exists(project_dir / ".captions.lock.lock"));
}

TEST(DeleteScreenshot, RemovesTheShotAndItsCaptionOnly)
{
    Env env;
    auto id = env.project();
    auto dir = env.shots(id);
    write_file(dir / "a.png", marketing_test::png(10, 10));
    write_file(dir / "b.png", marketing_test::png(10, 10));
    write_file(env.root() / "elsewhere.png", "target");
    std::filesystem::create_symlink(env.root() / "elsewhere.png", dir / "link.png");
    std::filesystem::create_directories(dir / "d.png");
    write_file(dir / "captions.json", R"({"a.png":"A","b.png":"B","d.png":"D"})");

    // Each delete answers null: the PNG, the link, the folder d.png and even captions.json itself.
    // Only the PNG and the link go; the next lines show the folder and the captions file stay.
    for (const char* name : {"a.png", "link.png", "d.png", "captions.json"})
        EXPECT_EQ(env.call("delete_screenshot", {{"projectId", id}, {"name", name}}).value(), nullptr) << name;
    // The link went, its target stayed; the folder and the captions file stay.
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"b.png", "captions.json", "d.png"}));
    EXPECT_EQ(read_file(env.root() / "elsewhere.png"), "target");
    // The captions for a.png and d.png are dropped even though d.png is still there. b.png's
    // caption stays, and the file is rewritten compactly.
    EXPECT_EQ(read_file(dir / "captions.json"), R"({"b.png":"B"})");
}

TEST(DeleteScreenshot, NothingThereLeavesCaptionsUntouched)
{
    Env env;
    auto id = env.project();
    write_file(env.shots(id) / "captions.json", R"({ "b.png" : "B" })");
    // With no such shot and no caption for it, the file keeps its exact bytes, spaces included, so
    // it was not rewritten.
    EXPECT_EQ(env.call("delete_screenshot", {{"projectId", id}, {"name", "none.png"}}).value(), nullptr);
    EXPECT_EQ(read_file(env.shots(id) / "captions.json"), R"({ "b.png" : "B" })");
}

TEST(CaptionText, IsCleanedOnceInOrder)
{
    struct Case {
        const char* answer;
        const char* caption;
    };
    // Cleaning runs once, in this order: trim (the ideographic space and newline included), strip
    // quotes from each end, then strip trailing periods. Trace of the second case: "\"Track every
    // run\"." loses its leading quote, has no quote at its end because the period follows, then
    // loses the period, which leaves the closing quote in place.
    for (const auto& c : std::vector<Case>{
             {"\"Track every run.\"", "Track every run"},
             {"\"Track every run\".", "Track every run\""},
             {"  Track every run... ", "Track every run"},
             {"\"\"Plan your week\"\"", "Plan your week"},
             {"\u3000\"Split bills fast\" \n", "Split bills fast"},
             {" . ", ""},
             {"", ""},
         })
        EXPECT_EQ(screenshots::clean_caption(c.answer), c.caption) << c.answer;
}

TEST(CaptionText, PromptCarriesTheDescriptionOnlyWhenThereIsOne)
{
    const std::string head = "This is a screenshot of one screen of an iOS app called \" Run Log \".";
    const std::string request = " Write ONE short App Store marketing caption describing what THIS screen offers the "
                                "user — at most 6 words, benefit-focused, no ending period, no quotes. Return only "
                                "the caption text.";
    // The app name goes in unchanged, its spaces kept. A description that trims to nothing leaves
    // out "The app:" entirely.
    EXPECT_EQ(screenshots::caption_prompt(" Run Log ", " \n"), head + request);
    // The description is trimmed and then followed by a period of its own.
    EXPECT_EQ(screenshots::caption_prompt(" Run Log ", "  Logs runs. \n"), head + " The app: Logs runs.." + request);
}

TEST(CaptionText, AnAnswerWithoutACaptionIsRefused)
{
    // Only an object whose "text" is a string that still has content after cleaning gives a
    // caption. Other keys such as "model" are ignored.
    EXPECT_EQ(screenshots::caption_from_answer({{"text", " \"Track every run.\" "}, {"model", "m"}}).value(),
              "Track every run");
    // Empty text, text that cleans to nothing, a non-string or null text, a missing key, an array
    // and a bare string all get the same refusal.
    for (const json& unusable : {json{{"text", ""}}, json{{"text", "\" . \""}}, json{{"text", 7}},
                                 json{{"text", nullptr}}, json::object(), json::array({"Track"}), json("Track")})
        EXPECT_EQ(screenshots::caption_from_answer(unusable).error(), "No caption was returned \u2014 try again.")
            << unusable.dump();
}

TEST(ImageForCaption, SendsAReducedCopyOrTheFileItself)
{
    const auto full = marketing_test::png(1320, 2868);
    struct Case {
        Env::Tools tools;
        json sips_scenario;
        std::optional<std::pair<uint32_t, uint32_t>> want_size; // none: the file as it is
        const char* error;
    };
    // With working tools, 1320x2868 is scaled so its longer side is 900: 1320*900/2868 ≈ 414,
    // giving 414x900. With Tools::None the file itself is sent, and sips exiting 2 also falls back
    // to the file itself.
    for (const auto& c : std::vector<Case>{
             {Env::Tools::StandIns, nullptr, std::pair(414u, 900u), nullptr},
             {Env::Tools::None, nullptr, std::nullopt, nullptr},
             {Env::Tools::StandIns,
              {{"rules", json::array({{{"match", {"-Z"}}, {"exit", 2}}})}},
              std::nullopt,
              nullptr},
             // Succeeded but left nothing: the full-size file is not tried.
             {Env::Tools::StandIns,
              {{"rules", json::array({{{"match", {"-Z"}}, {"exit", 0}}})}},
              std::nullopt,
              "Couldn't read the screenshot."},
         }) {
        Env env(c.tools);
        // A null scenario leaves sips to its normal behaviour.
        if (!c.sips_scenario.is_null())
            env.sips_scenario(c.sips_scenario);
        auto id = env.project();
        write_file(env.shots(id) / "a.png", full);
        auto image = screenshots::image_for_caption(env.workspace(id), "a.png");
        if (c.error) {
            EXPECT_EQ(image.error(), c.error);
        } else if (c.want_size) {
            ASSERT_TRUE(image);
            EXPECT_EQ(screenshots::png_size(*image), c.want_size);
        } else {
            EXPECT_EQ(image.value(), full);
        }
        // Whatever the outcome, the temporary folder ends empty, so no reduced copy is left
        // behind.
        EXPECT_TRUE(std::filesystem::is_empty(env.tmp()));
        if (c.tools == Env::Tools::StandIns) {
            auto calls = env.calls("sips");
            ASSERT_EQ(calls.size(), 1u);
            // sips is called exactly once: -Z 900, then the input at index 2 (not checked here),
            // then --out with a path ending in .png.
            EXPECT_EQ(calls[0][0], "-Z");
            EXPECT_EQ(calls[0][1], "900");
            EXPECT_EQ(calls[0][3], "--out");
            EXPECT_TRUE(calls[0][4].get<std::string>().ends_with(".png"));
        }
    }
}

TEST(ImageForCaption, ALinkNothingOrAHugeFileIsUnreadable)
{
    Env env;
    auto id = env.project();
    write_file(env.root() / "elsewhere.png", marketing_test::png(10, 10));
    std::filesystem::create_directories(env.shots(id));
    std::filesystem::create_symlink(env.root() / "elsewhere.png", env.shots(id) / "link.png");
    // Far past any screenshot, and sparse: it takes no room on disk.
    write_file(env.shots(id) / "huge.png", marketing_test::png(10, 10));
    // resize_file grows the file to 2^30 bytes, one GiB.
    std::filesystem::resize_file(env.shots(id) / "huge.png", std::uintmax_t(1) << 30);
    for (const char* name : {"link.png", "missing.png", "huge.png"})
        EXPECT_EQ(screenshots::image_for_caption(env.workspace(id), name).error(), "Couldn't read the screenshot.");
    // All three are refused before sips is ever run.
    EXPECT_TRUE(env.calls("sips").empty());
}
