#include "xcode/apple.h"

#include "platform/keychain.h"
#include "platform/text_util.h"
#include "platform/utf8.h"
#include "xcode/xcode_texts.h"

#include <map>

namespace apple {

json to_json(const Team& team)
{
    json out = json::object();
    out["id"] = team.id;
    out["name"] = team.name;
    return out;
}

namespace {

// The standard output of `security find-identity -p codesigning -v`, with
// invalid UTF-8 replaced. Only a tool that cannot be started, or that runs
// past the keychain's time limit, fails; its exit status says nothing. A
// refused listing (a locked keychain) shows no identity and so offers no
// team: unlike a keychain item read, nothing is decided, replaced or removed
// on it, and the user sees the empty list and can unlock and look again.
Result<std::string> signing_identities()
{
    auto run = keychain::run_tool({"find-identity", "-p", "codesigning", "-v"});
    if (!run && run.error().kind == keychain::Error::Kind::NotStarted)
        return fail(std::string(xcode::texts::security_not_started) + run.error().message);
    if (!run)
        return fail(std::string(xcode::texts::identities_not_read) + run.error().message);
    return utf8::lossy(run->out);
}

} // namespace

std::optional<Identity> parse_identity(std::string_view line)
{
    auto first = line.find('"');
    auto last = line.rfind('"');
    if (first == std::string_view::npos || last == first)
        return std::nullopt;
    std::string_view display = line.substr(first + 1, last - first - 1);

    auto colon = display.find(": ");
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view kind = display.substr(0, colon);
    if (!kind.starts_with("Apple Develop") && !kind.starts_with("Apple Distribution"))
        return std::nullopt;

    // The team id sits in the last parentheses: a holder's name may hold
    // parentheses of its own.
    std::string_view rest = display.substr(colon + 2);
    auto open = rest.rfind('(');
    auto close = rest.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;

    Identity identity;
    identity.team_id = text_util::trim(rest.substr(open + 1, close - open - 1));
    identity.name = text_util::trim(rest.substr(0, open));
    identity.kind =
        kind.find("Distribution") != std::string_view::npos ? IdentityKind::Distribution : IdentityKind::Development;
    return identity;
}

std::vector<Team> teams_in(std::string_view listing, TeamList which)
{
    std::map<std::string, std::string> names; // team id -> name, in byte order
    for (auto line : text_util::lines(listing)) {
        auto identity = parse_identity(line);
        if (!identity)
            continue;
        if (which == TeamList::Signing)
            names.try_emplace(identity->team_id, identity->name);
        else if (identity->kind == IdentityKind::Distribution)
            names.insert_or_assign(identity->team_id, identity->name);
    }
    std::vector<Team> teams;
    for (auto& [id, name] : names)
        teams.push_back({id, name});
    return teams;
}

Result<std::vector<Team>> list(TeamList which)
{
    auto listing = TRY(signing_identities());
    return teams_in(listing, which);
}

} // namespace apple
