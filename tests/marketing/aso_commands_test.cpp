#include "marketing_env.h"

#include <gtest/gtest.h>

#include <string>

using marketing_test::Env;
using testing_support::read_file;
using testing_support::write_file;

namespace {

const std::string bad_id = "Invalid project id: use only lower-case letters, digits and hyphens.";

class AsoCommands : public ::testing::Test {
protected:
    std::filesystem::path aso_file(const std::string& id) const
    {
        return m_env.workspace(id).parent_path() / "aso.json";
    }

    Env m_env;
};

} // namespace

TEST_F(AsoCommands, NewProjectAnswersTheEmptyCopyInFieldOrder)
{
    auto id = m_env.project("Habit");
    auto copy = m_env.call("get_aso", {{"projectId", id}});
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->dump(), R"({"title":"","subtitle":"","description":"","promotional":"","keywords":""})");
    // A project folder that is not there reads the same, and nothing appears.
    EXPECT_EQ(*m_env.call("get_aso", {{"projectId", "gone-1"}}), *copy);
}

TEST_F(AsoCommands, SetStoresTheCopyAsGetAnswersIt)
{
    auto id = m_env.project("Habit");
    struct Case {
        json aso;
        std::string stored;
    };
    const Case cases[] = {
        {{{"keywords", "k"}, {"promotional", "p"}, {"description", "d"}, {"extra", 1}},
         R"({"title":"","subtitle":"","description":"d","promotional":"p","keywords":"k"})"},
        {json::array({"T", "S", "D", "P", "K"}),
         R"({"title":"T","subtitle":"S","description":"D","promotional":"P","keywords":"K"})"},
    };
    for (const auto& c : cases) {
        auto set = m_env.call("set_aso", {{"projectId", id}, {"aso", c.aso}});
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(*set, nullptr);
        EXPECT_EQ(read_file(aso_file(id)), c.stored);
        EXPECT_EQ(m_env.call("get_aso", {{"projectId", id}})->dump(), c.stored);
    }
}

TEST_F(AsoCommands, SetRefusesAMalformedCopyAndKeepsTheStoredOne)
{
    auto id = m_env.project("Habit");
    const std::string stored = R"({"title":"T","subtitle":"S","description":"D","promotional":"P","keywords":"K"})";
    write_file(aso_file(id), stored);
    const std::string prefix = "invalid args `aso` for command `set_aso`: ";
    struct Case {
        json aso;
        std::string error;
    };
    const Case cases[] = {
        {json::array({"T", "S", "D", "P"}), "invalid length 4, expected struct AsoContent with 5 elements"},
        {json::array({"T", "S", "D", "P", 5}), "invalid type: integer, expected a string"},
        {{{"title", 3}, {"description", "d"}, {"promotional", "p"}, {"keywords", "k"}},
         "invalid type: integer, expected a string"},
        {{{"title", nullptr}, {"description", "d"}, {"promotional", "p"}, {"keywords", "k"}},
         "invalid type: null, expected a string"},
        {{{"title", "t"}, {"promotional", "p"}, {"keywords", "k"}}, "missing field `description`"},
        {{{"description", "d"}, {"promotional", "p"}}, "missing field `keywords`"},
        {"text", "invalid type: string \"text\", expected a map or a sequence"},
    };
    for (const auto& c : cases) {
        auto set = m_env.call("set_aso", {{"projectId", id}, {"aso", c.aso}});
        ASSERT_FALSE(set) << c.aso.dump();
        EXPECT_EQ(set.error(), prefix + c.error);
        EXPECT_EQ(read_file(aso_file(id)), stored);
    }
}

TEST_F(AsoCommands, SetForAMissingFolderFailsAndCreatesNothing)
{
    auto set = m_env.call("set_aso", {{"projectId", "gone-1"}, {"aso", json::array({"", "", "d", "", ""})}});
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("No such file or directory"), std::string::npos) << set.error();
    EXPECT_FALSE(std::filesystem::exists(aso_file("gone-1").parent_path()));
    EXPECT_EQ(m_env.call("get_aso", {{"projectId", "gone-1"}})->at("description"), "");
}

TEST_F(AsoCommands, BadProjectIdsAreRefusedBeforeTheDisk)
{
    // A file where "../x" would lead must stay unread and unwritten.
    auto projects = aso_file("p").parent_path().parent_path();
    std::filesystem::create_directories(projects / "a");
    const std::string planted = R"(["T","S","D","P","K"])";
    write_file(projects.parent_path() / "x" / "aso.json", planted);
    write_file(projects / "a" / "b" / "aso.json", planted);
    for (const std::string id : {"../x", "a/b", "", "Habit"}) {
        for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
                 {"get_aso", {{"projectId", id}}},
                 {"set_aso", {{"projectId", id}, {"aso", json::array({"", "", "", "", ""})}}},
             }) {
            auto answer = m_env.call(name, args);
            ASSERT_FALSE(answer) << name << " " << id;
            EXPECT_EQ(answer.error(), bad_id) << name << " " << id;
        }
    }
    EXPECT_EQ(read_file(projects.parent_path() / "x" / "aso.json"), planted);
    EXPECT_EQ(read_file(projects / "a" / "b" / "aso.json"), planted);
}
