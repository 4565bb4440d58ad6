// The real program started headless in a fresh application folder on a free loopback port, and a TCP client for it.
#pragma once

#include "TempDir.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Waits until condition() holds, checking every few milliseconds; false at the deadline.
bool WaitUntil(const std::function<bool()>& condition, double seconds = 20.0);

// A port that nothing holds right now, chosen below the ephemeral range when there is room.
int FindFreePort();

// Number of times needle occurs in haystack.
std::size_t CountOf(const std::string& haystack, const std::string& needle);

class GatewardenProcess {
public:
    // Lays out <temp>/app with a copy of the built executable (a copy: a symlink would make
    // the build folder the application folder) and <temp>/run as the runtime folder.
    GatewardenProcess();
    // The same layout in a fresh folder inside parent (TrustedTestFolder(), where the bind
    // helper beside the program may be run).
    explicit GatewardenProcess(const std::string& parent);
    // Kills the program if it still runs.
    ~GatewardenProcess();
    GatewardenProcess(const GatewardenProcess&) = delete;
    GatewardenProcess& operator=(const GatewardenProcess&) = delete;

    const std::string& AppDir() const { return appDir_; }
    const std::string& RuntimeDir() const { return runtimeDir_; }
    // Runs this instance in another one's runtime folder, so both meet the same lock.
    void UseRuntimeDir(const std::string& folder) { runtimeDir_ = folder; }
    int Port() const { return port_; }
    // Runs the program as another user (through setpriv), with the folders opened to it;
    // how a test running as root meets a fault that root would not.
    void RunAs(uid_t user, gid_t group) { runAs_ = {user, group}; }
    // The same, a member of these supplementary groups as well.
    void RunAs(uid_t user, gid_t group, const std::vector<gid_t>& groups)
    {
        runAs_ = {user, group};
        groups_ = groups;
    }
    // Hands the program a capability as a service manager's AmbientCapabilities= does
    // (inheritable and ambient, so it holds it in its permitted and effective sets too);
    // with RunAs only, as root holds every capability anyway. name: "net_bind_service".
    void HandDownCapability(const std::string& name) { handDown_.push_back(name); }
    // Makes a capset call end the program (seccomp), as a check that it never makes one;
    // with RunAs only: the switch to the user is made here instead of by setpriv, which
    // calls capset itself.
    void CapsetKills() { capsetKills_ = true; }
    // Runs the program through another that execs it in the end (systemd-socket-activate):
    // the prefix comes before the program's path.
    void RunThrough(const std::vector<std::string>& prefix) { prefix_ = prefix; }
    // Runs the program as on a kernel without IPv6: socket(AF_INET6, ...) fails with
    // EAFNOSUPPORT (a seccomp filter set up before it starts).
    void WithoutIPv6() { withoutIPv6_ = true; }
    // The program's path in the application folder.
    std::string Program() const { return appDir_ + "/" + Name(); }
    // The executable the tests run: the daemon "gatewardend", or the desktop program
    // "gatewarden" (run headless) when GW_E2E_PROGRAM says so. Its messages and error-log
    // lines name it.
    static std::string Name();
    // Starts the program with standard input, output and error closed.
    void CloseStandardDescriptors() { closedStandardDescriptors_ = true; }

    // Gatewarden.ini: "listenport=<Port()>" and then each line, every line ended by CR LF.
    void WriteSettings(const std::vector<std::string>& lines = {});
    // A file in the application folder, byte for byte.
    void WriteAppFile(const std::string& name, const std::string& bytes) const;

    // Starts the program in the application folder (also its current directory, so the
    // error logs land there) with the given arguments; environment changes are "NAME=value"
    // or "NAME" alone to remove it.
    void Start(const std::vector<std::string>& arguments = {"--headless"}, const std::vector<std::string>& environment = {});
    // Start(), then waits for the start banner in the activity log. Started to serve every
    // address, the program is expected to take IPv4 clients: the first TestClient to
    // 127.0.0.1 on Port() that cannot connect throws, so that the case stops at once
    // instead of waiting out every deadline that follows.
    bool StartAndWait(const std::vector<std::string>& arguments = {"--headless"});
    bool WaitForLog(const std::string& text, std::size_t count = 1, double seconds = 20.0) const;
    bool WaitForStdout(const std::string& text, double seconds = 20.0) const;
    bool WaitForStderr(const std::string& text, double seconds = 20.0) const;

    std::string ActivityLog() const;  // Gatewarden.log
    std::string ErrorLog() const;     // ERROR.LOG in the current directory
    std::string Stdout() const;
    std::string Stderr() const;

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int number) const;
    // The exit status (128 + n for a signal n), or nothing when it still runs at the deadline.
    std::optional<int> WaitForExit(double seconds = 20.0);

private:
    TempDir root_;
    std::string appDir_;
    std::string runtimeDir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::optional<std::pair<uid_t, gid_t>> runAs_;
    std::vector<gid_t> groups_;
    std::vector<std::string> handDown_;
    bool capsetKills_ = false;
    std::vector<std::string> prefix_;
    bool withoutIPv6_ = false;
    bool closedStandardDescriptors_ = false;
};

// The whole reply of a running program to "status", through the local socket at path (its
// runtime folder's gatewarden.sock, or a status socket passed to it); empty when none came.
std::string StatusReplyAt(const std::string& path);

// True when this machine can use ::1 (a kernel without IPv6 cannot).
bool HasIPv6Loopback();

// One TCP connection to 127.0.0.1, or to the numeric IPv4 or IPv6 address given.
class TestClient {
public:
    // From source when one is given (an IPv4 address: any of 127.0.0.0/8 is local on Linux,
    // so one test can be clients from two addresses).
    // A receive window (SO_RCVBUF) above 0 is set before connecting: a small one keeps
    // most of a large reply on the server's side.
    explicit TestClient(int port, const std::string& host = "127.0.0.1", const std::string& source = "",
                        int receiveWindow = 0);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    bool Send(const std::string& bytes);
    // Sends "ping" and NUL; true when "PONG" and NUL come back.
    bool Ping(double seconds = 10.0);
    // One read of at most maxBytes, waiting up to seconds for something to arrive; empty
    // when nothing came or the peer has closed.
    std::string ReadSome(std::size_t maxBytes, double seconds = 10.0);
    // Everything up to and including the first NUL; what came before the peer closed or the
    // deadline passed when no NUL came.
    std::string ReadReply(double seconds = 10.0);
    // True once the server has closed the connection (end of stream or reset); bytes that
    // arrive first are kept in Received().
    bool WaitForClose(double seconds = 10.0);
    const std::string& Received() const { return received_; }
    void Close();
    // Ends the sending side only (a half-close): the client can still read.
    void ShutdownWrite();
    // Closes with a reset instead of an orderly end.
    void Reset();

private:
    int fd_ = -1;
    std::string pending_;
    std::string received_;
    bool closedByPeer_ = false;
};
