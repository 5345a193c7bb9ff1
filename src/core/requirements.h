#pragma once

#include "platform/json.h"
#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

// What this machine has of the tools the application needs, each looked up
// on PATH with `which`; nothing is ever run but `which` itself.
namespace requirements {

struct Requirement {
    std::string name;
    bool ok = false;
    bool required = false;
    std::string detail;
};

json to_json(const Requirement& r);

enum class Need { Optional, Required };

// Whether `which` finds the program; a `which` that cannot start finds
// nothing. A `which` that did not answer (ended at its time limit, or as the
// application closes) is an error in the runner's words, never "not found".
Result<bool> on_path(const std::string& program);

// One row: `found_detail` when found, `missing_detail` otherwise.
Requirement req(std::string_view name, bool found, Need need, std::string_view found_detail,
                std::string_view missing_detail);

// The six rows, in the order the page shows them. Gives up at the first
// lookup that did not answer, so a hung `which` costs one time limit, not
// one a tool.
Result<std::vector<Requirement>> check();

} // namespace requirements
