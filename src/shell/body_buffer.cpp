/*
 * Collects a request body. take appends to the latest string and, once that holds a mebibyte or
 * more and would have to grow, sets it aside as a piece. whole joins the pieces once, and drop
 * releases all memory.
 */
#include "shell/body_buffer.h"

#include <algorithm>
#include <utility>

namespace shell {

namespace {

constexpr size_t body_piece = 1 << 20;

} // namespace

void BodyBuffer::take(const char* data, size_t size)
{
    m_received += size;
    // A body whose length was reserved fits the capacity and never splits into pieces.
    if (m_body.size() + size > m_body.capacity() && m_body.size() >= body_piece) {
        m_pieces.push_back(std::move(m_body));
        m_body = std::string();
        m_body.reserve(std::max(size, body_piece));
    }
    m_body.append(data, size);
}

std::string& BodyBuffer::whole()
{
    if (m_pieces.empty())
        return m_body;
    std::string whole;
    whole.reserve(m_received);
    for (std::string& piece : m_pieces)
        whole += std::exchange(piece, std::string());
    whole += m_body;
    m_pieces.clear();
    m_body = std::move(whole);
    return m_body;
}

void BodyBuffer::drop()
{
    std::string().swap(m_body);
    std::vector<std::string>().swap(m_pieces);
}

} // namespace shell
