// The per-user single-instance lock and the "show yourself" channel between two starts.
#include "SingleInstance.h"

#include "AppPaths.h"

#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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

// A silent local client is dropped after this long, and no more than this many are held at
// once: the channel only ever carries one short request.
constexpr int kClientDeadlineMs = 2000;
constexpr int kMaxClients = 8;

// Ours alone: a real folder (not a link) that the running user owns and in which nobody else
// may list or add anything. Others may be let through to a file whose name they know (the
// service's runtime folder is 0711, so its status socket can be opened to a group).
bool IsPrivateFolder(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 066) == 0;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    // The lock goes with the process; the socket file is left for the next start to replace.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::string SingleInstance::RuntimeFolder()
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
    if (folder.empty() || !AppPaths::EnsurePrivateFolder(folder))
        return {};
    // Someone else's folder, or one others can enter, could let them fake the lock.
    return IsPrivateFolder(folder) ? folder : std::string();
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

void SingleInstance::AdoptListeningSocket(int fd) { listener_.Adopt(fd); }

SingleInstance::Outcome SingleInstance::Acquire()
{
    Outcome outcome = Outcome::Unavailable;
    const std::string folder = RuntimeFolder();
    if (!folder.empty()) {
        const std::string lockPath = folder + "/gatewarden.lock";
        socketPath_ = folder + "/" + kSocketName;
        lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            outcome = Outcome::Acquired;
        } else if (lockFd_ >= 0) {
            const bool taken = errno == EWOULDBLOCK;
            ::close(lockFd_);
            lockFd_ = -1;
            if (taken)
                return Outcome::AlreadyRunning;
        }
    }
    // The service manager starts one instance of its service, whatever this folder allows.
    if (outcome != Outcome::Acquired && !listener_.Passed())
        return outcome;
    Listen();
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, &SingleInstance::CheckChannel);
    watch->start(1000);
    return Outcome::Acquired;
}

void SingleInstance::CheckChannel()
{
    // Someone removed the file (a cleaner of runtime folders, say): later starts could no
    // longer find this instance.
    if (!listener_.Passed() && !listener_.PathIntact())
        Listen();
    if (notifier_ != nullptr)
        notifier_->setEnabled(true);
}

void SingleInstance::Listen()
{
    delete notifier_;
    notifier_ = nullptr;
    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    if (!listener_.Passed() && !listener_.Bind(socketPath_))
        return;
    notifier_ = new QSocketNotifier(listener_.Fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::AcceptClients);
}

QLocalSocket* SingleInstance::NextClient()
{
    for (;;) {
        const int fd = listener_.Accept();
        if (fd >= 0) {
            auto* client = new QLocalSocket(this);
            client->setSocketDescriptor(fd);
            return client;
        }
        if (errno == ECONNABORTED)
            continue;
        // Out of descriptors: the client waits in the backlog, and accepting rests until the
        // watch's next round rather than spinning on a socket it cannot serve now.
        if (errno != EAGAIN && errno != EWOULDBLOCK && notifier_ != nullptr)
            notifier_->setEnabled(false);
        return nullptr;
    }
}

void SingleInstance::AcceptClients()
{
    while (QLocalSocket* client = NextClient()) {
        if (clients_ >= kMaxClients) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++clients_;
        connect(client, &QObject::destroyed, this, [this] { --clients_; });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            // One line, which may come in pieces; the deadline ends a client that never ends it.
            QByteArray request = client->property("request").toByteArray() + client->read(kMostRequest);
            if (!request.contains('\n') && request.size() < kMostRequest) {
                client->setProperty("request", request);
                return;
            }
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
