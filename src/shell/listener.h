#pragma once

#include "platform/result.h"

namespace shell {

// A socket listening on an ephemeral port of 127.0.0.1, bound before any
// server runs, so its port is known before a server's thread can need it.
// The caller owns `fd` and closes it, or hands it to the server that does.
struct Listener {
    int fd = -1;
    int port = 0;
};

Result<Listener> listen_on_loopback();

} // namespace shell
