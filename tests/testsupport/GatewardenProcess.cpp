// Starts the built program headless in a throw-away application folder and talks TCP to it.
#include "GatewardenProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <algorithm>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// The test process's own environment, copied in Start as the base of the child's.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Under valgrind (GW_VALGRIND set) the program runs many times slower: every deadline
// stretches alike, so a condition-based wait still only waits as long as it must.
double DeadlineScale()
{
    // Read once per process: with GW_VALGRIND set, a 30 s deadline becomes 150 s.
    static const double scale = std::getenv("GW_VALGRIND") != nullptr ? 5.0 : 1.0;
    return scale;
}

Clock::time_point Deadline(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * DeadlineScale() * 1000));
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Makes every later socket(AF_INET6, ...) of this process and its children fail as a kernel
// without IPv6 answers it. Only async-signal-safe calls: it runs between fork and exec.
bool RefuseIPv6Sockets()
{
    // Loads the syscall number; anything but socket jumps three instructions ahead to allow. For
    // socket it loads the first argument, the family, and AF_INET6 returns EAFNOSUPPORT while
    // every other family is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // NO_NEW_PRIVS must be set before an unprivileged process may install a filter; the filter is
    // inherited by children and kept across execve.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Makes a later capset of this process or its children end it (SIGSYS), so a test sees a
// call the service unit's filter would refuse. Only async-signal-safe calls.
bool KillOnCapset()
{
    // capset ends the whole process; every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_capset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

} // namespace

bool WaitUntil(const std::function<bool()>& condition, double seconds)
{
    // The condition is checked before the deadline, so a condition that already holds returns true
    // even with 0 seconds. Otherwise it re-checks every 20 ms until the scaled deadline.
    const auto deadline = Deadline(seconds);
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

bool PortIsFree(int port)
{
    // Free for both families, as the program's dual-stack socket takes both; IPv4 alone on
    // a machine without IPv6.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With V6ONLY off, a bind to the IPv6 wildcard claims the port for both families, so success
    // means it is free for both.
    if (fd >= 0) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return free;
    }
    // Reached only when no AF_INET6 socket could be made.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

} // namespace

int FindFreePort()
{
    // Below the kernel's ephemeral range: a client socket of any test running beside this
    // one cannot take the port between this check and the program's bind.
    int low = 32768;
    // These starting values are replaced by the kernel's range when the file can be read.
    int high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low >> high;
    // Searches below the ephemeral range only when at least 2000 ports lie there: with low = 32768
    // it picks from 10000 to 32767.
    if (low > 12000) {
        std::random_device seed;
        // Seeded with random_device mixed with the pid, so test processes running side by side
        // draw different sequences.
        std::mt19937 pick(seed() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> inRange(10000, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = inRange(pick);
            if (PortIsFree(port))
                return port;
        }
    }
    // Fallback after 200 taken ports, or a range starting too low: the kernel picks an ephemeral
    // loopback port (port 0), which is read back and released.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

std::size_t CountOf(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    // Counts non-overlapping matches, resuming after each one: "aa" in "aaaa" gives 2. An empty
    // needle gives 0.
    for (auto at = haystack.find(needle); !needle.empty() && at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// --- GatewardenProcess -------------------------------------------------------------

GatewardenProcess::GatewardenProcess() : GatewardenProcess(std::filesystem::temp_directory_path().string()) {}

GatewardenProcess::GatewardenProcess(const std::string& parent)
    : root_(parent), appDir_(root_.File("app")), runtimeDir_(root_.File("run")), port_(FindFreePort())
{
    std::filesystem::create_directory(appDir_);
    std::filesystem::create_directory(runtimeDir_);
    ::chmod(runtimeDir_.c_str(), 0700);
    // The built program is copied into the application folder, and every start runs that copy.
    std::filesystem::copy_file(std::string(GW_TEST_BINARY_DIR) + "/" + Name(), Program());
    ::chmod(Program().c_str(), 0755);
}

std::string GatewardenProcess::Name()
{
    // The suite runs against the daemon, and once more against the desktop program headless.
    const char* chosen = std::getenv("GW_E2E_PROGRAM");
    // Unset or empty selects the daemon.
    if (chosen == nullptr || chosen[0] == '\0')
        return "gatewardend";
    const std::string name = chosen;
    if (name != "gatewardend" && name != "gatewarden")
        throw std::runtime_error("GW_E2E_PROGRAM names neither gatewardend nor gatewarden: " + name);
    return name;
}

GatewardenProcess::~GatewardenProcess()
{
    // Kills only a child not yet reaped, then waits for it so it leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void GatewardenProcess::WriteSettings(const std::vector<std::string>& lines)
{
    // listenport is always the first line, with CRLF line ends; the caller's lines follow in
    // order.
    std::string text = "listenport=" + std::to_string(port_) + "\r\n";
    for (const auto& line : lines)
        text += line + "\r\n";
    WriteAppFile("Gatewarden.ini", text);
}

void GatewardenProcess::WriteAppFile(const std::string& name, const std::string& bytes) const
{
    // Written beside and renamed, so the running program never reads half a file.
    const std::string target = appDir_ + "/" + name;
    // Renaming within one folder replaces the target in a single step.
    WriteBytes(target + ".part", bytes);
    std::filesystem::rename(target + ".part", target);
}

void GatewardenProcess::Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    // Removes every entry with the same name, then adds the entry only if it has an '='. So
    // "HOME=/x" replaces HOME, and a bare "HOME" unsets it.
    auto set = [&env](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (entry.find('=') != std::string::npos)
            env.push_back(entry);
    };
    set("XDG_RUNTIME_DIR=" + runtimeDir_);
    // The caller's entries come after XDG_RUNTIME_DIR, so they can override it.
    for (const auto& entry : environment)
        set(entry);

    std::string program = Program();
    std::vector<std::string> argv {program};
    if (runAs_) {
        const auto [user, group] = *runAs_;
        ::chmod(root_.Path().c_str(), 0755);
        // The folders become the user's own: one that others may write would be refused.
        if (::chown(appDir_.c_str(), user, group) != 0 || ::chown(runtimeDir_.c_str(), user, group) != 0)
            throw std::runtime_error("cannot hand the folders over");
        // Supplementary groups are joined with commas; with none, setpriv is told to clear them.
        std::string groups;
        for (const gid_t member : groups_)
            groups += (groups.empty() ? "" : ",") + std::to_string(member);
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
                groups.empty() ? "--clear-groups" : "--groups=" + groups};
        // Each capability is added to both the inheritable and ambient sets, so it survives the
        // execve of the program under the new user.
        for (const std::string& capability : handDown_)
            argv.insert(argv.end(), {"--inh-caps=+" + capability, "--ambient-caps=+" + capability});
        argv.insert(argv.end(), {"--", program});
        // From here exec runs setpriv, which starts the program named after "--". With
        // capsetKills_, this argv is replaced: the child changes its ids itself after fork and
        // execs env.
        program = argv.front();
        // Through env, as through setpriv otherwise: a tool a valgrind run leaves native, so
        // the program runs as it would (valgrind could not write its log as this user).
        if (capsetKills_)
            argv = {program = "/usr/bin/env", Program()};
    }
    // Any prefix command goes in front of everything, and exec runs its first word.
    if (!prefix_.empty()) {
        argv.insert(argv.begin(), prefix_.begin(), prefix_.end());
        program = argv.front();
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers are built before fork, so the child only makes async-signal-safe calls; they
    // point into argv and env, which outlive the execve.
    std::vector<char*> rawArgs;
    for (auto& a : argv)
        rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (auto& e : env)
        rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    const std::string out = root_.File("stdout.txt");
    const std::string err = root_.File("stderr.txt");
    // Cleared so that Running and WaitForExit track the new child.
    status_.reset();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Opened for appending, so output from earlier starts in the same folder is kept.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int n = ::open("/dev/null", O_RDONLY);
        // Each failed setup step exits with its own code (127, 126, 125), so the parent can tell
        // which step failed.
        if (o < 0 || e < 0 || n < 0 || ::chdir(appDir_.c_str()) != 0)
            ::_exit(127);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (withoutIPv6_ && !RefuseIPv6Sockets())
            ::_exit(126);
        if (capsetKills_ && runAs_) {
            const auto [user, group] = *runAs_;
            // Groups first, then the gid, then the uid: once the uid has dropped, the groups and
            // gid could no longer be changed. The capset filter comes last and covers the exec'd
            // program.
            if (::setgroups(groups_.size(), groups_.data()) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(user, user, user) != 0 || !KillOnCapset())
                ::_exit(125);
        }
        // Closed after the dup2 calls, so the program starts with descriptors 0, 1 and 2 all
        // closed.
        if (closedStandardDescriptors_) {
            for (int fd : {0, 1, 2})
                ::close(fd);
        }
        ::execve(program.c_str(), rawArgs.data(), rawEnv.data());
        ::_exit(127);
    }
}

namespace {

// Ports of programs started to serve every address whose first IPv4 connection is still to come.
std::mutex g_armedMutex;
// Guarded by g_armedMutex, because TestClient instances may be constructed on any thread.
std::set<int> g_armedPorts;

void ArmFirstConnect(int port)
{
    const std::lock_guard<std::mutex> lock(g_armedMutex);
    g_armedPorts.insert(port);
}

// True once for an armed port: this connection is its first.
bool TakeFirstConnect(int port)
{
    const std::lock_guard<std::mutex> lock(g_armedMutex);
    // erase returns how many entries it removed, so only the first call after arming returns true.
    return g_armedPorts.erase(port) != 0;
}

} // namespace

bool GatewardenProcess::StartAndWait(const std::vector<std::string>& arguments)
{
    Start(arguments);
    // Waits for the program's load line to appear in its activity log.
    const bool started = WaitForLog(" : --- GWD v1.4.100101 Loaded");
    // Addresses or another folder named on the command line may leave 127.0.0.1 out.
    const bool everyAddress = prefix_.empty() && std::none_of(arguments.begin(), arguments.end(), [](const std::string& a) {
                                  return a.rfind("--listen", 0) == 0 || a.rfind("--app-dir", 0) == 0;
                              });
    // Armed only when the program listens on every address in the default folder, so the first
    // IPv4 TestClient to this port is expected to connect.
    if (started && everyAddress)
        ArmFirstConnect(port_);
    return started;
}

bool GatewardenProcess::WaitForLog(const std::string& text, std::size_t count, double seconds) const
{
    // Rereads the whole log on every 20 ms check and counts occurrences.
    return WaitUntil([&] { return CountOf(ActivityLog(), text) >= count; }, seconds);
}

bool GatewardenProcess::WaitForStdout(const std::string& text, double seconds) const
{
    return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, seconds);
}

bool GatewardenProcess::WaitForStderr(const std::string& text, double seconds) const
{
    return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, seconds);
}

std::string GatewardenProcess::ActivityLog() const { return ReadBytes(appDir_ + "/Gatewarden.log"); }
std::string GatewardenProcess::ErrorLog() const { return ReadBytes(appDir_ + "/ERROR.LOG"); }
std::string GatewardenProcess::Stdout() const { return ReadBytes(root_.File("stdout.txt")); }
std::string GatewardenProcess::Stderr() const { return ReadBytes(root_.File("stderr.txt")); }

bool GatewardenProcess::Running()
{
    // Once an exit status has been recorded, the pid is never waited on or signalled again.
    if (pid_ <= 0 || status_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Exit code, or 128 plus the signal: a child killed by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void GatewardenProcess::Signal(int number) const
{
    if (pid_ > 0 && !status_)
        ::kill(pid_, number);
}

std::optional<int> GatewardenProcess::WaitForExit(double seconds)
{
    // If the program still runs at the deadline, status_ stays empty and empty is returned.
    WaitUntil([this] { return !Running(); }, seconds);
    return status_;
}

std::string StatusReplyAt(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // At most sizeof − 1 bytes are copied, so a longer path is cut short; the zeroed struct keeps
    // the terminating NUL.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
        // Reads until the peer closes, an error occurs, or no data arrives for 10 s (scaled).
        timeval deadline {static_cast<time_t>(10 * DeadlineScale()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0)
        ::close(fd);
    return reply;
}

// --- TestClient ---------------------------------------------------------------------

bool HasIPv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Binding ::1 on port 0 shows whether IPv6 loopback is configured, not just whether the family
    // exists.
    const bool usable = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return usable;
}

TestClient::TestClient(int port, const std::string& host, const std::string& source, int receiveWindow)
{
    sockaddr_in in4 {};
    sockaddr_in6 in6 {};
    const sockaddr* address = nullptr;
    socklen_t length = 0;
    if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<std::uint16_t>(port));
        address = reinterpret_cast<const sockaddr*>(&in4);
        length = sizeof in4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(port));
        address = reinterpret_cast<const sockaddr*>(&in6);
        length = sizeof in6;
    } else {
        // A non-numeric host leaves the client without a socket and skips the first-connect check.
        return;
    }
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so the window offered during the handshake already reflects it.
    if (fd_ >= 0 && receiveWindow > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
    if (fd_ >= 0 && !source.empty()) {
        // The source address can only be IPv4.
        sockaddr_in from {};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1
            || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ >= 0 && ::connect(fd_, address, length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // TakeFirstConnect runs before fd_ is tested, so the arm is consumed whether or not this
    // connect succeeded; only a failed first IPv4 connect throws.
    if (address->sa_family == AF_INET && TakeFirstConnect(port) && fd_ < 0)
        throw std::runtime_error("the program started on port " + std::to_string(port) + " takes no IPv4 connection on " + host
                                 + ": the case stops here rather than wait out its deadlines");
}

std::string TestClient::ReadSome(std::size_t maxBytes, double seconds)
{
    if (fd_ < 0 || closedByPeer_ || maxBytes == 0)
        return {};
    pollfd wait {fd_, POLLIN, 0};
    // The scaled wait is turned into a poll timeout; a timeout or poll error returns empty without
    // marking the connection closed.
    if (::poll(&wait, 1, MillisecondsLeft(Deadline(seconds))) <= 0)
        return {};
    std::string data(maxBytes, '\0');
    const ssize_t n = ::recv(fd_, data.data(), maxBytes, 0);
    if (n <= 0) {
        // Only EINTR leaves the connection open; end of stream and any other error mark it closed.
        if (n == 0 || errno != EINTR)
            closedByPeer_ = true;
        return {};
    }
    data.resize(static_cast<std::size_t>(n));
    received_ += data;
    return data;
}

TestClient::~TestClient() { Close(); }

void TestClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void TestClient::ShutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void TestClient::Reset()
{
    if (fd_ >= 0) {
        const linger abort {1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    Close();
}

bool TestClient::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

bool TestClient::Ping(double seconds)
{
    // The request carries its NUL terminator, and the reply must match exactly, NUL included.
    return Send(std::string("ping\0", 5)) && ReadReply(seconds) == std::string("PONG\0", 5);
}

std::string TestClient::ReadReply(double seconds)
{
    const auto deadline = Deadline(seconds);
    for (;;) {
        // Replies are NUL-terminated: the first complete reply is returned with its NUL, and later
        // bytes stay in pending_ for the next call.
        const auto nul = pending_.find('\0');
        if (nul != std::string::npos) {
            std::string reply = pending_.substr(0, nul + 1);
            pending_.erase(0, nul + 1);
            return reply;
        }
        if (fd_ < 0 || closedByPeer_ || Clock::now() >= deadline)
            return std::exchange(pending_, std::string());
        pollfd wait {fd_, POLLIN, 0};
        // A timeout goes back to the top, where the deadline check ends the loop.
        if (::poll(&wait, 1, MillisecondsLeft(deadline)) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Any n ≤ 0 counts as closed here, and the loop then hands back the pending bytes.
        if (n <= 0) {
            closedByPeer_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TestClient::WaitForClose(double seconds)
{
    const auto deadline = Deadline(seconds);
    while (fd_ >= 0 && !closedByPeer_) {
        pollfd wait {fd_, POLLIN, 0};
        if (::poll(&wait, 1, MillisecondsLeft(deadline)) <= 0) {
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closedByPeer_ = true;
            break;
        }
        // Data arriving before the close is kept, so a later ReadReply can still return it.
        pending_.append(buffer, static_cast<std::size_t>(n));
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return closedByPeer_;
}
