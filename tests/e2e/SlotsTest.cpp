// Connection slots over TCP: refusal when every slot is taken, the idle timeout, a slot free once its close is handled.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

std::size_t OpenDescriptors(pid_t pid)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

} // namespace

TEST(Slots, RefusedWhenEverySlotIsTaken)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=2", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    std::vector<std::unique_ptr<TestClient>> admitted;
    for (int k = 0; k < 2; ++k) {
        admitted.push_back(std::make_unique<TestClient>(server.Port()));
        ASSERT_TRUE(admitted.back()->Send("ping\0"s));
        ASSERT_EQ(admitted.back()->ReadReply(), "PONG\0"s);
    }
    // Refused without any data, also when it asks for the policy straight away.
    TestClient third(server.Port());
    ASSERT_TRUE(third.Connected());
    third.Send("<policy-file-request/>\0"s);
    EXPECT_TRUE(third.WaitForClose());
    EXPECT_EQ(third.Received(), "");
    ASSERT_TRUE(server.WaitForLog(" : Connection Refused - No Available Socket (127.0.0.1)\r\n"));
    // The admitted connections are untouched by the refusal.
    for (auto& client : admitted) {
        ASSERT_TRUE(client->Send("version\0"s));
        EXPECT_EQ(client->ReadReply(), "VERSION 1.4.100101\0"s);
    }
    EXPECT_EQ(server.ActivityLog().find("[0]"), std::string::npos);
    EXPECT_TRUE(server.Running());
}

TEST(Slots, BurstOfClientsLosesNoConnection)
{
    // Requests that arrive while another is being admitted wait in the backlog and are
    // offered again; with enough slots every client is served.
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=60", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int k = 0; k < 50; ++k) {
        clients.push_back(std::make_unique<TestClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    for (auto& client : clients)
        ASSERT_TRUE(client->Send("ping\0"s));
    for (auto& client : clients)
        EXPECT_EQ(client->ReadReply(), "PONG\0"s);
    EXPECT_EQ(CountOf(server.ActivityLog(), "Connection Refused"), 0u);
}

TEST(Slots, IdleTimeoutFreesTheSlot)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=1", "timeoutdefault=1"});
    ASSERT_TRUE(server.StartAndWait());
    TestClient silent(server.Port());
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.WaitForClose());
    EXPECT_EQ(silent.Received(), "");
    ASSERT_TRUE(server.WaitForLog(" : [1] Timeout (127.0.0.1)\r\n"));
    // The one slot is free again once the timeout has closed it.
    EXPECT_TRUE(WaitUntil([&] {
        TestClient next(server.Port());
        return next.Ping(3.0);
    }));
}

TEST(Slots, ClosedSlotReleasedWithoutALine)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=1", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    {
        TestClient first(server.Port());
        ASSERT_TRUE(first.Ping());
    }
    // The slot serves again once the close has been handled.
    EXPECT_TRUE(WaitUntil([&] {
        TestClient next(server.Port());
        return next.Ping(3.0);
    }));
    // The reply leaves before its activity line is written.
    ASSERT_TRUE(server.WaitForLog("] PING Received", 2));
    EXPECT_EQ(CountOf(server.ActivityLog(), "Timeout"), 0u);
}

TEST(Slots, AbsurdMaxConnectionsIsCappedAndNamedOnce)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=2000000000"});
    ASSERT_TRUE(server.StartAndWait());
    EXPECT_EQ(CountOf(server.ErrorLog(), "frmMain CreateSlotArrays - MaxConnections 2000000000 is more than this process can serve; using "), 1u)
        << server.ErrorLog();
    TestClient client(server.Port());
    EXPECT_TRUE(client.Ping());
}

TEST(Slots, SequentialClientsBeyondMaxConnectionsAreAllServed)
{
    // MaxConnections bounds connections at one time: one client after another never meets
    // a refusal, however many come within a second.
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=2", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    for (int k = 0; k < 300; ++k) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Ping()) << "client " << k;
    }
    EXPECT_EQ(CountOf(server.ActivityLog(), "Connection Refused"), 0u);
    EXPECT_TRUE(server.WaitForLog("] PING Received", 300));
}

TEST(Slots, ClosedSlotReusedWithoutWaitingForTheTick)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=1", "timeoutdefault=60"});
    ASSERT_TRUE(server.StartAndWait());
    for (int k = 0; k < 20; ++k) {
        TestClient client(server.Port());
        ASSERT_TRUE(client.Ping()) << "client " << k << "\n" << server.ActivityLog() << server.ErrorLog();
        // The program's end of the connection closes once it has handled the half-close;
        // the slot is free from then on.
        client.ShutdownWrite();
        ASSERT_TRUE(client.WaitForClose());
    }
    EXPECT_EQ(CountOf(server.ActivityLog(), "Connection Refused"), 0u);
}

TEST(Slots, SilentClientIsNeverDroppedBeforeTheTimeout)
{
    // Clients admitted at different points of a second: whole-second stamps would drop the
    // ones that come late in a second up to a second early.
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=20", "timeoutdefault=3"});
    ASSERT_TRUE(server.StartAndWait());
    using Clock = std::chrono::steady_clock;
    struct Silent {
        std::unique_ptr<TestClient> client;
        Clock::time_point before;  // before it connected: the server's stamp cannot be earlier
        Clock::time_point closed {};
        bool sawClose = false;
    };
    std::vector<Silent> clients(11);
    for (Silent& silent : clients) {
        silent.before = Clock::now();
        silent.client = std::make_unique<TestClient>(server.Port());
        ASSERT_TRUE(silent.client->Connected());
        // Spreads the admissions over a second; the scenario, not a wait for a condition.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each one watched on its own, so that every drop is timed when it happens.
    std::vector<std::thread> watchers;
    for (Silent& silent : clients)
        watchers.emplace_back([&silent] {
            silent.sawClose = silent.client->WaitForClose(20.0);
            silent.closed = Clock::now();
        });
    for (std::thread& watcher : watchers)
        watcher.join();
    for (std::size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        ASSERT_TRUE(clients[k].sawClose) << "not dropped within the deadline";
        EXPECT_GE(clients[k].closed - clients[k].before, std::chrono::seconds(3));
        EXPECT_EQ(clients[k].client->Received(), "");
    }
    EXPECT_EQ(CountOf(server.ActivityLog(), "] Timeout (127.0.0.1)"), clients.size());
}

TEST(Slots, ClientsThatCloseWithoutReadingKeepDescriptorsBounded)
{
    // Each client asks for a large policy, ends its side and never reads: its reply is still
    // going out when its slot is free again.
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=2", "timeoutdefault=60"});
    server.WriteAppFile("policy.xml", std::string(8u << 20, 'p'));
    ASSERT_TRUE(server.StartAndWait());
    const std::size_t baseline = OpenDescriptors(server.Pid());
    ASSERT_GT(baseline, 0u);
    std::size_t most = baseline;
    std::vector<std::unique_ptr<TestClient>> clients;
    const std::size_t total = 120;
    for (std::size_t k = 0; k < total; ++k) {
        clients.push_back(std::make_unique<TestClient>(server.Port(), "127.0.0.1", "", 16 * 1024));
        ASSERT_TRUE(clients.back()->Connected()) << "client " << k;
        ASSERT_TRUE(clients.back()->Send("<policy-file-request/>\0"s));
        clients.back()->ShutdownWrite();
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = server.ActivityLog();
            return CountOf(log, "] Policy Requested (") + CountOf(log, "Connection Refused") >= k + 1;
        })) << "client " << k;
        most = std::max(most, OpenDescriptors(server.Pid()));
    }
    // Two slots, 16 lingering connections and a few files opened for a moment.
    EXPECT_LE(most, baseline + 2 + 16 + 4);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.ErrorLog().find("Too many open files"), std::string::npos) << server.ErrorLog();
}
