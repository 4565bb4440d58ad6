// The places of a local channel that serves a few clients at a time, and who gives way to a newcomer.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <sys/types.h>
#include <tuple>

// Who is at the other end of a local connection, as the system says (SO_PEERCRED).
struct LocalPeer {
    uid_t user = 0;
    pid_t process = 0;
};

// At most capacity clients (1 or more) hold a place, in the order they came. A newcomer when
// every place is taken gets the place of a client of the user holding the most places, of that
// user's process holding the most; of those, one that has said nothing yet before one that has,
// and the one held longest first. So one user, or one process, that keeps connecting and says
// nothing displaces its own clients and never keeps anyone else's request out.
template <typename Id>
class ClientPlaces {
public:
    explicit ClientPlaces(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // Gives id, from peer, a place; answers the client that gave its place up for it, if one
    // did. saidNothing(held) tells whether a client held has sent nothing so far.
    template <typename SaidNothing>
    std::optional<Id> Take(Id id, LocalPeer peer, SaidNothing saidNothing)
    {
        std::optional<Id> displaced;
        if (held_.size() >= capacity_) {
            auto gone = held_.begin();
            std::tuple<std::size_t, std::size_t, bool> most {};
            for (auto at = held_.begin(); at != held_.end(); ++at) {
                const std::tuple<std::size_t, std::size_t, bool> weight {Held(at->peer, false), Held(at->peer, true),
                                                                          saidNothing(at->id)};
                // Strictly more: of equals, the one held longest.
                if (at == held_.begin() || weight > most) {
                    gone = at;
                    most = weight;
                }
            }
            displaced = gone->id;
            held_.erase(gone);
        }
        held_.push_back({id, peer});
        return displaced;
    }
    // id holds no place from now on (answered, or gone); nothing when it held none.
    void Leave(Id id)
    {
        for (auto at = held_.begin(); at != held_.end(); ++at) {
            if (at->id == id) {
                held_.erase(at);
                return;
            }
        }
    }
    std::size_t Count() const { return held_.size(); }

private:
    struct Place {
        Id id;
        LocalPeer peer;
    };
    // Places held by peer's user, or by peer's process of that user.
    std::size_t Held(const LocalPeer& peer, bool sameProcess) const
    {
        std::size_t count = 0;
        for (const Place& place : held_)
            if (place.peer.user == peer.user && (!sameProcess || place.peer.process == peer.process))
                ++count;
        return count;
    }

    std::size_t capacity_;
    std::deque<Place> held_;
};
