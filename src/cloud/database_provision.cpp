/*
 * Applies the workspace's schema to the provider's database. provision reads
 * {workspace}/supabase/schema.sql (at most 4 MiB, UTF-8 text) and takes the first SUPABASE_URL
 * among the project's environment values. It derives the project reference from that URL's host,
 * reads the CLI login token from the keychain, and posts the whole SQL in one request to the
 * management service. count_statements, reference_from_url and token_from_item are pure steps that
 * can be called alone. A missing or blank schema ends early, before any URL lookup or keychain
 * read.
 */
#include "cloud/database_provision.h"

#include "agent/env.h"
#include "cloud/database_texts.h"
#include "config/app_config.h"
#include "core/project.h"
#include "platform/base64.h"
#include "platform/beneath.h"
#include "platform/escape.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/service_error.h"
#include "platform/text_util.h"
#include "platform/utf8.h"

namespace provision {

namespace {

constexpr std::string_view keyring_prefix = "go-keyring-base64:";

std::string management_base()
{
    std::string url = config::service_url(config::supabase_api, config::supabase_api_env);
    // Trailing slashes are dropped so that appending "/v1/projects/..." never yields a doubled
    // slash.
    while (url.ends_with('/'))
        url.pop_back();
    return url;
}

// The schema the agent wrote, as the workspace's other readers read it.
constexpr std::string_view schema_file = "supabase/schema.sql";
// 4 << 20 bytes is 4 MiB.
constexpr size_t max_schema_bytes = 4u << 20;

// The tool's login token from the login keychain, found by service alone.
Result<std::string> read_token()
{
    auto ran = keychain::run_tool({"find-generic-password", "-s", "Supabase CLI", "-w"});
    // A tool that never started keeps its own message. Other run failures are prefixed with
    // login_not_read, and a non-zero exit is read as there being no login item.
    if (!ran && ran.error().kind == keychain::Error::Kind::NotStarted)
        return fail(std::move(ran.error().message));
    if (!ran)
        return fail(std::string(texts::login_not_read) + ran.error().message);
    if (!ran->success())
        return fail(std::string(texts::no_login));
    return token_from_item(utf8::lossy(ran->out));
}

} // namespace

json to_json(const ProvisionOutcome& outcome)
{
    return json{{"applied", outcome.applied}, {"statements", outcome.statements}};
}

size_t count_statements(std::string_view sql)
{
    size_t count = 0;
    for (;;) {
        size_t end = sql.find(';');
        // The text before the next semicolon (or all that is left) counts if it is not blank. For
        // "a; ;b", the pieces are "a", " " and "b", so the count is 2; for "a;", it is 1.
        if (!text_util::trim(sql.substr(0, end)).empty())
            ++count;
        if (end == std::string_view::npos)
            return count;
        sql.remove_prefix(end + 1);
    }
}

std::optional<std::string> reference_from_url(std::string_view url)
{
    std::string_view rest = text_util::trim(url);
    while (rest.starts_with("https://"))
        rest.remove_prefix(8);
    while (rest.starts_with("http://"))
        rest.remove_prefix(7);
    // The host runs up to the first '/'. It must be strictly longer than ".domain", so an empty
    // reference is refused. A host carrying a port does not end with the domain and is refused
    // too.
    std::string_view host = rest.substr(0, rest.find('/'));
    const std::string ending = std::string(".") + config::supabase_project_domain;
    if (host.size() <= ending.size() || !host.ends_with(ending))
        return std::nullopt;
    return std::string(host.substr(0, host.size() - ending.size()));
}

Result<std::string> token_from_item(std::string_view value)
{
    std::string_view item = text_util::trim(value);
    // A value without the prefix is used as the token itself, after trimming.
    if (!item.starts_with(keyring_prefix))
        return std::string(item);
    auto decoded = base64::decode_described(text_util::trim(item.substr(keyring_prefix.size())));
    if (!decoded) {
        // The decoder names the offending character, which is part of the
        // token: only the position is shown.
        const auto& fault = decoded.error();
        std::string reason = fault.kind == base64::Fault::Kind::Character
            ? "invalid character at offset " + std::to_string(fault.offset)
            : fault.message;
        return fail(std::string(texts::bad_token) + reason);
    }
    // The decoded bytes are read as UTF-8 with lossy replacement and trimmed. An empty result is
    // caught later by provision.
    return std::string(text_util::trim(utf8::lossy(*decoded)));
}

Result<ProvisionOutcome> provision(const app::App& app, const std::string& project_id)
{
    auto store = TRY(project::store(app));
    const auto project_dir = TRY(store.project_dir(project_id));

    // Missing is "nothing to apply"; anything else that cannot be read, text
    // that is not UTF-8 included, is a failure, and nothing is sent.
    auto schema = beneath::read_small(project_dir / "workspace", schema_file, max_schema_bytes, beneath::Content::Text);
    // The outer failure means the file could not be read; an empty optional means it is missing.
    if (!schema)
        return fail(std::string(texts::schema_not_read) + schema.error().message);
    if (!*schema)
        return ProvisionOutcome{};
    const std::string sql(text_util::trim(**schema));
    if (sql.empty())
        return ProvisionOutcome{};

    std::optional<std::string> url;
    auto vars = TRY(env::list_vars(project_dir, project_id));
    for (const auto& var : vars)
        if (var.key == "SUPABASE_URL") {
            url = var.value;
            break;
        }
    if (!url)
        return fail(std::string(texts::no_url));
    auto reference = reference_from_url(*url);
    if (!reference)
        return fail(std::string(texts::bad_url));

    auto token = TRY(read_token());
    if (token.empty())
        return fail(std::string(texts::empty_login));
    // A header carries the token: a line break in it would add headers of
    // its own.
    if (escape::has_control(token))
        return fail(std::string(texts::bad_token) + "it holds control characters");

    http::Request request;
    request.method = http::Method::Post;
    // The reference comes from a user-set URL, so it is percent-encoded before it becomes a path
    // segment.
    request.url = management_base() + "/v1/projects/" + http::percent_encode(*reference) + "/database/query";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.content_type = "application/json";
    request.body = json{{"query", sql}}.dump();
    auto response = TRY(http::send(request));
    if (response.error_status()) {
        std::string detail = service_error::words(response.status, response.body);
        if (response.status == 401 || response.status == 403)
            return fail(std::string(texts::not_allowed) + detail + ")");
        return fail(std::string(texts::setup_failed) + detail);
    }
    // The statement count is made locally from the SQL sent, not taken from the service's answer.
    return ProvisionOutcome{true, count_statements(sql)};
}

} // namespace provision
