#include "platform/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A server that takes the request and never answers: the transfer gives up
// once it has moved nothing for the stall limit.
TEST(Http, StalledTransferGivesUp)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    request.stalled_seconds = 1;
    auto response = http::send(request);
    ::close(listener);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("Timeout"), std::string::npos) << response.error();
}
