// A game server of the tests' own on a free loopback port (an echo server, one that greets first, or one the test drives), and a client for it.
#pragma once

#include "UniqueFd.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

class GameServer {
public:
    // Echo: sends back every byte, and ends its side once the client has ended its own and
    // everything is sent back. Greeting: the same, after sending the greeting first. Manual:
    // the test takes each connection with Accept and does what it likes with it.
    enum class Kind { Echo, Greeting, Manual };

    // Listens on address (numeric IPv4 or IPv6) at a port the system picks.
    explicit GameServer(Kind kind, std::string greeting = {}, const std::string& address = "127.0.0.1");
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    int Port() const { return port_; }
    // "127.0.0.1:PORT", "[::1]:PORT": as a front line names it.
    std::string Where() const;
    // Connections taken so far (every kind; Manual counts those Accept took).
    int Accepted() const { return accepted_.load(); }
    // Manual: the next connection, waiting up to seconds; an empty descriptor when none came.
    UniqueFd Accept(double seconds = 20.0);
    // Stops listening: the port refuses connections from now on (connections taken go on).
    void StopListening();

private:
    void Serve();

    Kind kind_;
    std::string greeting_;
    std::string address_;
    UniqueFd listening_;
    UniqueFd stop_;
    int port_ = 0;
    std::atomic<int> accepted_ {0};
    // Told to the serving thread through stop_: the server ends, or only stops listening.
    std::atomic<bool> ending_ {false};
    std::atomic<bool> stopListening_ {false};
    std::atomic<bool> listeningClosed_ {false};
    std::thread thread_;
};

// A client connection of the tests' own: connected blocking, then used without blocking, so
// that it can send a large message while it reads what comes back.
class GameClient {
public:
    enum class End { Open, Eof, Reset };

    // From source when given (an IPv4 address: any of 127.0.0.0/8 is this machine's).
    explicit GameClient(int port, const std::string& host = "127.0.0.1", const std::string& source = "");
    bool Connected() const { return fd_.Get() >= 0; }
    int Fd() const { return fd_.Get(); }

    // Sends out (reading meanwhile) and reads until `expect` bytes in all have come, the peer
    // ended its side, or the deadline passed; answers everything received so far.
    const std::string& Exchange(const std::string& out, std::size_t expect, double seconds = 30.0);
    // Reads until `expect` bytes in all have come, the peer ended, or the deadline passed.
    const std::string& Read(std::size_t expect, double seconds = 30.0) { return Exchange({}, expect, seconds); }
    // Reads until the peer has ended its side (end of stream or reset); false at the deadline.
    bool WaitForEnd(double seconds = 30.0);
    // Sends what the socket takes now without waiting; the count sent.
    std::size_t SendNow(const std::string& bytes);
    const std::string& Received() const { return received_; }
    End HowEnded() const { return end_; }
    void ShutdownWrite();
    // Closes with a reset instead of an orderly end.
    void Reset();
    void Close() { fd_.Reset(); }

private:
    // One look at the socket: sends from out at `sent`, reads what has come; waits up to ms.
    void Step(const std::string& out, std::size_t& sent, int ms);

    UniqueFd fd_;
    std::string received_;
    End end_ = End::Open;
};
