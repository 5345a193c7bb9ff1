// A fake GitHub on an ephemeral loopback port: the device flow's two
// endpoints with scripted answers, `/user`, `/user/repos`, and git's smart
// HTTP served by `git http-backend` into bare repositories. Serves both the
// web and the API host. Prints its port on its first line, then runs until
// killed.
//
//   fake_github CONFIG.json
//
// CONFIG, every key but "repos" optional:
//   "repos": "DIR"            bare repositories live at DIR/LOGIN/NAME.git
//   "log": "FILE"             each request appends one JSON line:
//                             {"method","path","query","auth","accept",
//                              "user_agent","content_type","body"}; "auth" is
//                             "ok", "missing" or "wrong" (never the header),
//                             "body" is left out for git's own requests
//   "login": "octo"           the account's login (default "octo")
//   "token": "T"              the one token accepted (default "fake-token")
//   "scripts": {ROUTE: SCRIPT}  answers in place of the fake's own
//                             (scripted.h); ROUTE is one of
//     "device"                POST /login/device/code (own: a device code
//                             with interval 5)
//     "token"                 POST /login/oauth/access_token (own: the
//                             access token)
//     "user"                  GET /user (own: the login), once the token
//                             is checked
//     "create_repo"           POST /user/repos (own: creates the bare
//                             repository), once the token is checked
//
// `/user` and `/user/repos` need "Authorization: Bearer T"; git needs
// "Authorization: Basic" of "x-access-token:T" and answers 401 otherwise.

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/process.h"
#include "scripted.h"

#include <httplib.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

stdfs::path g_repos;

std::string auth_state(const httplib::Request& req, const std::string& expected)
{
    return scripted::credential(req, "Authorization", expected);
}

void log_request(scripted::Log& log, const httplib::Request& req, const std::string& auth, bool with_body)
{
    json line{{"method", req.method},
              {"path", req.path},
              {"query", scripted::raw_query(req)},
              {"auth", auth},
              {"accept", scripted::header(req, "Accept")},
              {"user_agent", scripted::header(req, "User-Agent")},
              {"content_type", scripted::header(req, "Content-Type")}};
    if (with_body)
        line["body"] = req.body;
    log.write(line);
}

void answer_json(httplib::Response& res, int status, const json& body)
{
    scripted::send(res, {{"status", status}, {"json", body}});
}

bool plain_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Runs git http-backend as CGI for one request and copies its answer.
void serve_git(const httplib::Request& req, httplib::Response& res)
{
    process::Options options;
    options.env = {
        {"GIT_PROJECT_ROOT", g_repos.string()},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", req.method},
        {"PATH_INFO", req.path},
        {"QUERY_STRING", scripted::raw_query(req)},
        {"CONTENT_TYPE", scripted::header(req, "Content-Type")},
        {"CONTENT_LENGTH", std::to_string(req.body.size())},
        {"REMOTE_USER", "x-access-token"}, // lets receive-pack run
        {"REMOTE_ADDR", "127.0.0.1"},
        {"GIT_PROTOCOL", scripted::header(req, "Git-Protocol")},
    };
    options.input = req.body;
    auto run = process::run({"git", "http-backend"}, options);
    if (!run || !run->success()) {
        res.status = 500;
        res.set_content(run ? run->err : run.error().message, "text/plain");
        return;
    }
    const std::string& out = run->out;
    size_t split = out.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
        split = out.find("\n\n");
        skip = 2;
    }
    if (split == std::string::npos) {
        res.status = 500;
        return;
    }
    std::string content_type = "application/octet-stream";
    res.status = 200;
    std::istringstream head(out.substr(0, split));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "Status")
            res.status = std::stoi(value);
        else if (name == "Content-Type")
            content_type = value;
        else
            res.set_header(name, value);
    }
    res.set_content(out.substr(split + skip), content_type);
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_github");
    if (!config)
        return 2;
    const std::string login = config->value("login", "octo");
    const std::string token = config->value("token", "fake-token");
    g_repos = config->value("repos", "");
    if (g_repos.empty()) {
        std::cerr << "fake_github: config needs \"repos\"\n";
        return 2;
    }
    stdfs::create_directories(g_repos);
    scripted::Scripts scripts(config->value("scripts", json::object()));
    scripted::Log log(config->value("log", ""));
    const std::string bearer = "Bearer " + token;
    const std::string basic = "Basic " + base64::encode("x-access-token:" + token);

    httplib::Server server;

    server.Post("/login/device/code", [&](const httplib::Request& req, httplib::Response& res) {
        log_request(log, req, auth_state(req, bearer), true);
        if (auto answer = scripts.next("device"))
            return scripted::send(res, *answer);
        answer_json(res, 200,
                    {{"device_code", "fake-device-code"},
                     {"user_code", "ABCD-1234"},
                     {"verification_uri", "https://github.com/login/device"},
                     {"expires_in", 900},
                     {"interval", 5}});
    });

    server.Post("/login/oauth/access_token", [&](const httplib::Request& req, httplib::Response& res) {
        log_request(log, req, auth_state(req, bearer), true);
        if (auto answer = scripts.next("token"))
            return scripted::send(res, *answer);
        answer_json(res, 200, {{"access_token", token}, {"token_type", "bearer"}, {"scope", "repo"}});
    });

    server.Get("/user", [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, bearer);
        log_request(log, req, auth, true);
        if (auth != "ok")
            return answer_json(res, 401, {{"message", "Bad credentials"}});
        if (auto answer = scripts.next("user"))
            return scripted::send(res, *answer);
        answer_json(res, 200, {{"login", login}, {"id", 1}});
    });

    server.Post("/user/repos", [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, bearer);
        log_request(log, req, auth, true);
        if (auth != "ok")
            return answer_json(res, 401, {{"message", "Bad credentials"}});
        if (auto answer = scripts.next("create_repo"))
            return scripted::send(res, *answer);
        auto body = json::parse(req.body, nullptr, false);
        std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
            ? body["name"].get<std::string>()
            : std::string();
        if (!plain_name(name))
            return answer_json(res, 400, {{"message", "bad name"}});
        auto repo = g_repos / login / (name + ".git");
        if (stdfs::exists(repo))
            return answer_json(res, 422, {{"message", "Repository creation failed."}});
        stdfs::create_directories(repo.parent_path());
        auto init = process::run({"git", "init", "--quiet", "--bare", "-b", "main", repo.string()});
        if (!init || !init->success())
            return scripted::send(res, {{"status", 500}, {"raw", "git init failed"}});
        answer_json(res, 201, {{"name", name}, {"private", true}});
    });

    auto git_route = [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, basic);
        log_request(log, req, auth, false);
        if (auth != "ok") {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"fake GitHub\"");
            return;
        }
        serve_git(req, res);
    };
    server.Get(R"(/[^/]+/[^/]+\.git/.*)", git_route);
    server.Post(R"(/[^/]+/[^/]+\.git/.*)", git_route);

    return scripted::listen(server, "fake_github");
}
