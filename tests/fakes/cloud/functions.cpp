// The AI function and the web search. Unscripted they answer nothing
// usable: an empty text, no results.

#include "world.h"

#include <chrono>
#include <thread>

namespace fake_cloud {

void add_function_routes(httplib::Server& server, World& world)
{
    // A scripted "delay_ms" is slept without the lock, so other requests go
    // on meanwhile.
    auto function = [&world](bool search) {
        return [&world, search](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(world.mutex);
            auto caller = caller_of(world, req);
            json body = json::parse(req.body, nullptr, false);
            std::string route =
                search ? "search" : "ai:" + (body.is_object() ? body.value("kind", std::string()) : std::string());
            log_request(world, req, route, caller, {{"body", req.body}});
            if (caller.apikey != "ok")
                return error(res, 401, "No API key found in request");
            if (caller.auth != "ok")
                return error(res, 401, "Invalid JWT");
            auto answer = world.scripts.next(route);
            lock.unlock();
            if (!answer)
                return answer_json(res, 200, search ? json{{"results", json::array()}} : json{{"text", ""}});
            if (answer->contains("delay_ms"))
                std::this_thread::sleep_for(std::chrono::milliseconds(answer->value("delay_ms", 0)));
            scripted::send(res, *answer);
        };
    };
    server.Post("/functions/v1/gemini-proxy", function(false));
    server.Post("/functions/v1/firecrawl-proxy", function(true));
}

} // namespace fake_cloud
