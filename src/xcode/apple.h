#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Apple teams the keychain's code-signing identities belong to, as the
// settings screens offer them. Asked afresh each time; nothing is kept.
namespace apple {

struct Team {
    std::string id;
    std::string name; // the identity's holder
};

// {"id", "name"} in this order.
json to_json(const Team& team);

enum class IdentityKind { Development, Distribution };

struct Identity {
    std::string team_id;
    std::string name;
    IdentityKind kind = IdentityKind::Development;
};

// One listing line such as
//   1) 0A1B... "Apple Development: Jane Doe (QWE123RTY9)"
// Lines of any other shape (the closing count line) hold no identity.
std::optional<Identity> parse_identity(std::string_view line);

// Which teams a list offers, and which name wins when a team id repeats.
enum class TeamList {
    Signing,      // development and distribution identities; the first name stays
    Distribution, // distribution identities only; the last name replaces earlier
                  // ones
};

// The teams of a listing, sorted by id in byte order.
std::vector<Team> teams_in(std::string_view listing, TeamList which);

// `list_signing_teams` and `list_teams`.
Result<std::vector<Team>> list(TeamList which);

} // namespace apple
