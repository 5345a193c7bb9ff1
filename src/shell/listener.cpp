#include "shell/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace shell {

Result<Listener> listen_on_loopback()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("couldn't listen on 127.0.0.1");
    socklen_t length = sizeof address;
    // Any step that fails closes the socket, and every failure answers with the same text.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return fail("couldn't listen on 127.0.0.1");
    }
    return Listener{fd, ntohs(address.sin_port)};
}

} // namespace shell
