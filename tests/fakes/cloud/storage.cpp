// Storage objects: get, upload and delete under the caller's own folder
// (BUCKET/USER/...); an upload replaces an object only when asked to.

#include "world.h"

namespace fake_cloud {

// get, upload and delete share one handler, which differs only in its final step.
void add_storage_routes(httplib::Server& server, World& world)
{
    auto object = [&world](const std::string& verb) {
        return [&world, verb](const httplib::Request& req, httplib::Response& res) {
            std::string route = "object:" + verb;
            // This runs before the lock is taken, so a held request does not keep other requests
            // out.
            hold_if_asked(world, route);
            std::lock_guard lock(world.mutex);
            auto caller = caller_of(world, req);
            log_request(world, req, route, caller, {{"size", req.body.size()}});
            if (caller.apikey != "ok")
                return error(res, 401, "No API key found in request");
            // No query key is accepted at all.
            auto params = strict_query(req, [](const std::string&) { return false; });
            // Bucket and object path, segment by segment, as sent.
            auto name = object_name(req, "/storage/v1/object/");
            // The name must hold at least a bucket and a further segment, for example "b/u1".
            if (!params || !name || name->find('/') == std::string::npos)
                return error(res, 400, "bad path");
            if (answer_scripted(world, route, res))
                return;
            if (caller.auth != "ok")
                return error(res, 401, "jwt expired");
            auto folder_start = name->find('/') + 1;
            // The segment after the bucket must be the caller's id. "b/u1/x.zip" passes for u1,
            // and so does "b/u1", because a missing second slash takes the rest of the name.
            if (name->substr(folder_start, name->find('/', folder_start) - folder_start) != caller.user)
                return error(res, 403, "new row violates row-level security policy");
            auto it = world.objects.find(*name);
            if (verb == "get") {
                if (it == world.objects.end())
                    return object_not_found(res);
                // Served as a zip whatever bytes were stored.
                res.set_content(it->second, "application/zip");
                return;
            }
            if (verb == "delete") {
                if (it == world.objects.end())
                    return object_not_found(res);
                world.objects.erase(it);
                return answer_json(res, 200, {{"message", "Successfully deleted"}});
            }
            // An existing object is replaced only when x-upsert is exactly "true". Otherwise the
            // answer is HTTP 400 with "409" in the body.
            if (it != world.objects.end() && scripted::header(req, "x-upsert") != "true")
                return answer_json(
                    res, 400,
                    {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}});
            world.objects[*name] = req.body;
            answer_json(res, 200, {{"Key", *name}});
        };
    };
    server.Get(R"(/storage/v1/object/.*)", object("get"));
    server.Post(R"(/storage/v1/object/.*)", object("upload"));
    server.Delete(R"(/storage/v1/object/.*)", object("delete"));
}

} // namespace fake_cloud
