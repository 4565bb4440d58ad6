// Passes bytes both ways between a client and its game server: spliced through a pipe per direction.
#pragma once

#include "EventLoop.h"
#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Each direction moves what its source has into a pipe (splice) and from the pipe into its
// destination (splice again), so the bytes never pass through this process. It reads its
// source only while its pipe is empty: a destination that does not take them stops its
// source being read, and what one direction holds is one pipe at most (64 KiB). A source's
// end of stream is passed on as a half-close (shutdown for writing) once the pipe has been
// delivered; the relay has finished when both directions have. A reset or a failure on one
// side resets the other. Where no pipe can be had (out of descriptors), a direction reads and
// writes through a buffer of its own instead.
//
// Watches: a side is watched for input only while its direction waits for its source, and
// for output only while the other direction holds bytes for it; a message that goes through
// at once changes no watch. Level-triggered, so what one event leaves is reported again.
class FrontRelay {
public:
    enum class Side : std::uint8_t { Client, Server };
    // Finished: both sides ended their streams and were delivered everything. Reset: that
    // side reset or failed; the other was reset in turn.
    enum class Ending : std::uint8_t { Finished, ClientReset, ServerReset };
    // Through pipes, or through buffers of this process (where no pipe can be had; tests
    // choose it to run the same cases both ways).
    enum class Path : std::uint8_t { Splice, Copy };

    class Events {
    public:
        virtual ~Events() = default;
        // The relay has ended and its descriptors are closed; the owner may destroy it here
        // (nothing of it runs after this call).
        virtual void OnRelayEnded(FrontRelay& relay, Ending ending) = 0;
    };

    // Takes both connected, non-blocking sockets.
    FrontRelay(EventLoop& loop, UniqueFd client, UniqueFd server, Events& events, Path path = Path::Splice);
    ~FrontRelay();
    FrontRelay(const FrontRelay&) = delete;
    FrontRelay& operator=(const FrontRelay&) = delete;

    // Starts passing: first, bytes the client sent before the relay (read while the front
    // looked at them) go to the server; clientEnded says the client's stream had already
    // ended then. May end the relay at once (OnRelayEnded).
    void Start(std::string_view firstBytes, bool clientEnded);
    // Closes both sides now, with a reset or an orderly close; OnRelayEnded is not called.
    void Close(bool reset);

    // Bytes delivered to each side so far.
    std::uint64_t ToServer() const { return up_.delivered; }
    std::uint64_t ToClient() const { return down_.delivered; }
    // Bytes taken from one side and not yet delivered to the other.
    std::size_t Held() const { return up_.Pending() + down_.Pending(); }
    // Pipes made so far (each is two descriptors), for tests.
    int Pipes() const;
    bool Open() const { return client_.fd.Get() >= 0; }
    // The client's socket while the relay is open, else -1.
    int ClientFd() const { return client_.fd.Get(); }

    // Most bytes a direction's buffer holds on the Copy path.
    static constexpr std::size_t kCopyBuffer = 64u << 10;

private:
    struct Direction {
        Side from = Side::Client;
        Path path = Path::Splice;
        UniqueFd pipeRead;
        UniqueFd pipeWrite;
        std::unique_ptr<char[]> buffer;
        std::size_t bufferAt = 0;
        // Bytes in the pipe, or in the buffer from bufferAt on.
        std::size_t held = 0;
        // The first bytes, sent before anything of the pipe.
        std::string head;
        std::size_t headAt = 0;
        bool sourceEnded = false;
        bool shutDown = false;
        std::uint64_t delivered = 0;

        std::size_t Pending() const { return held + (head.size() - headAt); }
        bool Done() const { return shutDown; }
        bool WantsSource() const { return !sourceEnded && Pending() == 0; }
    };
    // What one call of Pump left the direction waiting for, or how it failed.
    enum class Flow : std::uint8_t { Source, Destination, Done, SourceFailed, DestinationFailed };
    enum class Moved : std::uint8_t { Some, Nothing, Ended, Failed };

    struct Watch final : PollHandler {
        Watch(FrontRelay& owner, Side which) : relay(owner), side(which) {}
        void OnReady(std::uint32_t events) override { relay.OnReady(side, events); }
        FrontRelay& relay;
        Side side;
        UniqueFd fd;
        EventLoop::WatchId watch;
        std::uint32_t watched = 0;
    };

    void OnReady(Side side, std::uint32_t events);
    Watch& SideOf(Side side) { return side == Side::Client ? client_ : server_; }
    Direction& From(Side side) { return side == Side::Client ? up_ : down_; }
    Direction& To(Side side) { return side == Side::Client ? down_ : up_; }
    int SourceFd(const Direction& direction) const;
    int DestinationFd(const Direction& direction) const;

    Flow Pump(Direction& direction);
    // Takes what the source has into the empty pipe or buffer; count: how many bytes.
    Moved Take(Direction& direction, std::size_t& count);
    // Delivers what is held; Nothing when the destination takes no more now.
    Moved Deliver(Direction& direction);
    Moved DeliverHead(Direction& direction);
    bool MakePipe(Direction& direction);
    // Ends the relay after a failure of `failed` (the other side is reset); the owner may
    // destroy this.
    void Fail(Side failed);
    // After a pump that did not fail: finished, or the watches as the directions need them.
    void Settle();
    void UpdateWatch(Watch& side, std::uint32_t wanted);

    EventLoop& loop_;
    Events& events_;
    Watch client_;
    Watch server_;
    Direction up_;    // client to server
    Direction down_;  // server to client
};
