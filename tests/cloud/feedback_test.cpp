/*
 * Drives submit_feedback against the fake cloud service and checks what reaches it. Each
 * attachment is uploaded to its own storage folder, and then one row is inserted into the feedback
 * table. The fixture wraps the form under a single input argument. It reads back stored rows and
 * the requests recorded per route, so tests can check the order of calls along with the headers
 * and bodies sent. The pure helpers for cleaning file names and naming folders are tested
 * directly, and each failure is checked against the step that produced it.
 */
#include "cloud_env.h"

#include "cloud/feedback.h"
#include "platform/base64.h"
#include "platform/clocks.h"

#include <regex>

using namespace cloud_test;

namespace {

class Feedback : public CloudTest {
protected:
    Result<json> submit(json input) { return call(m_app.app(), "submit_feedback", {{"input", std::move(input)}}); }

    json stored() { return fake().rows("feedback"); }

    // Keeps the fake's recorded requests for one route, in the order they were made.
    std::vector<json> requests_of(const std::string& route)
    {
        std::vector<json> out;
        for (const auto& r : fake().requests())
            if (r["route"] == route)
                out.push_back(r);
        return out;
    }
};

// An attachment as the form sends it: the bytes base64-encoded, with the mime defaulting to
// image/png.
json file(const std::string& name, const std::string& bytes, const std::string& mime = "image/png")
{
    return {{"name", name}, {"mime", mime}, {"bytes", base64::encode(bytes)}};
}

// Lists keys in the order items() yields them, so tests can compare both the set and its order.
std::vector<std::string> keys_of(const json& object)
{
    std::vector<std::string> keys;
    for (auto& [key, _] : object.items())
        keys.push_back(key);
    return keys;
}

// A stored path is 13 decimal digits, an underscore and 12 hex digits, then a slash and the
// cleaned file name.
const std::regex stored_path(R"(\d{13}_[0-9a-f]{12}/.+)");

} // namespace

// Signed out, each upload carries the key as bearer and no x-upsert header. The insert goes with
// no Authorization and asks for return=minimal, so the command answers null. The insert being the
// last route shows that uploads finish first.
TEST_F(Feedback, SignedOutSubmissionUploadsEachFileToItsOwnFolderThenInsertsTheRow)
{
    serve();
    auto answer = submit({{"category", "bug"},
                          {"message", "  It crashed.\n"},
                          {"email", "   "},
                          {"attachments", {file("my shot (1).png", "PNG1"), file("my shot (1).png", "PNG22", "")}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));

    auto uploads = requests_of("attachment:upload");
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload["apikey"], "ok");
        EXPECT_EQ(upload["auth"], "key");
        EXPECT_EQ(upload["x_upsert"], "");
    }
    // A blank mime falls back to application/octet-stream for both the upload header and the
    // stored entry.
    EXPECT_EQ(uploads[0]["content_type"], "image/png");
    EXPECT_EQ(uploads[1]["content_type"], "application/octet-stream");
    auto insert = requests_of("insert:feedback");
    ASSERT_EQ(insert.size(), 1u);
    EXPECT_EQ(insert[0]["auth"], "missing");
    EXPECT_EQ(insert[0]["prefer"], "return=minimal");
    EXPECT_EQ(insert[0]["content_type"], "application/json");
    EXPECT_EQ(fake().routes().back(), "insert:feedback");

    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    const json& row = rows[0];
    // What was sent, in the order it was sent; the table added id and created_at around it.
    auto sent = json::parse(insert[0]["body"].get<std::string>());
    // The blank email is left out rather than sent empty, the message is trimmed, and no user_id
    // is sent while signed out.
    EXPECT_EQ(keys_of(sent),
              (std::vector<std::string>{"app_version", "attachments", "category", "message", "platform", "source"}));
    EXPECT_EQ(sent["app_version"], "0.1.53");
    EXPECT_EQ(sent["message"], "It crashed.");
    EXPECT_EQ(sent["platform"], "macos");
    EXPECT_EQ(sent["source"], "app");
    EXPECT_FALSE(row.contains("user_id"));
    ASSERT_EQ(sent["attachments"].size(), 2u);
    const json& first = sent["attachments"][0];
    const json& second = sent["attachments"][1];
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"mime", "name", "path", "size"}));
    EXPECT_EQ(first["mime"], "image/png");
    EXPECT_EQ(first["name"], "my shot (1).png");
    EXPECT_EQ(second["mime"], "application/octet-stream");
    // Sizes count decoded bytes: "PNG1" is 4 and "PNG22" is 5, not the length of their base64.
    EXPECT_EQ(first["size"], 4);
    EXPECT_EQ(second["size"], 5);
    for (const auto& attachment : sent["attachments"]) {
        std::string path = attachment["path"];
        EXPECT_TRUE(std::regex_match(path, stored_path)) << path;
        // Both files clean to the same name, so only the differing folders keep the second upload
        // from landing on the first.
        EXPECT_TRUE(path.ends_with("/my_shot__1_.png")) << path;
    }
    EXPECT_NE(first["path"], second["path"]);
    EXPECT_EQ(fake().object("feedback-attachments/" + first["path"].get<std::string>()), "PNG1");
    EXPECT_EQ(fake().object("feedback-attachments/" + second["path"].get<std::string>()), "PNG22");
}

// The typed address is sent, trimmed, rather than the session's own address, and user_id comes
// from the session. Each request, uploads included, carries the signed-in token.
TEST_F(Feedback, SignedInSubmissionCarriesTheUserAndTheTypedAddress)
{
    serve();
    sign_in_seeded(0, "someone@else.com");
    ASSERT_EQ(submit({{"category", "idea"},
                      {"message", "More colours"},
                      {"email", " me@example.com "},
                      {"source", "landing"},
                      {"attachments", {file("a.txt", "x", "text/plain")}}}),
              json(nullptr));
    for (const auto& r : fake().requests()) {
        EXPECT_EQ(r["apikey"], "ok");
        EXPECT_EQ(r["auth"], "ok") << r["route"];
    }
    auto sent = json::parse(requests_of("insert:feedback").at(0)["body"].get<std::string>());
    EXPECT_EQ(keys_of(sent),
              (std::vector<std::string>{"app_version", "attachments", "category", "email", "message", "platform",
                                        "source", "user_id"}));
    EXPECT_EQ(sent["email"], "me@example.com");
    EXPECT_EQ(sent["user_id"], "user-1");
    EXPECT_EQ(sent["source"], "landing");
}

// Category is kept when it is exactly bug, idea, praise or other; any other spelling, case or
// padding is stored as other. Source is kept when it is exactly landing. Null, a missing key or
// any other value is stored as app. A form with no attachments stores an empty array.
TEST_F(Feedback, CategoryAndSourceAreNormalised)
{
    struct Case {
        std::string category;
        std::optional<json> source; // none: the key is left out
        std::string stored_category, stored_source;
    };
    const std::vector<Case> cases = {
        {"bug", "landing", "bug", "landing"},    {"Bug", json(nullptr), "other", "app"},
        {" bug", "Landing", "other", "app"},     {"praise", "web", "praise", "app"},
        {"idea", " landing", "idea", "app"},     {"complaint", "landing", "other", "landing"},
        {"other", std::nullopt, "other", "app"},
    };
    serve();
    for (const auto& c : cases) {
        json input{{"category", c.category}, {"message", "m"}};
        if (c.source)
            input["source"] = *c.source;
        ASSERT_EQ(submit(input), json(nullptr)) << c.category;
        auto row = stored().back();
        EXPECT_EQ(row["category"], c.stored_category) << c.category;
        EXPECT_EQ(row["source"], c.stored_source) << c.category;
        EXPECT_EQ(row["attachments"], json::array());
    }
}

// Each case resets the fake with serve() and fails on the third file, after the first two are
// uploaded. Those two objects stay, and no insert follows. Empty bytes, a data: URL prefix and the
// unpadded "AAA" are each rejected by file name. One byte over max_attachment_bytes breaks the
// limit, while exactly max_attachment_bytes is accepted and that size is stored.
TEST_F(Feedback, EachFileIsCheckedJustBeforeItsUpload)
{
    const std::string at_limit(cloud::feedback::max_attachment_bytes, 'a');
    struct Case {
        json third;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"name", "c.png"}, {"mime", "image/png"}, {"bytes", ""}}, "Attachment c.png is empty."},
        {{{"name", "c.png"}, {"mime", "image/png"}, {"bytes", "data:image/png;base64,AAAA"}},
         "Attachment c.png couldn't be decoded."},
        {{{"name", "c.png"}, {"mime", "image/png"}, {"bytes", "AAA"}}, "Attachment c.png couldn't be decoded."},
        {file("c.png", at_limit + "a"), "Attachment c.png is over the 10 MB limit."},
    };
    for (const auto& c : cases) {
        serve();
        auto answer = submit({{"category", "bug"},
                              {"message", "m"},
                              {"attachments", {file("a.png", "1"), file("b.png", "2"), c.third}}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        // The first two went up and stay; no row was inserted.
        EXPECT_EQ(fake().routes(), (std::vector<std::string>{"attachment:upload", "attachment:upload"}));
        EXPECT_EQ(fake().state()["objects"].size(), 2u);
    }
    serve();
    ASSERT_EQ(submit({{"category", "bug"}, {"message", "m"}, {"attachments", {file("big.bin", at_limit)}}}),
              json(nullptr));
    EXPECT_EQ(stored()[0]["attachments"][0]["size"], at_limit.size());
}

// The seeded session is expired, so any session lookup would show up as a refresh request. The
// empty request log proves that a whitespace-only message is refused before the session, uploads
// or insert are touched.
TEST_F(Feedback, ABlankMessageFailsBeforeAnythingElse)
{
    serve();
    sign_in_seeded(1); // expired: a session lookup would show as a refresh
    auto answer = submit({{"category", "bug"}, {"message", " \n\t \n"}, {"attachments", {file("a.png", "1")}}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Write something first.");
    EXPECT_TRUE(fake().requests().empty());
}

TEST_F(Feedback, AMediaTypeThatCouldBreakAHeaderIsSentAsBytes)
{
    // A mime that is empty, or that holds CR, LF, a non-ASCII byte or a NUL, becomes
    // application/octet-stream. This applies to both the upload header and the stored entry, and
    // x-upsert stays absent. The length 11 keeps the NUL and the x after it, which a bare literal
    // would cut off.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"image/png", "image/png"},
        {"", "application/octet-stream"},
        {"image/png\r\nX: 1", "application/octet-stream"},
        {"image/png\nX-Upsert: true", "application/octet-stream"},
        {"image/p\xC3\xA9ng", "application/octet-stream"},
        {std::string("image/png\0x", 11), "application/octet-stream"},
    };
    serve();
    for (const auto& [mime, effective] : cases) {
        ASSERT_EQ(submit({{"category", "bug"}, {"message", "m"}, {"attachments", {file("a.png", "1", mime)}}}),
                  json(nullptr));
        EXPECT_EQ(requests_of("attachment:upload").back()["content_type"], effective);
        EXPECT_EQ(requests_of("attachment:upload").back()["x_upsert"], "");
        EXPECT_EQ(stored().back()["attachments"][0]["mime"], effective);
    }
}

// Each character that is not an ASCII letter, digit, dash or dot becomes one underscore per
// character, not per byte. So the two-byte é and the four-byte character each give a single
// underscore, and CR LF gives two. A name that is empty, "." or ".." becomes file. A ".." inside a
// longer name is kept: "../x" becomes ".._x".
TEST(FeedbackFileName, KeepsLettersDigitsDashesAndDots)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my shot (1).png", "my_shot__1_.png"},
        {"", "file"},
        {".", "file"},
        {"..", "file"},
        {"../x", ".._x"},
        {"a/b\\c", "a_b_c"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
        {"\xF0\x9F\x93\xB7.jpg", "_.jpg"},
        {"Report-2026.v2.txt", "Report-2026.v2.txt"},
        {"a\r\nb", "a__b"},
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(cloud::feedback::file_name(name), cleaned) << name;
}

// 1700000000123456789 ns is truncated to 1700000000123 ms for the folder's first part, and a time
// before the epoch gives 0 rather than a negative number. The twelve hex digits after the
// underscore are pinned for these exact inputs, so any change to what feeds the digest shows here.
TEST(FeedbackFolder, IsTheMillisecondsAndADigestOfTimeLengthAndName)
{
    using namespace std::chrono;
    const clocks::WallTime at{duration_cast<clocks::WallTime::duration>(nanoseconds(1700000000123456789LL))};
    EXPECT_EQ(cloud::feedback::folder(at, 5, "my shot (1).png"), "1700000000123_71f0113534a7");
    const clocks::WallTime before_epoch{duration_cast<clocks::WallTime::duration>(seconds(-5))};
    EXPECT_EQ(cloud::feedback::folder(before_epoch, 1, "\xC3\xA9"), "0_3e3da0e1d81e");
}

// The clock's wall time, the 5 decoded bytes and the name all match the first folder case above.
// The stored path therefore shows that submit builds the folder from the clock and the decoded
// size.
TEST_F(Feedback, TheUploadFolderComesFromTheClock)
{
    using namespace std::chrono;
    clocks::ManualClock clock(
        clocks::ManualClock::Sleeps::Pass,
        clocks::WallTime{duration_cast<clocks::WallTime::duration>(nanoseconds(1700000000123456789LL))});
    serve();
    ASSERT_EQ(submit({{"category", "bug"}, {"message", "m"}, {"attachments", {file("my shot (1).png", "12345")}}}),
              json(nullptr));
    EXPECT_EQ(stored()[0]["attachments"][0]["path"], "1700000000123_71f0113534a7/my_shot__1_.png");
}

// In array form the fields are positional: category, message, email, source, attachments, with
// each attachment as name, mime, bytes. Four elements are accepted, while two are refused with a
// length error. Each malformed form fails under the argument prefix and stores nothing, so the row
// count stays at the two good submissions.
TEST_F(Feedback, TheFormReadsAsAnObjectOrAnArray)
{
    serve();
    ASSERT_EQ(submit(json::array({"praise", "Nice", nullptr, "landing"})), json(nullptr));
    ASSERT_EQ(submit(json::array({"bug", "x", "e@x.com", nullptr, {json::array({"a.png", "", base64::encode("1")})}})),
              json(nullptr));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["source"], "landing");
    EXPECT_EQ(rows[1]["email"], "e@x.com");
    EXPECT_EQ(rows[1]["attachments"][0]["mime"], "application/octet-stream");

    const std::string prefix = "invalid args `input` for command `submit_feedback`: ";
    const std::vector<std::pair<json, std::string>> bad = {
        {"text", "expected a map or a sequence"},
        {{{"category", "bug"}}, "missing field `message`"},
        {{{"category", "bug"}, {"message", 5}}, "invalid type: integer, expected a string for `message`"},
        {json::array({"bug", "m"}), "invalid length 2, expected struct FeedbackInput with 5 elements"},
        {{{"category", "bug"}, {"message", "m"}, {"attachments", {"a.png"}}},
         "invalid type: string, expected struct Attachment"},
        {{{"category", "bug"}, {"message", "m"}, {"attachments", {{{"name", "a"}, {"bytes", "AA=="}}}}},
         "missing field `mime`"},
        {{{"category", "bug"}, {"message", "m"}, {"attachments", "a.png"}},
         "invalid type: string, expected a sequence for `attachments`"},
    };
    for (const auto& [input, reason] : bad) {
        auto answer = submit(input);
        ASSERT_FALSE(answer) << input;
        EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
        EXPECT_NE(answer.error().find(reason), std::string::npos) << answer.error();
    }
    EXPECT_EQ(stored().size(), 2u);
}

// With scripted statuses, a failed upload shows its raw body and a failed insert shows the message
// field of its JSON body. With nothing serving, the upload and the insert each fail under their
// own prefix. These are checked by prefix only, since the transport's wording follows.
TEST_F(Feedback, FailedRequestsAreWordedByStep)
{
    struct Case {
        json script;
        bool with_file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"attachment:upload", {{{"status", 500}, {"raw", "bucket full"}}}}},
         true,
         "Upload failed (500): bucket full"},
        {{{"insert:feedback", {{{"status", 400}, {"raw", R"({"message":"bad row"})"}}}}},
         false,
         "Couldn't send feedback (400): bad row"},
    };
    for (const auto& c : cases) {
        serve({{"scripts", c.script}});
        json input{{"category", "bug"}, {"message", "m"}};
        if (c.with_file)
            input["attachments"] = {file("a.png", "1")};
        auto answer = submit(input);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
    }

    serve_nothing();
    auto upload = submit({{"category", "bug"}, {"message", "m"}, {"attachments", {file("a.png", "1")}}});
    ASSERT_FALSE(upload);
    EXPECT_TRUE(upload.error().starts_with("Couldn't upload attachment: ")) << upload.error();
    auto insert = submit({{"category", "bug"}, {"message", "m"}});
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().starts_with("Couldn't reach the server: ")) << insert.error();
}
