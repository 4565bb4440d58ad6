// The service on real loopback sockets: admission, refusal, the command protocol's limits, the sweep, the listen port.
#include "ServiceFixture.h"

#include "Product.h"
#include "UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

class ServiceTest : public ServiceFixture {};

TEST_F(ServiceTest, AdmissionTakesTheLowestFreeSlotAndAClosedOneIsFreeAtOnce)
{
    Start();
    auto first = Connect();
    auto second = Connect();
    auto third = Connect();
    EXPECT_EQ(Ask(*second, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(CountOf(Log(), " : [2] PING Received (127.0.0.1)\r\n"), 1u) << Log();
    // The slot of a client that has gone is free before the next client comes, without a tick.
    second->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !service_->Slots().IsActive(2); }));
    auto again = Connect();
    EXPECT_EQ(Ask(*again, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(CountOf(Log(), " : [2] PING Received (127.0.0.1)\r\n"), 2u) << Log();
    EXPECT_EQ(service_->Slots().ActiveCount(), 3);
}

// Each command's reply and the activity line the log has always carried for it, byte for byte.
TEST_F(ServiceTest, EachCommandGetsItsReplyAndItsActivityLine)
{
    struct Row {
        const char* name;
        std::string command;
        std::string reply;  // empty: the connection is closed without one
        const char* line;   // the activity line after its stamp
    };
    const Row rows[] = {
        {"ping", "ping\0"s, "PONG\0"s, " : [1] PING Received (127.0.0.1)\r\n"},
        {"version", "version\0"s, "VERSION "s + common::kVersion + "\0"s, " : [1] VERSION Received (127.0.0.1)\r\n"},
        {"policy", "<policy-file-request/>\0"s, "<p/>\0"s, " : [1] Policy Requested (127.0.0.1)\r\n"},
        {"invalid", "pong\0"s, "", " : [1] Invalid Command (127.0.0.1)\r\n"},
    };
    Start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = Connect();
        const std::size_t before = CountOf(Log(), row.line);
        if (row.reply.empty()) {
            ASSERT_TRUE(client->Send(row.command));
            EXPECT_TRUE(ClosedByService(*client));
        } else {
            EXPECT_EQ(Ask(*client, row.command), row.reply);
        }
        EXPECT_TRUE(LogHas(row.line, before + 1)) << Log();
        client->Close();
        ASSERT_TRUE(RunLoopUntil([&] { return !service_->IsActive(); }));
    }
}

TEST_F(ServiceTest, RefusedClientIsClosedWithNothingSentWhateverItSays)
{
    settings_.maxConnections = 2;
    Start();
    auto a = Connect();
    auto b = Connect();
    auto refused = Connect();
    refused->Send("ping\0"s);
    EXPECT_TRUE(ClosedByService(*refused));
    EXPECT_EQ(refused->Received(), "");
    EXPECT_EQ(CountOf(Log(), " : Connection Refused - No Available Socket (127.0.0.1)\r\n"), 1u) << Log();
    EXPECT_EQ(service_->Counters().refused, 1u);
    // The two admitted are served as before.
    EXPECT_EQ(Ask(*b, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(Errors(), "");
}

// At the slot count, clients that each close before the next connects must never be refused:
// a slot is free again as soon as its client's close is handled, and a full table is only
// refused once every close that came with the pass has been seen.
TEST_F(ServiceTest, ClientsAtTheSlotCountInAClosedLoopAreNeverRefused)
{
    constexpr int kClients = 5;
    constexpr int kRounds = 300;
    settings_.maxConnections = kClients;
    Start();
    const int port = settings_.listenPort;
    std::atomic<int> finished {0};
    std::atomic<int> failures {0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                TestClient client(port);
                if (!client.Send("ping\0"s) || client.ReadReply(30.0) != "PONG\0"s)
                    ++failures;
            }
            ++finished;
        });
    }
    const bool done = RunLoopUntil([&] { return finished == kClients; }, 120.0);
    for (auto& client : clients)
        client.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(service_->Counters().refused, 0u) << Log().substr(0, 2000);
    EXPECT_EQ(service_->Counters().ping, static_cast<std::uint64_t>(kClients * kRounds));
}

TEST_F(ServiceTest, CommandLengthLimitReadsNoFurtherAndDropsTheClient)
{
    Start();
    // Exactly the limit without its NUL is still a command in the making.
    auto patient = Connect();
    ASSERT_TRUE(patient->Send(std::string(32, 'p')));
    ASSERT_TRUE(RunLoopUntil([&] { return service_->Slots().At(1).buffer.size() == 32; }));
    // One byte more is too long, however much more follows: the read stops there.
    auto flooding = Connect();
    ASSERT_TRUE(flooding->Send(std::string(200000, 'x')));
    EXPECT_TRUE(LogHas(" : [2] Command Too Long (127.0.0.1)\r\n"));
    EXPECT_TRUE(ClosedByService(*flooding));
    EXPECT_EQ(service_->Counters().commandTooLong, 1u);
    EXPECT_TRUE(service_->Slots().IsActive(1));
    // The NUL counts: the limit's worth of text and its NUL is one byte too many.
    ASSERT_TRUE(patient->Send("\0"s));
    EXPECT_TRUE(LogHas(" : [1] Command Too Long (127.0.0.1)\r\n"));
    EXPECT_TRUE(ClosedByService(*patient));
    EXPECT_EQ(service_->Counters().commandTooLong, 2u);
}

TEST_F(ServiceTest, SweepTimesOutToTheFractionOfASecondOnTheSteadyClock)
{
    Start();
    auto quiet = Connect();
    auto talking = Connect();
    Advance(6s);
    EXPECT_EQ(Ask(*talking, "ping\0"s), "PONG\0"s);
    // A nanosecond short of the timeout: nobody goes.
    Advance(4s - 1ns);
    service_->Sweep();
    EXPECT_EQ(service_->Counters().timeouts, 0u);
    Advance(1ns);
    service_->Sweep();
    EXPECT_EQ(CountOf(Log(), " : [1] Timeout (127.0.0.1)\r\n"), 1u) << Log();
    EXPECT_TRUE(ClosedByService(*quiet));
    EXPECT_TRUE(service_->Slots().IsActive(2));
    // The one that spoke 4 s ago has its own 10 s.
    Advance(6s);
    service_->Sweep();
    EXPECT_EQ(CountOf(Log(), " : [2] Timeout (127.0.0.1)\r\n"), 1u);
    EXPECT_TRUE(ClosedByService(*talking));
    EXPECT_EQ(service_->Counters().timeouts, 2u);
    EXPECT_FALSE(service_->IsActive());
}

TEST_F(ServiceTest, RequestsWaitInTheBacklogUntilTheServiceServes)
{
    service_->CreateSlots(4);
    service_->OpenListenPort();
    ASSERT_TRUE(service_->IsListening());
    TestClient early(settings_.listenPort);
    ASSERT_TRUE(early.Send("ping\0"s));
    // Starting: the request is looked at and left where it is, the listener resting until the sweep.
    ASSERT_TRUE(RunLoopUntil([&] { return service_->Listeners().Paused(); }));
    EXPECT_EQ(Decided(), 0u);
    EXPECT_EQ(early.ReadSome(64, 0.0), "");
    service_->StartServing();
    service_->Sweep();
    std::string reply;
    EXPECT_TRUE(RunLoopUntil([&] {
        reply += early.ReadSome(64, 0.0);
        return reply == "PONG\0"s;
    }));
}

TEST_F(ServiceTest, ListenPortTakenShowsTheBoxAndLogsTheSystemsReason)
{
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings_.listenPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.Get(), 1), 0);
    service_->CreateSlots(4);
    service_->StartServing();
    service_->OpenListenPort();
    EXPECT_FALSE(service_->IsListening());
    const std::string reason = "Address already in use (127.0.0.1 port " + std::to_string(settings_.listenPort) + ")";
    EXPECT_EQ(service_->ListenFailure(), reason);
    EXPECT_EQ(boxes_, "The listen port is being used by another application.\n");
    EXPECT_EQ(CountOf(Errors(), "frmMain OpenListenPort - " + reason), 1u) << Errors();
    // Once the other program lets go, opening again serves.
    taken.Reset();
    service_->OpenListenPort();
    EXPECT_TRUE(service_->IsListening());
    EXPECT_EQ(service_->ListenFailure(), "");
}

TEST_F(ServiceTest, OpeningTheSamePortAgainKeepsTheClientsWaitingToBeAccepted)
{
    Start();
    service_->StopSweep();
    // Connected in the kernel, not accepted yet, when the settings are applied again.
    TestClient waiting(settings_.listenPort);
    ASSERT_TRUE(waiting.Connected());
    service_->OpenListenPort();
    EXPECT_EQ(Ask(waiting, "ping\0"s), "PONG\0"s);
    EXPECT_EQ(Errors(), "");
}

// A policy.xml that cannot be read is served as the NUL alone, and the error log says why
// under the handler that served it.
TEST_F(ServiceTest, FailedPolicyReadGoesToTheErrorLog)
{
    WriteBytes(dir_.File("policy.xml"), "<policy/>");
    service_->SetPolicyOpener([](const std::string&) {
        errno = EMFILE;
        return -1;
    });
    Start();
    auto client = Connect();
    EXPECT_EQ(Ask(*client, "<policy-file-request/>\0"s), "\0"s);
    EXPECT_NE(Errors().find("  frmMain sckAccept_DataArrival - " + dir_.File("policy.xml") +
                            " could not be read: Too many open files\r\n"),
              std::string::npos)
        << Errors();
}

TEST_F(ServiceTest, SlotCountBeyondWhatTheProcessCanServeIsCappedWithOneErrorLine)
{
    service_->CreateSlots(2000000000);
    const std::int32_t cap = PolicyService::SlotLimit();
    EXPECT_EQ(service_->Slots().Count(), cap);
    EXPECT_LE(cap, PolicyService::kMaxSlots);
    EXPECT_EQ(CountOf(Errors(), "frmMain CreateSlotArrays - MaxConnections 2000000000 is more than this process can serve; using " +
                                    std::to_string(cap) + " slots"),
              1u)
        << Errors();
    service_->CreateSlots(3);
    EXPECT_EQ(service_->Slots().Count(), 3);
    EXPECT_EQ(CountOf(Errors(), "CreateSlotArrays"), 1u);
}

TEST_F(ServiceTest, StopServiceClosesEveryConnectionAndWritesTheStopBanner)
{
    Start();
    service_->StartSweep();
    auto a = Connect();
    auto b = Connect();
    service_->StopService();
    EXPECT_EQ(service_->CurrentState(), PolicyService::State::Stopping);
    EXPECT_FALSE(service_->Sweeping());
    EXPECT_FALSE(service_->IsActive());
    EXPECT_FALSE(service_->IsListening());
    EXPECT_TRUE(a->WaitForClose(10.0));
    EXPECT_TRUE(b->WaitForClose(10.0));
    EXPECT_NE(Log().find(" : --- GWD Unloaded\r\n"), std::string::npos);
    EXPECT_EQ(service_->Counters().connected, 0);
}

// What must wait for no client in a slot (sizing the slots anew) runs once the last one has
// gone, once, and never on the way out.
TEST_F(ServiceTest, WhenIdleJobRunsOnceTheLastClientInASlotHasGone)
{
    Start();
    int runs = 0;
    const auto job = [&runs] { ++runs; };
    // Everything queued so far has run: what has not run by then was never queued.
    const auto settle = [this] {
        for (int k = 0; k < 3; ++k)
            loop_.RunOnce(0);
    };
    auto a = Connect();
    auto b = Connect();
    service_->WhenIdle(job);
    a->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return service_->Slots().ActiveCount() == 1; }));
    settle();
    EXPECT_EQ(runs, 0);
    b->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return runs == 1; }));
    // Once: later clients that come and go find no job.
    auto c = Connect();
    c->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !service_->IsActive(); }));
    settle();
    EXPECT_EQ(runs, 1);
    // No client in a slot: soon.
    service_->WhenIdle(job);
    ASSERT_TRUE(RunLoopUntil([&] { return runs == 2; }));
    // Cancelled while it waits.
    auto d = Connect();
    service_->WhenIdle(job);
    service_->WhenIdle(nullptr);
    d->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !service_->IsActive(); }));
    settle();
    EXPECT_EQ(runs, 2);
    // Stopping closes the last client but runs nothing more.
    auto e = Connect();
    service_->WhenIdle(job);
    service_->StopService();
    settle();
    EXPECT_EQ(runs, 2);
}

} // namespace
