/*
 * Checks that the access and refresh tokens, both the seeded pair and the refreshed pair, appear
 * nowhere except as the password argument of the keychain tool's store command. The test refreshes
 * a session, creates a project, syncs, pushes once and fails once, and syncs from a second app
 * instance. It then gathers the fake backend's log, the failure message, every emitted event,
 * every file under both apps' data directories and each argument line recorded by the tool
 * wrappers. Each token is searched for in each of these texts.
 */
#include "cloud_env.h"

#include "cloud/session.h"

#include "platform/process.h"

#include <fstream>

using namespace cloud_test;

namespace {

class Secrets : public CloudTest {
protected:
    // Puts wrappers first on PATH that record each call's arguments, one
    // line per call, then run the real program.
    void record_arguments()
    {
        // Each wrapper appends the tool name and its arguments as one line to m_dir/args, then
        // execs the real binary found by `command -v`, so the tool still behaves as before.
        auto bin = m_dir / "wrap";
        for (std::string tool : {"security", "zip", "unzip", "open"}) {
            auto real = process::run({"sh", "-c", "command -v " + tool});
            ASSERT_TRUE(real && real->success()) << tool;
            std::string path(text_of(real->out));
            write_file(bin / tool,
                       "#!/bin/sh\nprintf '%s' '" + tool + "' >> '" + (m_dir / "args").string()
                           + "'\nfor a in \"$@\"; do printf ' %s' \"$a\"; done >> '" + (m_dir / "args").string()
                           + "'\necho >> '" + (m_dir / "args").string() + "'\nexec '" + path + "' \"$@\"\n",
                       0755);
        }
        // Held in a member so the changed PATH stays in force for the whole test body, including
        // the second app instance.
        m_wrapped = std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    // `command -v` ends its answer with a newline, so only the first line is kept, e.g.
    // "/usr/bin/zip\n" becomes "/usr/bin/zip".
    static std::string text_of(const std::string& out) { return out.substr(0, out.find('\n')); }

    std::unique_ptr<ScopedEnv> m_wrapped;
};

} // namespace

TEST_F(Secrets, NoTokenLeavesTheKeychainExceptAsTheSecurityToolsValue)
{
    serve();
    record_arguments();
    sign_in_seeded(1); // expired: the first use refreshes
    auto created = call(m_app.app(), "create_project", {{"name", "Secret Keeper"}});
    ASSERT_TRUE(created);
    std::string id = (*created)["id"];
    ASSERT_TRUE(call(m_app.app(), "sync"));
    ASSERT_EQ(call(m_app.app(), "push_code", {{"projectId", id}}), json(nullptr));
    auto failed = call(m_app.app(), "push_code", {{"projectId", "../x"}});
    ASSERT_FALSE(failed);
    TestApp other;
    ASSERT_TRUE(call(other.app(), "sync"));

    auto stored = cloud::load_session().value();
    ASSERT_TRUE(stored);
    const std::vector<std::string> secrets = {seeded_access, seeded_refresh, stored->access_token,
                                              stored->refresh_token};
    // Without a real refresh the stored tokens would equal the seeded ones, and the search would
    // cover only two distinct secrets.
    ASSERT_NE(stored->access_token, seeded_access);

    std::vector<std::pair<std::string, std::string>> places;
    places.emplace_back("fake log", fake().log_text());
    places.emplace_back("message", failed.error());
    for (const auto& [event, payload] : m_app.events())
        places.emplace_back("event " + event, payload.dump());
    for (auto* app : {&m_app, &other})
        for (const auto& e : std::filesystem::recursive_directory_iterator(app->data_dir()))
            if (e.is_regular_file())
                places.emplace_back(e.path().string(), read_file(e.path()));
    std::istringstream args(read_file(m_dir / "args"));
    size_t security_writes = 0;
    for (std::string line; std::getline(args, line);) {
        // These are the only lines allowed to carry a token, as the -w value. They are counted
        // rather than searched, and every other recorded line is searched.
        if (line.starts_with("security add-generic-password -U -s tallox-session -a tallox -w ")) {
            ++security_writes;
            continue;
        }
        places.emplace_back("arguments", line);
    }
    EXPECT_GE(security_writes, 2u); // the seeded session and the refreshed one
    for (const auto& [where, text] : places)
        for (const auto& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << where;
}
