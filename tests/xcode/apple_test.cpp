#include "xcode/apple.h"

#include "command_call.h"
#include "platform/keychain.h"
#include "xcode_env.h"

#include <gtest/gtest.h>

using testing_support::ScopedEnv;
using xcode_test::XcodeEnv;

namespace {

std::string fixture(const std::string& name)
{
    return (testing_support::source_dir() / "tests/xcode/fixtures" / name).string();
}

json teams(std::initializer_list<std::pair<const char*, const char*>> rows)
{
    json out = json::array();
    for (auto& [id, name] : rows)
        out.push_back({{"id", id}, {"name", name}});
    return out;
}

struct LineCase {
    const char* line;
    std::optional<apple::Identity> expected;
};

TEST(Signing, ParseIdentityTable)
{
    using K = apple::IdentityKind;
    const LineCase cases[] = {
        {R"x(  1) 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B "Apple Development: Jane Doe (QWE123RTY9)")x",
         apple::Identity{"QWE123RTY9", "Jane Doe", K::Development}},
        {R"x(  2) 2C26 "Apple Distribution: Acme Inc (ZXC987VBN1)")x",
         apple::Identity{"ZXC987VBN1", "Acme Inc", K::Distribution}},
        // The team id comes from the last parentheses.
        {R"x(1) H "Apple Development: Jane (Work) Doe (QWE123RTY9)")x",
         apple::Identity{"QWE123RTY9", "Jane (Work) Doe", K::Development}},
        {R"x(1) H "Apple Distribution:  Padded	 (  T1  )  ")x", apple::Identity{"T1", "Padded", K::Distribution}},
        {R"x(1) H "Apple Developer: Old Kind (T2)")x", apple::Identity{"T2", "Old Kind", K::Development}},
        // Quotes inside the display text: first to last quote.
        {R"x(1) H "Apple Distribution: Team "Q" Ltd (T3)")x", apple::Identity{"T3", "Team \"Q\" Ltd", K::Distribution}},
        {"     2 valid identities found", std::nullopt},
        {R"x(1) H "Apple Development: Jane (T4))x", std::nullopt}, // one quote
        {R"x(1) H "iPhone Distribution: Legacy (T5)")x", std::nullopt},
        {R"x(1) H "Developer ID Application: Outside (T6)")x", std::nullopt},
        {R"x(1) H "Apple Development Jane (T7)")x", std::nullopt}, // no ": "
        {R"x(1) H "Apple Development: Nameless")x", std::nullopt},
        {R"x(1) H "Apple Development: Backwards )T8(")x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = apple::parse_identity(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->team_id, c.expected->team_id);
        EXPECT_EQ(got->name, c.expected->name);
        EXPECT_EQ(got->kind, c.expected->kind);
    }
}

TEST(Signing, TieRulesDifferBetweenTheLists)
{
    const std::string listing = "  1) A \"Apple Development: First Name (TEAM000001)\"\r\n"
                                "  2) B \"Apple Distribution: Second Name (TEAM000001)\"\r\n"
                                "  3) C \"Apple Distribution: Third Name (TEAM000001)\"\r\n"
                                "     3 valid identities found\r\n";
    auto signing = apple::teams_in(listing, apple::TeamList::Signing);
    ASSERT_EQ(signing.size(), 1u);
    EXPECT_EQ(signing[0].name, "First Name");
    auto distribution = apple::teams_in(listing, apple::TeamList::Distribution);
    ASSERT_EQ(distribution.size(), 1u);
    EXPECT_EQ(distribution[0].name, "Third Name");
}

TEST(Signing, CommandsListTheKeychainsTeams)
{
    XcodeEnv env;
    testing_support::TestApp app;
    ScopedEnv ids("TALLOX_SECURITY_IDENTITIES", fixture("identities-two.txt"));

    EXPECT_EQ(testing_support::call(app.app(), "list_signing_teams").value(),
              teams({{"QWE123RTY9", "Jane Doe"}, {"ZXC987VBN1", "Acme Inc"}}));
    EXPECT_EQ(testing_support::call(app.app(), "list_teams").value(), teams({{"ZXC987VBN1", "Acme Inc"}}));
}

TEST(Signing, SeveralTeamsWithRepeatsAndOddNames)
{
    XcodeEnv env;
    testing_support::TestApp app;
    ScopedEnv ids("TALLOX_SECURITY_IDENTITIES", fixture("identities-teams.txt"));

    EXPECT_EQ(testing_support::call(app.app(), "list_signing_teams").value(),
              teams({{"AAA111BBB2", "Émilie Ünal"},
                     {"QQQ222WWW3", "Team \"Quoted\" Ltd"},
                     {"QWE123RTY9", "Jane Doe"},
                     {"TEAMSPACED", "Padded Name"},
                     {"ZXC987VBN1", "Acme Inc"}}));
    EXPECT_EQ(
        testing_support::call(app.app(), "list_teams").value(),
        teams({{"QQQ222WWW3", "Team \"Quoted\" Ltd"}, {"TEAMSPACED", "Padded Name"}, {"ZXC987VBN1", "Acme Holdings"}}));
}

TEST(Signing, EmptyKeychainListsNoTeams)
{
    XcodeEnv env;
    testing_support::TestApp app;
    ScopedEnv ids("TALLOX_SECURITY_IDENTITIES", std::nullopt);
    EXPECT_EQ(testing_support::call(app.app(), "list_signing_teams").value(), json::array());
    EXPECT_EQ(testing_support::call(app.app(), "list_teams").value(), json::array());
}

// A locked keychain refuses the listing: it shows no identity, so no team is
// offered; nothing is chosen or stored from it.
TEST(Signing, ARefusedListingListsNoTeams)
{
    XcodeEnv env;
    testing_support::TestApp app;
    ScopedEnv refuse("TALLOX_SECURITY_REFUSE", "find-identity");
    for (const char* command : {"list_signing_teams", "list_teams"})
        EXPECT_EQ(testing_support::call(app.app(), command).value(), json::array()) << command;
}

// A keychain tool that never answers the listing: both commands answer
// within the keychain's limit, naming it.
TEST(Signing, AListingThatNeverEndsIsAFailureWithinTheLimit)
{
    XcodeEnv env;
    testing_support::TestApp app;
    ScopedEnv hang("TALLOX_SECURITY_HANG", "find-identity");
    ScopedEnv limit(keychain::limit_override_env, "200");
    for (const char* command : {"list_signing_teams", "list_teams"}) {
        auto answer = testing_support::call(app.app(), command);
        ASSERT_FALSE(answer) << command;
        EXPECT_EQ(answer.error(),
                  "Couldn't read the signing identities from the Keychain: `security` ran past its "
                  "time limit and was stopped");
    }
}

TEST(Signing, MissingToolIsAFailure)
{
    XcodeEnv env(XcodeEnv::Tools::None);
    testing_support::TestApp app;
    for (const char* command : {"list_signing_teams", "list_teams"}) {
        auto answer = testing_support::call(app.app(), command);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("failed to run security: ")) << answer.error();
        EXPECT_EQ(answer.error().find('`'), std::string::npos) << answer.error();
    }
}

} // namespace
