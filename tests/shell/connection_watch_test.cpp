// Which connections the loopback server's watch cuts near its limit: never
// one whose request the server simply has not read yet. Socket pairs stand
// in for the server's connections; the test's end sees a cut as the end of
// input.

#include "platform/clocks.h"
#include "shell/connection_watch.h"
#include "shell/parking.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Eight places, one kept for requests: a newcomer past six others makes room.
constexpr unsigned places = 8;

struct Pair {
    int server = -1;
    int client = -1;
};

class Connections {
public:
    explicit Connections(shell::ConnectionWatch& watch)
        : m_watch(watch)
    {
    }
    ~Connections()
    {
        for (size_t i = 0; i < m_pairs.size(); ++i) {
            m_watch.closed(key(i));
            ::close(m_pairs[i].server);
            ::close(m_pairs[i].client);
        }
    }

    // Opens one; its index.
    size_t open()
    {
        std::array<int, 2> fds{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        m_pairs.push_back({fds[0], fds[1]});
        m_watch.started(key(m_pairs.size() - 1), fds[0]);
        return m_pairs.size() - 1;
    }

    void send_request(size_t i)
    {
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(m_pairs[i].client, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    }

    void in_request(size_t i) { m_watch.request_started(key(i)); }

    // Cut: the client's end reads the end of input. Waits up to `wait` for it.
    bool cut(size_t i, std::chrono::milliseconds wait = 0ms) const
    {
        pollfd p{m_pairs[i].client, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        char byte = 0;
        return ::recv(m_pairs[i].client, &byte, 1, MSG_DONTWAIT) == 0;
    }

    std::vector<size_t> cut_ones() const
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < m_pairs.size(); ++i)
            if (cut(i))
                out.push_back(i);
        return out;
    }

private:
    static MHD_Connection* key(size_t i) { return reinterpret_cast<MHD_Connection*>(0x1000 + 0x10 * i); }

    shell::ConnectionWatch& m_watch;
    std::vector<Pair> m_pairs;
};

struct RoomCase {
    const char* what;
    // Sets up the seven connections already there; the clock is then moved
    // on by `age` before an eighth arrives.
    std::function<void(Connections&)> before;
    std::chrono::milliseconds age;
    std::vector<size_t> cut;
};

const std::vector<RoomCase> room_cases = {
    {"the oldest idle one makes room", [](Connections&) {}, 1000ms, {0}},
    {"ones just accepted are not judged idle", [](Connections&) {}, 0ms, {}},
    {"one whose request waits unread is not idle",
     [](Connections& c) {
         c.send_request(0);
         c.send_request(1);
     },
     1000ms,
     {2}},
    {"ones in a request are never cut",
     [](Connections& c) {
         for (size_t i = 0; i < 7; ++i)
             c.in_request(i);
     },
     1000ms,
     {}},
};

} // namespace

TEST(ConnectionWatch, NearTheLimitOnlyAnIdleConnectionMakesRoom)
{
    for (const auto& c : room_cases) {
        SCOPED_TRACE(c.what);
        clocks::ManualClock clock;
        shell::Parking parking;
        shell::ConnectionWatch watch(10s, places, parking);
        Connections connections(watch);
        for (int i = 0; i < 7; ++i)
            connections.open();
        c.before(connections);
        clock.advance(c.age);
        connections.open();
        EXPECT_EQ(connections.cut_ones(), c.cut);
    }
}

// At the limit with connections too young to judge, the watch makes room
// once they are old enough, down to the kept places; past the head time, a
// connection whose head waits unread is kept.
TEST(ConnectionWatch, TheWatchMakesRoomOnceConnectionsAreOldEnough)
{
    clocks::ManualClock clock;
    shell::Parking parking;
    shell::ConnectionWatch watch(10s, places, parking);
    Connections connections(watch);
    for (unsigned i = 0; i < places; ++i)
        connections.open();
    connections.send_request(0);
    watch.start();
    clock.advance(1s);
    EXPECT_TRUE(connections.cut(1, 30s));
    EXPECT_TRUE(connections.cut(2, 30s));
    EXPECT_FALSE(connections.cut(3)); // cut in the same look as 2, or never
    clock.advance(20s);
    for (size_t i = 3; i < places; ++i)
        EXPECT_TRUE(connections.cut(i, 30s)) << i;
    watch.stop();
    EXPECT_FALSE(connections.cut(0));
}
