// Port 843 without root: the bind helper with its capability, and a program that never holds one whatever its environment.
#include "GatewardenProcess.h"
#include "PortLock.h"
#include "RunAsUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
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

// gatewarden-bind where the package puts it beside the program's copy (../libexec/gatewarden/
// from the executable's folder). File capabilities count only on a mount without nosuid: when
// the program's temporary folder is one, the helper lies in the build tree and a link stands
// in its place. Skip() says why there is no usable helper.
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
        std::string file = place + "/gatewarden-bind";
        if (kind == Helper::WithCapability && OnNosuidMount(place)) {
            const std::string builds = std::string(GW_TEST_BINARY_DIR) + "/capability-tests";
            std::filesystem::create_directories(builds);
            if (OnNosuidMount(builds)) {
                skip_ = "the temporary folder and the build tree are both mounted nosuid: file capabilities do not count there";
                return;
            }
            elsewhere_.emplace(builds);
            ::chmod(elsewhere_->Path().c_str(), 0755);
            std::filesystem::create_symlink(elsewhere_->File("gatewarden-bind"), file);
            file = elsewhere_->File("gatewarden-bind");
        }
        std::filesystem::copy_file(std::string(GW_TEST_BINARY_DIR) + "/gatewarden-bind", file);
        ::chmod(file.c_str(), 0755);
        if (kind == Helper::WithCapability
            && (::access("/usr/sbin/setcap", X_OK) != 0
                || std::system(("/usr/sbin/setcap cap_net_bind_service=ep '" + file + "' 2>/dev/null").c_str()) != 0)) {
            skip_ = "setcap is missing or this file system refuses file capabilities";
            return;
        }
        const std::string path = place + "/gatewarden-bind";
        if (RunAsUser(NobodyUid(), NobodyGid(), [&] { return ::access(path.c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
            skip_ = "nobody cannot run " + file + " (a folder on the way is closed to other users)";
    }
    const std::string& Skip() const { return skip_; }

private:
    std::optional<TempDir> elsewhere_;
    std::string skip_;
};

std::string SkipReason()
{
    if (!CanSwitchUsers())
        return "needs root to run the program as nobody and to give the helper its capability";
    if (!FreeOnLoopback(kPolicyPort))
        return "port 843 is in use on this machine: the helper's port cannot be tried";
    return {};
}

} // namespace

// As nobody: port 843 comes from the helper that carries the capability, and only 843 does;
// without the helper or its capability the existing refusal stands. The program itself never
// holds a capability, also after a reload that asks the helper again.
TEST(LowPort, HelperBindsPort843Only)
{
    // Other tests bind port 843 as well: one at a time.
    const PortLock lock(kPolicyPort);
    if (const std::string reason = SkipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    int low = 0;
    for (int port = 1000; port > 600 && low == 0; --port)
        if (port != kPolicyPort && FreeOnLoopback(port))
            low = port;
    ASSERT_NE(low, 0);
    struct Row {
        const char* name;
        int port;
        Helper helper;
        std::string refusal;  // the error-log line's reason; empty: served
    };
    const Row rows[] = {
        {"843 through the helper", kPolicyPort, Helper::WithCapability, ""},
        {"843 with a helper that lacks the capability", kPolicyPort, Helper::WithoutCapability,
         "Permission denied (port 843, through the bind helper "},
        {"843 without a helper", kPolicyPort, Helper::None, "Permission denied (127.0.0.1 port 843)"},
        {"another low port beside the helper", low, Helper::WithCapability,
         "Permission denied (127.0.0.1 port " + std::to_string(low) + ")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(row.port) + "\r\n");
        const InstalledHelper helper(server, row.helper);
        if (!helper.Skip().empty())
            GTEST_SKIP() << helper.Skip();
        server.RunAs(NobodyUid(), NobodyGid());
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
            EXPECT_TRUE(WaitUntil([&] { return server.ErrorLog().find(row.refusal) != std::string::npos; })) << server.ErrorLog();
            EXPECT_FALSE(TestClient(row.port).Connected());
            EXPECT_EQ(LowPortsHeld(server.Pid()), std::set<int> {});
        }
        watch.Sample();
        EXPECT_EQ(watch.Faults(), "");
        EXPECT_GE(watch.Samples(), 4);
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
    if (const std::string reason = SkipReason(); !reason.empty())
        GTEST_SKIP() << reason;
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
        GatewardenProcess server;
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
        server.RunAs(NobodyUid(), NobodyGid());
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
