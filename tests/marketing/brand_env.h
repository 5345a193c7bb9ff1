#pragma once

// The brand kit and posts against the fake cloud: one signed-in user, a
// project, and a picture of the project's stored files to compare against.

#include "ai_env.h"
#include "core/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace brand_test {

using namespace testing_support;

using ai_test::text_answer;

class BrandAi : public ai_test::AiTest {
protected:
    // A fresh fake whose AI function answers `answers` in order, signed in.
    void answer(json answers, const std::string& kind = "aso")
    {
        serve({{"ai:" + kind, std::move(answers)}});
        sign_in();
    }

    std::string project(const std::string& name = "My App!")
    {
        auto p = project::create_project(m_app.app(), name);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? p->id : "";
    }
    std::filesystem::path dir(const std::string& id) const { return m_app.data_dir() / "projects" / id; }

    // Every file of the project outside its workspace, by relative path.
    std::map<std::string, std::string> stored(const std::string& id) const
    {
        std::map<std::string, std::string> files;
        for (auto it = std::filesystem::recursive_directory_iterator(dir(id));
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "workspace") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files[std::filesystem::relative(it->path(), dir(id)).string()] = read_file(it->path());
        }
        return files;
    }

    // The prompts the AI function received, in order.
    std::vector<json> bodies() const
    {
        std::vector<json> out;
        for (const auto& request : ai_requests())
            out.push_back(json::parse(request["body"].get<std::string>()));
        return out;
    }

    // Whether the access token shows in any event or stored file of the app.
    bool token_leaked() const
    {
        for (const auto& [name, payload] : m_app.events())
            if (payload.dump().find(seeded_access) != std::string::npos)
                return true;
        for (const auto& root : {m_app.data_dir(), m_dir / "home"})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                if (entry.is_regular_file() && read_file(entry.path()).find(seeded_access) != std::string::npos)
                    return true;
        return false;
    }
};

} // namespace brand_test
