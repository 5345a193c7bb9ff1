#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace shell {

// A request's body as it arrives. A body of unknown length is kept in
// pieces, joined off the server thread: one growing string copies all it
// holds at each doubling, which for hundreds of MiB stalls every connection
// for a second or more. One thread at a time: the server's while the body
// arrives, then the one it is handed to.
class BodyBuffer {
public:
    // For a body whose length was given.
    void reserve(size_t size) { m_body.reserve(size); }

    void take(const char* data, size_t size);

    // Bytes taken so far, dropped ones included.
    size_t received() const { return m_received; }

    // The body in one piece.
    std::string& whole();

    // Gives back the memory of what was taken.
    void drop();

private:
    std::string m_body;                // the latest part
    std::vector<std::string> m_pieces; // the earlier part, when the length was not given
    size_t m_received = 0;
};

} // namespace shell
