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

// Where a command runs; the router and both shells read nothing else.
enum class Runs {
    // On the shell's lane, one at a time in arrival order, answering there.
    Lane,
    // Started in its turn on the lane, then waits on a thread of its own (a
    // slow server), so neither the lane nor the commands behind it wait; its
    // answer is the same.
    LaneThenThread,
    // On a thread of its own at once: a long build never starves the rest.
    Thread,
    // Only cancels: its `at_arrival` step on the thread the request arrived
    // on, the rest at once on a thread of its own, never behind another
    // command whatever the lane holds.
    AtOnce,
};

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

// Runs with arguments already checked against the command's Arg list. The
// arguments are the handler's own: one that answers with part of them moves
// it out rather than copying it.
using Handler = std::function<Result<json>(app::App&, json args)>;

struct Command {
    std::string_view name;
    Runs runs;
    std::vector<Arg> args;
    Handler run; // empty while the feature is not built
    // Runs::AtOnce and Runs::Thread only (the others reach the router in
    // their turn on the lane): what must happen the moment the request
    // arrives, with arguments that passed the check, on the receiving thread
    // before `run` waits for a thread of its own. It must never block; `run`
    // answers, failures included.
    std::function<void(const json& args)> at_arrival = {};
};

// Whether the shell hands the command to its lane.
constexpr bool on_lane(Runs runs)
{
    return runs == Runs::Lane || runs == Runs::LaneThenThread;
}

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

    // Answers through `reply` exactly once for a known name: on the calling
    // thread for Runs::Lane, later from the command's own thread for the
    // rest.
    // Answers nothing and returns false for an unknown name.
    bool dispatch(app::App& app, std::string_view name, json args, Reply reply) const;

private:
    Table m_table;
    std::unordered_map<std::string_view, size_t> m_index;
};

// Tests only: called with the command's name on each command's own thread
// before its handler runs, so a test can hold one command back, as a busy
// machine may, while others go on. Empty (none) by default.
void set_thread_start_for_tests(std::function<void(std::string_view name)> hook);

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
