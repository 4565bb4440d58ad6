// Other users and borrowed rights: the folder ownership rule, the low-port capability, the runtime folder, the show channel.
#include "GatewardenProcess.h"
#include "RunAsUser.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

const char* const kRefusal = "Gatewarden will not start: ";

bool CanSetCapabilities() { return CanSwitchUsers() && ::access("/usr/sbin/setcap", X_OK) == 0; }

bool PortIsFreeHere(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::size_t OpenDescriptors(pid_t pid)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// The capability sets the process holds now, from /proc.
std::string CapabilityLine(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    return {};
}

void SetBindCapability(const std::string& program)
{
    ASSERT_EQ(std::system(("/usr/sbin/setcap cap_net_bind_service=ep '" + program + "'").c_str()), 0);
}

} // namespace

// Another user who can write the folder or its files could steer what the program writes or
// serves: the program refuses to start, says why, and touches nothing.
TEST(UsersAndRights, FolderOwnershipRule)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to run the program as nobody and hand files to other users";
    struct Row {
        const char* name;
        bool asNobody;
        std::function<void(GatewardenProcess&)> prepare;
        bool refused;
    };
    const Row rows[] = {
        {"root, folder of another user", false,
         [](GatewardenProcess& s) { ASSERT_EQ(::chown(s.AppDir().c_str(), NobodyUid(), NobodyGid()), 0); }, true},
        {"root, policy link in a folder another user may write", false,
         [](GatewardenProcess& s) {
             ASSERT_EQ(::chmod(s.AppDir().c_str(), 0777), 0);
             ASSERT_EQ(::symlink("/etc/shadow", (s.AppDir() + "/policy.xml").c_str()), 0);
         },
         true},
        {"nobody, settings file of another user", true,
         [](GatewardenProcess& s) { ASSERT_EQ(::chown((s.AppDir() + "/Gatewarden.ini").c_str(), 4242, 4242), 0); }, true},
        {"nobody, folder every user may write", true,
         [](GatewardenProcess& s) { ASSERT_EQ(::chmod(s.AppDir().c_str(), 0777), 0); }, true},
        {"nobody, own folder and root's settings file", true, [](GatewardenProcess&) {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewardenProcess server;
        server.WriteSettings();
        if (row.asNobody)
            server.RunAs(NobodyUid(), NobodyGid());
        row.prepare(server);
        server.Start({"--headless"}, {"ASAN_OPTIONS=detect_leaks=0"});
        if (row.refused) {
            EXPECT_EQ(server.WaitForExit(), 1);
            EXPECT_NE(server.Stderr().find(kRefusal), std::string::npos) << server.Stderr();
            EXPECT_FALSE(PathExists(server.AppDir() + "/Gatewarden.log"));
            EXPECT_FALSE(TestClient(server.Port()).Connected());
        } else {
            EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
            EXPECT_TRUE(TestClient(server.Port()).Ping());
        }
    }
}

// The capability the executable's file carries lets any user bind low ports through it: it
// serves port 843 alone and is given up once the socket is open.
TEST(UsersAndRights, FileCapabilityServesPort843Only)
{
    if (!CanSetCapabilities())
        GTEST_SKIP() << "needs root and setcap to give a copy the capability";
    int low = 0;
    for (int port = 1000; port > 600 && low == 0; --port)
        if (port != 843 && PortIsFreeHere(port))
            low = port;
    ASSERT_NE(low, 0);
    {
        GatewardenProcess server;
        server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(low) + "\r\n");
        SetBindCapability(server.AppDir() + "/gatewarden");
        server.RunAs(NobodyUid(), NobodyGid());
        server.Start({"--headless"}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        EXPECT_TRUE(WaitUntil([&] { return server.ErrorLog().find("Permission denied (port " + std::to_string(low) + ")") != std::string::npos; }))
            << server.ErrorLog();
        EXPECT_NE(server.ErrorLog().find("serves port 843 only"), std::string::npos) << server.ErrorLog();
        EXPECT_FALSE(TestClient(low).Connected());
        EXPECT_EQ(CapabilityLine(server.Pid(), "CapPrm"), "\t0000000000000000");
    }
    if (!PortIsFreeHere(843))
        GTEST_SKIP() << "port 843 is taken here: the capability's own port is not tried";
    GatewardenProcess server;
    server.WriteAppFile("Gatewarden.ini", "listenport=843\r\n");
    SetBindCapability(server.AppDir() + "/gatewarden");
    server.RunAs(NobodyUid(), NobodyGid());
    server.Start({"--headless"}, {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
    EXPECT_TRUE(TestClient(843).Ping());
    EXPECT_EQ(CapabilityLine(server.Pid(), "CapPrm"), "\t0000000000000000");
    EXPECT_EQ(CapabilityLine(server.Pid(), "CapEff"), "\t0000000000000000");
}

// Qt would load platform plugins from QT_PLUGIN_PATH while the capability is still held.
TEST(UsersAndRights, FileCapabilityIgnoresPluginPaths)
{
    if (!CanSetCapabilities())
        GTEST_SKIP() << "needs root and setcap to give a copy the capability";
    for (const bool capability : {false, true}) {
        SCOPED_TRACE(capability ? "with the capability" : "without it");
        GatewardenProcess server;
        server.WriteSettings();
        if (capability)
            SetBindCapability(server.AppDir() + "/gatewarden");
        server.RunAs(NobodyUid(), NobodyGid());
        // Qt looks only into folders that exist.
        const std::string marker = server.AppDir() + "/plugins";
        std::filesystem::create_directories(marker + "/platforms");
        server.Start({}, {"QT_QPA_PLATFORM=offscreen", "QT_PLUGIN_PATH=" + marker, "QT_DEBUG_PLUGINS=1",
                          "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
        server.Signal(SIGTERM);
        server.WaitForExit();
        // Without the capability the variable is the user's own business and is honoured.
        EXPECT_EQ(server.Stderr().find(marker) != std::string::npos, !capability) << server.Stderr();
    }
}

// A runtime folder that others share (1777) with a lock someone else holds does not keep the
// program from starting; it keeps its lock in a private folder of its own.
TEST(UsersAndRights, SharedRuntimeFolderIsNotUsed)
{
    TempDir shared;
    TempDir temp;
    ASSERT_EQ(::chmod(shared.Path().c_str(), 01777), 0);
    const int lock = ::open(shared.File("gatewarden.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    GatewardenProcess server;
    server.WriteSettings();
    server.Start({"--headless"}, {"XDG_RUNTIME_DIR=" + shared.Path(), "TMPDIR=" + temp.Path()});
    EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
    EXPECT_TRUE(TestClient(server.Port()).Ping());
    EXPECT_TRUE(PathExists(temp.File("gatewarden-" + std::to_string(::geteuid()) + "/gatewarden.lock")));
    ::close(lock);
}

// Silent local clients are dropped after a short deadline and never pin many descriptors.
TEST(UsersAndRights, SilentShowClientsAreCappedAndDropped)
{
    GatewardenProcess server;
    server.WriteSettings();
    ASSERT_TRUE(server.StartAndWait());
    const std::size_t before = OpenDescriptors(server.Pid());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = server.RuntimeDir() + "/gatewarden.sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::vector<int> clients;
    for (int i = 0; i < 60; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        clients.push_back(fd);
    }
    EXPECT_TRUE(TestClient(server.Port()).Ping());
    EXPECT_LE(OpenDescriptors(server.Pid()), before + 12);
    // Every one is closed by the program within its deadline: a read sees the end.
    EXPECT_TRUE(WaitUntil([&] {
        for (int fd : clients) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) != 0)
                return false;
        }
        return true;
    }, 10.0));
    for (int fd : clients)
        ::close(fd);
    EXPECT_LE(OpenDescriptors(server.Pid()), before + 1);
}

// Error-log lines name the program as it was started, also after an upgrade replaced the file.
TEST(UsersAndRights, ReplacedExecutableKeepsItsName)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=99999"});
    ASSERT_TRUE(server.StartAndWait());
    const std::string program = server.AppDir() + "/gatewarden";
    std::filesystem::copy_file(program, program + ".new");
    std::filesystem::rename(program + ".new", program);
    // Another number, so the second line is a line of its own and not a repeat of the first.
    server.WriteSettings({"maxconnections=99998"});
    server.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.ErrorLog(), "CreateSlotArrays") >= 2; })) << server.ErrorLog();
    EXPECT_EQ(CountOf(server.ErrorLog(), " gatewarden v1.4.100101  "), 2u) << server.ErrorLog();
    EXPECT_EQ(server.ErrorLog().find("deleted"), std::string::npos) << server.ErrorLog();
}

// Wrong command lines are usage errors; words and switches the program reads still start it.
TEST(UsersAndRights, UsageErrorsExitWithStatus2)
{
    const std::vector<std::vector<std::string>> wrong = {
        {"--headless", "--app-dir"}, {"--headless", "--app-dir", "/nonexistent/folder"}, {"--headless", "--bogus"}};
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments.back());
        GatewardenProcess program;
        program.WriteSettings();
        program.Start(arguments);
        EXPECT_EQ(program.WaitForExit(), 2);
        EXPECT_EQ(program.Stderr().rfind("gatewarden: ", 0), 0u) << program.Stderr();
        EXPECT_FALSE(PathExists(program.AppDir() + "/Gatewarden.log"));
    }
    GatewardenProcess server;
    server.WriteSettings();
    server.Start({"--headless", "/VERX", "-VER"});
    EXPECT_TRUE(server.WaitForLog(" Loaded")) << server.Stderr();
}
