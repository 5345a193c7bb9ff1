/*
 * Checks that service_error::words turns an HTTP status and a response body into one short
 * sentence. Each case pairs a status and a body with the sentence expected back. In the cases,
 * words come from a JSON field, from a JSON string or from plain text. When the body gives none,
 * the sentence comes from the status alone.
 */
#include "platform/service_error.h"

#include <gtest/gtest.h>

#include <string>

TEST(ServiceError, BodiesBecomeWords)
{
    // `what` names the case in a failure message; `body` is the raw response text and `expected`
    // the whole sentence.
    struct Case {
        const char* what;
        long status;
        std::string body;
        std::string expected;
    };
    // An nginx error page: its text is not used, and the case expects the 502 phrase instead.
    const std::string bad_gateway =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 "
        "Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    // When the body has no usable words, the status picks the sentence: markup, bytes that are not
    // UTF-8, JSON cut short, a 1 MiB body or 400 characters of plain text. So 500 gives the
    // internal-error phrase and 401 the sign-in one. A 400-character JSON message is kept instead,
    // cut to 300 characters plus an ellipsis.
    const Case cases[] = {
        {"error as text", 429, R"({"error":"Rate limit reached for this account"})",
         "Rate limit reached for this account"},
        {"message", 500, R"({"message":"delete refused by the cloud"})", "delete refused by the cloud"},
        {"empty message, code only", 500, R"({"code":"WORKER_ERROR","message":""})",
         "the service had an internal error"},
        {"an HTML page", 502, bad_gateway, "the service could not be reached"},
        {"nested error", 400, R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}})",
         "API key not valid."},
        {"description before the code", 400, R"({"error":"invalid_grant","error_description":"Invalid login"})",
         "Invalid login"},
        {"msg", 422, R"({"code":422,"msg":"Password is too weak"})", "Password is too weak"},
        {"hint alone", 404, R"({"code":"PGRST202","hint":"Perhaps you meant market_mover"})",
         "Perhaps you meant market_mover"},
        {"blank words fall through", 400, R"({"message":"  \n ","error":"bad input"})", "bad input"},
        {"a JSON string", 400, R"("quota exceeded")", "quota exceeded"},
        {"plain text", 500, "oops", "oops"},
        {"plain text over lines", 503, "upstream timed out\n  try later\n", "upstream timed out try later"},
        {"spaces stay as written", 500, "ERROR:  relation \"x\" does not exist",
         "ERROR:  relation \"x\" does not exist"},
        {"markup inside a message", 500, R"({"message":"<b>Server</b> down"})", "the service had an internal error"},
        {"a comparison is not markup", 400, R"({"message":"limit must be < 100"})", "limit must be < 100"},
        {"JSON cut short", 500, R"({"message":"never fini)", "the service had an internal error"},
        {"JSON without words", 503, R"({"status":"down","retry":30})", "the service is busy"},
        {"an array", 400, R"([{"message":"x"}])", "the service refused the request"},
        {"empty body", 504, "", "the service could not be reached"},
        {"bytes that are not UTF-8", 500, "bad \xff byte", "the service had an internal error"},
        {"a huge body", 500, std::string(1 << 20, 'x'), "the service had an internal error"},
        {"a long plain text", 401, std::string(400, 'y'), "the service did not accept the sign-in"},
        {"a long message is cut", 400, R"({"message":")" + std::string(400, 'z') + R"("})",
         std::string(300, 'z') + "…"},
        {"forbidden", 403, "", "the service did not allow this"},
        {"not found", 404, "", "the service could not find what was asked for"},
        {"other client error", 418, "", "the service refused the request"},
        {"too slow", 408, "", "the service took too long to answer"},
        {"too large", 413, "", "the request was too large for the service"},
    };
    // The case label rides on each failed check, so the loop reports every case that fails, not
    // only the first.
    for (const auto& c : cases)
        EXPECT_EQ(service_error::words(c.status, c.body), c.expected) << c.what;
}
