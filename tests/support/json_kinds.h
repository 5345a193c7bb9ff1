#pragma once

#include "platform/json.h"

#include <string>

namespace testing_support {

// The kinds of every value, depth first: numbers read as signed, unsigned or
// floating point the way the library reads them.
inline std::string json_kinds(const json& value)
{
    std::string out(1, "0bsiuf?aoe?"[size_t(value.type()) % 11]);
    if (value.is_structured())
        for (const auto& item : value)
            out += json_kinds(item);
    return out;
}

} // namespace testing_support
