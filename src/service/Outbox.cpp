// Queued output: pieces of replies, a shared document kept by reference, never copied.
#include "Outbox.h"

#include <cerrno>
#include <sys/socket.h>

void Outbox::Add(std::shared_ptr<const std::string> text, std::size_t from, bool shared)
{
    // owned_ counts an owned piece at its unsent length but a shared one at kSharedPieceCost, so a
    // large shared document barely weighs against kMaxPending.
    const std::size_t left = text->size() - from;
    bytes_ += left;
    owned_ += shared ? kSharedPieceCost : left;
    pieces_.push_back({std::move(text), from, shared});
}

void Outbox::Sent(std::size_t count)
{
    Piece& piece = pieces_.front();
    piece.at += count;
    bytes_ -= count;
    if (!piece.shared)
        owned_ -= count;
    // A shared piece gives back its fixed charge only once its last byte leaves: a 5000-byte
    // document holds 64 of owned_ until then.
    if (piece.at == piece.text->size()) {
        if (piece.shared)
            owned_ -= kSharedPieceCost;
        pieces_.erase(pieces_.begin());
    }
}

bool Outbox::Flush(int fd)
{
    while (!Empty()) {
        const Piece& piece = pieces_.front();
        // MSG_NOSIGNAL turns a vanished peer into an error return rather than a SIGPIPE; each send
        // starts at the front piece's first unsent byte.
        const ssize_t sent = ::send(fd, piece.text->data() + piece.at, piece.text->size() - piece.at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            Clear();
            return false;
        }
        Sent(static_cast<std::size_t>(sent));
    }
    return true;
}

void Outbox::Clear()
{
    pieces_ = {};
    bytes_ = 0;
    owned_ = 0;
}
