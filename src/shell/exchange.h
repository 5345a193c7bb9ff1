#pragma once

#include "shell/body_buffer.h"
#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/request_gate.h"

#include <memory>
#include <string>

struct MHD_Connection;

namespace shell {

// One request of the loopback server, from its head to its completion.
// Lives as long as the connection's request or a thread still answering
// it, whichever is longer.
struct Exchange {
    MHD_Connection* connection = nullptr; // valid until `done`
    int fd = -1;
    gate::Route route = gate::Route::Asset;
    BodyBuffer body;         // server thread only, then the thread it is handed to
    bool dispatched = false; // server thread only
    std::shared_ptr<EventHub::Subscription> subscription;

    // Parking's own, guarded by its mutex.
    bool parked = false; // suspended, waiting for an answer or an event
    bool done = false;   // the connection's request has completed
    bool gone = false;   // the client hung up while parked
    unsigned status = 0; // set with the answer
    bridge::Envelope answer;
};

} // namespace shell
