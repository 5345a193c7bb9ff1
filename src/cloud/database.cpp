#include "cloud/database.h"

#include "cloud/database_texts.h"
#include "config/app_config.h"
#include "platform/clocks.h"
#include "platform/escape.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "platform/temp_dir.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

#include <chrono>
#include <optional>
#include <set>
#include <string_view>

namespace database {

namespace {

constexpr int key_tries = 18;
constexpr auto key_wait = std::chrono::seconds(5);
constexpr const char* region = "us-east-1";
// The tool asks the provider's servers, and creating a project waits on them.
constexpr std::chrono::minutes cli_time_limit{2};

Result<void> check_argument(const std::string& value, std::string_view message)
{
    if (value.starts_with('-') || escape::has_control(value))
        return fail(std::string(message));
    return {};
}

// The tool's JSON as one value, read strictly: a record at `record_depth`
// (1: the value itself, 2: an element of a list) that names a key twice is
// an error; so is text that is not exactly one JSON value. The error is the
// reader's text, without json_io::read_json's lead.
Result<json> read_strict_records(std::string_view text, size_t record_depth)
{
    return TRY(json_io::parse(
        text, [record_depth](const std::vector<std::string>& path) { return path.size() + 1 == record_depth; }));
}

std::string at_element(size_t index)
{
    return " at element " + std::to_string(index);
}

// A JSON list of records, each read by `read` from its `Fields`; an error
// names the element.
template <class Record, class Fields, class Read>
Result<std::vector<Record>> read_list(std::string_view text, const char* record, Read read)
{
    json list = TRY(read_strict_records(text, 2));
    if (!list.is_array())
        return fail(json_io::invalid_type(list, "a sequence"));
    std::vector<Record> out;
    for (size_t i = 0; i < list.size(); ++i) {
        Fields fields(list[i], record, json_io::FieldNaming::Named, at_element(i));
        TRY(fields.check_object());
        auto element = TRY(read(fields));
        out.push_back(std::move(element));
    }
    return out;
}

Result<std::vector<SupabaseProject>> read_projects(std::string_view text)
{
    using Fields = json_io::Fields<"ref", "name">;
    return read_list<SupabaseProject, Fields>(text, "struct CliProject",
                                              [](const Fields& fields) -> Result<SupabaseProject> {
                                                  auto ref = TRY(fields.text("ref"));
                                                  auto name = TRY(fields.text("name"));
                                                  return SupabaseProject{std::move(ref), std::move(name)};
                                              });
}

Result<std::vector<std::string>> read_orgs(std::string_view text)
{
    using Fields = json_io::Fields<"id">;
    return read_list<std::string, Fields>(text, "struct CliOrg",
                                          [](const Fields& fields) { return fields.text("id"); });
}

Result<std::vector<CliApiKey>> read_keys(std::string_view text)
{
    using Fields = json_io::Fields<"name", "api_key">;
    return read_list<CliApiKey, Fields>(text, "struct CliApiKey", [](const Fields& fields) -> Result<CliApiKey> {
        auto name = TRY(fields.text("name"));
        auto key = TRY(fields.text_or_empty("api_key"));
        return CliApiKey{std::move(name), std::move(key)};
    });
}

// The created project's reference: its `ref`, else its `id`; none when it
// has neither.
Result<std::optional<std::string>> read_created(std::string_view text)
{
    json value = TRY(read_strict_records(text, 1));
    json_io::Fields<"ref", "id"> fields(value, "struct CreatedProject");
    TRY(fields.check_object());
    auto ref = TRY(fields.opt_text("ref"));
    auto id = TRY(fields.opt_text("id"));
    return ref ? ref : id;
}

bool server_side(const CliApiKey& key)
{
    return key.name == "service_role" || key.name == "secret" || key.api_key.starts_with("sb_secret_");
}

// The tool's message with the password taken out, should it echo its
// arguments.
std::string without(std::string message, const std::string& secret)
{
    for (size_t at = message.find(secret); !secret.empty() && at != std::string::npos; at = message.find(secret, at))
        message.replace(at, secret.size(), "••••");
    return message;
}

} // namespace

json to_json(const SupabaseProject& project)
{
    return json{{"reference", project.reference}, {"name", project.name}};
}

json to_json(const SupabaseCreds& creds)
{
    return json{{"url", creds.url}, {"anonKey", creds.anonKey}};
}

json to_json(const NewProject& project)
{
    return json{{"url", project.url}, {"anonKey", project.anonKey}, {"dbPassword", project.dbPassword}};
}

Result<std::string> run(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"supabase"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool keeps a `supabase/.temp` folder wherever it runs; a private
    // folder of its own keeps that out of the app's working folder (often
    // `/`) and keeps one call's leftovers from steering the next.
    auto work = TRY(temp_dir::Folder::make("tallox-supabase-"));
    process::Options options;
    options.cwd = work.path();
    options.time_limit = cli_time_limit;
    auto ran = process::run(argv, options);
    if (!ran) {
        switch (ran.error().kind) {
        case process::Error::Kind::NotStarted:
            return fail(std::string(texts::cli_missing) + "\n" + config::supabase_cli_guide);
        case process::Error::Kind::TimeLimit:
            return fail(std::string(texts::cli_timed_out));
        case process::Error::Kind::Stopped:
        case process::Error::Kind::Wait:
            break;
        }
        return fail(ran.error().message);
    }
    if (ran->success())
        return utf8::lossy(ran->out);
    std::string err = utf8::lossy(ran->err);
    std::string lower = text_util::lower_ascii(err);
    for (const char* marker : {"login", "token", "unauthorized", "not logged", "access token"})
        if (lower.find(marker) != std::string::npos)
            return fail(std::string(texts::cli_logged_out));
    for (auto line : text_util::lines(err))
        if (auto trimmed = text_util::trim(line); !trimmed.empty())
            return fail(std::string(texts::cli_error) + std::string(trimmed));
    return fail(std::string(texts::cli_error));
}

std::string project_url(const std::string& reference)
{
    return "https://" + reference + "." + config::supabase_project_domain;
}

std::string choose_key(const std::vector<CliApiKey>& keys)
{
    auto first = [&](auto&& wanted) -> const CliApiKey* {
        for (const auto& key : keys)
            if (!key.api_key.empty() && !server_side(key) && wanted(key))
                return &key;
        return nullptr;
    };
    for (const char* name : {"anon", "publishable"})
        if (auto key = first([&](const CliApiKey& k) { return k.name == name; }))
            return key->api_key;
    if (auto key = first([](const CliApiKey&) { return true; }))
        return key->api_key;
    return {};
}

Result<std::string> new_db_password()
{
    auto bytes = TRY(fs::system_random(18));
    return text_util::hex_lower(bytes);
}

Result<std::vector<SupabaseProject>> list_projects()
{
    auto out = TRY(run({"projects", "list", "-o", "json"}));
    auto projects = read_projects(out);
    if (!projects)
        return fail(std::string(texts::unreadable_projects) + projects.error());
    return *projects;
}

Result<SupabaseCreds> fetch_keys(const std::string& reference)
{
    TRY(check_argument(reference, texts::bad_reference));
    std::string url = project_url(reference);
    auto out = TRY(run({"projects", "api-keys", "--project-ref", reference, "-o", "json"}));
    // Output that cannot be read means no key yet, not a failure.
    auto keys = read_keys(out);
    return SupabaseCreds{url, keys ? choose_key(*keys) : std::string()};
}

Result<NewProject> create_project(const std::string& name)
{
    TRY(check_argument(name, texts::bad_name));
    auto orgs_out = TRY(run({"orgs", "list", "-o", "json"}));
    auto orgs = read_orgs(orgs_out);
    if (!orgs)
        return fail(std::string(texts::unreadable_orgs) + orgs.error());
    if (orgs->empty())
        return fail(std::string(texts::no_org));
    const std::string org = orgs->front();

    auto password = TRY(new_db_password());
    auto created =
        run({"projects", "create", name, "--org-id", org, "--db-password", password, "--region", region, "-o", "json"});
    if (!created)
        return fail(without(created.error(), password));
    auto read = read_created(*created);
    if (!read)
        return fail(without(std::string(texts::unreadable_created) + read.error(), password));
    if (!*read)
        return fail(std::string(texts::no_reference));
    const std::string reference = **read;

    NewProject project{project_url(reference), {}, password};
    // A new project's keys appear some time after it; failures of these
    // lookups are expected and never shown.
    for (int attempt = 0; attempt < key_tries; ++attempt) {
        auto creds = fetch_keys(reference);
        if (creds && !creds->anonKey.empty()) {
            project.anonKey = creds->anonKey;
            break;
        }
        // Closing: the project exists, so it is answered without its key.
        if (!clocks::sleep_unless(key_wait, tasks::stop_requested))
            break;
    }
    return project;
}

} // namespace database
