// One running instance per user: a lock file plus a local socket on which the running one hears "show yourself".
#pragma once

#include "ClientPlaces.h"

#include <QObject>

#include <functional>
#include <string>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Acquired, AlreadyRunning, Unavailable };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the per-user lock (flock on a file in the runtime folder) and, once held, listens
    // for requests from later starts. Unavailable: no safe folder could be found (WhyUnavailable
    // says why); the program then runs without the guard.
    Outcome Acquire();
    const std::string& WhyUnavailable() const { return whyUnavailable_; }

    // What the running instance said to a request to come forward.
    enum class ShowAnswer { Shown, NoWindow, NoAnswer };
    // Asks the running instance to come forward, passing the desktop's activation token of
    // this start (may be empty); best effort, nothing is logged.
    ShowAnswer RequestShow(const std::string& activationToken);
    // The token the desktop gave this start: XDG_ACTIVATION_TOKEN (Wayland) or
    // DESKTOP_STARTUP_ID (X11), when it is a plain printable word; else empty.
    static std::string ActivationTokenOfThisStart();
    // Whether a request to show can be honoured (a window exists); true when not set.
    void SetHasWindow(std::function<bool()> hasWindow) { hasWindow_ = std::move(hasWindow); }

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

    // What a "status" request is answered with (the counters as key=value lines).
    void SetStatusReport(std::function<std::string()> report) { statusReport_ = std::move(report); }

signals:
    void ShowRequested(const QString& activationToken);

private:
    // (Re)opens the local socket.
    void Listen();
    // Takes the waiting clients: each gets a short deadline, and a few at once hold a place;
    // a newcomer when all are taken displaces one (ClientPlaces says whose), so silent
    // clients neither pin descriptors nor keep a request out.
    void AcceptClients();
    // A few at once: the channel only ever carries one short request per client.
    static constexpr std::size_t kMaxClients = 8;
    ClientPlaces<QLocalSocket*> places_ {kMaxClients};
    int lockFd_ = -1;
    std::string whyUnavailable_;
    std::string socketPath_;
    QLocalServer* server_ = nullptr;
    std::function<std::string()> statusReport_;
    std::function<bool()> hasWindow_;
};
