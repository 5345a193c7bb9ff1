#pragma once

#include "core/project.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/stored_json.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marketing {

// A record kept as one JSON object in a project's folder (`file`), read by
// `read`: the empty record when the file does not exist; a failure naming
// the file when it does not read whole. Only the record's own keys must not
// repeat: a record read twice over would be a guess.
template <class Record>
Result<Record> load_stored_record(const project::ProjectStore& store, std::string_view project_id,
                                  std::string_view file, Result<Record> (*read)(const json&))
{
    auto dir = TRY(store.project_dir(project_id));
    const auto path = dir / file;
    auto value = TRY(stored_json::read(path, [](const std::vector<std::string>& keys) { return keys.empty(); }));
    if (!value)
        return Record{};
    auto record = read(*value);
    if (!record)
        return fail(stored_json::unreadable(path, record.error()));
    return std::move(*record);
}

} // namespace marketing
