#include "cloud/sync.h"

#include "agent/chat.h"
#include "agent/env.h"
#include "cloud/cloud_texts.h"
#include "cloud/code_backup.h"
#include "cloud/session.h"
#include "core/project.h"
#include "core/settings.h"
#include "platform/clocks.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/kept_memory.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace cloud::sync {

namespace {

// One sync at a time per data folder, whichever process runs it (its turn,
// project::SyncTurn): a second waits for the first, at most as long as a
// sync may take, then finds what the first restored. Within the process the
// running sync also holds g_sync_mutex, taken once the turn is held.
std::mutex g_sync_mutex;
Paging g_paging; // guarded by g_sync_mutex
std::mutex g_hook_mutex;
std::function<void()> g_sync_wait_hook; // guarded by g_hook_mutex

// A cloud deletion waits for a push of its project already in flight about
// as long as one web request may take, never for the whole sync.
constexpr auto deletion_wait = http::ordinary_limit;

std::string table_path(const std::string& table)
{
    return "/rest/v1/" + encode(table);
}

std::string in_quotes(const std::string& name)
{
    return "“" + name + "”";
}

uint64_t unix_seconds()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clocks::wall_now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// The project a cloud row describes; none when its id is not one this store
// would make.
std::optional<project::Project> project_from_row(const json& row)
{
    const json* id = member(row, "id");
    if (!id || !id->is_string() || !project::check_id(id->get<std::string>()))
        return std::nullopt;
    project::Project p;
    p.id = id->get<std::string>();
    const json* name = member(row, "name");
    p.name = name && name->is_string() && !name->get<std::string>().empty() ? name->get<std::string>()
                                                                            : std::string(texts::untitled);
    const json* bundle_id = member(row, "bundle_id");
    p.bundle_id = bundle_id && bundle_id->is_string() ? bundle_id->get<std::string>() : "";
    p.created_at = unix_seconds();
    return p;
}

// What this sync left out, in the order met. What the pull could not store
// here is not pushed in this run, so an empty copy never replaces what the
// cloud holds; what could not be read here is not pushed either.
struct Report {
    bool settings_kept = false;            // the settings row is not pushed
    std::vector<std::string> unstored;     // "the chat of “NAME”"
    std::vector<std::string> not_restored; // whole sentences
    std::vector<std::string> not_sent;     // whole sentences
    std::vector<std::string> orphans;      // whole sentences: values the keychain kept

    std::string message() const
    {
        std::string out;
        // Some parts end in a reason without a full stop of its own.
        auto sentence = [&](const std::string& text) {
            out += (out.empty() ? "" : " ") + text;
            if (!out.ends_with('.') && !out.ends_with('?') && !out.ends_with('!'))
                out += '.';
        };
        if (!unstored.empty()) {
            std::string parts;
            for (size_t i = 0; i < unstored.size(); ++i)
                parts += (i ? "; " : "") + unstored[i];
            sentence(std::string(texts::not_stored) + parts + std::string(texts::not_stored_end));
        }
        for (const auto& text : not_restored)
            sentence(text);
        for (const auto& text : not_sent)
            sentence(text);
        for (const auto& text : orphans)
            sentence(text);
        return out;
    }
    bool empty() const { return unstored.empty() && not_restored.empty() && not_sent.empty() && orphans.empty(); }

    // `first` followed by what else this sync left out.
    std::string after(std::string first) const
    {
        if (!empty())
            first += " " + message();
        return first;
    }
};

// A request that failed: refused by the backend, not answered (`answered`
// false), or answered with what could not be read (too large, too many
// values, not JSON); `past_bound` when the sync ran out of its time, which
// ends it.
struct Unread {
    std::string message;
    bool past_bound = false;
    bool answered = true;
};

// When this sync must have ended.
struct Budget {
    clocks::TimePoint deadline;
};

bool out_of_time(const Budget& budget)
{
    return clocks::now() >= budget.deadline;
}

// Sends a request of this sync. Its time is at most what the sync has left,
// the request in flight included; one that runs out of that time, or fails
// once it is up, fails as the sync's own bound rather than its own.
Result<std::string, Unread> send_bounded(Auth& auth, const Budget& budget, const std::function<Request()>& make)
{
    if (out_of_time(budget))
        return std::unexpected(Unread{std::string(texts::bound_time), true});
    // What a time-out says when its limit was the sync's, and what an
    // answer past its size bound says: the server did answer.
    std::optional<std::string> sync_limit;
    std::string too_large;
    auto answer = send_renewing(auth, [&] {
        Request request = make();
        sync_limit.reset();
        too_large = http::too_large_text(request.max_answer);
        // A body's bytes add their own time to the request's limit.
        const auto extra = http::limit_for(request.body.size()) - http::ordinary_limit;
        const auto left = std::chrono::ceil<std::chrono::seconds>(budget.deadline - clocks::now()) - extra;
        if (left < request.total_limit) {
            request.total_limit = std::max(left, std::chrono::seconds(1));
            sync_limit = http::timed_out_text(request.total_limit + extra);
        }
        return request;
    });
    if (answer)
        return std::move(*answer);
    const Failure& failure = answer.error();
    if (failure.status == 0 && ((sync_limit && failure.text == *sync_limit) || out_of_time(budget)))
        return std::unexpected(Unread{std::string(texts::bound_time), true});
    return std::unexpected(Unread{failure.message(), false, failure.status != 0 || failure.text == too_large});
}

Result<std::vector<json>, Unread> select_rows(Auth& auth, const std::string& table, Query query, const Budget& budget)
{
    auto rows = [&]() -> Result<json, Unread> {
        // The answer's text goes as soon as it is read.
        auto body = TRY(send_bounded(auth, budget, [&] {
            Request request;
            request.path = table_path(table);
            request.query = query;
            request.max_answer = g_paging.max_answer;
            return request;
        }));
        auto read = json_io::parse(body);
        if (!read)
            return std::unexpected(Unread{std::move(read.error())});
        return std::move(*read);
    }();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    if (!rows->is_array())
        return std::unexpected(Unread{json_io::invalid_type(*rows, "a sequence")});
    // The rows move out whole; none is copied.
    return std::move(rows->get_ref<json::array_t&>());
}

// Sends rows already written as a JSON array, replacing rows of the same key.
Result<void, Unread> upsert_text(Auth& auth, const std::string& table, std::string text, const Budget& budget)
{
    TRY(send_bounded(auth, budget, [&] {
        Request request;
        request.method = http::Method::Post;
        request.path = table_path(table);
        request.headers = {{"Prefer", "resolution=merge-duplicates,return=minimal"}};
        request.content_type = "application/json";
        // A copy: a renewed token sends the rows a second time.
        request.body = text;
        return request;
    }));
    return {};
}

std::string not_read(std::string_view what, const std::string& reason)
{
    return std::string(texts::sync_not_read) + std::string(what) + std::string(texts::sync_not_read_middle) + reason
        + ").";
}

// Where the projects table's reading stands. A page shorter than asked is
// not the last (a server may cap its rows below the limit): the table ends
// at an empty page. Each page must bring only keys not read before, else a
// server that ignores the key filter would answer the first page for ever;
// keys are never compared by their bytes, since the server's collation
// decides the order. A table that goes on past the rows a sync reads fails
// too.
class Pager {
public:
    Pager(std::string key, std::string_view what)
        : m_key(std::move(key)),
          m_what(what)
    {
    }

    // Where the next page starts; none for the first page.
    const std::optional<std::string>& after() const { return m_after; }
    bool done() const { return m_done; }

    // Takes in a page's keys; a page whose keys do not move forward fails,
    // naming the table.
    Result<void> advance(const std::vector<json>& page)
    {
        if (page.empty()) {
            m_done = true;
            return {};
        }
        m_rows += page.size();
        if (m_rows > g_paging.max_rows)
            return fail(not_read(m_what, std::string(texts::bound_rows)));
        std::optional<std::string> last;
        for (const auto& row : page) {
            const json* value = member(row, m_key.c_str(), json::value_t::string);
            if (!value)
                continue; // a row without a usable key is skipped by its reader
            if (!m_seen.insert(value->get<std::string>()).second)
                return fail(not_read(m_what, std::string(texts::page_repeated)));
            last = value->get<std::string>();
        }
        if (!last)
            return fail(not_read(m_what, std::string(texts::page_without_keys)));
        m_after = std::move(last);
        return {};
    }

private:
    std::string m_key;
    std::string_view m_what;
    std::optional<std::string> m_after;
    std::set<std::string> m_seen;
    size_t m_rows = 0;
    bool m_done = false;
};

// The cloud's projects, page by page, kept as the few fields a restore
// needs; a row whose id this store would not make is left out. Paging by
// key, not by offset, so a row another machine adds meanwhile cannot push
// one past a page. The first failure is the sync's.
Result<std::vector<project::Project>> select_projects(Auth& auth, const Budget& budget)
{
    std::vector<project::Project> all;
    Pager pager("id", texts::what_projects);
    while (!pager.done()) {
        Query query = {{"select", "*"}, {"order", "id.asc"}, {"limit", std::to_string(g_paging.rows)}};
        if (pager.after())
            query.emplace_back("id", "gt." + *pager.after());
        auto page = select_rows(auth, "projects", std::move(query), budget);
        if (!page)
            return fail(not_read(texts::what_projects, page.error().message));
        TRY(pager.advance(*page));
        for (const auto& row : *page)
            if (auto p = project_from_row(row))
                all.push_back(std::move(*p));
    }
    return all;
}

// A project's one row of `table` (chats, project_env), read alone when the
// project is restored; none when the cloud holds none.
Result<std::optional<json>, Unread> select_row_of(Auth& auth, const std::string& table, const std::string& id,
                                                  const Budget& budget)
{
    auto rows = TRY(select_rows(auth, table, {{"select", "*"}, {"project_id", "eq." + id}}, budget));
    for (auto& row : rows)
        if (member_text(row, "project_id") == id)
            return std::optional(std::move(row));
    return std::optional<json>();
}

// What a restore pulls of one project besides its code: its chat row and
// its values row, each none when the cloud holds none.
struct ProjectRows {
    std::optional<json> chat;
    std::optional<json> env;
};

// How a restore into the staging folder ended short of whole: what could
// not be stored, the code, or the project deleted meanwhile.
enum class Short { None, Pull, Code, Deleted };

// Writes a restored project's chat and environment values into its staging
// folder; the first that cannot be stored ends the restore, its part named.
Result<void> pull_files(const std::filesystem::path& staged, const project::Project& p, ProjectRows& rows,
                        env::KeychainRuns& runs, std::vector<std::string>& stored_keys, std::string& part)
{
    if (rows.chat) {
        // Written from the row itself, which goes with it.
        json messages = json::array();
        if (auto found = rows.chat->find("messages"); found != rows.chat->end())
            messages = std::move(*found);
        rows.chat.reset();
        if (!chat::save_chat_in(staged, std::move(messages))) {
            part = std::string(texts::not_stored_chat) + in_quotes(p.name);
            return fail(part);
        }
    }
    if (rows.env) {
        const json* vars = member(*rows.env, "vars");
        if (vars && vars->is_object()) {
            // Ascending names, each value found once (no lookup per key).
            std::vector<std::pair<const std::string*, const json*>> entries;
            for (const auto& [key, value] : vars->items())
                entries.emplace_back(&key, &value);
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            for (const auto& [key, value] : entries) {
                if (!env::set_var(staged, p.id, *key, value->is_string() ? value->get<std::string>() : "", &runs)) {
                    part = std::string(texts::not_stored_env) + in_quotes(p.name);
                    return fail(part);
                }
                stored_keys.push_back(*key);
            }
        }
    }
    return {};
}

std::string not_sent(std::string_view what, const std::string& reason)
{
    return std::string(texts::not_sent) + std::string(what) + ": " + reason;
}

// The sync's answer once the keychain did not answer in time: it names the
// keychain, then what else this sync left out.
std::string keychain_failure(const env::KeychainRuns& runs, const Report& report)
{
    return report.after(std::string(texts::sync_keychain_hung) + runs.hung + ").");
}

// The sync's answer once its time is up: it says so, then what else it left
// out.
std::string time_failure(const Report& report)
{
    return report.after(std::string(texts::sync_out_of_time));
}

// Why a request of the push failed: the sync's time, or the request's own
// words.
std::string push_failure(const Unread& unread, const Report& report)
{
    return unread.past_bound ? time_failure(report) : unread.message;
}

// How one cloud project's restore ended: restored whole, left in the cloud
// (and named in the report), or left because the cloud gave no answer.
enum class Restore { Done, Left, Unanswered };

// A cloud project restored here whole, or named in the report. Fails only
// for what ends the whole sync: its time, or a keychain that stopped
// answering.
Result<Restore> restore_one(const project::ProjectStore& store, const project::SyncTurn& turn, Auth& auth,
                            const project::Project& p, const Budget& budget, env::KeychainRuns& runs, Report& report)
{
    // Read for this project alone, and dropped once it is restored: a sync
    // holds one project's chat at a time, whatever the account holds.
    ProjectRows rows;
    struct Read {
        const char* table;
        std::string_view why;
        std::optional<json>* into;
    };
    const Read reads[] = {
        {"chats", texts::restore_chat_not_read, &rows.chat},
        {"project_env", texts::restore_values_not_read, &rows.env},
    };
    for (const auto& [table, why, into] : reads) {
        auto read = select_row_of(auth, table, p.id, budget);
        if (read) {
            *into = std::move(*read);
            continue;
        }
        if (read.error().past_bound)
            return fail(time_failure(report));
        // Restored without it, the project would push an empty copy over the
        // cloud's at the next sync: it waits for a later one.
        report.not_restored.push_back(std::string(texts::not_restored) + in_quotes(p.name) + ": " + std::string(why)
                                      + read.error().message + ").");
        return read.error().answered ? Restore::Left : Restore::Unanswered;
    }
    // Assembled aside and shown only whole: a restore that fails or is
    // killed leaves nothing, so the next sync tries it again, and a folder
    // already at the project's name (the user's) is never touched.
    Short ended = Short::None;
    std::string part;
    std::vector<std::string> stored_keys;
    std::vector<std::string> kept; // keys whose values stayed in the keychain
    std::string why_kept;          // the first removal's failure
    // Held from the last look at the marks until it is in place, so a cloud
    // deletion either comes first or finds it here.
    std::optional<project::Sending> placing;
    auto made = store.restore_whole(p, [&](const std::filesystem::path& staged) -> Result<void> {
        auto pulled_files = pull_files(staged, p, rows, runs, stored_keys, part);
        if (!pulled_files) {
            ended = Short::Pull;
        } else if (auto code = code_backup::restore_code(auth, staged, p.id, budget.deadline); !code) {
            ended = Short::Code;
            part = code.error();
        } else if (auto held = turn.sending({p.id}); !held) {
            ended = Short::Code;
            part = held.error();
        } else if (placing.emplace(std::move(*held)).marked(p.id)) {
            ended = Short::Deleted;
            part = std::string(texts::deleted_meanwhile);
        }
        if (ended == Short::None)
            return {};
        // The values of a project that does not appear leave the keychain;
        // one that cannot is named, since no project lists it any more.
        for (const auto& key : stored_keys)
            if (auto removed = env::delete_var(staged, p.id, key, &runs); !removed) {
                kept.push_back(key);
                if (why_kept.empty())
                    why_kept = removed.error();
            }
        return fail(part);
    });
    placing.reset();
    if (!kept.empty()) {
        std::string keys;
        for (const auto& key : kept)
            keys += (keys.empty() ? "" : ", ") + key;
        report.orphans.push_back(std::string(texts::keychain_orphans) + in_quotes(p.name)
                                 + std::string(texts::keychain_orphans_middle) + keys + ". " + why_kept);
    }
    // A download the sync's bound ended is the sync's end, not this project's.
    if (ended == Short::Code && out_of_time(budget))
        return fail(time_failure(report));
    std::string why;
    // A project deleted meanwhile is left out as the user asked.
    if (ended == Short::Pull)
        report.unstored.push_back(part);
    else if (ended != Short::Deleted && !made)
        why = made.error();
    else if (ended != Short::Deleted && !*made)
        why = std::string(texts::already_here);
    if (!why.empty())
        report.not_restored.push_back(std::string(texts::not_restored) + in_quotes(p.name) + ": " + why + ".");
    if (!runs.hung.empty())
        return fail(keychain_failure(runs, report));
    return made && *made ? Restore::Done : Restore::Left;
}

// Rows of one table sent a batch at a time, a batch about `push_bytes` of
// text at most (one larger row goes alone): a push holds one batch and one
// project's rows, whatever the account holds. A batch travels under a hold
// on its projects: rows of a project marked deleted by then are left out,
// and a cloud deletion that begins while they travel waits for them and
// then removes them with the rest.
class Batch {
public:
    Batch(const project::SyncTurn& turn, std::string table)
        : m_turn(turn),
          m_table(std::move(table))
    {
    }

    // Takes the row's text, then lets the row go before a full batch is
    // sent: a project's chat is never held as a value and as text at once
    // with a batch on its way.
    Result<void, Unread> add(Auth& auth, const std::string& id, json row, const Budget& budget)
    {
        std::string text;
        text.reserve(json_io::text_size(row) + 1);
        text += ',';
        json_io::append(text, row);
        row = json();
        if (!m_ids.empty() && m_text.size() + text.size() + 1 > g_paging.push_bytes)
            TRY(send(auth, budget));
        m_starts.push_back(m_text.size());
        m_ids.push_back(id);
        m_text += text;
        return {};
    }

    // Sends what waits; nothing when nothing does.
    Result<void, Unread> send(Auth& auth, const Budget& budget)
    {
        if (m_ids.empty())
            return {};
        auto ids = std::exchange(m_ids, {});
        auto starts = std::exchange(m_starts, {});
        auto text = std::exchange(m_text, std::string());
        auto held = m_turn.sending(ids);
        if (!held)
            return std::unexpected(Unread{std::move(held.error())});
        bool any_marked = false;
        for (const auto& id : ids)
            any_marked = any_marked || held->marked(id);
        if (any_marked) {
            std::string kept;
            for (size_t i = 0; i < ids.size(); ++i) {
                size_t end = i + 1 < ids.size() ? starts[i + 1] : text.size();
                if (!held->marked(ids[i]))
                    kept.append(text, starts[i], end - starts[i]);
            }
            text = std::move(kept);
        }
        if (text.empty())
            return {};
        text.front() = '[';
        text += ']';
        return upsert_text(auth, m_table, std::move(text), budget);
    }

private:
    const project::SyncTurn& m_turn;
    std::string m_table;
    std::string m_text;             // the rows, each after a comma
    std::vector<std::string> m_ids; // the project of each row
    std::vector<size_t> m_starts;   // where each row's comma is in m_text
};

// A project's values as the cloud's row holds them; none when it has no
// list of its own here, so it sends none over the cloud's. A key without a
// stored value keeps the cloud's row as it is, and the failure names it.
Result<std::optional<json>> values_of(const project::ProjectStore& store, const project::Project& p,
                                      env::KeychainRuns& runs)
{
    auto dir = TRY(store.project_dir(p.id));
    auto listed = TRY(env::own_vars(dir, p.id, env::MissingValue::Refuse, &runs));
    if (!listed)
        return std::optional<json>();
    json object = json::object();
    for (auto& var : *listed)
        object[std::move(var.key)] = std::move(var.value);
    return std::optional(std::move(object));
}

Result<void> push(const app::App& app, const project::SyncTurn& turn, const project::ProjectStore& store, Auth& auth,
                  const std::vector<project::Project>& projects, const Budget& budget, env::KeychainRuns& runs,
                  Report& report)
{
    Batch project_rows(turn, "projects");
    for (const auto& p : projects)
        if (auto added = project_rows.add(
                auth, p.id, {{"user_id", auth.user_id}, {"id", p.id}, {"name", p.name}, {"bundle_id", p.bundle_id}},
                budget);
            !added)
            return fail(push_failure(added.error(), report));
    if (auto sent = project_rows.send(auth, budget); !sent)
        return fail(push_failure(sent.error(), report));

    // A chat or a set of values that cannot be read here is left out: the
    // cloud keeps its copy, and the answer names it. One project's rows are
    // read at a time, and sent as their batches fill.
    Batch chat_rows(turn, "chats");
    Batch env_rows(turn, "project_env");
    for (const auto& p : projects) {
        // Each project's values may take a keychain run per value.
        if (out_of_time(budget))
            return fail(time_failure(report));
        // Deleted since the list was read: its cloud deletion removes what
        // was pushed of it already.
        if (project::deletion_pending(app, p.id))
            continue;
        // A project without a chat here sends none over the cloud's.
        auto messages = chat::find_chat(app, p.id);
        if (messages && *messages) {
            json row = {{"user_id", auth.user_id}, {"project_id", p.id}, {"messages", std::move(**messages)}};
            if (auto added = chat_rows.add(auth, p.id, std::move(row), budget); !added)
                return fail(push_failure(added.error(), report));
        } else if (!messages) {
            report.not_sent.push_back(
                not_sent(std::string(texts::not_stored_chat) + in_quotes(p.name), messages.error()));
        }
        auto vars = values_of(store, p, runs);
        if (!runs.hung.empty())
            return fail(keychain_failure(runs, report));
        if (vars && *vars) {
            json row = {{"user_id", auth.user_id}, {"project_id", p.id}, {"vars", std::move(**vars)}};
            if (auto added = env_rows.add(auth, p.id, std::move(row), budget); !added)
                return fail(push_failure(added.error(), report));
        } else if (!vars) {
            report.not_sent.push_back(not_sent(std::string(texts::not_stored_env) + in_quotes(p.name), vars.error()));
        }
    }
    for (auto* batch : {&chat_rows, &env_rows})
        if (auto sent = batch->send(auth, budget); !sent)
            return fail(push_failure(sent.error(), report));

    if (report.settings_kept)
        return {};
    auto here = settings::read(app);
    if (!here) {
        report.not_sent.push_back(not_sent(texts::not_sent_settings, here.error()));
        return {};
    }
    json settings_row = {{"user_id", auth.user_id}, {"data", settings::to_json(*here)}};
    std::string text;
    json_io::append(text, json::array({std::move(settings_row)}));
    if (auto sent = upsert_text(auth, "user_settings", std::move(text), budget); !sent)
        return fail(push_failure(sent.error(), report));
    return {};
}

// Pulls the settings when the four fields a sync looks at are blank here.
Result<void> pull_settings(const app::App& app, Auth& auth, const Budget& budget, Report& report)
{
    auto here = settings::read(app);
    if (!here) {
        // Neither pulled over nor pushed from.
        report.settings_kept = true;
        report.not_sent.push_back(not_sent(texts::not_sent_settings, here.error()));
        return {};
    }
    if (!settings::is_blank(*here))
        return {};
    auto rows = select_rows(auth, "user_settings", {{"select", "*"}}, budget);
    if (!rows)
        return fail(rows.error().past_bound ? time_failure(report)
                                            : not_read(texts::what_settings, rows.error().message));
    const json* data = rows->empty() ? nullptr : member(rows->front(), "data");
    if (!data)
        return {};
    auto field = [&](std::string_view key) { return std::string(member_text(*data, key)); };
    settings::Settings pulled{field("team_id"), field("bundle_prefix"), field("api_key_id"), field("api_issuer_id"),
                              field("device_team_id")};
    if (!settings::adopt(app, pulled)) {
        report.settings_kept = true;
        report.unstored.insert(report.unstored.begin(), std::string(texts::not_stored_settings));
    }
    return {};
}

// What a sync let go of goes back to the system when it ends: the next sync
// may be far off, and its peak is one project's worth, not the account's.
struct GiveBack {
    ~GiveBack() { kept_memory::release(); }
};

} // namespace

json to_json(const SyncSummary& summary)
{
    return json{{"restored", summary.restored}, {"pushed", summary.pushed}};
}

Result<void> rest_delete(const Auth& auth, const std::string& table, const std::string& column,
                         const std::string& value)
{
    Request request;
    request.method = http::Method::Delete;
    request.path = table_path(table);
    request.query = {{column, "eq." + value}, {"user_id", "eq." + auth.user_id}};
    auto sent = send(request, &auth);
    if (!sent)
        return fail(sent.error().message());
    return {};
}

Result<SyncSummary> run_sync(const app::App& app)
{
    auto turn = TRY(project::SyncTurn::take(app, clocks::now() + Paging{}.time_limit));
    if (!turn)
        return fail(std::string(texts::sync_busy));
    std::lock_guard lock(g_sync_mutex);
    GiveBack give_back;
    auto signed_in = TRY(current_auth());
    if (!signed_in)
        return fail(std::string(texts::sign_in_to_sync));
    // Renewed in place when the backend refuses its token midway.
    Auth auth = std::move(*signed_in);
    auto store = TRY(project::store(app));
    Budget budget{clocks::now() + g_paging.time_limit};
    // The projects table alone is read whole: its rows are small. Chats and
    // values are read only for the projects restored, one at a time.
    auto cloud_projects = TRY(select_projects(auth, budget));

    auto before = TRY(store.list());
    std::set<std::string> local;
    for (const auto& p : before)
        local.insert(p.id);
    // What the cloud held and this Mac did not: not pushed by this sync, which
    // restored it from what it just read. Another machine may have added its
    // chat or deleted it since, and a push would undo that.
    std::set<std::string> from_cloud;
    for (const auto& p : cloud_projects)
        if (!local.contains(p.id))
            from_cloud.insert(p.id);

    SyncSummary summary;
    Report report;
    env::KeychainRuns runs;
    // A project deleted here, or from the cloud, while this sync ran is the
    // user's decision: the rows read before it are not brought back.
    auto wanted = [&](const project::Project& p) {
        return !local.contains(p.id) && !project::deletion_pending(app, p.id);
    };
    for (auto it = cloud_projects.begin(); it != cloud_projects.end(); ++it) {
        const project::Project& p = *it;
        if (!wanted(p))
            continue;
        if (out_of_time(budget))
            return fail(time_failure(report));
        auto restored = TRY(restore_one(store, *turn, auth, p, budget, runs, report));
        if (restored == Restore::Done) {
            local.insert(p.id);
            ++summary.restored;
        }
        // A cloud that gives no answer (one that drips, or is gone) would
        // hold each restore for a whole request's limit: the rest wait for a
        // later sync, and the projects here are pushed now.
        if (restored == Restore::Unanswered) {
            if (std::any_of(std::next(it), cloud_projects.end(), wanted))
                report.not_restored.push_back(std::string(texts::restore_rest_left));
            break;
        }
    }
    cloud_projects = {};

    TRY(pull_settings(app, auth, budget, report));

    if (out_of_time(budget))
        return fail(time_failure(report));
    auto projects = TRY(store.list());
    std::erase_if(projects, [&](const project::Project& p) {
        return from_cloud.contains(p.id) || project::deletion_pending(app, p.id);
    });
    summary.pushed = projects.size();
    TRY(push(app, *turn, store, auth, projects, budget, runs, report));
    if (!report.empty())
        return fail(report.message());
    return summary;
}

void set_paging_for_tests(std::optional<Paging> paging)
{
    std::lock_guard lock(g_sync_mutex);
    g_paging = paging.value_or(Paging{});
}

void set_sync_wait_hook_for_tests(std::function<void()> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_sync_wait_hook = std::move(hook);
}

Result<void> delete_cloud_project(const app::App& app, const std::string& project_id)
{
    TRY(project::check_id(project_id));
    const auto deadline = clocks::now() + deletion_wait;
    // Marked from here on, for every process, so a running sync sends none
    // of its rows and does not put it in place, and keeps off it until that
    // sync ends. Rows already in flight land first and are removed below.
    auto deleting = TRY(project::CloudDeletion::start(app, project_id));
    bool in_flight = TRY(deleting.being_sent());
    if (in_flight) {
        std::function<void()> hook;
        {
            std::lock_guard lock(g_hook_mutex);
            hook = g_sync_wait_hook;
        }
        if (hook)
            hook();
        bool landed = TRY(deleting.sent_by(deadline));
        if (!landed)
            return fail(std::string(texts::cloud_sync_running));
    }
    auto auth = TRY(current_auth());
    if (!auth)
        return {};
    // In this order, stopping at the first failure, whose answer names what
    // stayed: a deletion answered as done that the next sync undoes would
    // lose the user's decision.
    const std::pair<std::string_view, std::function<Result<void>()>> steps[] = {
        {texts::cloud_part_chat, [&] { return rest_delete(*auth, "chats", "project_id", project_id); }},
        {texts::cloud_part_envs, [&] { return rest_delete(*auth, "project_env", "project_id", project_id); }},
        {texts::cloud_part_project, [&] { return rest_delete(*auth, "projects", "id", project_id); }},
        {texts::cloud_part_backup, [&] { return code_backup::delete_remote(*auth, project_id); }},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        auto done = steps[i].second();
        if (done)
            continue;
        std::string parts;
        const size_t left = std::size(steps) - i;
        for (size_t j = i; j < std::size(steps); ++j)
            parts += std::string(j == i                          ? ""
                                     : j + 1 == std::size(steps) ? " and "
                                                                 : ", ")
                + std::string(steps[j].first);
        return fail(std::string(texts::cloud_not_deleted) + parts
                    + std::string(left == 1 ? texts::cloud_stays : texts::cloud_stay) + done.error() + ").");
    }
    return {};
}

} // namespace cloud::sync
