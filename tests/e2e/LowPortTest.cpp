// Port 843 without root: the bind helper with its capability, and a program that never holds one whatever its environment.
#include "GatewardenProcess.h"
#include "PortLock.h"
#include "RunAsUser.h"
#include "TrustedFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr int kPolicyPort = 843;
const std::string kNoCapability = "0000000000000000";

bool FreeOnLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

bool OnNosuidMount(const std::string& path)
{
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) != 0;
}

// A field of /proc/PID/status ("CapEff"), without its tab.
std::string StatusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":\t", 0) == 0)
            return line.substr(field.size() + 2);
    return {};
}

struct HeldSocket {
    std::string inode;
    int port;
    bool listening;
};

// The TCP and UDP sockets the process holds.
std::vector<HeldSocket> SocketsHeld(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<HeldSocket> sockets;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (inodes.count(inode) != 0)
                sockets.push_back({inode, static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)),
                                   table[0] == 't' && state == "0A"});
        }
    }
    return sockets;
}

// The local ports below 1024 of the TCP and UDP sockets the process holds.
std::set<int> LowPortsHeld(pid_t pid)
{
    std::set<int> ports;
    for (const HeldSocket& socket : SocketsHeld(pid))
        if (socket.port < 1024)
            ports.insert(socket.port);
    return ports;
}

// True while the process holds a TCP connection (a reload waits until none is active).
bool HoldsConnections(pid_t pid)
{
    for (const HeldSocket& socket : SocketsHeld(pid))
        if (!socket.listening && socket.inode != "0")
            return true;
    return false;
}

// The inode of the socket the process holds on port (a new socket has a new one); empty: none.
std::string SocketOnPort(pid_t pid, int port)
{
    for (const HeldSocket& socket : SocketsHeld(pid))
        if (socket.port == port && socket.listening)
            return socket.inode;
    return {};
}

// Samples the program's capability sets and low ports every time it is asked, and keeps
// whatever was not as it must be.
class Watch {
public:
    explicit Watch(pid_t pid) : pid_(pid) {}
    void Sample()
    {
        // Until setpriv has run the program, the process is setpriv.
        std::error_code ignored;
        const std::string executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ignored);
        const std::string name = "/" + GatewardenProcess::Name();
        if (executable.size() < name.size() || executable.compare(executable.size() - name.size(), name.size(), name) != 0)
            return;
        for (const char* field : {"CapEff", "CapPrm"}) {
            const std::string value = StatusField(pid_, field);
            if (value.empty())
                continue;
            ++samples_;
            if (value != kNoCapability)
                faults_.insert(std::string(field) + " " + value);
        }
        for (const int port : LowPortsHeld(pid_))
            if (port != kPolicyPort)
                faults_.insert("holds port " + std::to_string(port));
    }
    int Samples() const { return samples_; }
    // Each fault seen, once.
    std::string Faults() const
    {
        std::string text;
        for (const std::string& fault : faults_)
            text += fault + "; ";
        return text;
    }

private:
    pid_t pid_;
    int samples_ = 0;
    std::set<std::string> faults_;
};

enum class Helper { None, WithoutCapability, WithCapability };

// The group the helper is given in place of the package's group gatewarden: any number does,
// since the program is run with its supplementary groups named outright.
constexpr gid_t kHelperGroup = 54321;
// Another user, who owns what no one but root should.
constexpr uid_t kOtherUser = 54322;

// gatewarden-bind where the package puts it beside the program's copy (../libexec/gatewarden/
// from the executable's folder), root:kHelperGroup with mode 0750 as the package sets it. The
// program runs a helper only where it and every folder above it are root's alone: the server
// is made in TrustedTestFolder(). File capabilities count only on a mount without nosuid.
// Skip() says why there is no usable helper.
class InstalledHelper {
public:
    InstalledHelper(const GatewardenProcess& server, Helper kind)
    {
        if (kind == Helper::None)
            return;
        const std::string root = server.AppDir() + "/..";
        ::chmod(root.c_str(), 0755);
        const std::string place = root + "/libexec/gatewarden";
        std::filesystem::create_directories(place);
        ::chmod((root + "/libexec").c_str(), 0755);
        ::chmod(place.c_str(), 0755);
        const std::string file = place + "/gatewarden-bind";
        std::filesystem::copy_file(std::string(GW_TEST_BINARY_DIR) + "/gatewarden-bind", file);
        // Owner and mode first: a change of owner takes a file capability away.
        if (::chown(file.c_str(), 0, kHelperGroup) != 0 || ::chmod(file.c_str(), 0750) != 0) {
            skip_ = "cannot give " + file + " to root:" + std::to_string(kHelperGroup);
            return;
        }
        if (kind == Helper::WithCapability && OnNosuidMount(place)) {
            skip_ = "the build tree is mounted nosuid: file capabilities do not count there";
            return;
        }
        if (kind == Helper::WithCapability
            && (::access("/usr/sbin/setcap", X_OK) != 0
                || std::system(("/usr/sbin/setcap cap_net_bind_service=ep '" + file + "' 2>/dev/null").c_str()) != 0))
            skip_ = "setcap is missing or this file system refuses file capabilities";
    }
    const std::string& Skip() const { return skip_; }

private:
    std::string skip_;
};

// A user without root meets the helper only when binding port 843 itself is refused.
bool UnprivilegedMayBind843()
{
    std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first = 1024;
    return start >> first && first <= kPolicyPort;
}

std::string SkipReason()
{
    if (!CanSwitchUsers())
        return "needs root to run the program as nobody and to give the helper its capability";
    if (!FreeOnLoopback(kPolicyPort))
        return "port 843 is in use on this machine: the helper's port cannot be tried";
    if (UnprivilegedMayBind843())
        return "net.ipv4.ip_unprivileged_port_start lets every user bind port 843: no helper is asked";
    return {};
}

// The folder the servers of these tests live in, or empty with skip saying why.
std::string HelperServerFolder(std::string& skip)
{
    skip = SkipReason();
    if (!skip.empty())
        return {};
    return TrustedTestFolder(skip);
}

// The whole reply of the running program's status request, through its local socket.
std::string StatusOf(const GatewardenProcess& server) { return StatusReplyAt(server.RuntimeDir() + "/gatewarden.sock"); }

// True when text ends a line of log.
bool HasLine(const std::string& log, const std::string& text)
{
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const std::size_t end = at + text.size();
        if (end == log.size() || log[end] == '\r' || log[end] == '\n')
            return true;
    }
    return false;
}

// Where the program looks for its helper: ../libexec/gatewarden/ from its folder.
std::string HelperPathOf(const GatewardenProcess& server)
{
    return (std::filesystem::path(server.AppDir()) / "../libexec/gatewarden/gatewarden-bind").lexically_normal().string();
}

// "adduser nobody gatewarden", as the program names the user it runs as.
std::string JoinGroupOfNobody()
{
    const passwd* account = ::getpwuid(NobodyUid());
    return "adduser " + std::string(account != nullptr ? account->pw_name : "NAME") + " gatewarden";
}

} // namespace

// As nobody: port 843 comes from the helper that carries the capability, for the members of
// its group, and only 843 does; without the helper, its capability or the group the refusal
// stands, with the reason. The program itself never holds a capability, also after a reload
// that asks the helper again.
TEST(LowPort, HelperBindsPort843Only)
{
    // Other tests bind port 843 as well: one at a time.
    const PortLock lock(kPolicyPort);
    std::string skip;
    const std::string base = HelperServerFolder(skip);
    if (base.empty())
        GTEST_SKIP() << skip;
    int low = 0;
    for (int port = 1000; port > 600 && low == 0; --port)
        if (port != kPolicyPort && FreeOnLoopback(port))
            low = port;
    ASSERT_NE(low, 0);
    struct Row {
        const char* name;
        int port;
        Helper helper;
        bool member;          // in the helper's group
        std::string refusal;  // the error-log line's reason ("@": the helper's path); empty: served
    };
    const Row rows[] = {
        {"843 through the helper", kPolicyPort, Helper::WithCapability, true, ""},
        {"843 by a user outside the helper's group", kPolicyPort, Helper::WithCapability, false,
         "Permission denied (127.0.0.1 port 843); this user may not run the bind helper @: only root and the "
         "members of group gatewarden may (" + JoinGroupOfNobody() + ", then log in again)"},
        {"843 with a helper that lacks the capability", kPolicyPort, Helper::WithoutCapability, true,
         "Permission denied (port 843, through the bind helper @)"},
        {"843 without a helper", kPolicyPort, Helper::None, true,
         "Permission denied (127.0.0.1 port 843); the bind helper @ is missing"},
        {"another low port beside the helper", low, Helper::WithCapability, true,
         "Permission denied (127.0.0.1 port " + std::to_string(low) + ")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server(base);
        server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(row.port) + "\r\n");
        const InstalledHelper helper(server, row.helper);
        if (!helper.Skip().empty())
            GTEST_SKIP() << helper.Skip();
        server.RunAs(NobodyUid(), NobodyGid(), row.member ? std::vector<gid_t> {kHelperGroup} : std::vector<gid_t> {});
        std::string refusal = row.refusal;
        if (const std::size_t at = refusal.find('@'); at != std::string::npos)
            refusal.replace(at, 1, HelperPathOf(server));
        server.Start({"--headless", "--listen", "127.0.0.1"}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        Watch watch(server.Pid());
        watch.Sample();
        if (row.refusal.empty()) {
            EXPECT_TRUE(TestClient(row.port).Ping());
            // Reloads that move to another port and back: the helper is asked again. A reload
            // opens the port only when no connection is active.
            for (const int port : {server.Port(), row.port}) {
                ASSERT_TRUE(WaitUntil([&] { return !HoldsConnections(server.Pid()); }));
                server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(port) + "\r\n");
                server.Signal(SIGHUP);
                EXPECT_TRUE(WaitUntil([&] { return !SocketOnPort(server.Pid(), port).empty(); })) << server.ErrorLog();
                watch.Sample();
            }
            EXPECT_TRUE(TestClient(row.port).Ping());
            EXPECT_EQ(server.ErrorLog(), "");
            EXPECT_EQ(LowPortsHeld(server.Pid()), std::set<int> {kPolicyPort});
        } else {
            EXPECT_TRUE(WaitUntil([&] { return HasLine(server.ErrorLog(), "OpenListenPort - " + refusal); }))
                << server.ErrorLog();
            EXPECT_FALSE(TestClient(row.port).Connected());
            EXPECT_EQ(LowPortsHeld(server.Pid()), std::set<int> {});
        }
        watch.Sample();
        EXPECT_EQ(watch.Faults(), "");
        EXPECT_GE(watch.Samples(), 4);
    }
}

// Whatever becomes of the helper is said as it is, in the error log, the status and --check:
// a user outside its group, a helper that refuses, ends or hangs without an answer, a missing
// one, and one that others could have changed, which is not run at all (a hard link of the
// program in another user's folder would otherwise run that user's program as the caller).
TEST(LowPort, SaysWhatBecameOfTheHelper)
{
    const PortLock lock(kPolicyPort);
    std::string skip;
    const std::string base = HelperServerFolder(skip);
    if (base.empty())
        GTEST_SKIP() << skip;
    // Paths are relative to the server's own folder (the parent of its application folder).
    using Change = std::function<void(const std::string& root)>;
    struct Row {
        const char* name;
        std::string answer;  // what the stand-in answers
        Change change;       // after the helper is in place, root:kHelperGroup 0750
        bool member;         // nobody in kHelperGroup
        bool runs;           // the stand-in ran
        std::string logged;  // the error-log line's reason; "@": the helper's path, "%": the root
        std::string status;  // listen_failure= of --status
        std::string check;   // --check's finding about port 843, without "warning: "
    };
    const std::string refused = "Permission denied (127.0.0.1 port 843); ";
    const std::string needs = "listenport 843 is below 1024: it needs root, a socket passed by systemd or the bind helper";
    const std::string untrusted = "the bind helper for port 843 is not run, as others could change it (see ERROR.LOG)";
    const std::string notRun = ", so others could put another program there";
    const Change none = [](const std::string&) {};
    const Row rows[] = {
        {"a user outside the helper's group", "in-use", none, false, false,
         refused + "this user may not run the bind helper @: only root and the members of group gatewarden may (" +
             JoinGroupOfNobody() + ", then log in again)",
         "port 843 needs the bind helper, which only root and group gatewarden may run (" + JoinGroupOfNobody() + ")",
         needs + " @, which only root and the members of group gatewarden may run (" + JoinGroupOfNobody() +
             ", then log in again)"},
        {"a member, and the port in use", "in-use", none, true, true,
         "Address already in use (port 843, through the bind helper @)", "port 843 is in use",
         "listenport 843 is below 1024: without root it is bound by the helper @ (installed with the capability "
         "cap_net_bind_service), or passed by systemd (the service takes it from gatewarden.socket)"},
        {"the helper refused", "refused", none, true, true, "Permission denied (port 843, through the bind helper @)",
         "the bind helper could not open port 843 (Permission denied)", ""},
        {"the helper ended without an answer", "ends", none, true, true,
         refused + "the bind helper @ did not answer: it ended with exit status 3 without an answer",
         "the bind helper did not answer for port 843", ""},
        {"the helper never answered", "hang", none, true, true,
         refused + "the bind helper @ did not answer: no answer within 10 seconds",
         "the bind helper did not answer for port 843", ""},
        {"no helper", "in-use", [](const std::string& root) { std::filesystem::remove(root + "/libexec/gatewarden/gatewarden-bind"); },
         true, false, refused + "the bind helper @ is missing", "port 843 needs root or the bind helper, which is missing",
         needs + ", and the bind helper @ is missing"},
        {"the helper writable by its group", "in-use",
         [](const std::string& root) { ::chmod((root + "/libexec/gatewarden/gatewarden-bind").c_str(), 0770); }, true, false,
         refused + "the bind helper @ is not run: @ may be written by its group" + notRun, untrusted,
         needs + ", and the bind helper @ is not run: @ may be written by its group" + notRun},
        {"a sticky folder on the way others may write", "in-use",
         [](const std::string& root) { ::chmod((root + "/libexec").c_str(), 01777); }, true, false,
         refused + "the bind helper @ is not run: %/libexec may be written by other users (sticky or not)" + notRun,
         untrusted, ""},
        {"the helper another user's", "in-use",
         [](const std::string& root) { ASSERT_EQ(::chown((root + "/libexec/gatewarden/gatewarden-bind").c_str(), kOtherUser, kHelperGroup), 0); },
         true, false, refused + "the bind helper @ is not run: @ belongs to user " + std::to_string(kOtherUser) + ", not root" + notRun,
         untrusted, ""},
        {"a folder on the way another user's", "in-use",
         [](const std::string& root) { ASSERT_EQ(::chown((root + "/libexec").c_str(), kOtherUser, 0), 0); }, true, false,
         refused + "the bind helper @ is not run: %/libexec belongs to user " + std::to_string(kOtherUser) + ", not root" + notRun,
         untrusted, ""},
        {"a link on the way", "in-use",
         [](const std::string& root) {
             std::filesystem::rename(root + "/libexec/gatewarden", root + "/libexec/elsewhere");
             std::filesystem::create_directory_symlink("elsewhere", root + "/libexec/gatewarden");
         },
         true, false, refused + "the bind helper @ is not run: %/libexec/gatewarden is a link" + notRun, untrusted, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server(base);
        server.WriteAppFile("Gatewarden.ini", "listenport=843\r\n");
        const std::string root = std::filesystem::path(server.AppDir()).parent_path().string();
        const std::string helper = HelperPathOf(server);
        auto expand = [&](std::string text) {
            for (std::size_t at = text.find_first_of("@%"); at != std::string::npos; at = text.find_first_of("@%", at + 1)) {
                const std::string& with = text[at] == '@' ? helper : root;
                text.replace(at, 1, with);
                at += with.size() - 1;
            }
            return text;
        };
        // The stand-in notes each run in a file nobody may write.
        const std::string record = root + "/record";
        WriteBytes(record, "");
        ASSERT_EQ(::chown(record.c_str(), NobodyUid(), NobodyGid()), 0);
        std::filesystem::create_directories(root + "/libexec/gatewarden");
        ::chmod(root.c_str(), 0755);
        ::chmod((root + "/libexec").c_str(), 0755);
        ::chmod((root + "/libexec/gatewarden").c_str(), 0755);
        WriteBytes(root + "/libexec/gatewarden/fake-answer", row.answer + "\n" + record + "\n");
        std::filesystem::copy_file(GW_FAKE_BIND_HELPER, helper);
        ASSERT_EQ(::chown(helper.c_str(), 0, kHelperGroup), 0);
        ASSERT_EQ(::chmod(helper.c_str(), 0750), 0);
        row.change(root);
        server.RunAs(NobodyUid(), NobodyGid(), row.member ? std::vector<gid_t> {kHelperGroup} : std::vector<gid_t> {});
        server.Start({"--headless", "--listen", "127.0.0.1"}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        const std::string logged = "OpenListenPort - " + expand(row.logged);
        EXPECT_TRUE(WaitUntil([&] { return HasLine(server.ErrorLog(), logged); })) << server.ErrorLog();
        // The message box keeps its own words whatever the reason.
        EXPECT_TRUE(server.WaitForStderr("The listen port is being used by another application.")) << server.Stderr();
        const std::string status = StatusOf(server);
        EXPECT_NE(status.find("listening=0\nport=843\nlisten_failure=" + row.status + "\n"), std::string::npos) << status;
        EXPECT_EQ(ReadBytes(record), row.runs ? "ran 843 127.0.0.1\n" : "") << "the helper ran or did not";
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit());
        if (row.check.empty())
            continue;
        // --check, as the same user, says the same before any start.
        server.Start({"--check", "--listen", "127.0.0.1"}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForExit());
        EXPECT_TRUE(HasLine(server.Stdout(), ": warning: " + expand(row.check))) << server.Stdout();
    }
}

// A capability handed to the program (set on its executable with setcap, as guides tell
// administrators to do, or handed down by whoever starts it) is dropped first thing when it
// does not run as root: the environment decides what Qt loads, so the program binds no
// privileged port with it, and it says where the right belongs. Without any capability it
// makes no capset call at all (the service unit's filter refuses it); root keeps its rights.
TEST(LowPort, CapabilitiesHandedToTheProgramAreDropped)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to hand the program a capability and run it as nobody";
    if (UnprivilegedMayBind843())
        GTEST_SKIP() << "net.ipv4.ip_unprivileged_port_start lets every user bind low ports";
    int low = 0;
    for (int port = 1000; port > 600 && low == 0; --port)
        if (port != kPolicyPort && FreeOnLoopback(port))
            low = port;
    ASSERT_NE(low, 0);
    enum class Given { Ambient, FileCapability, Nothing, Root };
    struct Row {
        const char* name;
        Given given;
        bool serves;   // the low port is bound
        bool dropped;  // standard error says the capabilities were dropped
    };
    const Row rows[] = {
        {"handed down (ambient)", Given::Ambient, false, true},
        {"set on the executable", Given::FileCapability, false, true},
        {"none, and no capset", Given::Nothing, false, false},
        {"root", Given::Root, true, false},
    };
    const std::string none = kNoCapability;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(low) + "\r\n");
        if (row.given == Given::FileCapability
            && (OnNosuidMount(server.AppDir()) || ::access("/usr/sbin/setcap", X_OK) != 0
                || std::system(("/usr/sbin/setcap cap_net_bind_service=ep '" + server.Program() + "' 2>/dev/null").c_str()) != 0)) {
            std::printf("file capabilities do not count in %s: the row '%s' is not tried\n", server.AppDir().c_str(), row.name);
            continue;
        }
        if (row.given != Given::Root)
            server.RunAs(NobodyUid(), NobodyGid());
        if (row.given == Given::Ambient)
            server.HandDownCapability("net_bind_service");
        if (row.given == Given::Nothing)
            server.CapsetKills();
        server.Start({"--headless", "--listen", "127.0.0.1"}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        if (row.serves) {
            EXPECT_TRUE(TestClient(low).Ping());
        } else {
            EXPECT_TRUE(WaitUntil([&] {
                return HasLine(server.ErrorLog(), "OpenListenPort - Permission denied (127.0.0.1 port " + std::to_string(low) + ")");
            })) << server.ErrorLog();
            EXPECT_EQ(LowPortsHeld(server.Pid()), std::set<int> {});
            for (const char* field : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
                EXPECT_EQ(StatusField(server.Pid(), field), none) << field;
        }
        const std::string note = "gatewarden: dropped the capabilities this process was given (cap_net_bind_service=";
        EXPECT_EQ(server.Stderr().find(note) != std::string::npos, row.dropped) << server.Stderr();
        if (row.dropped) {
            EXPECT_NE(server.Stderr().find("; port 843 comes from the bind helper " + HelperPathOf(server) +
                                           " (root and group gatewarden may run it) or from the socket unit gatewarden.socket"),
                      std::string::npos)
                << server.Stderr();
        }
        EXPECT_TRUE(server.Running());
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitForExit(), 0);
    }
}

// The environment names what Qt and the dynamic loader pull in at start: input plugins that
// bind ports, a VNC platform that listens while a message box is open, tslib modules and
// preloaded libraries from the user's own folder. With the helper installed, none of it ever
// runs with a capability, and no port below 1024 but 843 is ever bound. The daemon loads no
// toolkit: what only the toolkit would load never runs in it at all.
TEST(LowPort, HostileEnvironmentsGainNoCapability)
{
    // Other tests bind port 843 as well: one at a time.
    const PortLock lock(kPolicyPort);
    std::string skip;
    const std::string base = HelperServerFolder(skip);
    if (base.empty())
        GTEST_SKIP() << skip;
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        // The variables of the row; "@" stands for a folder of the user's own.
        std::vector<std::string> environment;
        bool serves;
        // What shows that the hostile part ran: a line of the recorder's file ("%": the program).
        std::string ran;
        // The toolkit is what loads it.
        bool throughToolkit = true;
    };
    const Row rows[] = {
        {"TUIO touch input on UDP port 53", {}, {"QT_QPA_PLATFORM=offscreen", "QT_QPA_GENERIC_PLUGINS=TuioTouch:udp=53"},
         true, "bind 53 "},
        {"VNC platform on TCP port 81 with the help box open", {"/?"},
         {"QT_QPA_PLATFORM=vnc:size=640x480:port=81"}, false, "bind 81 "},
        {"a tslib module from the user's folder", {},
         {"QT_QPA_PLATFORM=offscreen", "QT_QPA_GENERIC_PLUGINS=tslib", "TSLIB_TSDEVICE=/dev/null", "TSLIB_PLUGINDIR=@",
          "TSLIB_CONFFILE=@/ts.conf"},
         true, "load @/input.so %"},
        {"a preloaded library alone", {"--headless"}, {}, true, "load @/recorder.so %", false},
        {"plugin search path in the user's folder", {}, {"QT_QPA_PLATFORM=offscreen", "QT_PLUGIN_PATH=@"}, true,
         "load @/recorder.so %", false},
    };
    const bool toolkit = GatewardenProcess::Name() == "gatewarden";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool runs = toolkit || !row.throughToolkit;
        GatewardenProcess server(base);
        server.WriteAppFile("Gatewarden.ini", "listenport=843\r\n");
        const InstalledHelper helper(server, Helper::WithCapability);
        if (!helper.Skip().empty())
            GTEST_SKIP() << helper.Skip();
        // The user's folder: the recorder as a preloaded library and as a tslib module, a
        // tslib configuration that loads it, plugin folders Qt searches.
        const std::string own = server.AppDir() + "/own";
        std::filesystem::create_directories(own + "/platforms");
        std::filesystem::create_directories(own + "/generic");
        std::filesystem::copy_file(GW_CAPABILITY_RECORDER, own + "/recorder.so");
        std::filesystem::copy_file(GW_CAPABILITY_RECORDER, own + "/input.so");
        std::filesystem::copy_file(GW_CAPABILITY_RECORDER, own + "/generic/libqrecorder.so");
        WriteBytes(own + "/ts.conf", "module_raw input\n");
        // Written by setpriv as root first, then by the program as nobody.
        const std::string record = server.AppDir() + "/capabilities.txt";
        WriteBytes(record, "");
        ASSERT_EQ(::chown(record.c_str(), NobodyUid(), NobodyGid()), 0);
        const std::string program = std::filesystem::canonical(server.Program()).string();
        auto expand = [&](std::string text) {
            for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + own.size()))
                text.replace(at, 1, own);
            if (const std::size_t at = text.find('%'); at != std::string::npos)
                text.replace(at, 1, program);
            return text;
        };
        std::vector<std::string> environment {"LD_PRELOAD=" + own + "/recorder.so", "GW_CAPABILITY_RECORD=" + record,
                                              "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
        for (const std::string& entry : row.environment)
            environment.push_back(expand(entry));
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.end(), {"--listen", "127.0.0.1"});
        server.RunAs(NobodyUid(), NobodyGid(), {kHelperGroup});
        server.Start(arguments, environment);

        Watch watch(server.Pid());
        const std::string ran = expand(row.ran);
        // What shows that the program itself has started: the preloaded recorder's line.
        const std::string started = "load " + own + "/recorder.so " + program + " ";
        const bool attempted = WaitUntil([&] {
            watch.Sample();
            return ReadBytes(record).find(runs ? ran : started) != std::string::npos;
        });
        EXPECT_TRUE(attempted) << ReadBytes(record) << server.Stderr();
        if (row.serves) {
            EXPECT_TRUE(WaitUntil([&] {
                watch.Sample();
                return server.WaitForLog(" Loaded", 1, 0.1);
            })) << server.Stderr() << server.ErrorLog();
            EXPECT_TRUE(TestClient(kPolicyPort).Ping());
            EXPECT_EQ(LowPortsHeld(server.Pid()), std::set<int> {kPolicyPort});
        }
        watch.Sample();
        server.Signal(SIGTERM);
        server.WaitForExit();
        EXPECT_EQ(watch.Faults(), "");
        // A daemon asked for the switches answers on standard error and ends before a sample.
        if (runs || row.serves) {
            EXPECT_GE(watch.Samples(), 2);
        }
        if (!runs) {
            EXPECT_EQ(ReadBytes(record).find(ran), std::string::npos) << "the daemon ran a part of the toolkit";
        }

        // Every line the recorder wrote, at every load and every bind in the program, shows
        // no capability; no bind below 1024 succeeded.
        std::istringstream lines(ReadBytes(record));
        int loads = 0;
        for (std::string line; std::getline(lines, line);) {
            SCOPED_TRACE(line);
            // Written by setpriv, as root, before it became the program.
            if (line.find(" /usr/bin/setpriv CapEff=") != std::string::npos)
                continue;
            EXPECT_NE(line.find(" CapEff=" + kNoCapability + " CapPrm=" + kNoCapability), std::string::npos);
            loads += line.rfind("load ", 0) == 0 && line.find(" " + program + " ") != std::string::npos ? 1 : 0;
            int port = 0;
            int error = 0;
            if (std::sscanf(line.c_str(), "bind %d %d", &port, &error) == 2) {
                EXPECT_TRUE(port == 0 || port >= 1024 || error != 0) << "bound port " << port;
            }
        }
        EXPECT_GE(loads, 1);
    }
}
