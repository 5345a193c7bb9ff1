#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, ObjectsKeepTheirTextsKeyOrder)
{
    EXPECT_EQ(json::parse(R"({"b":1,"a":{"d":2,"c":3}})").dump(), R"({"b":1,"a":{"d":2,"c":3}})");
    EXPECT_EQ((json{{"z", 1}, {"y", 2}}).dump(), R"({"z":1,"y":2})");
    EXPECT_EQ(R"({"q":1,"o":2})"_json.dump(), R"({"q":1,"o":2})");
}

TEST(Json, SortedKeysSortsEveryObjectAtAnyDepth)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"([{"b":[{"y":0,"x":1}],"a":null},3,"s"])", R"([{"a":null,"b":[{"x":1,"y":0}]},3,"s"])"},
        {R"({"é":1,"Z":2,"a":3})", R"({"Z":2,"a":3,"é":1})"},
        {"42", "42"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sorted_keys(json::parse(in)).dump(), out) << in;
}

} // namespace
