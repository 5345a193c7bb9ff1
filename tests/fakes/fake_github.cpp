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
//   "device": ANSWER          POST /login/device/code (default: a device code
//                             with interval 5)
//   "token_answers": [ANSWER] POST /login/oauth/access_token: the i-th call
//                             gets the i-th answer, the last one repeats
//                             (default: the access token)
//   "user": ANSWER            GET /user in place of the login (the token is
//                             still checked first)
//   "create_repo": ANSWER     POST /user/repos in place of creating it
//
// ANSWER: {"status": N (default 200), "body": VALUE}; a string VALUE is sent
// as it is, anything else as JSON; or a hostile body (scripted.h: "repeat",
// "gzip", "drip").
//
// `/user` and `/user/repos` need "Authorization: Bearer T"; git needs
// "Authorization: Basic" of "x-access-token:T" and answers 401 otherwise.

#include "platform/base64.h"
#include "platform/json.h"
#include "platform/process.h"
#include "scripted.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

namespace stdfs = std::filesystem;

json g_config;
std::string g_login;
std::string g_token;
stdfs::path g_repos;
std::mutex g_log_mutex;
std::atomic<size_t> g_token_calls{0};

std::string header(const httplib::Request& req, const char* name)
{
    return req.has_header(name) ? req.get_header_value(name) : std::string();
}

std::string auth_state(const httplib::Request& req, const std::string& expected)
{
    if (!req.has_header("Authorization"))
        return "missing";
    return header(req, "Authorization") == expected ? "ok" : "wrong";
}

std::string query_of(const httplib::Request& req)
{
    auto at = req.target.find('?');
    return at == std::string::npos ? std::string() : req.target.substr(at + 1);
}

void log_request(const httplib::Request& req, const std::string& auth, bool with_body)
{
    auto path = g_config.value("log", "");
    if (path.empty())
        return;
    json line{{"method", req.method},
              {"path", req.path},
              {"query", query_of(req)},
              {"auth", auth},
              {"accept", header(req, "Accept")},
              {"user_agent", header(req, "User-Agent")},
              {"content_type", header(req, "Content-Type")}};
    if (with_body)
        line["body"] = req.body;
    std::lock_guard lock(g_log_mutex);
    std::ofstream(path, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void answer(httplib::Response& res, const json& spec)
{
    const json body = spec.contains("body") ? spec["body"] : json::object();
    if (scripted::hostile(res, spec, body.is_string() ? body.get<std::string>() : body.dump()))
        return;
    res.status = spec.value("status", 200);
    if (body.is_string())
        res.set_content(body.get<std::string>(), "application/json");
    else
        res.set_content(body.dump(), "application/json");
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
        {"QUERY_STRING", query_of(req)},
        {"CONTENT_TYPE", header(req, "Content-Type")},
        {"CONTENT_LENGTH", std::to_string(req.body.size())},
        {"REMOTE_USER", "x-access-token"}, // lets receive-pack run
        {"REMOTE_ADDR", "127.0.0.1"},
        {"GIT_PROTOCOL", header(req, "Git-Protocol")},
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
    if (argc != 2) {
        std::cerr << "usage: fake_github CONFIG.json\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        g_config = json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << "fake_github: bad config: " << e.what() << "\n";
        return 2;
    }
    g_login = g_config.value("login", "octo");
    g_token = g_config.value("token", "fake-token");
    g_repos = g_config.value("repos", "");
    if (g_repos.empty()) {
        std::cerr << "fake_github: config needs \"repos\"\n";
        return 2;
    }
    stdfs::create_directories(g_repos);
    const std::string bearer = "Bearer " + g_token;
    const std::string basic = "Basic " + base64::encode("x-access-token:" + g_token);

    httplib::Server server;

    server.Post("/login/device/code", [&](const httplib::Request& req, httplib::Response& res) {
        log_request(req, auth_state(req, bearer), true);
        answer(res,
               g_config.value("device",
                              json{{"body",
                                    {{"device_code", "fake-device-code"},
                                     {"user_code", "ABCD-1234"},
                                     {"verification_uri", "https://github.com/login/device"},
                                     {"expires_in", 900},
                                     {"interval", 5}}}}));
    });

    server.Post("/login/oauth/access_token", [&](const httplib::Request& req, httplib::Response& res) {
        log_request(req, auth_state(req, bearer), true);
        json answers = g_config.value("token_answers", json::array());
        if (answers.empty())
            answers.push_back({{"body", {{"access_token", g_token}, {"token_type", "bearer"}, {"scope", "repo"}}}});
        size_t call = g_token_calls++;
        answer(res, answers[std::min(call, answers.size() - 1)]);
    });

    server.Get("/user", [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, bearer);
        log_request(req, auth, true);
        if (auth != "ok")
            return answer(res, {{"status", 401}, {"body", {{"message", "Bad credentials"}}}});
        answer(res, g_config.value("user", json{{"body", {{"login", g_login}, {"id", 1}}}}));
    });

    server.Post("/user/repos", [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, bearer);
        log_request(req, auth, true);
        if (auth != "ok")
            return answer(res, {{"status", 401}, {"body", {{"message", "Bad credentials"}}}});
        if (g_config.contains("create_repo"))
            return answer(res, g_config["create_repo"]);
        auto body = json::parse(req.body, nullptr, false);
        std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
            ? body["name"].get<std::string>()
            : std::string();
        if (!plain_name(name))
            return answer(res, {{"status", 400}, {"body", {{"message", "bad name"}}}});
        auto repo = g_repos / g_login / (name + ".git");
        if (stdfs::exists(repo))
            return answer(res, {{"status", 422}, {"body", {{"message", "Repository creation failed."}}}});
        stdfs::create_directories(repo.parent_path());
        auto init = process::run({"git", "init", "--quiet", "--bare", "-b", "main", repo.string()});
        if (!init || !init->success())
            return answer(res, {{"status", 500}, {"body", "git init failed"}});
        answer(res, {{"status", 201}, {"body", {{"name", name}, {"private", true}}}});
    });

    auto git_route = [&](const httplib::Request& req, httplib::Response& res) {
        auto auth = auth_state(req, basic);
        log_request(req, auth, false);
        if (auth != "ok") {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"fake GitHub\"");
            return;
        }
        serve_git(req, res);
    };
    server.Get(R"(/[^/]+/[^/]+\.git/.*)", git_route);
    server.Post(R"(/[^/]+/[^/]+\.git/.*)", git_route);

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "fake_github: cannot listen\n";
        return 1;
    }
    std::cout << port << "\n" << std::flush;
    return server.listen_after_bind() ? 0 : 1;
}
