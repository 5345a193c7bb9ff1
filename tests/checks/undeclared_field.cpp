// Compiled by undeclared_field.sh, once as it stands and once with
// UNDECLARED defined: the second read names a key the record does not
// declare, which must not compile.
#include "platform/json.h"

Result<std::string> read_name(const json& value)
{
    json_io::Fields<"id", "name"> fields(value, "struct Sample");
#ifdef UNDECLARED
    return fields.text("nmae");
#else
    return fields.text("name");
#endif
}
