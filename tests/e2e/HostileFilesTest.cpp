// Pipes, links, read-only and stale files, closed descriptors and odd environments: the program still answers and stops.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Descriptors a row keeps open while the program runs (the far ends of its pipes).
struct Held {
    std::vector<int> fds;
    ~Held()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

// A named pipe at path with a reader that never reads, filled to the brim: the next write
// into it would wait for ever.
void FullPipe(const std::string& path, Held& held)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    held.fds = {reader, writer};
    const std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
}

void Pipe(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

struct HostileCase {
    const char* name;
    // Extra settings lines (after listenport); "maxconnections=99999" makes the start write an
    // error-log line (the slot count is capped).
    std::vector<std::string> settings;
    std::function<void(GatewardenProcess&, Held&)> prepare;
    std::vector<std::string> arguments = {"--headless"};
    std::vector<std::string> environment = {};
    bool closeStandardDescriptors = false;
    // Checks once the program has stopped.
    std::function<void(GatewardenProcess&)> check = [](GatewardenProcess&) {};
    // Checks while it still runs.
    std::function<void(GatewardenProcess&)> whileRunning = [](GatewardenProcess&) {};
};

std::string LinkTarget(const std::string& link)
{
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Names the row in gtest's messages instead of dumping its bytes.
void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

const char* const kCapped = "maxconnections=99999";

const HostileCase kCases[] = {
    {"ActivityLogIsAPipeWithoutReader", {}, [](GatewardenProcess& s, Held&) { Pipe(s.AppDir() + "/Gatewarden.log"); }},
    {"ActivityLogIsAFullPipe", {}, [](GatewardenProcess& s, Held& h) { FullPipe(s.AppDir() + "/Gatewarden.log", h); }},
    {"ErrorLogIsAPipeWithoutReader", {kCapped}, [](GatewardenProcess& s, Held&) { Pipe(s.AppDir() + "/ERROR.LOG"); }},
    {"ErrorLogIsAFullPipe", {kCapped}, [](GatewardenProcess& s, Held& h) { FullPipe(s.AppDir() + "/ERROR.LOG", h); }},
    // A hard link in the current folder would pour the error lines into the file it shares.
    {"ErrorLogIsAHardLink", {kCapped},
     [](GatewardenProcess& s, Held&) {
         WriteBytes(s.AppDir() + "/../victim", "kept\n");
         ASSERT_EQ(::link((s.AppDir() + "/../victim").c_str(), (s.AppDir() + "/ERROR.LOG").c_str()), 0);
     },
     {"--headless"}, {}, false,
     [](GatewardenProcess& s) {
         EXPECT_EQ(ReadBytes(s.AppDir() + "/../victim"), "kept\n");
         EXPECT_NE(s.Stderr().find("ERROR.LOG is not used (it has 2 names (a hard link)): "), std::string::npos) << s.Stderr();
         EXPECT_NE(s.Stderr().find("CreateSlotArrays"), std::string::npos) << s.Stderr();
     }},
    {"PolicyFileIsAPipe", {}, [](GatewardenProcess& s, Held&) { Pipe(s.AppDir() + "/policy.xml"); }},
    {"StaleTemporaryFilesBesideTheSettings", {},
     [](GatewardenProcess& s, Held&) {
         Pipe(s.AppDir() + "/Gatewarden.ini.TMP");
         WriteBytes(s.AppDir() + "/.gwcopy-stale", "x");
     }},
    {"ReadOnlySettingsFile", {"policy=<ro/>"},
     [](GatewardenProcess& s, Held&) { ASSERT_EQ(::chmod((s.AppDir() + "/Gatewarden.ini").c_str(), 0444), 0); },
     {"--headless"}, {}, false,
     [](GatewardenProcess& s) {
         EXPECT_EQ(ReadBytes(s.AppDir() + "/Gatewarden.ini"), "listenport=" + std::to_string(s.Port()) + "\r\npolicy=<ro/>\r\n");
     }},
    // A link its owner made, to a file of the same owner in a folder only that owner writes.
    {"ActivityLogIsALinkTheOwnerMade", {},
     [](GatewardenProcess& s, Held&) {
         ASSERT_EQ(::mkdir((s.AppDir() + "/logs").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("logs/kept.log", (s.AppDir() + "/Gatewarden.log").c_str()), 0);
     },
     {"--headless"}, {}, false,
     [](GatewardenProcess& s) { EXPECT_EQ(CountOf(ReadBytes(s.AppDir() + "/logs/kept.log"), " Loaded\r\n"), 1u); }},
    // Otherwise the lock file, say, would become standard error and take the message lines.
    {"ClosedStandardDescriptors", {}, [](GatewardenProcess&, Held&) {}, {"--headless"}, {}, true,
     [](GatewardenProcess& s) {
         EXPECT_EQ(CountOf(s.ActivityLog(), " Loaded\r\n"), 1u) << s.ActivityLog();
         EXPECT_EQ(ReadBytes(s.RuntimeDir() + "/gatewarden.lock"), "");
     },
     [](GatewardenProcess& s) {
         for (int fd : {0, 1, 2}) {
             const std::string target = LinkTarget("/proc/" + std::to_string(s.Pid()) + "/fd/" + std::to_string(fd));
             // Under valgrind its own log file takes a closed descriptor before the program runs.
             if (std::getenv("GW_VALGRIND") != nullptr && target.find("valgrind") != std::string::npos)
                 continue;
             EXPECT_EQ(target, "/dev/null") << fd;
         }
     }},
    // A display number that overflows an int when the probe adds the X port base.
    {"DisplayNumberOutOfRange", {}, [](GatewardenProcess&, Held&) {}, {},
     {"DISPLAY=localhost:2147483647", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"}},
};

class HostileFiles : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, StillAnswersAndStopsOnSigterm)
{
    const HostileCase& row = GetParam();
    GatewardenProcess server;
    server.WriteSettings(row.settings);
    Held held;
    row.prepare(server, held);
    if (row.closeStandardDescriptors)
        server.CloseStandardDescriptors();
    server.Start(row.arguments, row.environment);
    ASSERT_TRUE(WaitUntil([&] {
        TestClient client(server.Port());
        return client.Connected() && client.Ping(2.0);
    })) << server.Stderr();
    {
        // A request whose sender resets at once: the reply may find the connection gone.
        TestClient rude(server.Port());
        rude.Send("<policy-file-request/>\0"s);
        rude.Reset();
        TestClient client(server.Port());
        ASSERT_TRUE(client.Send("<policy-file-request/>\0"s));
        const std::string reply = client.ReadReply();
        EXPECT_TRUE(!reply.empty() && reply.back() == '\0') << reply;
        EXPECT_TRUE(client.Ping());
    }
    row.whileRunning(server);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(5.0), 0) << server.Stderr();
    row.check(server);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& row) { return row.param.name; });

} // namespace
