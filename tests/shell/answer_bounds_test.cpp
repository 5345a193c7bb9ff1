// Answers that carry pictures, asked for many at once or over huge files: the
// loopback shell sends each whole (or says it is busy), and its peak memory
// stays within the budget those answers share, whatever the files and the
// number of requests.

#include "headless_fixture.h"
#include "large_files.h"
#include "platform/answer_budget.h"
#include "platform/base64.h"
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using headless_test::Headless;

namespace answer_bounds {

namespace stdfs = std::filesystem;

// Just under the size of an image the workspace may hold.
constexpr off_t largest_image = off_t(16u << 20) - 1;
// Only guards the test against hanging; a loaded machine takes far less.
constexpr auto exchange_guard = std::chrono::minutes(10);
// The memory the server may hold beyond the answers' budget: its own, and
// what it reads and parses on the way.
constexpr size_t beside_the_budget = 128u << 20;

// One request on a socket of its own and its answer as it arrives: the
// body is compared with the expected text as it comes, never kept whole.
struct Exchange {
    int fd = -1;
    std::string head;
    bool in_body = false;
    size_t length = 0;   // the body's, from its head
    size_t received = 0; // of the body
    bool same = true;    // as the expected text, so far
    std::string other;   // a body that is not the expected text, when short
    bool done = false;
};

// Sends every request at once, then reads every answer together, as a page
// asking for many pictures does. Each body is the expected text or the
// budget's busy answer; answers how many were whole.
size_t exchange_all(const Headless& h, const std::vector<json>& requests, const std::string& expected)
{
    const std::string busy = bridge::envelope(fail(std::string(answer_budget::busy)));
    std::vector<Exchange> exchanges(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        auto& ex = exchanges[i];
        ex.fd = h.connect();
        EXPECT_GE(ex.fd, 0);
        const std::string body = requests[i].dump();
        const std::string request = "POST /__invoke HTTP/1.1\r\nHost: " + h.own_host() + "\r\nX-Tallox-Key: " + h.key
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        EXPECT_TRUE(headless_test::send_all(ex.fd, request));
    }
    const auto deadline = std::chrono::steady_clock::now() + exchange_guard;
    std::vector<char> buffer(1 << 16);
    size_t open = exchanges.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Exchange*> of;
        for (auto& ex : exchanges)
            if (!ex.done) {
                fds.push_back(pollfd{ex.fd, POLLIN, 0});
                of.push_back(&ex);
            }
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            Exchange& ex = *of[i];
            ssize_t n = ::recv(ex.fd, buffer.data(), buffer.size(), 0);
            std::string_view got(buffer.data(), n > 0 ? size_t(n) : 0);
            if (!ex.in_body) {
                ex.head.append(got);
                auto end = ex.head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    ex.in_body = true;
                    got = std::string_view(ex.head).substr(end + 4);
                    auto at = ex.head.find("Content-Length: ");
                    ex.length = at == std::string::npos ? 0 : std::stoul(ex.head.substr(at + 16));
                    ex.same = ex.length == expected.size();
                } else {
                    got = {};
                }
            }
            if (ex.in_body && !got.empty()) {
                if (ex.same)
                    ex.same = std::memcmp(got.data(), expected.data() + ex.received, got.size()) == 0;
                else if (ex.other.size() < 4096)
                    ex.other.append(got.substr(0, 4096));
                ex.received += got.size();
            }
            if (n <= 0 || (ex.in_body && ex.received >= ex.length)) {
                ex.done = true;
                --open;
            }
        }
    }
    size_t whole = 0;
    for (auto& ex : exchanges) {
        EXPECT_TRUE(ex.done) << "no whole answer within the guard";
        EXPECT_NE(ex.head.find("HTTP/1.1 200"), std::string::npos) << ex.head.substr(0, 200);
        if (ex.same && ex.received == expected.size())
            ++whole;
        else
            EXPECT_TRUE(ex.other == busy)
                << ex.other.substr(0, 300) << "… " << ex.received << " bytes of " << ex.length;
        ::close(ex.fd);
    }
    return whole;
}

std::string new_project(const Headless& h)
{
    json project = h.invoke("create_project", {{"name", "Pictures"}});
    EXPECT_EQ(project["ok"], true) << project.dump();
    return project["value"].value("id", "");
}

json call(const std::string& command, const json& args)
{
    return json{{"cmd", command}, {"args", args}};
}

json shot(const std::string& name, const std::string& src)
{
    return json{{"name", name}, {"src", src}, {"caption", ""}, {"width", 1320}, {"height", 2868}};
}

} // namespace answer_bounds

using namespace answer_bounds;

TEST(AnswerBounds, ManyPictureAnswersAtOnceStayWithinTheBudget)
{
    // A sanitizer build checks the answers with fewer requests; the main
    // build, with twice what the budget holds at once, the memory. Within
    // the test build's 32 connections, none of which it may cut.
    const size_t many = large_files::memory_is_measured ? 24 : 6;
    const std::string head = large_files::png_head(1320, 2868);
    struct Case {
        const char* what;
        // Writes the files into a project's folder; answers the request and
        // the answer's value.
        std::function<std::pair<json, json>(const stdfs::path& project, const std::string& id)> setup;
        size_t requests;
    };
    const Case cases[] = {
        {"a thumbnail just under an image's size, asked for by every card at once",
         [&](const stdfs::path& project, const std::string& id) {
             large_files::sparse_file(project / "workspace/.tallox-build/thumbnail.png", largest_image, head);
             return std::pair{call("project_thumbnail", {{"id", id}}),
                              json(base64::encode(large_files::sparse_bytes(largest_image, head)))};
         },
         many},
        {"a post image of a gibibyte beside a small one",
         [&](const stdfs::path& project, const std::string& id) {
             large_files::sparse_file(project / "post-images/0.png", off_t(1) << 30, head);
             testing_support::write_file(project / "post-images/1.png", "one");
             return std::pair{call("get_post_images", {{"projectId", id}}),
                              json{{"0", ""}, {"1", base64::encode("one")}}};
         },
         2},
        {"screenshots past what one answer carries, just under an image's size each",
         [&](const stdfs::path& project, const std::string& id) {
             const std::string src =
                 "data:image/png;base64," + base64::encode(large_files::sparse_bytes(largest_image, head));
             json shots = json::array();
             for (size_t i = 0; i < 40; ++i) {
                 const std::string name = "shot-" + std::to_string(100 + i) + ".png";
                 large_files::sparse_file(project / "workspace/.tallox-build/screenshots" / name, largest_image, head);
                 // As many as fit in an answer, in listing order; the rest
                 // are listed without their picture.
                 const bool carried = size_t(i + 1) * size_t(largest_image) <= answer_budget::gathered_limit;
                 shots.push_back(shot(name, carried ? src : ""));
             }
             return std::pair{call("list_shots", {{"projectId", id}}), shots};
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers of tens of megabytes, read as they come on a loaded
        // machine, may pause longer than the test build's short idle limit.
        Headless h({}, {{"TALLOX_TEST_IDLE_SECONDS", "300"}});
        ASSERT_NE(h.port, 0) << h.first_line;
        const std::string id = new_project(h);
        auto [request, value] = c.setup(headless_test::project_dir(h, id), id);
        const std::string expected = bridge::envelope(Result<json>(std::move(value)));
        const size_t whole = exchange_all(h, std::vector<json>(c.requests, request), expected);
        EXPECT_GE(whole, 1u);
        if (large_files::memory_is_measured) {
            EXPECT_LT(large_files::peak_memory(h.pid()), answer_budget::total + beside_the_budget);
        }
    }
}
