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

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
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

// Sends `rows` of `table`, each naming its project by `key`, under a hold
// on those projects: rows of a project marked deleted by then are left out,
// and a cloud deletion that begins while they travel waits for them and
// then removes them with the rest.
Result<void> upsert_unmarked(const project::SyncTurn& turn, Auth& auth, const std::string& table, json rows,
                             const char* key)
{
    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.emplace_back(member_text(row, key));
    auto held = TRY(turn.sending(ids));
    json kept = json::array();
    for (auto& row : rows.get_ref<json::array_t&>())
        if (!held.marked(member_text(row, key)))
            kept.push_back(std::move(row));
    if (kept.empty())
        return {};
    return rest_upsert(auth, table, kept);
}

std::string table_path(const std::string& table)
{
    return "/rest/v1/" + encode(table);
}

// The first row of `rows` whose project_id is this id.
const json* row_for(const std::vector<json>& rows, const std::string& id)
{
    for (const auto& row : rows) {
        const json* project_id = member(row, "project_id");
        if (project_id && project_id->is_string() && project_id->get<std::string>() == id)
            return &row;
    }
    return nullptr;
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
};

struct Pulled {
    std::vector<json> chats;
    std::vector<json> envs;
    // Chats too large to read in one answer, by project id: why.
    std::map<std::string, std::string> unread_chats;
};

// A select that failed: `status` 400 or above when the backend refused it,
// else no answer or one that could not be read (too large, too many values,
// not JSON); `past_bound` when the sync reached its own bounds, which ends it.
struct Unread {
    long status = 0;
    std::string message;
    bool past_bound = false;
};

// What one sync may still spend on reading: its time and the bytes of the
// answers it holds. None for a lone select.
struct Budget {
    clocks::TimePoint deadline;
    size_t bytes_left = 0;
};

bool out_of_time(const Budget& budget)
{
    return clocks::now() >= budget.deadline;
}

Result<std::vector<json>, Unread> select_rows(Auth& auth, const std::string& table, Query query,
                                              Budget* budget = nullptr)
{
    if (budget && out_of_time(*budget))
        return std::unexpected(Unread{0, std::string(texts::bound_time), true});
    auto body = send_renewing(auth, [&] {
        Request request;
        request.path = table_path(table);
        request.query = query;
        request.max_answer = g_paging.max_answer;
        // The request in flight counts against the sync's time too.
        if (budget) {
            auto left = std::chrono::ceil<std::chrono::seconds>(budget->deadline - clocks::now());
            request.total_limit = std::clamp(left, std::chrono::seconds(1), request.total_limit);
        }
        return request;
    });
    if (!body)
        return std::unexpected(Unread{body.error().status, body.error().message()});
    if (budget) {
        if (body->size() > budget->bytes_left)
            return std::unexpected(Unread{0, std::string(texts::bound_bytes), true});
        budget->bytes_left -= body->size();
    }
    auto read = json_io::parse(*body);
    if (!read)
        return std::unexpected(Unread{0, std::move(read.error())});
    json rows = std::move(*read);
    if (!rows.is_array())
        return std::unexpected(Unread{0, json_io::invalid_type(rows, "a sequence")});
    // The rows move out whole; none is copied.
    return std::move(rows.get_ref<json::array_t&>());
}

// One page: up to `rows` rows whose `key` comes after `after` (from the
// start when none), in the order of `key`. Paging by key, not by offset,
// so a row another machine adds meanwhile cannot push one past a page.
Result<std::vector<json>, Unread> select_page(Auth& auth, const std::string& table, const std::string& columns,
                                              const std::string& key, const std::optional<std::string>& after,
                                              size_t rows, Budget& budget)
{
    Query query = {{"select", columns}, {"order", key + ".asc"}, {"limit", std::to_string(rows)}};
    if (after)
        query.emplace_back(key, "gt." + *after);
    return select_rows(auth, table, std::move(query), &budget);
}

std::string not_read(std::string_view what, const std::string& reason)
{
    return std::string(texts::sync_not_read) + std::string(what) + std::string(texts::sync_not_read_middle) + reason
        + ").";
}

// Where a table's reading stands. A page shorter than asked is not the last
// (a server may cap its rows below the limit): the table ends at an empty
// page. Each page must bring only keys not read before, else a server that
// ignores the key filter would answer the first page for ever; keys are
// never compared by their bytes, since the server's collation decides the
// order. A table that goes on past the rows a sync reads fails too.
class Pager {
public:
    Pager(std::string key, std::string_view what)
        : m_key(std::move(key)),
          m_what(what)
    {
    }

    const std::string& key() const { return m_key; }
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

// Every row of a table, page by page; the first failure is the sync's.
Result<std::vector<json>> select_all(Auth& auth, const std::string& table, std::string_view what,
                                     const std::string& key, Budget& budget)
{
    std::vector<json> all;
    Pager pager(key, what);
    while (!pager.done()) {
        auto page = select_page(auth, table, "*", key, pager.after(), g_paging.rows, budget);
        if (!page)
            return fail(not_read(what, page.error().message));
        TRY(pager.advance(*page));
        std::move(page->begin(), page->end(), std::back_inserter(all));
    }
    return all;
}

// The chats, a few per answer: one chat alone may come near an answer's
// bounds. A page that cannot be read is read again one chat at a time, and
// a chat that is too large even alone is noted, so its project is left for
// a later sync rather than restored without it.
Result<void> select_chats(Auth& auth, Pulled& pulled, Budget& budget)
{
    Pager pager("project_id", texts::what_chats);
    const std::string& key = pager.key();
    while (!pager.done()) {
        auto page = select_page(auth, "chats", "*", key, pager.after(), g_paging.chat_rows, budget);
        if (page) {
            TRY(pager.advance(*page));
            std::move(page->begin(), page->end(), std::back_inserter(pulled.chats));
            continue;
        }
        if (page.error().status >= 400 || page.error().past_bound)
            return fail(not_read(texts::what_chats, page.error().message));
        auto ids = select_page(auth, "chats", key, key, pager.after(), g_paging.chat_rows, budget);
        if (!ids)
            return fail(not_read(texts::what_chats, ids.error().message));
        TRY(pager.advance(*ids));
        for (const auto& row : *ids) {
            const json* id = member(row, key.c_str(), json::value_t::string);
            if (!id)
                continue;
            const auto& text = id->get_ref<const std::string&>();
            auto one = select_rows(auth, "chats", {{"select", "*"}, {key, "eq." + text}}, &budget);
            if (one)
                std::move(one->begin(), one->end(), std::back_inserter(pulled.chats));
            else if (one.error().status >= 400 || one.error().past_bound)
                return fail(not_read(texts::what_chats, one.error().message));
            else
                pulled.unread_chats.emplace(text, one.error().message);
        }
    }
    return {};
}

// How a restore into the staging folder ended short of whole: what could
// not be stored, the code, or the project deleted meanwhile.
enum class Short { None, Pull, Code, Deleted };

// Writes a restored project's chat and environment values into its staging
// folder; the first that cannot be stored ends the restore, its part named.
Result<void> pull_files(const std::filesystem::path& staged, const project::Project& p, const Pulled& rows,
                        env::KeychainRuns& runs, std::vector<std::string>& stored_keys, std::string& part)
{
    if (const json* row = row_for(rows.chats, p.id)) {
        static const json no_messages = json::array();
        const json* messages = member(*row, "messages");
        if (!chat::save_chat_in(staged, messages ? *messages : no_messages)) {
            part = std::string(texts::not_stored_chat) + in_quotes(p.name);
            return fail(part);
        }
    }
    if (const json* row = row_for(rows.envs, p.id)) {
        const json* vars = member(*row, "vars");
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
    std::string out = std::string(texts::sync_keychain_hung) + runs.hung + ").";
    if (!report.empty())
        out += " " + report.message();
    return out;
}

Result<void> push(const app::App& app, const project::SyncTurn& turn, const project::ProjectStore& store, Auth& auth,
                  const std::vector<project::Project>& projects, env::KeychainRuns& runs, Report& report)
{
    json project_rows = json::array();
    for (const auto& p : projects)
        project_rows.push_back({{"user_id", auth.user_id}, {"id", p.id}, {"name", p.name}, {"bundle_id", p.bundle_id}});
    if (!project_rows.empty())
        TRY(upsert_unmarked(turn, auth, "projects", std::move(project_rows), "id"));

    // A chat or a set of values that cannot be read here is left out: the
    // cloud keeps its copy, and the answer names it.
    json chat_rows = json::array();
    json env_rows = json::array();
    for (const auto& p : projects) {
        // Deleted since the list was read: its cloud deletion removes what
        // was pushed of it already.
        if (project::deletion_pending(app, p.id))
            continue;
        // A project without a chat here sends none over the cloud's.
        auto messages = chat::find_chat(app, p.id);
        if (messages && *messages)
            chat_rows.push_back({{"user_id", auth.user_id}, {"project_id", p.id}, {"messages", std::move(**messages)}});
        else if (!messages)
            report.not_sent.push_back(
                not_sent(std::string(texts::not_stored_chat) + in_quotes(p.name), messages.error()));
        // Nor does one without a list of values of its own.
        auto vars = [&]() -> Result<std::optional<json>> {
            auto dir = TRY(store.project_dir(p.id));
            auto listed = TRY(env::own_vars(dir, p.id, env::MissingValue::Refuse, &runs));
            if (!listed)
                return std::optional<json>();
            json object = json::object();
            for (auto& var : *listed)
                object[std::move(var.key)] = std::move(var.value);
            return std::optional(std::move(object));
        }();
        if (vars && *vars)
            env_rows.push_back({{"user_id", auth.user_id}, {"project_id", p.id}, {"vars", std::move(**vars)}});
        else if (!vars)
            report.not_sent.push_back(not_sent(std::string(texts::not_stored_env) + in_quotes(p.name), vars.error()));
        if (!runs.hung.empty())
            return fail(keychain_failure(runs, report));
    }
    if (!chat_rows.empty())
        TRY(upsert_unmarked(turn, auth, "chats", std::move(chat_rows), "project_id"));
    if (!env_rows.empty())
        TRY(upsert_unmarked(turn, auth, "project_env", std::move(env_rows), "project_id"));

    if (report.settings_kept)
        return {};
    auto here = settings::read(app);
    if (!here) {
        report.not_sent.push_back(not_sent(texts::not_sent_settings, here.error()));
        return {};
    }
    json settings_row = {{"user_id", auth.user_id}, {"data", settings::to_json(*here)}};
    TRY(rest_upsert(auth, "user_settings", json::array({std::move(settings_row)})));
    return {};
}

// Pulls the settings when the four fields a sync looks at are blank here.
Result<void> pull_settings(const app::App& app, Auth& auth, Report& report)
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
    auto rows = rest_select(auth, "user_settings");
    if (!rows)
        return fail(not_read(texts::what_settings, rows.error()));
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

} // namespace

json to_json(const SyncSummary& summary)
{
    return json{{"restored", summary.restored}, {"pushed", summary.pushed}};
}

Result<std::vector<json>> rest_select(Auth& auth, const std::string& table)
{
    return select_rows(auth, table, {{"select", "*"}});
}

Result<void> rest_upsert(Auth& auth, const std::string& table, const json& body)
{
    auto text = TRY(fs::dump(body, fs::JsonStyle::Compact));
    bool first = true;
    auto sent = send_renewing(auth, [&] {
        Request request;
        request.method = http::Method::Post;
        request.path = table_path(table);
        request.headers = {{"Prefer", "resolution=merge-duplicates,return=minimal"}};
        request.content_type = "application/json";
        // The text is handed over, never copied; a second try writes it again
        // (it was written once already, so this cannot fail).
        request.body = first ? std::move(text) : fs::dump(body, fs::JsonStyle::Compact).value_or("");
        first = false;
        return request;
    });
    if (!sent)
        return fail(sent.error().message());
    return {};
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
    auto signed_in = TRY(current_auth());
    if (!signed_in)
        return fail(std::string(texts::sign_in_to_sync));
    // Renewed in place when the backend refuses its token midway.
    Auth auth = std::move(*signed_in);
    auto store = TRY(project::store(app));
    Budget budget{clocks::now() + g_paging.time_limit, g_paging.max_bytes};
    auto cloud_projects = TRY(select_all(auth, "projects", texts::what_projects, "id", budget));
    Pulled pulled;
    TRY(select_chats(auth, pulled, budget));
    pulled.envs = TRY(select_all(auth, "project_env", texts::what_envs, "project_id", budget));

    auto before = TRY(store.list());
    std::set<std::string> local;
    for (const auto& p : before)
        local.insert(p.id);
    // What the cloud held and this Mac did not: not pushed by this sync, which
    // restored it from what it just read. Another machine may have added its
    // chat or deleted it since, and a push would undo that.
    std::set<std::string> from_cloud;
    for (const auto& row : cloud_projects)
        if (const json* id = member(row, "id", json::value_t::string); id && !local.contains(id->get<std::string>()))
            from_cloud.insert(id->get<std::string>());

    SyncSummary summary;
    Report report;
    env::KeychainRuns runs;
    for (const auto& row : cloud_projects) {
        auto p = project_from_row(row);
        // A project deleted here, or from the cloud, while this sync ran is
        // the user's decision: the rows read before it are not brought back.
        if (!p || local.contains(p->id) || project::deletion_pending(app, p->id))
            continue;
        if (out_of_time(budget))
            return fail(std::string(texts::sync_out_of_time) + (report.empty() ? "" : " " + report.message()));
        // Restored without its chat, the project would push an empty one
        // over the cloud's at the next sync.
        if (auto unread = pulled.unread_chats.find(p->id); unread != pulled.unread_chats.end()) {
            report.not_restored.push_back(std::string(texts::not_restored) + in_quotes(p->name) + ": "
                                          + std::string(texts::restore_chat_not_read) + unread->second + ").");
            continue;
        }
        // Assembled aside and shown only whole: a restore that fails or is
        // killed leaves nothing, so the next sync tries it again, and a folder
        // already at the project's name (the user's) is never touched.
        Short ended = Short::None;
        std::string part;
        std::vector<std::string> stored_keys;
        std::vector<std::string> kept; // keys whose values stayed in the keychain
        std::string why_kept;          // the first removal's failure
        // Held from the last look at the marks until it is in place, so a
        // cloud deletion either comes first or finds it here.
        std::optional<project::Sending> placing;
        auto made = store.restore_whole(*p, [&](const std::filesystem::path& staged) -> Result<void> {
            auto pulled_files = pull_files(staged, *p, pulled, runs, stored_keys, part);
            if (!pulled_files) {
                ended = Short::Pull;
            } else if (auto code = code_backup::restore_code(auth, staged, p->id); !code) {
                ended = Short::Code;
                part = code.error();
            } else if (auto held = turn->sending({p->id}); !held) {
                ended = Short::Code;
                part = held.error();
            } else if (placing.emplace(std::move(*held)).marked(p->id)) {
                ended = Short::Deleted;
                part = std::string(texts::deleted_meanwhile);
            }
            if (ended == Short::None)
                return {};
            // The values of a project that does not appear leave the keychain;
            // one that cannot is named, since no project lists it any more.
            for (const auto& key : stored_keys)
                if (auto removed = env::delete_var(staged, p->id, key, &runs); !removed) {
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
            report.orphans.push_back(std::string(texts::keychain_orphans) + in_quotes(p->name)
                                     + std::string(texts::keychain_orphans_middle) + keys + ". " + why_kept);
        }
        std::string why;
        // A project deleted meanwhile is left out as the user asked.
        if (ended == Short::Pull)
            report.unstored.push_back(part);
        else if (ended != Short::Deleted && !made)
            why = made.error();
        else if (ended != Short::Deleted && !*made)
            why = std::string(texts::already_here);
        if (!why.empty())
            report.not_restored.push_back(std::string(texts::not_restored) + in_quotes(p->name) + ": " + why + ".");
        if (made && *made) {
            local.insert(p->id);
            ++summary.restored;
        }
        if (!runs.hung.empty())
            return fail(keychain_failure(runs, report));
    }

    TRY(pull_settings(app, auth, report));

    if (out_of_time(budget))
        return fail(std::string(texts::sync_out_of_time) + (report.empty() ? "" : " " + report.message()));
    auto projects = TRY(store.list());
    std::erase_if(projects, [&](const project::Project& p) {
        return from_cloud.contains(p.id) || project::deletion_pending(app, p.id);
    });
    summary.pushed = projects.size();
    TRY(push(app, *turn, store, auth, projects, runs, report));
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
