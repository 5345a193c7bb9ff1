/*
 * Checks how json_io::Fields reads a record and how it words its failures. read_sample declares
 * five fields and checks the shape, then reads the required text, and reads the optional fields
 * only when get finds them; each case compares the first failure's whole message. The wording
 * depends on the naming mode and on the where suffix, which always comes last. A second test
 * covers check_object on a list and the prefix that read_json and read_error put before a message.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

// A record of every kind of field, read as the decoders read theirs; the
// optional ones are read only when present.
Result<void> read_sample(const json& value, json_io::FieldNaming naming, const std::string& where)
{
    json_io::Fields<"name", "note", "count", "size", "on"> fields(value, "struct Sample", naming, where);
    // By the cases, an array of one to five elements passes, while an empty array and one of six
    // elements fail with a message naming all five; an object passes even with an extra key.
    TRY(fields.check_shape(1));
    TRY(fields.text("name"));
    TRY(fields.opt_text("note"));
    // get only decides presence, so a count that is present but is 1.5, or is past the i64 range,
    // still fails inside i64.
    if (fields.get("count"))
        TRY(fields.i64("count"));
    if (fields.get("size"))
        TRY(fields.u64("size"));
    if (fields.get("on"))
        TRY(fields.boolean("on"));
    return {};
}

TEST(JsonFields, WordTheirErrorsOneWay)
{
    using N = json_io::FieldNaming;
    struct Case {
        json value;
        N naming;
        std::string where;
        std::string expected;
    };
    // With Unnamed, a type error loses its "for `name`" tail, but a missing field still names
    // itself.
    const Case cases[] = {
        {R"({"name":"a","note":null,"count":-3,"size":3,"on":true,"other":1})"_json, N::Named, "", "ok"},
        {R"(["a",null,-3,3,true])"_json, N::Named, "", "ok"},
        {R"(["a"])"_json, N::Named, "", "ok"},
        {R"([])"_json, N::Named, "", "invalid length 0, expected struct Sample with 5 elements"},
        {R"(["a",null,1,2,true,0])"_json, N::Named, " at row 2",
         "invalid length 6, expected struct Sample with 5 elements at row 2"},
        {R"("text")"_json, N::Named, "", "invalid type: string, expected struct Sample"},
        {R"(null)"_json, N::Named, " at element 0", "invalid type: null, expected struct Sample at element 0"},
        {R"({})"_json, N::Named, "", "missing field `name`"},
        {R"({})"_json, N::Unnamed, " at row 1", "missing field `name` at row 1"},
        {R"({"name":null})"_json, N::Named, "", "invalid type: null, expected a string for `name`"},
        {R"({"name":1})"_json, N::Unnamed, "", "invalid type: integer, expected a string"},
        {R"({"name":"a","note":[]})"_json, N::Named, " at row 0",
         "invalid type: sequence, expected a string for `note` at row 0"},
        {R"({"name":"a","count":1.5})"_json, N::Named, "", "invalid type: floating point, expected i64 for `count`"},
        {R"({"name":"a","count":9223372036854775808})"_json, N::Named, "",
         "invalid type: integer, expected i64 for `count`"},
        {R"({"name":"a","size":-1})"_json, N::Named, "", "invalid type: integer, expected u64 for `size`"},
        {R"({"name":"a","on":"yes"})"_json, N::Named, "", "invalid type: string, expected a boolean for `on`"},
    };
    for (const auto& c : cases) {
        auto read = read_sample(c.value, c.naming, c.where);
        // A success prints as "ok", so one expected column holds both outcomes; the dumped value
        // labels a failing case.
        EXPECT_EQ(read ? "ok" : read.error(), c.expected) << c.value.dump();
    }
}

TEST(JsonFields, ObjectsOnlyWhenAskedAndTheReadersOwnText)
{
    json list = json::array({"a"});
    json_io::Fields<"name"> fields(list, "struct Sample");
    EXPECT_EQ(fields.check_object().error(), "invalid type: sequence, expected struct Sample");
    EXPECT_EQ(json_io::read_json("{").error().rfind("Failed to read JSON: ", 0), 0u) << json_io::read_json("{").error();
    EXPECT_EQ(json_io::read_json(R"({"a":1})")->dump(), R"({"a":1})");
    EXPECT_EQ(json_io::read_error("missing field `a`"), "Failed to read JSON: missing field `a`");
}

} // namespace
