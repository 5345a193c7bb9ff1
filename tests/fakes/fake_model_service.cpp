// A fake of the model services behind the coding agents, on an ephemeral
// loopback port, so the real agent CLIs can run in tests with nothing leaving
// the machine: the Messages API (`POST /v1/messages`, server-sent events when
// the request streams) and the Responses API (`POST /v1/responses`, streamed).
// Prints its port on its first line, then runs until killed.
//
//   fake_model_service CONFIG.json
//
// CONFIG, every key optional:
//   "log": "FILE"        each request appends one JSON line:
//                        {"method","path","api","auth","model","stream",
//                         "messages","tools","tool_result","turn"};
//                        "messages" counts the conversation's messages (input
//                        items for the Responses API); "auth" is "ok",
//                        "missing" or "wrong" (never the key itself), "tools"
//                        the names of the tools the request offers,
//                        "tool_result" the text of a tool's answer the request
//                        carries (null when none), "turn" the index of the
//                        turn it belongs to; a request to any other path is
//                        logged as {"method","path","target","api": null}
//   "key": "K"           the one key accepted (default "fake-model-key"); a
//                        request without it gets 401 and takes no turn
//   "scripts": {"turn": SCRIPT}  (scripted.h) the i-th new turn, on either
//                        API, gets the i-th answer; unscripted, the text
//                        "Done."
//
// A turn's ANSWER is one of:
//   {"text": "T", "usage": {...}}   answers T; "usage" (Messages API field
//                        names) defaults to 10 input, 5 output, 100 cache-read
//                        and 20 cache-creation tokens
//   {"write": {"path": "P", "content": "C"}, "text": "T"}
//                        asks the agent to write C to the file P (the Write
//                        tool, or a shell command for the Responses API); the
//                        request that carries the tool's answer gets T
//   {"status": N}        answers status N with the service's own error body
//   {"drop": true}       as scripted.h says: the head of an event stream goes
//                        out, then the connection closes
//
// A request whose last message is a tool's answer continues the turn before
// it and gets that turn's "text".

#include "scripted.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum class Api { Messages, Responses };

std::string g_key;
std::unique_ptr<scripted::Scripts> g_scripts;
std::unique_ptr<scripted::Log> g_log;
std::mutex g_mutex;                  // guards the two below, so turns are logged in order
size_t g_turns = 0;                  // new turns so far
json g_last_answer = json::object(); // the answer of the latest new turn

std::string auth_state(const httplib::Request& req, Api api)
{
    std::string given;
    if (api == Api::Messages && req.has_header("x-api-key"))
        given = scripted::header(req, "x-api-key");
    else if (req.has_header("Authorization"))
        given = scripted::header(req, "Authorization");
    else
        return "missing";
    bool bearer = given.starts_with("Bearer ");
    return (bearer ? given.substr(7) : given) == g_key ? "ok" : "wrong";
}

// The text of a tool's answer when the request's last message is one.
json tool_result_of(const json& body, Api api)
{
    auto text_of = [](const json& content) -> json {
        if (content.is_string())
            return content;
        std::string joined;
        if (content.is_array())
            for (const auto& part : content)
                if (part.is_object() && part.contains("text") && part["text"].is_string())
                    joined += part["text"].get<std::string>();
        return joined;
    };
    if (api == Api::Messages) {
        auto messages = body.value("messages", json::array());
        if (messages.empty() || !messages.back().is_object())
            return nullptr;
        auto content = messages.back().value("content", json());
        if (!content.is_array())
            return nullptr;
        for (const auto& part : content)
            if (part.is_object() && part.value("type", "") == "tool_result")
                return text_of(part.value("content", json()));
        return nullptr;
    }
    auto input = body.value("input", json::array());
    if (!input.is_array() || input.empty() || !input.back().is_object())
        return nullptr;
    const auto& last = input.back();
    if (last.value("type", "") != "function_call_output")
        return nullptr;
    auto output = last.value("output", json());
    if (output.is_object() && output.contains("content"))
        return text_of(output["content"]);
    return text_of(output);
}

json tool_names(const json& body)
{
    json names = json::array();
    for (const auto& tool : body.value("tools", json::array()))
        if (tool.is_object() && tool.contains("name") && tool["name"].is_string())
            names.push_back(tool["name"]);
    return names;
}

// The error body each service sends for a status.
json error_body(Api api, int status)
{
    if (api == Api::Messages) {
        auto error = [](const char* type, const char* message) {
            return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
        };
        switch (status) {
        case 401:
            return error("authentication_error", "invalid x-api-key");
        case 429:
            return error("rate_limit_error", "Number of request tokens has exceeded your per-minute rate limit");
        case 529:
            return error("overloaded_error", "Overloaded");
        default:
            return error("api_error", "Internal server error");
        }
    }
    auto error = [](const char* message, const char* type, json code) {
        return json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
    };
    switch (status) {
    case 401:
        return error("Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
    case 429:
        return error("Rate limit reached for requests", "requests", "rate_limit_exceeded");
    default:
        return error("The server had an error while processing your request. Sorry "
                     "about that!",
                     "server_error", nullptr);
    }
}

std::string sse(const json& event)
{
    return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

json default_usage()
{
    return {{"input_tokens", 10},
            {"output_tokens", 5},
            {"cache_read_input_tokens", 100},
            {"cache_creation_input_tokens", 20}};
}

// One answer of the Messages API as its stream of events: a text or a tool
// call.
std::vector<json> messages_events(const std::string& model, const json& block, const json& usage,
                                  const std::string& stop_reason)
{
    json start_usage = usage;
    start_usage["output_tokens"] = 1;
    std::vector<json> events;
    events.push_back({{"type", "message_start"},
                      {"message",
                       {{"id", "msg_fake"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", json::array()},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"usage", start_usage}}}});
    if (block["type"] == "text") {
        events.push_back(
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
        events.push_back({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", block["text"]}}}});
    } else {
        json opening = block;
        opening["input"] = json::object();
        events.push_back({{"type", "content_block_start"}, {"index", 0}, {"content_block", opening}});
        events.push_back({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}}}});
    }
    events.push_back({{"type", "content_block_stop"}, {"index", 0}});
    events.push_back({{"type", "message_delta"},
                      {"delta", {{"type", "message_delta"}, {"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", usage.value("output_tokens", 0)}}}});
    events.push_back({{"type", "message_stop"}});
    return events;
}

// The same answer as the Responses API streams it.
std::vector<json> responses_events(const std::string& model, const json& item, const json& usage)
{
    uint64_t cached = usage.value("cache_read_input_tokens", 0);
    uint64_t input = usage.value("input_tokens", 0) + cached + usage.value("cache_creation_input_tokens", 0);
    uint64_t output = usage.value("output_tokens", 0);
    json response{{"id", "resp_fake"}, {"object", "response"}, {"model", model}, {"status", "in_progress"}};
    std::vector<json> events;
    events.push_back({{"type", "response.created"}, {"response", response}});
    events.push_back({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
    if (item["type"] == "message")
        events.push_back({{"type", "response.output_text.delta"},
                          {"item_id", item["id"]},
                          {"output_index", 0},
                          {"content_index", 0},
                          {"delta", item["content"][0]["text"]}});
    events.push_back({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
    response["status"] = "completed";
    response["usage"] = {{"input_tokens", input},
                         {"input_tokens_details", {{"cached_tokens", cached}}},
                         {"output_tokens", output},
                         {"output_tokens_details", {{"reasoning_tokens", 0}}},
                         {"total_tokens", input + output}};
    events.push_back({{"type", "response.completed"}, {"response", response}});
    return events;
}

void stream(httplib::Response& res, std::vector<json> events)
{
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream",
                                     [events = std::move(events)](size_t, httplib::DataSink& sink) {
                                         for (const auto& event : events) {
                                             auto text = sse(event);
                                             sink.write(text.data(), text.size());
                                         }
                                         sink.done();
                                         return true;
                                     });
}

void handle(const httplib::Request& req, httplib::Response& res, Api api)
{
    auto body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object())
        body = json::object();
    std::string model = body.value("model", "fake-model");
    bool streamed = body.value("stream", false);
    auto tool_result = tool_result_of(body, api);
    auto auth = auth_state(req, api);

    auto conversation = body.value(api == Api::Messages ? "messages" : "input", json::array());
    json line{{"method", req.method},
              {"path", req.path},
              {"api", api == Api::Messages ? "messages" : "responses"},
              {"auth", auth},
              {"model", model},
              {"stream", streamed},
              {"messages", conversation.is_array() ? conversation.size() : 0},
              {"tools", tool_names(body)},
              {"tool_result", tool_result},
              {"turn", nullptr}};
    json outcome;
    {
        std::lock_guard lock(g_mutex);
        if (auth == "ok") {
            if (tool_result.is_null()) {
                line["turn"] = g_turns++;
                g_last_answer = g_scripts->next("turn").value_or(json{{"text", "Done."}});
                outcome = g_last_answer;
            } else {
                // A tool's answer continues the turn before it.
                line["turn"] = g_turns ? g_turns - 1 : 0;
                outcome = json{{"text", g_last_answer.value("text", "Done.")},
                               {"usage", g_last_answer.value("usage", default_usage())}};
            }
        }
        g_log->write(line);
    }
    if (auth != "ok")
        outcome = json{{"status", 401}};

    if (outcome.value("drop", false))
        return scripted::send(res, {{"drop", true}, {"content_type", "text/event-stream"}});
    if (outcome.contains("status")) {
        int status = outcome["status"].get<int>();
        res.status = status;
        if (status == 429)
            res.set_header("retry-after", "1");
        res.set_content(error_body(api, status).dump(), "application/json");
        return;
    }
    json usage = outcome.value("usage", default_usage());
    json block;
    std::string stop_reason = "end_turn";
    if (outcome.contains("write")) {
        const auto& write = outcome["write"];
        if (api == Api::Messages) {
            block = {{"type", "tool_use"},
                     {"id", "toolu_fake"},
                     {"name", "Write"},
                     {"input", {{"file_path", write["path"]}, {"content", write["content"]}}}};
        } else {
            // A shell command the way a model writes one; the path and text
            // come from the test's own config.
            std::string command = "printf '%s' '" + write["content"].get<std::string>() + "' > '"
                + write["path"].get<std::string>() + "'";
            block = {{"type", "function_call"},
                     {"id", "fc_fake"},
                     {"call_id", "call_fake"},
                     {"name", "exec_command"},
                     {"arguments", json{{"cmd", command}}.dump()}};
        }
        stop_reason = "tool_use";
    } else {
        std::string text = outcome.value("text", "Done.");
        if (api == Api::Messages)
            block = {{"type", "text"}, {"text", text}};
        else
            block = {{"type", "message"},
                     {"id", "msg_fake"},
                     {"role", "assistant"},
                     {"status", "completed"},
                     {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}}}};
    }

    if (api == Api::Responses)
        return stream(res, responses_events(model, block, usage));
    if (streamed)
        return stream(res, messages_events(model, block, usage, stop_reason));
    // A request that does not stream gets the whole message at once.
    res.set_content(json{{"id", "msg_fake"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", {block}},
                         {"stop_reason", stop_reason},
                         {"stop_sequence", nullptr},
                         {"usage", usage}}
                        .dump(),
                    "application/json");
}

} // namespace

int main(int argc, char** argv)
{
    auto config = scripted::read_config(argc, argv, "fake_model_service");
    if (!config)
        return 2;
    g_key = config->value("key", "fake-model-key");
    g_scripts = std::make_unique<scripted::Scripts>(config->value("scripts", json::object()));
    g_log = std::make_unique<scripted::Log>(config->value("log", ""));

    httplib::Server server;
    server.Post("/v1/messages",
                [](const httplib::Request& req, httplib::Response& res) { handle(req, res, Api::Messages); });
    server.Post("/v1/responses",
                [](const httplib::Request& req, httplib::Response& res) { handle(req, res, Api::Responses); });
    // Anything else (another path, or a proxy's CONNECT when a test points
    // the proxy variables here) is logged too, so a test sees a tool trying
    // to reach somewhere else.
    server.set_logger([](const httplib::Request& req, const httplib::Response&) {
        if (req.path == "/v1/messages" || req.path == "/v1/responses")
            return;
        g_log->write({{"method", req.method}, {"path", req.path}, {"target", req.target}, {"api", nullptr}});
    });
    return scripted::listen(server, "fake_model_service");
}
