// The per-user single-instance lock and the "show yourself" channel between two starts.
#include "SingleInstance.h"

#include "AppPaths.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kShowRequest = "show";
constexpr const char* kShownAnswer = "shown\n";
constexpr const char* kNoWindowAnswer = "no-window\n";
// A request is one short line: the word and at most one token.
constexpr qsizetype kMostRequest = 512;
constexpr std::size_t kMostToken = 400;

// Tokens are opaque words of printable ASCII; anything else is not passed on.
bool PlainToken(const std::string& token)
{
    if (token.empty() || token.size() > kMostToken)
        return false;
    for (const char c : token)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

// A local client that has not had its answer by then is dropped: a real one sends its line as
// it connects, and --status waits five times as long for its answer.
constexpr int kClientDeadlineMs = 1000;

// Ours alone: a real folder (not a link) that the running user owns and in which nobody else
// may list or add anything. Others may be let through to a file whose name they know (the
// service's runtime folder is 0711, so its status socket can be opened to a group). With an
// access-control list the group bits show the list's mask, which bounds every entry naming
// another user or group: clear group bits leave those entries nothing to read or write.
bool IsPrivateFolder(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 066) == 0;
}

// Nothing of the client's has come in yet: neither taken as part of a line nor waiting to be
// read, in the socket's buffer or the system's.
bool SaidNothing(const QLocalSocket* client)
{
    if (client->bytesAvailable() > 0 || !client->property("request").toByteArray().isEmpty())
        return false;
    int waiting = 0;
    return ::ioctl(static_cast<int>(client->socketDescriptor()), FIONREAD, &waiting) != 0 || waiting == 0;
}

// The process at the other end; nobody's (and so counted with every other unknown) when the
// system does not say.
LocalPeer PeerOf(const QLocalSocket* client)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(static_cast<int>(client->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return {static_cast<uid_t>(-1), 0};
    return {peer.uid, peer.pid};
}

bool IsSocketFile(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    // The lock goes with the process; the socket file is left for the next start to replace.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string SingleInstance::RuntimeFolder(std::string* why)
{
    // Our own runtime folder, private as the standard wants it; one that belongs to someone
    // else (a shell that switched users but kept the variable) or that others may write (a
    // shared 1777 folder, where anyone could hold our lock) is not used.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime) && ::access(runtime, W_OK | X_OK) == 0)
        return runtime;
    // Without one (su, cron, no login session) the fallback lies in the user's own home,
    // where nobody else can make it first: $XDG_CACHE_HOME/gatewarden or ~/.cache/gatewarden.
    const std::string folder = FallbackRuntimeFolder();
    std::string fault = folder.empty() ? "no home folder is known" : AppPaths::MakePrivateFolder(folder);
    // Someone else's folder, or one others can enter, could let them fake the lock.
    if (fault.empty() && !IsPrivateFolder(folder))
        fault = folder + " is not a folder of the running user's that only that user may enter";
    if (fault.empty())
        return folder;
    if (why != nullptr)
        *why = fault;
    return {};
}

std::string SingleInstance::FallbackRuntimeFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (cache != nullptr && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeFolder = home != nullptr && home[0] == '/' ? home : "";
        if (homeFolder.empty()) {
            const passwd* account = ::getpwuid(::geteuid());
            if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] != '/')
                return {};
            homeFolder = account->pw_dir;
        }
        base = homeFolder + "/.cache";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return (base == "/" ? "" : base) + "/gatewarden";
}

SingleInstance::Outcome SingleInstance::Acquire()
{
    const std::string folder = RuntimeFolder(&whyUnavailable_);
    if (folder.empty())
        return Outcome::Unavailable;
    const std::string lockPath = folder + "/gatewarden.lock";
    socketPath_ = folder + "/" + kSocketName;
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        whyUnavailable_ = lockPath + " cannot be opened: " + std::strerror(errno);
        return Outcome::Unavailable;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK;
        whyUnavailable_ = lockPath + " cannot be locked: " + std::strerror(errno);
        ::close(lockFd_);
        lockFd_ = -1;
        return taken ? Outcome::AlreadyRunning : Outcome::Unavailable;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::AcceptClients);
    Listen();
    // Qt closes the server (and removes its socket file) when an accept fails, for instance
    // for want of descriptors: the channel is opened again once a second.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] {
        if (!server_->isListening() || !IsSocketFile(socketPath_))
            Listen();
    });
    watch->start(1000);
    return Outcome::Acquired;
}

void SingleInstance::Listen()
{
    server_->close();
    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    QLocalServer::removeServer(QString::fromStdString(socketPath_));
    server_->listen(QString::fromStdString(socketPath_));
}

void SingleInstance::AcceptClients()
{
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        if (const std::optional<QLocalSocket*> displaced = places_.Take(client, PeerOf(client), SaidNothing)) {
            (*displaced)->abort();
            (*displaced)->deleteLater();
        }
        connect(client, &QObject::destroyed, this, [this, client] { places_.Leave(client); });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            // One line, which may come in pieces; the deadline ends a client that never ends it.
            QByteArray request = client->property("request").toByteArray() + client->read(kMostRequest);
            if (!request.contains('\n') && request.size() < kMostRequest) {
                client->setProperty("request", request);
                return;
            }
            // Answered: no longer waiting, and never displaced while its answer goes out.
            places_.Leave(client);
            request = request.left(request.indexOf('\n') < 0 ? request.size() : request.indexOf('\n'));
            if (request.startsWith(kShowRequest)) {
                const bool hasWindow = !hasWindow_ || hasWindow_();
                client->write(hasWindow ? kShownAnswer : kNoWindowAnswer);
                const std::string token = request.mid(qsizetype(std::strlen(kShowRequest))).trimmed().toStdString();
                if (hasWindow)
                    emit ShowRequested(PlainToken(token) ? QString::fromStdString(token) : QString());
            } else if (request.startsWith("status") && statusReport_) {
                client->write(QByteArray::fromStdString(statusReport_()));
            }
            client->disconnectFromServer();
        });
        QTimer::singleShot(kClientDeadlineMs, client, [client] {
            client->abort();
            client->deleteLater();
        });
    }
}

std::string SingleInstance::ActivationTokenOfThisStart()
{
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && PlainToken(value))
            return value;
    }
    return {};
}

SingleInstance::ShowAnswer SingleInstance::RequestShow(const std::string& activationToken)
{
    if (socketPath_.empty())
        return ShowAnswer::NoAnswer;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath_));
    if (!socket.waitForConnected(2000))
        return ShowAnswer::NoAnswer;
    std::string request = kShowRequest;
    if (PlainToken(activationToken))
        request += " " + activationToken;
    request += "\n";
    socket.write(request.data(), static_cast<qint64>(request.size()));
    if (!socket.waitForBytesWritten(2000))
        return ShowAnswer::NoAnswer;
    // The answer, up to the instance's close; an instance that predates the answer closes
    // without one after it has shown its window.
    QByteArray answer;
    while (!answer.contains('\n') && socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(2000))
        answer += socket.readAll();
    answer += socket.readAll();
    if (answer.startsWith(kNoWindowAnswer))
        return ShowAnswer::NoWindow;
    return answer.startsWith(kShownAnswer) || socket.state() == QLocalSocket::UnconnectedState ? ShowAnswer::Shown
                                                                                                : ShowAnswer::NoAnswer;
}
