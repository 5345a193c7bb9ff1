#pragma once

#include "core/app.h"
#include "platform/json.h"
#include "platform/result.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace router {

// Sync commands run on the caller's thread (the shell's one lane for them,
// in arrival order); async ones each on a thread of their own, so a long
// build never starves the rest.
enum class Mode { Sync, Async };

// What a sync command may wait on. A Network one is started in its turn but
// waits on a thread of its own, so a slow server holds neither the lane nor
// the sync commands behind it; its answer is the same.
enum class Waits { Briefly, Network };

enum class Type {
    Text,
    OptText, // missing or null means none
    U32,
    OptU32,
    U64,
    OneOf,      // a string among the argument's choices
    Object,     // a record read from an object only
    ObjectList, // a list of such records
    Record,     // a record its owner reads from an object or an array
    RecordList, // a list of such records
    Any,
};

struct Arg {
    const char* key;
    Type type;
    // OneOf's allowed values, in the order the argument error lists them;
    // the owning subsystem keeps them alive for the process's life.
    std::span<const std::string_view> choices = {};
};

// Runs with arguments already checked against the command's Arg list.
using Handler = std::function<Result<json>(app::App&, const json& args)>;

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<Arg> args;
    Handler run; // empty while the feature is not built
    Waits waits = Waits::Briefly;
};

using Table = std::vector<Command>;
using Reply = std::function<void(Result<json>)>;

// The argument error for the first missing or ill-typed argument, in the
// command's decode order; nothing when all are fine.
std::optional<std::string> check_args(const Command& command, const json& args);

// The message a command answers while its feature is not built.
std::string not_available(std::string_view name);

// The message for a name no table knows, the name cut to 64 bytes.
std::string unknown_command(std::string_view name);

class Router {
public:
    explicit Router(Table table);

    const Command* find(std::string_view name) const;
    const Table& table() const { return m_table; }

    // Answers through `reply` exactly once for a known name: at once for a
    // sync command, later from the command's own thread for an async one or
    // a sync one that waits on the network.
    // Answers nothing and returns false for an unknown name.
    bool dispatch(app::App& app, std::string_view name, json args, Reply reply) const;

private:
    Table m_table;
    std::unordered_map<std::string_view, size_t> m_index;
};

} // namespace router

// Small readers for handlers; arguments were checked before the call.
namespace args {
inline std::string text(const json& a, const char* key)
{
    return a.at(key).get<std::string>();
}
inline std::optional<std::string> opt_text(const json& a, const char* key)
{
    auto it = a.find(key);
    if (it == a.end() || it->is_null())
        return std::nullopt;
    return it->get<std::string>();
}
inline uint32_t u32(const json& a, const char* key)
{
    return a.at(key).get<uint32_t>();
}
inline uint64_t u64(const json& a, const char* key)
{
    return a.at(key).get<uint64_t>();
}
inline std::optional<uint32_t> opt_u32(const json& a, const char* key)
{
    auto it = a.find(key);
    if (it == a.end() || it->is_null())
        return std::nullopt;
    return it->get<uint32_t>();
}
} // namespace args
