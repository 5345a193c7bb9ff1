#include "core/router.h"

#include "core/core_texts.h"
#include "platform/answer_budget.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

namespace router {

namespace {

// The kind of a value, with the value itself when it is a scalar.
std::string describe(const json& v)
{
    std::string kind(json_type::name(v));
    if (v.is_boolean() || v.is_number())
        return kind + " `" + v.dump() + "`";
    if (v.is_string())
        return kind + " " + v.dump();
    return kind;
}

std::string invalid_type(const json& v, const char* expected)
{
    return "invalid type: " + describe(v) + ", expected " + expected;
}

std::optional<std::string> check_unsigned(const json& v, uint64_t max, const char* name)
{
    if (!v.is_number_integer()) // also false for fractions
        return invalid_type(v, name);
    if ((v.is_number_unsigned() ? v.get<uint64_t>() > max : v.get<int64_t>() < 0 || uint64_t(v.get<int64_t>()) > max))
        return "invalid value: " + describe(v) + ", expected " + name;
    return std::nullopt;
}

std::string quoted_list(std::span<const std::string_view> choices)
{
    std::string out;
    for (auto choice : choices)
        out += (out.empty() ? "`" : ", `") + std::string(choice) + "`";
    return out;
}

bool record_form(const json& v)
{
    return v.is_object() || v.is_array();
}

std::optional<std::string> check_value(const json& v, const Arg& arg)
{
    switch (arg.type) {
    case Type::Text:
    case Type::OptText:
        if (!v.is_string())
            return invalid_type(v, "a string");
        return std::nullopt;
    case Type::U32:
    case Type::OptU32:
        return check_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
    case Type::U64:
        return check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    case Type::OneOf: {
        if (!v.is_string())
            return invalid_type(v, ("one of " + quoted_list(arg.choices)).c_str());
        auto s = v.get<std::string>();
        if (std::find(arg.choices.begin(), arg.choices.end(), s) == arg.choices.end())
            return "unknown variant `" + s + "`, expected one of " + quoted_list(arg.choices);
        return std::nullopt;
    }
    case Type::Object:
        if (!v.is_object())
            return invalid_type(v, "a map");
        return std::nullopt;
    case Type::ObjectList:
        if (!v.is_array())
            return invalid_type(v, "a sequence");
        for (const auto& item : v)
            if (!item.is_object())
                return invalid_type(item, "a map");
        return std::nullopt;
    // The owner's reader checks the keys and the array form's length.
    case Type::Record:
        if (!record_form(v))
            return invalid_type(v, "a map or a sequence");
        return std::nullopt;
    case Type::RecordList:
        if (!v.is_array())
            return invalid_type(v, "a sequence");
        for (const auto& item : v)
            if (!record_form(item))
                return invalid_type(item, "a map or a sequence");
        return std::nullopt;
    case Type::Any:
        return std::nullopt;
    }
    return std::nullopt;
}

std::mutex g_hook_mutex;
std::function<void(std::string_view)> g_thread_start; // guarded by g_hook_mutex

void thread_started(std::string_view name)
{
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_thread_start;
    }
    if (hook)
        hook(name);
}

bool optional_type(Type t)
{
    return t == Type::OptText || t == Type::OptU32 || t == Type::Any;
}

Result<json> run_guarded(const Command& command, app::App& app, json a)
{
    if (auto error = check_args(command, a))
        return fail(*error);
    if (!command.run)
        return fail(not_available(command.name));
    try {
        return command.run(app, std::move(a));
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("command `" + std::string(command.name) + "` failed");
    }
}

// A share of the answers' budget the command kept for its answer is the
// reply's to take on this thread; one it left is given back here, so it
// never outlives the answer.
void answer(const Reply& reply, Result<json> result)
{
    reply(std::move(result));
    (void)answer_budget::take_kept();
}

} // namespace

std::optional<std::string> check_args(const Command& command, const json& a)
{
    for (const auto& arg : command.args) {
        const json* value = nullptr;
        if (a.is_object()) {
            if (auto it = a.find(arg.key); it != a.end())
                value = &*it;
        }
        std::optional<std::string> reason;
        if (!value || (value->is_null() && optional_type(arg.type))) {
            if (!optional_type(arg.type) || (arg.type == Type::Any && !value))
                reason = "command " + std::string(command.name) + " missing required key " + arg.key;
        } else {
            reason = check_value(*value, arg);
        }
        if (reason)
            return "invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name)
                + "`: " + *reason;
    }
    return std::nullopt;
}

std::string not_available(std::string_view name)
{
    return "`" + std::string(name) + "` is not available in this version of Tallox yet.";
}

std::string unknown_command(std::string_view name)
{
    // Any text may arrive as a name: the answer echoes enough of it to
    // recognise, cut where no character is split.
    constexpr size_t shown = 64;
    if (name.size() <= shown)
        return "unknown command `" + std::string(name) + "`";
    size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "unknown command `" + std::string(name.substr(0, cut)) + "…`";
}

void set_thread_start_for_tests(std::function<void(std::string_view name)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_thread_start = std::move(hook);
}

Router::Router(Table table)
    : m_table(std::move(table))
{
    for (size_t i = 0; i < m_table.size(); ++i)
        m_index.emplace(m_table[i].name, i);
}

const Command* Router::find(std::string_view name) const
{
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_table[it->second];
}

bool Router::dispatch(app::App& app, std::string_view name, json a, Reply reply) const
{
    const Command* command = find(name);
    if (!command)
        return false;
    if (command->runs == Runs::Lane) {
        answer(reply, run_guarded(*command, app, std::move(a)));
        return true;
    }
    // Starting a thread takes longer than a kill: what cannot wait is done
    // here. Its failures are `run`'s to answer.
    if (command->at_arrival && !check_args(*command, a)) {
        try {
            command->at_arrival(a);
        } catch (...) {
        }
    }
    // The App's task group owns the thread and joins it at shutdown; the
    // command is copied, so the router may go before its last reply.
    bool started = app.tasks.spawn([command = *command, &app, a = std::move(a), reply]() mutable {
        thread_started(command.name);
        answer(reply, run_guarded(command, app, std::move(a)));
    });
    if (!started)
        reply(fail(std::string(app.tasks.stopping() ? core::texts::app_closing : core::texts::no_thread)));
    return true;
}

} // namespace router
