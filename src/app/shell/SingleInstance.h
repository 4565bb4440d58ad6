// One running instance per user: a lock file plus a local socket on which the running one hears "show yourself".
#pragma once

#include <QObject>

#include <string>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Acquired, AlreadyRunning, Unavailable };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the per-user lock (flock on a file in the runtime folder) and, once held, listens
    // for requests from later starts. Unavailable: no safe folder could be found; the
    // program then runs without the guard.
    Outcome Acquire();

    // Asks the running instance to come forward; best effort, nothing is logged.
    bool RequestShow();

    // XDG_RUNTIME_DIR when it is set, ours and 0700, else a 0700 folder of this user's own under the
    // temporary folder, created when missing and refused when its owner or mode is wrong.
    // Empty when neither is usable.
    static std::string RuntimeFolder();

signals:
    void ShowRequested();

private:
    // (Re)opens the local socket.
    void Listen();
    // Takes the waiting clients: each gets a short deadline, and beyond a few at once the
    // rest are closed straight away, so silent clients cannot pin descriptors.
    void AcceptClients();
    int clients_ = 0;
    int lockFd_ = -1;
    std::string socketPath_;
    QLocalServer* server_ = nullptr;
};
