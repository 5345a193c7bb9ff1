/*
 * Fills the "{}" marks of the message templates with values, left to right, in one pass.
 */
#include "agent/agent_texts.h"

namespace agent::texts {

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values)
{
    std::string out;
    out.reserve(templ.size());
    auto value = values.begin();
    size_t pos = 0;
    while (pos < templ.size()) {
        size_t mark = templ.find("{}", pos);
        // Once values run out, the rest is copied as written: fill("a{}b{}", {"X"}) gives "aXb{}".
        // Values beyond the last "{}" are dropped.
        if (mark == std::string_view::npos || value == values.end()) {
            out.append(templ.substr(pos));
            break;
        }
        out.append(templ.substr(pos, mark - pos));
        out.append(*value++);
        pos = mark + 2;
    }
    return out;
}

} // namespace agent::texts
