// What a connection has accepted for sending and the kernel has not taken yet.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Outbox {
public:
    // Most bytes a connection may have waiting beyond what the kernel took: a peer that never
    // reads its replies makes further sends fail instead of growing memory. A shared
    // document still going out counts kSharedPieceCost, not its length: it is held once for
    // every connection, and a reply queued behind it is no sign of a deaf peer.
    static constexpr std::size_t kMaxPending = 64u << 10;
    static constexpr std::size_t kSharedPieceCost = 64;

    bool Empty() const { return bytes_ == 0; }
    std::size_t Bytes() const { return bytes_; }
    // Whether adding text of this size (shared or owned) stays within kMaxPending.
    bool Fits(std::size_t size, bool shared) const { return owned_ + (shared ? kSharedPieceCost : size) <= kMaxPending; }
    // Queues text from byte `from` on.
    void Add(std::shared_ptr<const std::string> text, std::size_t from, bool shared);
    // Sends what the kernel takes without blocking; false when the peer has gone (the rest
    // is dropped, as it can never leave).
    bool Flush(int fd);
    void Clear();

private:
    struct Piece {
        std::shared_ptr<const std::string> text;
        std::size_t at = 0;
        bool shared = false;
    };
    void Sent(std::size_t count);

    // A vector: an idle connection's empty outbox allocates nothing.
    std::vector<Piece> pieces_;
    std::size_t bytes_ = 0;
    // What the connection holds for itself: its own replies still unsent, and a small
    // charge per shared document it waits to send.
    std::size_t owned_ = 0;
};
