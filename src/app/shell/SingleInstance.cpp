// The per-user single-instance lock and the "show yourself" channel between two starts.
#include "SingleInstance.h"

#include "AppPaths.h"
#include "LocalChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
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
constexpr std::size_t kMostRequest = 512;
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

// How long a later start waits for the running instance to answer its request to show.
constexpr std::chrono::seconds kShowDeadline {4};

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

// The process at the other end; nobody's (and so counted with every other unknown) when the
// system does not say.
LocalPeer PeerOf(int fd)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return {static_cast<uid_t>(-1), 0};
    return {peer.uid, peer.pid};
}

} // namespace

// Nothing of the client's has come in yet: neither taken as part of a line nor waiting in the
// system's buffer.
bool SingleInstance::SaidNothing(const Client* client)
{
    if (!client->request.empty())
        return false;
    int waiting = 0;
    return ::ioctl(client->fd.Get(), FIONREAD, &waiting) != 0 || waiting == 0;
}

SingleInstance::SingleInstance(EventLoop& loop) : loop_(loop) {}

SingleInstance::~SingleInstance()
{
    while (!clients_.empty())
        Drop(clients_.front());
    loop_.CancelTimer(watchTimer_);
    StopWatching();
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
    Outcome outcome = Outcome::Unavailable;
    const std::string folder = RuntimeFolder(&whyUnavailable_);
    if (!folder.empty()) {
        const std::string lockPath = folder + "/gatewarden.lock";
        socketPath_ = folder + "/" + kSocketName;
        lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) {
            whyUnavailable_ = lockPath + " cannot be opened: " + std::strerror(errno);
        } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
            outcome = Outcome::Acquired;
        } else {
            const bool taken = errno == EWOULDBLOCK;
            whyUnavailable_ = lockPath + " cannot be locked: " + std::strerror(errno);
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
    watchTimer_ = loop_.AddTimer(std::chrono::seconds(1), std::chrono::seconds(1), [this] { CheckChannel(); });
    return Outcome::Acquired;
}

void SingleInstance::CheckChannel()
{
    if (!listener_.Passed() && !listener_.PathIntact()) {
        Listen();
        return;
    }
    if (acceptPaused_ && (listenWatch_ = loop_.Watch(listener_.Fd(), EPOLLIN, *this)))
        acceptPaused_ = false;
}

void SingleInstance::StopWatching()
{
    loop_.Unwatch(listenWatch_);
    listenWatch_ = {};
    acceptPaused_ = false;
}

void SingleInstance::Listen()
{
    StopWatching();
    // We hold the lock, so a socket file left here belongs to an instance that has ended.
    if (!listener_.Passed() && !listener_.Bind(socketPath_))
        return;
    listenWatch_ = loop_.Watch(listener_.Fd(), EPOLLIN, *this);
}

void SingleInstance::OnReady(std::uint32_t)
{
    // A bounded number per pass: a flood of connections cannot hold the loop here.
    for (std::size_t round = 0; round < kMaxClients; ++round) {
        UniqueFd client(listener_.Accept());
        if (client.Get() < 0) {
            // Out of descriptors: the client waits in the backlog until the next tick.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                loop_.Unwatch(listenWatch_);
                listenWatch_ = {};
                acceptPaused_ = true;
            }
            return;
        }
        Client& added = clients_.emplace_back(*this, std::move(client));
        // Full: one of the user and process holding the most places makes room, one that has
        // said nothing first.
        if (const std::optional<Client*> displaced = places_.Take(&added, PeerOf(added.fd.Get()), SaidNothing))
            Drop(**displaced);
        added.watch = loop_.Watch(added.fd.Get(), EPOLLIN | EPOLLRDHUP, added);
        if (!added.watch) {
            clients_.pop_back();
            continue;
        }
        added.deadline = loop_.AddTimer(kClientDeadline, std::chrono::milliseconds::zero(), [this, &added] {
            added.deadline = 0;
            Drop(added);
        });
        // A later start writes its request as soon as it is connected: answered in the pass
        // that takes it, a newcomer cannot be pushed out by those that come after it.
        OnClientReady(added, EPOLLIN);
    }
}

void SingleInstance::OnClientReady(Client& client, std::uint32_t events)
{
    if (!client.reply.empty()) {
        const ssize_t n = ::send(client.fd.Get(), client.reply.data(), client.reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            client.reply.erase(0, static_cast<std::size_t>(n));
        if (client.reply.empty() || (n < 0 && errno != EAGAIN && errno != EINTR))
            Drop(client);
        return;
    }
    char buffer[kMostRequest];
    const ssize_t n = ::recv(client.fd.Get(), buffer, kMostRequest - client.request.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // Gone before it finished its line; what it sent is its request.
        if (client.request.empty() || (events & (EPOLLHUP | EPOLLERR)) != 0) {
            Drop(client);
            return;
        }
        Answer(client, client.request);
        return;
    }
    client.request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = client.request.find('\n');
    // One line, which may come in pieces; one longer than any request is taken as it stands.
    if (end == std::string::npos && client.request.size() < kMostRequest)
        return;
    Answer(client, client.request.substr(0, end));
}

void SingleInstance::Answer(Client& client, const std::string& line)
{
    // Answered: it gives up its place and is never displaced while its answer goes out.
    places_.Leave(&client);
    if (line.rfind(kShowRequest, 0) == 0) {
        const bool hasWindow = static_cast<bool>(showHandler_);
        client.reply = hasWindow ? kShownAnswer : kNoWindowAnswer;
        if (hasWindow) {
            std::string token = line.substr(std::strlen(kShowRequest));
            token.erase(0, token.find_first_not_of(" \t\r"));
            token.erase(token.find_last_not_of(" \t\r") + 1);
            showHandler_(PlainToken(token) ? token : std::string());
        }
    } else if (line.rfind("status", 0) == 0 && statusReport_) {
        client.reply = statusReport_();
    }
    if (client.reply.empty()) {
        Drop(client);
        return;
    }
    // Nothing more is read: the client hears the rest of its answer as its socket takes it.
    if (!loop_.Modify(client.watch, EPOLLOUT)) {
        Drop(client);
        return;
    }
    OnClientReady(client, EPOLLOUT);
}

void SingleInstance::Drop(Client& client)
{
    places_.Leave(&client);
    loop_.Unwatch(client.watch);
    loop_.CancelTimer(client.deadline);
    const auto at = std::find_if(clients_.begin(), clients_.end(), [&](const Client& held) { return &held == &client; });
    if (at != clients_.end())
        clients_.erase(at);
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

SingleInstance::ShowAnswer SingleInstance::RequestShow(const std::string& activationToken) const
{
    if (socketPath_.empty())
        return ShowAnswer::NoAnswer;
    std::string request = kShowRequest;
    if (PlainToken(activationToken))
        request += " " + activationToken;
    request += "\n";
    const LocalChannel::Reply reply = LocalChannel::Ask(socketPath_, request, kShowDeadline);
    if (reply.outcome != LocalChannel::Outcome::Answered)
        return ShowAnswer::NoAnswer;
    // An instance that predates the answer closes without one after it has shown its window.
    return reply.text.rfind(kNoWindowAnswer, 0) == 0 ? ShowAnswer::NoWindow : ShowAnswer::Shown;
}
