// One running instance per user: a lock file plus a local socket on which the running one hears "show yourself".
#pragma once

#include "LocalListener.h"

#include <QObject>

#include <functional>
#include <string>

class QLocalSocket;
class QSocketNotifier;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Acquired, AlreadyRunning, Unavailable };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the per-user lock (flock on a file in the runtime folder) and, once held, listens
    // for requests from later starts. Unavailable: no safe folder could be found; the
    // program then runs without the guard. With a passed socket (AdoptListeningSocket) the
    // service manager guards the single instance: Acquired, with the lock when a folder
    // allows it.
    Outcome Acquire();
    // Serves requests on a listening socket the service manager passed (the service's status
    // socket, which systemd makes with the group and mode of its unit) instead of a socket of
    // its own; it is never removed, re-made or given another mode. Takes fd over; call before
    // Acquire.
    void AdoptListeningSocket(int fd);
    // What the once-a-second watch does: a socket of its own whose file is gone is made again;
    // accepting, paused for want of descriptors, resumes.
    void CheckChannel();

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
    // when missing and refused when it is not a folder of the running user's that only that
    // user may enter. Empty when neither is usable.
    static std::string RuntimeFolder();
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
    // (Re)opens the local socket (a passed one is only watched).
    void Listen();
    // The next waiting client as a connected socket, or nullptr when none can be taken now.
    QLocalSocket* NextClient();
    // Takes the waiting clients: each gets a short deadline, and beyond a few at once the
    // rest are closed straight away, so silent clients cannot pin descriptors.
    void AcceptClients();
    int clients_ = 0;
    int lockFd_ = -1;
    std::string socketPath_;
    LocalListener listener_;
    QSocketNotifier* notifier_ = nullptr;
    std::function<std::string()> statusReport_;
    std::function<bool()> hasWindow_;
};
