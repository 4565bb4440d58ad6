// The caller's side of gatewarden-bind: the helper judged and opened, run from that descriptor, one message with the sockets back.
#include "BindHelperClient.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The descriptor number on which the helper finds its end of the Unix socket; BecomeHelper puts it
// there with dup2.
constexpr int kChannel = 3;
// The helper binds and answers at once; this only bounds a helper that hangs.
constexpr int kAnswerMs = 10000;
// Sizes the control buffer for up to 64 descriptors in one message. If more are sent, recvmsg sets
// MSG_CTRUNC and the answer is judged not sound.
constexpr std::size_t kMostSockets = 64;

// A listening TCP socket on the helper's port, as the helper promised.
bool IsListenerOnPort(int fd)
{
    int type = 0;
    int accepting = 0;
    socklen_t length = sizeof type;
    // Checked in order: a stream socket, then listening, then bound to kPort in either family. Any
    // other family answers false.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    length = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting != 1)
        return false;
    sockaddr_storage address {};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == BindHelperClient::kPort;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == BindHelperClient::kPort;
    return false;
}

// One message: {errno, count} and the sockets. The sockets of anything but a sound answer
// that the port is bound are closed.
BindHelperClient::Answer ReadAnswer(int channel)
{
    using BindHelperClient::Outcome;
    BindHelperClient::Answer answer;
    pollfd ready {channel, POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, kAnswerMs)) < 0 && errno == EINTR) {
    }
    if (polled == 0) {
        answer.detail = "no answer within " + std::to_string(kAnswerMs / 1000) + " seconds";
        return answer;
    }
    std::int32_t words[2] = {0, 0};
    iovec part {words, sizeof words};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA may read the buffer in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostSockets)];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
    while ((received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Descriptors are gathered from every SCM_RIGHTS header before the answer is judged, so that
    // those not kept can all be closed below.
    for (cmsghdr* header = received > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The payload length divided by the size of an int gives the count. Example: cmsg_len of
        // CMSG_LEN(0) + 8 is two descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            answer.sockets.push_back(fd);
        }
    }
    // Sound means exactly the two words arrived, nothing was truncated, and the count word matches
    // the descriptors received.
    bool sound = received == static_cast<ssize_t>(sizeof words) && (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0
                 && words[1] >= 0 && static_cast<std::size_t>(words[1]) == answer.sockets.size();
    // A zero errno must come with at least one socket, and every socket must be a listener on the
    // port.
    if (sound && words[0] == 0) {
        for (const int fd : answer.sockets)
            sound = sound && IsListenerOnPort(fd);
        sound = sound && !answer.sockets.empty();
    } else if (sound) {
        sound = answer.sockets.empty() && words[0] > 0;
    }
    // Sockets are kept only for a sound zero-errno answer; all others are closed here, so the
    // caller never owns them.
    if (!sound || words[0] != 0) {
        for (const int fd : answer.sockets)
            ::close(fd);
        answer.sockets.clear();
    }
    // Run later compares these exact detail strings, to decide whether to kill the helper or to
    // describe how it ended.
    if (received <= 0)
        answer.detail = "it ended without an answer";
    else if (!sound)
        answer.detail = "its answer was not understood";
    else if (words[0] != 0)
        answer = {Outcome::Refused, words[0], {}, {}};
    else
        answer.outcome = Outcome::Bound;
    return answer;
}

// fd moved above descriptor 3, where the child's dup2 onto the channel cannot close it.
// Close-on-exec either way; -1 when no descriptor was left.
int AboveChannel(int fd)
{
    // Descriptors 0 to 3 are moved to the lowest free number above 3, and the original is closed.
    // A negative fd is passed back unchanged.
    if (fd < 0 || fd > kChannel)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChannel + 1);
    ::close(fd);
    return moved;
}

// How the helper ended, in words, for an answer that never came.
std::string EndedHow(int status)
{
    // Turns a waitpid status into words, such as "ended by signal 9 (Killed)"; a stop or anything
    // else falls to the plain wording.
    if (WIFEXITED(status))
        return "it ended with exit status " + std::to_string(WEXITSTATUS(status)) + " without an answer";
    if (WIFSIGNALED(status))
        return "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
               ") without an answer";
    return "it ended without an answer";
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void BecomeHelper(int helper, int channel, int failure, char* const* argv)
{
    // Whatever this process does with signals is not the helper's: default handling, none blocked.
    struct sigaction standard {};
    // Every disposition that can be changed goes back to default, because SIGKILL and SIGSTOP
    // cannot be set.
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            ::sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The helper gets an empty environment, so nothing in this process's environment reaches it.
    char* environment[] = {nullptr};
    // After dup2, descriptor 3 is not close-on-exec, so it survives the exec. The empty path with
    // AT_EMPTY_PATH runs the file that helper refers to.
    if (::dup2(channel, kChannel) == kChannel)
        ::execveat(helper, "", argv, environment, AT_EMPTY_PATH);
    // This is reached only when dup2 or execveat failed. The errno goes down the pipe as one int
    // for Run to read, then the child exits with 127.
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(failure, &error, sizeof error);
    ::_exit(127);
}

// The account name of user, or its number as text when the user database has no entry.
std::string Owner(uid_t user)
{
    const passwd* account = ::getpwuid(user);
    return account != nullptr && account->pw_name != nullptr ? std::string(account->pw_name) : std::to_string(user);
}

} // namespace

namespace BindHelperClient {

OpenedHelper OpenTrustedBelow(int folder, const std::string& folderPath, const std::string& relative, uid_t owner)
{
    OpenedHelper opened;
    std::vector<std::string> names;
    // Splits the path on '/' and drops empty and "." parts. Example: "usr//libexec/./x/" gives
    // usr, libexec, x.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, slash - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = slash + 1;
    }
    // A duplicate is taken so that replacing at while walking down never closes the caller's
    // folder.
    UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::string shown = folderPath == "/" ? "" : folderPath;
    for (std::size_t i = 0; i < names.size(); ++i) {
        shown += "/" + names[i];
        const bool last = i + 1 == names.size();
        // Any ".." is refused outright, whatever it would resolve to.
        if (names[i] == "..") {
            opened.trust = Trust::Untrusted;
            opened.fault = shown + " leads back up the tree";
            return opened;
        }
        // With O_PATH and O_NOFOLLOW a symbolic link is opened as the link itself, so fstat
        // reports S_ISLNK instead of following it.
        UniqueFd next(::openat(at.Get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // errno here is still that of the failed openat or fstat.
        if (next.Get() < 0 || ::fstat(next.Get(), &info) != 0) {
            // A folder this user may not enter is as good as missing: nothing there can be run.
            opened = {Trust::Missing, UniqueFd(), shown + ": " + std::strerror(errno)};
            return opened;
        }
        // Judged on what was opened, never on the path again.
        std::string fault;
        if (S_ISLNK(info.st_mode))
            fault = shown + " is a link";
        else if (!last && !S_ISDIR(info.st_mode))
            fault = shown + " is not a folder";
        else if (last && !S_ISREG(info.st_mode))
            fault = shown + " is not a regular file";
        else if (info.st_uid != owner)
            fault = shown + " belongs to " + (info.st_uid == 0 ? std::string("root") : "user " + Owner(info.st_uid)) +
                    ", not " + (owner == 0 ? std::string("root") : "user " + Owner(owner));
        else if ((info.st_mode & S_IWOTH) != 0)
            fault = shown + ((info.st_mode & S_ISVTX) != 0 ? " may be written by other users (sticky or not)"
                                                            : " may be written by other users");
        else if ((info.st_mode & S_IWGRP) != 0)
            fault = shown + " may be written by its group";
        // The first fault is the one said; a missing file further down is still said as missing.
        if (!fault.empty() && opened.fault.empty())
            opened.fault = fault;
        // The walk stops only where it cannot go further down. Past a fault it continues through
        // folders, so a missing file deeper down still ends as Missing.
        if (S_ISLNK(info.st_mode) || (!last && !S_ISDIR(info.st_mode)))
            break;
        // After the last part, at holds the O_PATH descriptor of the file itself.
        at = std::move(next);
    }
    // Example: an empty relative path, or one of only slashes and dots, names nothing to run.
    if (names.empty())
        opened.fault = folderPath + " names no file";
    if (!opened.fault.empty()) {
        opened.trust = Trust::Untrusted;
        return opened;
    }
    opened.trust = Trust::Trusted;
    opened.file = std::move(at);
    return opened;
}

OpenedHelper OpenTrusted(const std::string& path)
{
    OpenedHelper opened;
    // Only an absolute path is walked; anything else is refused before any file is opened.
    if (path.empty() || path.front() != '/') {
        opened = {Trust::Untrusted, UniqueFd(), "'" + path + "' is not an absolute path"};
        return opened;
    }
    const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (root.Get() < 0 || ::fstat(root.Get(), &info) != 0) {
        opened = {Trust::Missing, UniqueFd(), std::string("/: ") + std::strerror(errno)};
        return opened;
    }
    // Owner 0 requires every part to belong to root. substr(1) drops the leading slash that "/"
    // already stands for.
    OpenedHelper below = OpenTrustedBelow(root.Get(), "/", path.substr(1), 0);
    // The root folder itself, as any other on the way.
    if (below.trust != Trust::Missing && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
        below = {Trust::Untrusted, UniqueFd(), "/ belongs to another user than root or may be written by others"};
    return below;
}

Answer Run(int helper, const std::vector<std::string>& addresses)
{
    Answer answer;
    // The helper's argv is its name, the port, then the addresses. "[::1]" is passed as "::1",
    // while "[]" is too short to be stripped.
    std::vector<std::string> words {"gatewarden-bind", std::to_string(kPort)};
    for (const std::string& address : addresses) {
        const bool bracketed = address.size() > 2 && address.front() == '[' && address.back() == ']';
        words.push_back(bracketed ? address.substr(1, address.size() - 2) : address);
    }
    std::vector<char*> argv;
    // argv points into the strings in words, which outlive the fork and the child's exec.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pair[2] = {-1, -1};
    int failure[2] = {-1, -1};
    // Whichever of the four descriptors was created is closed, and the errno of the failing call
    // is reported as NotRun.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(failure, O_CLOEXEC) != 0) {
        answer = {Outcome::NotRun, errno, {}, {}};
        for (const int fd : {pair[0], pair[1], failure[0], failure[1]})
            if (fd >= 0)
                ::close(fd);
        return answer;
    }
    // The child's end becomes descriptor 3: nothing else it needs may sit there.
    const UniqueFd ours(pair[0]);
    UniqueFd theirs(AboveChannel(pair[1]));
    const UniqueFd failed(failure[0]);
    UniqueFd failing(AboveChannel(failure[1]));
    // The helper descriptor is also moved above 3, so the child's dup2 onto descriptor 3 cannot
    // replace the file it is about to exec.
    const UniqueFd file(AboveChannel(::fcntl(helper, F_DUPFD_CLOEXEC, 0)));
    // Failing to move any of these descriptors is reported as EMFILE, with nothing forked.
    if (theirs.Get() < 0 || failing.Get() < 0 || file.Get() < 0) {
        answer = {Outcome::NotRun, EMFILE, {}, {}};
        return answer;
    }
    // No handler of this process may run in the child: signals stay blocked until it has
    // reset them.
    sigset_t all;
    sigset_t before;
    // With every signal blocked across fork, the child starts with all signals blocked and
    // unblocks them only after BecomeHelper has reset every handler.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0)
        BecomeHelper(file.Get(), theirs.Get(), failing.Get(), argv.data());
    // The errno from fork is saved before the old signal mask is restored.
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        answer = {Outcome::NotRun, forkError, {}, {}};
        return answer;
    }
    // Only the child holds its ends now: its end of the channel closes when it does.
    theirs.Reset();
    failing.Reset();
    // The exec's own error, or nothing once the exec has closed the pipe.
    int execError = 0;
    ssize_t got = 0;
    while ((got = ::read(failed.Get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    int status = 0;
    // A whole int on the pipe means exec failed. The child is reaped, and EACCES becomes
    // NotPermitted.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        answer = {execError == EACCES ? Outcome::NotPermitted : Outcome::NotRun, execError, {}, {}};
        return answer;
    }
    answer = ReadAnswer(ours.Get());
    // Only a timeout kills the helper; in every case waitpid then reaps it.
    if (answer.outcome == Outcome::NoAnswer && answer.detail.rfind("no answer within", 0) == 0)
        ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When the helper closed the channel without a message, its exit status or signal replaces the
    // plain detail.
    if (answer.outcome == Outcome::NoAnswer && answer.detail == "it ended without an answer")
        answer.detail = EndedHow(status);
    return answer;
}

Answer Request(const std::string& helper, const std::vector<std::string>& addresses)
{
    const OpenedHelper opened = OpenTrusted(helper);
    Answer answer;
    switch (opened.trust) {
    case Trust::Trusted:
        return Run(opened.file.Get(), addresses);
    case Trust::Missing:
        answer.outcome = Outcome::Missing;
        answer.detail = opened.fault;
        return answer;
    case Trust::Untrusted:
        answer.outcome = Outcome::Untrusted;
        answer.detail = opened.fault;
        return answer;
    }
    return answer;
}

bool MayRun(const struct stat& file, uid_t user, gid_t group, const std::vector<gid_t>& groups)
{
    // Anything but a regular file is refused. Root needs any one execute bit.
    if (!S_ISREG(file.st_mode))
        return false;
    if (user == 0)
        return (file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // Only the first class that matches decides. Example: with mode 0070 the owner may not run the
    // file, even though the group bit is set.
    if (file.st_uid == user)
        return (file.st_mode & S_IXUSR) != 0;
    if (file.st_gid == group || std::find(groups.begin(), groups.end(), file.st_gid) != groups.end())
        return (file.st_mode & S_IXGRP) != 0;
    return (file.st_mode & S_IXOTH) != 0;
}

bool MayRunAs(const struct stat& file, uid_t user)
{
    if (user == ::geteuid()) {
        // getgroups(0, nullptr) gives the count. The second call may return fewer, and a failure
        // is clamped to an empty list.
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        return MayRun(file, user, ::getegid(), groups);
    }
    const passwd* account = ::getpwuid(user);
    // With no account, group -1 is passed and no groups, so in practice only the owner's or
    // others' bit can decide.
    if (account == nullptr)
        return MayRun(file, user, static_cast<gid_t>(-1), {});
    const std::string name = account->pw_name;
    const gid_t primary = account->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the buffer is too small, getgrouplist returns -1 and sets count to the size needed, so
    // the list is grown and asked again.
    while (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return MayRun(file, user, primary, groups);
}

std::string JoinGroupCommand(uid_t user)
{
    const passwd* account = ::getpwuid(user);
    const std::string name = account != nullptr && account->pw_name != nullptr ? account->pw_name : "NAME";
    return "adduser " + name + " " + kGroup;
}

std::string Explain(const Answer& answer, const std::string& helper)
{
    const std::string named = "the bind helper " + helper;
    switch (answer.outcome) {
    case Outcome::Bound:
        return named + " bound the port";
    case Outcome::Missing:
        return named + " is missing";
    case Outcome::Untrusted:
        return named + " is not run: " + answer.detail + ", so others could put another program there";
    case Outcome::NotPermitted:
        return "this user may not run " + named + ": only root and the members of group " + kGroup + " may (" +
               JoinGroupCommand(::getuid()) + ", then log in again)";
    case Outcome::NotRun:
        return named + " could not be run: " + std::strerror(answer.error);
    case Outcome::Refused:
        return named + " could not open the port: " + std::strerror(answer.error);
    case Outcome::NoAnswer:
        return named + " did not answer: " + answer.detail;
    }
    // Reached only for an outcome value outside the enumerators handled above.
    return named;
}

} // namespace BindHelperClient
