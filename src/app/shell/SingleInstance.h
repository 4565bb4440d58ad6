// One running instance per user: a lock file plus a local socket on which the running one hears "show yourself" and "status".
#pragma once

#include "ClientPlaces.h"
#include "EventLoop.h"
#include "LocalListener.h"
#include "UniqueFd.h"

#include <chrono>
#include <functional>
#include <list>
#include <string>

class SingleInstance final : private PollHandler {
public:
    enum class Outcome { Acquired, AlreadyRunning, Unavailable };

    explicit SingleInstance(EventLoop& loop);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the per-user lock (flock on a file in the runtime folder) and, once held, listens
    // for requests from later starts. Unavailable: no safe folder could be found (WhyUnavailable
    // says why); the program then runs without the guard. With a passed socket
    // (AdoptListeningSocket) the service manager guards the single instance: Acquired, with
    // the lock when a folder allows it.
    Outcome Acquire();
    // Serves requests on a listening socket the service manager passed (the service's status
    // socket, which systemd makes with the group and mode of its unit) instead of a socket of
    // its own; it is never removed, re-made or given another mode. Takes fd over; call before
    // Acquire.
    void AdoptListeningSocket(int fd) { listener_.Adopt(fd); }
    // What the once-a-second watch does: a socket of its own whose file is gone (removed by
    // hand, or a tidy-up of the runtime folder) is made again; accepting, paused for want of
    // descriptors, resumes.
    void CheckChannel();
    const std::string& WhyUnavailable() const { return whyUnavailable_; }

    // What the running instance said to a request to come forward.
    enum class ShowAnswer { Shown, NoWindow, NoAnswer };
    // Asks the running instance to come forward, passing the desktop's activation token of
    // this start (may be empty); best effort, nothing is logged. Blocks for a few seconds at most.
    ShowAnswer RequestShow(const std::string& activationToken) const;
    // The token the desktop gave this start: XDG_ACTIVATION_TOKEN (Wayland) or
    // DESKTOP_STARTUP_ID (X11), when it is a plain printable word; else empty.
    static std::string ActivationTokenOfThisStart();

    // Called with the token (a plain word, or empty) when a later start asks to come forward;
    // without one the instance answers that it has no window.
    void SetShowHandler(std::function<void(const std::string& activationToken)> handler) { showHandler_ = std::move(handler); }
    // What a "status" request is answered with (the counters as key=value lines).
    void SetStatusReport(std::function<std::string()> report) { statusReport_ = std::move(report); }

    // XDG_RUNTIME_DIR when it is set, ours and 0700, else FallbackRuntimeFolder(), created 0700
    // when missing (AppPaths::MakePrivateFolder: never by root in another user's home) and
    // refused when it is not a folder of the running user's that only that user may enter.
    // Empty when neither is usable; why then says why, when given.
    static std::string RuntimeFolder(std::string* why = nullptr);
    // $XDG_CACHE_HOME/gatewarden (an absolute XDG_CACHE_HOME only), else ~/.cache/gatewarden,
    // with the home folder taken from the password entry when HOME is unset. Changes nothing.
    static std::string FallbackRuntimeFolder();
    // The local socket's name in that folder.
    static constexpr const char* kSocketName = "gatewarden.sock";

    // A silent client is dropped after this long; a request is one short line, sent at once.
    static constexpr std::chrono::milliseconds kClientDeadline {1000};
    // Clients held at one time; a newcomer beyond them takes a place (ClientPlaces says whose),
    // so that clients that say nothing can never keep a request out.
    static constexpr std::size_t kMaxClients = 8;

private:
    struct Client final : PollHandler {
        Client(SingleInstance& owner, UniqueFd socket) : instance(owner), fd(std::move(socket)) {}
        void OnReady(std::uint32_t events) override { instance.OnClientReady(*this, events); }
        SingleInstance& instance;
        UniqueFd fd;
        EventLoop::WatchId watch;
        EventLoop::TimerId deadline = 0;
        std::string request;
        std::string reply;
    };
    using Clients = std::list<Client>;

    // The listening socket is ready: takes the waiting clients.
    void OnReady(std::uint32_t events) override;
    void OnClientReady(Client& client, std::uint32_t events);
    // The request line is complete: the answer goes out, and the client goes once it has.
    void Answer(Client& client, const std::string& line);
    void Drop(Client& client);
    static bool SaidNothing(const Client* client);
    // (Re)opens the local socket (a passed one is only watched).
    void Listen();
    void StopWatching();

    EventLoop& loop_;
    int lockFd_ = -1;
    std::string whyUnavailable_;
    std::string socketPath_;
    LocalListener listener_;
    EventLoop::WatchId listenWatch_;
    EventLoop::TimerId watchTimer_ = 0;
    // Out of descriptors, accepting waits for the next tick of the watch.
    bool acceptPaused_ = false;
    Clients clients_;
    // Who holds the places of clients still waiting for their answer.
    ClientPlaces<Client*> places_ {kMaxClients};
    std::function<std::string()> statusReport_;
    std::function<void(const std::string&)> showHandler_;
};
