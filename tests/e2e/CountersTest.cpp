// The counters over the wire (--status and SIGUSR1) and the per-address cap, against the real program.
#include "GatewardenProcess.h"
#include "LocalSocket.h"
#include "StatusAnswer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

TEST(Counters, ExactAfterAScriptedMixByStatusAndSigUsr1)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=4", "timeoutdefault=3", "counterinvalid=1", "maxcommandlength=32"});
    server.WriteAppFile("policy.xml", "<cross-domain-policy/>");
    const auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.StartAndWait());
    const auto started = std::chrono::steady_clock::now();

    // Four connections fill every slot; each answers a ping before the next connects.
    std::vector<std::unique_ptr<TestClient>> held;
    for (int k = 0; k < 4; ++k) {
        held.push_back(std::make_unique<TestClient>(server.Port()));
        ASSERT_TRUE(held.back()->Ping());
    }
    TestClient refused(server.Port());
    ASSERT_TRUE(refused.WaitForClose());
    ASSERT_TRUE(server.WaitForLog("Connection Refused - No Available Socket"));

    TestClient& talker = *held[0];
    ASSERT_TRUE(talker.Send("version\0"s));
    ASSERT_EQ(talker.ReadReply(), "VERSION 1.4.100101\0"s);
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(talker.Send("<policy-file-request/>\0"s));
        ASSERT_EQ(talker.ReadReply(), "<cross-domain-policy/>\0"s);
    }
    ASSERT_TRUE(held[1]->Send("nonsense\0"s));
    EXPECT_TRUE(held[1]->WaitForClose());
    ASSERT_TRUE(held[2]->Send(std::string(40, 'x')));
    EXPECT_TRUE(held[2]->WaitForClose());
    // The talker and the fourth go quiet and are timed out.
    ASSERT_TRUE(server.WaitForLog("] Timeout (127.0.0.1)", 2));

    const auto beforeAsking = std::chrono::steady_clock::now();
    const StatusAnswer status = AskStatus(server.RuntimeDir());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(status.exitCode, 0) << status.stderrText;
    const std::map<std::string, std::string> expected {
        {"listening", "1"}, {"port", std::to_string(server.Port())},
        {"connected", "0"}, {"slots", "4"},    {"peak", "4"},    {"admitted", "4"},
        {"refused", "1"},   {"refused_per_address", "0"},        {"served", "7"},
        {"policy", "2"},    {"ping", "4"},     {"version", "1"}, {"invalid", "1"},
        {"too_many_invalid", "1"},             {"command_too_long", "1"},
        {"timeouts", "2"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(status.Value(key), value) << key;
    ASSERT_EQ(status.values.count("uptime_seconds"), 1u) << status.stdoutText;
    // Whole seconds since the program was ready: between what the test saw pass while it
    // certainly ran and the most it can have run, a second either way for the rounding.
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const long long uptime = std::stoll(status.values.at("uptime_seconds"));
    EXPECT_GE(uptime, duration_cast<seconds>(beforeAsking - started).count() - 1);
    EXPECT_LE(uptime, duration_cast<seconds>(asked - beforeStart).count() + 1);
    EXPECT_EQ(status.values.size(), expected.size() + 1) << status.stdoutText;

    // SIGUSR1: the same counters in one activity line, on the console and in the log.
    server.Signal(SIGUSR1);
    const std::string line = " : Counters - connected 0 of 4, peak 4, admitted 4, refused 1 (0 per address), policy 2, "
                             "ping 4, version 1, invalid 1, too many invalid 1, command too long 1, timeouts 2, up ";
    ASSERT_TRUE(server.WaitForLog(line)) << server.ActivityLog();
    EXPECT_TRUE(server.WaitForStdout(line));
    EXPECT_EQ(CountOf(server.ActivityLog(), " : Counters - "), 1u);
    EXPECT_TRUE(server.Running());
}

// A server whose port another program holds says so in --status: not listening, and the port.
TEST(Counters, StatusSaysWhenThePortCouldNotBeOpened)
{
    GatewardenProcess holder;
    holder.WriteSettings();
    ASSERT_TRUE(holder.StartAndWait());

    GatewardenProcess server;
    server.WriteAppFile("Gatewarden.ini", "listenport=" + std::to_string(holder.Port()) + "\r\n");
    server.Start();
    ASSERT_TRUE(server.WaitForLog(" : --- GWD v")) << server.Stderr();
    const StatusAnswer status = AskStatus(server.RuntimeDir());
    ASSERT_EQ(status.exitCode, 0) << status.stderrText;
    EXPECT_EQ(status.Value("listening"), "0") << status.stdoutText;
    EXPECT_EQ(status.Value("port"), std::to_string(holder.Port()));
    EXPECT_EQ(status.Value("connected"), "0");
}

TEST(Counters, StatusWithoutARunningInstanceFails)
{
    // --status falls back to the installed service's instance (its runtime folder /run/gatewarden).
    if (::access("/run/gatewarden/gatewarden.sock", F_OK) == 0)
        GTEST_SKIP() << "the installed service runs on this machine and would answer";
    GatewardenProcess query;
    query.Start({"--status"});
    EXPECT_EQ(query.WaitForExit(), 1);
    EXPECT_EQ(query.Stdout(), "");
    EXPECT_EQ(query.Stderr(), GatewardenProcess::Name() + ": no running instance answered\n");
    // It started nothing: no settings file, no log.
    EXPECT_EQ(query.ActivityLog(), "");
}

TEST(Counters, StatusSaysWhenTheRunningInstanceDidNotAnswer)
{
    if (::access("/run/gatewarden/gatewarden.sock", F_OK) == 0)
        GTEST_SKIP() << "the installed service runs on this machine and would answer";
    GatewardenProcess query;
    // Takes connections into its backlog and never accepts one: there, but saying nothing.
    const UniqueFd stuck = LocalSocketAt(query.RuntimeDir() + "/gatewarden.sock", 8);
    ASSERT_GE(stuck.Get(), 0);
    query.Start({"--status"});
    EXPECT_EQ(query.WaitForExit(), 1);
    EXPECT_EQ(query.Stdout(), "");
    EXPECT_EQ(query.Stderr(), GatewardenProcess::Name() + ": the running instance did not answer\n");
}

// Local clients that connect to the single-instance socket, say nothing, and connect again as
// soon as they are dropped, so that they would hold every place the channel has all the time.
class SilentLocalClients {
public:
    SilentLocalClients(const std::string& path, std::size_t count) : path_(path), fds_(count)
    {
        // Connected before the constructor returns: in the backlog ahead of anything later.
        for (UniqueFd& fd : fds_)
            fd = ConnectLocal(path_);
        allConnected_ = std::all_of(fds_.begin(), fds_.end(), [](const UniqueFd& fd) { return fd.Get() >= 0; });
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentLocalClients()
    {
        stop_ = true;
        thread_.join();
    }
    SilentLocalClients(const SilentLocalClients&) = delete;
    SilentLocalClients& operator=(const SilentLocalClients&) = delete;
    // Every one connected at first.
    bool AllConnected() const { return allConnected_; }
    // Connections the instance has closed so far.
    int Dropped() const { return dropped_; }

private:
    void Run()
    {
        std::vector<pollfd> waits(fds_.size());
        while (!stop_) {
            for (std::size_t k = 0; k < fds_.size(); ++k)
                waits[k] = {fds_[k].Get(), POLLIN, 0};
            // The timeout only lets the destructor stop the thread.
            if (::poll(waits.data(), waits.size(), 20) <= 0)
                continue;
            for (std::size_t k = 0; k < fds_.size(); ++k) {
                char byte = 0;
                if (waits[k].revents != 0 && ::recv(fds_[k].Get(), &byte, 1, MSG_DONTWAIT) <= 0) {
                    ++dropped_;
                    fds_[k] = ConnectLocal(path_);
                }
            }
        }
    }

    std::string path_;
    std::vector<UniqueFd> fds_;
    bool allConnected_ = false;
    std::atomic<bool> stop_ {false};
    std::atomic<int> dropped_ {0};
    std::thread thread_;
};

// Eight silent local clients (every place the channel had) that reconnect when dropped must
// not keep --status from its answer.
TEST(Counters, StatusAnsweredWhileSilentLocalClientsHoldTheChannel)
{
    GatewardenProcess server;
    server.WriteSettings();
    ASSERT_TRUE(server.StartAndWait());
    SilentLocalClients silent(server.RuntimeDir() + "/gatewarden.sock", 8);
    ASSERT_TRUE(silent.AllConnected());
    for (int round = 0; round < 3; ++round) {
        const StatusAnswer status = AskStatus(server.RuntimeDir());
        EXPECT_EQ(status.exitCode, 0) << "round " << round << ": " << status.stderrText;
        EXPECT_EQ(status.Value("listening"), "1") << "round " << round;
    }
    // They were held, and gave way.
    EXPECT_TRUE(WaitUntil([&] { return silent.Dropped() >= 3; })) << silent.Dropped();
}

TEST(PerAddressCap, ThirdFromOneAddressIsRefusedAnotherAddressIsNot)
{
    GatewardenProcess server;
    server.WriteSettings({"maxconnections=50", "timeoutdefault=60", "maxperaddress=2"});
    ASSERT_TRUE(server.StartAndWait());

    auto first = std::make_unique<TestClient>(server.Port());
    TestClient second(server.Port());
    ASSERT_TRUE(first->Ping());
    ASSERT_TRUE(second.Ping());
    TestClient third(server.Port());
    ASSERT_TRUE(third.Connected());
    third.Send("ping\0"s);
    EXPECT_TRUE(third.WaitForClose());
    EXPECT_EQ(third.Received(), "");
    ASSERT_TRUE(server.WaitForLog(" : Connection Refused - Too Many Connections From Address (127.0.0.1)\r\n"));

    TestClient other(server.Port(), "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(other.Connected());
    EXPECT_TRUE(other.Ping());
    EXPECT_TRUE(server.WaitForLog("] PING Received (127.0.0.2)\r\n"));

    // Only live connections count: a client that connects, asks and closes, again and
    // again beside one held connection, is never refused.
    first->Close();
    for (int k = 0; k < 20; ++k) {
        TestClient polite(server.Port());
        ASSERT_TRUE(polite.Ping()) << "round " << k;
    }
    EXPECT_TRUE(second.Ping());
    EXPECT_EQ(CountOf(server.ActivityLog(), "Connection Refused"), 1u) << server.ActivityLog();
    StatusAnswer status = AskStatus(server.RuntimeDir());
    EXPECT_EQ(status.values["refused"], "1");
    EXPECT_EQ(status.values["refused_per_address"], "1");
}

} // namespace
