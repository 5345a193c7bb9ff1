#include "platform/http.h"

#include <gtest/gtest.h>

// A line break in a header would end it and start a header of the caller's
// choosing; nothing is sent (port 9 would refuse the connection anyway, with
// another text).
TEST(Http, RefusesLineBreaksAndNulInHeaders)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-Test", "a\r\nX-Upsert: true"}, {"X-Test", "a\nb"}, {"X-Test", std::string("a\0b", 3)}, {"X-Te\rst", "a"}};
    for (const auto& [name, value] : cases) {
        http::Request request;
        request.url = "http://127.0.0.1:9/";
        request.headers = {{name, value}};
        auto response = http::send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "refused a header with a line break or NUL in it");
    }
    http::Request typed;
    typed.method = http::Method::Post;
    typed.url = "http://127.0.0.1:9/";
    typed.content_type = "image/png\r\nX: 1";
    auto response = http::send(typed);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "refused a header with a line break or NUL in it");
}
