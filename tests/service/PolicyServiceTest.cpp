// The slot logic driven through a fake socket layer: re-entrant yields, destroyed slots, admission while busy, held ticks.
#include "AppPaths.h"
#include "FakeSocketLayer.h"
#include "GatewardenProcess.h"
#include "PolicyService.h"
#include "ScopedCurrentDir.h"
#include "ServerSettings.h"
#include "TempDir.h"
#include "modGatewarden.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace std::string_literals;

namespace {

template <typename Step>
void Ignoring(Step step)
{
    try {
        step();
    } catch (...) {
    }
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppPaths::SetAppFolder(dir_.Path());
        modGatewarden::SetConsolePane(nullptr);
        modGatewarden::ListenPort = 843;
        modGatewarden::MaxConnections = 5;
        modGatewarden::TimeoutDefault = 10;
        modGatewarden::CounterInvalid = 1;
        modGatewarden::MaxCommandLength = 32;
        modGatewarden::Policy = "<p/>";
        auto fake = std::make_unique<FakeSocketLayer>();
        fake_ = fake.get();
        service_ = std::make_unique<PolicyService>(std::move(fake));
        service_->SetClock([this] { return now_; });
        service_->CreateSlotArrays(5);
        // The slot count follows the open-file limit: a test that left it low would make
        // every slot index below out of range.
        ASSERT_EQ(service_->SocketTimes.size(), 6u) << "the open-file limit leaves too few slots";
        service_->ServerState = 1;
        service_->Busy = 0;
    }
    std::string Log() const { return ReadBytes(dir_.File("Gatewarden.log")); }
    std::string Errors() const { return ReadBytes(dir_.File("ERROR.LOG")); }

    // A completed admission of the next request.
    void Admit()
    {
        fake_->RaiseRequest(++lastRequest_);
        ASSERT_EQ(service_->Busy, 0);
    }
    // Moves the service's steady clock on.
    void Wait(double seconds) { now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)); }
    void MarkActive(std::int32_t slot)
    {
        service_->SocketTimes[static_cast<std::size_t>(slot)] = std::to_string(std::time(nullptr));
        fake_->elements[static_cast<std::int16_t>(slot)].state = sckConnected;
    }
    void MarkClosed(std::int32_t slot)
    {
        service_->SocketTimes[static_cast<std::size_t>(slot)] = "0";
        fake_->elements[static_cast<std::int16_t>(slot)].state = sckClosed;
    }

    TempDir dir_;
    // The error logs land in the current directory.
    ScopedCurrentDir here_ {dir_.Path()};
    FakeSocketLayer* fake_ = nullptr;
    std::unique_ptr<PolicyService> service_;
    std::int32_t lastRequest_ = 0;
    std::chrono::steady_clock::time_point now_ {std::chrono::hours(1000)};
};

} // namespace

TEST_F(ServiceTest, AdmissionTakesTheLowestFreeSlot)
{
    MarkActive(2);
    Admit();
    EXPECT_TRUE(fake_->Exists(1));
    EXPECT_EQ(fake_->elements[1].state, sckConnected);
    EXPECT_EQ(fake_->elements[1].request, 1);
    EXPECT_FALSE(service_->SocketTimes[1].empty());
    EXPECT_NE(service_->SocketTimes[1], "0");
    Admit();
    EXPECT_TRUE(fake_->Exists(3));
    // Two yields per admission, and no activity line for it.
    EXPECT_EQ(fake_->yields, 4);
    EXPECT_EQ(Log(), "");
}

TEST_F(ServiceTest, RefusalWhenEverySlotIsInUse)
{
    for (int slot = 1; slot <= 5; ++slot)
        slot == 3 ? MarkClosed(slot) : MarkActive(slot);
    Admit();
    EXPECT_EQ(fake_->elements[0].request, 1);
    EXPECT_EQ(fake_->elements[0].state, sckClosed);
    EXPECT_EQ(fake_->elements[0].sent, "");
    EXPECT_FALSE(fake_->Exists(6));
    EXPECT_NE(Log().find(" : Connection Refused - No Available Socket (192.0.2.7)\r\n"), std::string::npos);
    EXPECT_EQ(CountOf(Log(), "\r\n"), 1u);
}

TEST_F(ServiceTest, RefusedClientThatSpeaksDuringTheRefusalGetsNothing)
{
    for (int slot = 1; slot <= 5; ++slot)
        MarkActive(slot);
    fake_->onYield.push_back([&] { fake_->Deliver(0, "<policy-file-request/>\0"s); });
    Admit();
    EXPECT_EQ(fake_->elements[0].sent, "");
    EXPECT_EQ(fake_->elements[0].state, sckClosed);
    EXPECT_EQ(service_->SocketTimes[0], "");
    EXPECT_EQ(Log().find("[0]"), std::string::npos);
    EXPECT_NE(Log().find("Connection Refused"), std::string::npos);
}

TEST_F(ServiceTest, ClientGoneDuringItsAdmissionFreesTheSlotWhenTheAdmissionEnds)
{
    struct Case {
        const char* name;
        std::function<void(FakeSocketLayer&)> duringYield;
        std::string reply;
    };
    const Case cases[] = {
        {"closes before speaking", [](FakeSocketLayer& f) { f.PeerCloses(1); }, ""},
        {"asks, then closes", [](FakeSocketLayer& f) {
             f.Deliver(1, "<policy-file-request/>\0"s);
             f.PeerCloses(1);
         }, "<p/>\0"s},
        {"dropped for an over-long command", [](FakeSocketLayer& f) { f.Deliver(1, std::string(40, 'x')); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->CreateSlotArrays(5);
        fake_->onYield.push_back([] {});
        fake_->onYield.push_back([&] { c.duringYield(*fake_); });
        Admit();
        EXPECT_EQ(fake_->delivered[lastRequest_], c.reply);
        // Free as soon as the admission has returned: no tick, no idle timeout.
        EXPECT_FALSE(fake_->Exists(1));
        EXPECT_EQ(service_->SocketTimes[1], "");
        fake_->onYield.clear();
    }
    EXPECT_EQ(Log().find("Timeout"), std::string::npos);
    // A client that stays is active once admitted, whatever it said meanwhile.
    fake_->onYield.push_back([&] { fake_->Deliver(1, "ping\0"s); });
    Admit();
    EXPECT_NE(service_->SocketTimes[1], "0");
    EXPECT_FALSE(service_->SocketTimes[1].empty());
}

TEST_F(ServiceTest, BytesThatArriveDuringTheAdmissionAreKept)
{
    struct Case {
        const char* name;
        std::vector<std::string> duringYields;  // one packet per yield of the admission
        std::vector<std::string> afterwards;
        std::string replies;
        std::string buffer;
    };
    const Case cases[] = {
        {"two pings in one packet, then one byte", {"ping\0ping\0"s}, {"x"}, "PONG\0PONG\0"s, "x"},
        {"the policy request in four packets", {"<policy-", "file-"}, {"request/", ">\0"s}, "<p/>\0"s, ""},
        {"a command left half in the buffer", {"", "pi"}, {"ng\0"s}, "PONG\0"s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->CreateSlotArrays(5);
        for (const std::string& packet : c.duringYields)
            fake_->onYield.push_back([this, packet] {
                if (!packet.empty())
                    fake_->Deliver(1, packet);
            });
        Admit();
        for (const std::string& packet : c.afterwards)
            fake_->Deliver(1, packet);
        EXPECT_EQ(fake_->elements[1].sent, c.replies);
        EXPECT_EQ(service_->SocketBuffers[1], c.buffer);
        EXPECT_EQ(Log().find("Invalid Command"), std::string::npos) << Log();
        service_->UnloadSocket(1);
        fake_->onYield.clear();
    }
}

TEST_F(ServiceTest, EventsOfAnElementWaitWhileItsHandlerRuns)
{
    struct Case {
        const char* name;
        std::string first;
        std::function<void(FakeSocketLayer&)> duringYield;
        std::string replies;
        std::size_t tooLongLines;
    };
    const Case cases[] = {
        {"a command split in two", "pi", [](FakeSocketLayer& f) { f.Deliver(1, "ng\0"s); }, "PONG\0"s, 0},
        {"a request, then the half-close", "ping\0"s, [](FakeSocketLayer& f) { f.PeerCloses(1); }, "PONG\0"s, 0},
        {"too long, then more", std::string(33, 'x'), [](FakeSocketLayer& f) { f.Deliver(1, "yy"); }, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->CreateSlotArrays(5);
        ASSERT_EQ(::unlink(dir_.File("Gatewarden.log").c_str()) == 0 || errno == ENOENT, true);
        modGatewarden::ReopenActivityLog();
        Admit();
        fake_->waited = 0;
        fake_->onYield.push_back([&] { c.duringYield(*fake_); });
        fake_->Deliver(1, c.first);
        EXPECT_EQ(fake_->waited, 1);
        // The outer loop's next passes raise what waited.
        for (int pass = 0; pass < 4; ++pass)
            fake_->Pump();
        EXPECT_EQ(fake_->delivered[lastRequest_], c.replies);
        EXPECT_EQ(CountOf(Log(), "Command Too Long"), c.tooLongLines);
        EXPECT_EQ(Log().find("Invalid Command"), std::string::npos) << Log();
        EXPECT_EQ(Errors(), "");
        Ignoring([&] { service_->UnloadSocket(1); });
    }
}

TEST_F(ServiceTest, ClosedSlotIsReusedWithoutWaitingForTheTick)
{
    service_->CreateSlotArrays(1);
    for (int client = 0; client < 5; ++client) {
        SCOPED_TRACE(client);
        Admit();
        ASSERT_TRUE(fake_->Exists(1));
        fake_->Deliver(1, "ping\0"s);
        EXPECT_EQ(fake_->elements[1].sent, "PONG\0"s);
        fake_->PeerCloses(1);
        EXPECT_FALSE(fake_->Exists(1));
        EXPECT_EQ(service_->SocketTimes[1], "");
    }
    EXPECT_EQ(fake_->ticks, 0);
    EXPECT_EQ(Log().find("Connection Refused"), std::string::npos);
    // A drop frees the slot as well once its handler has returned.
    Admit();
    fake_->Deliver(1, "nonsense\0"s);
    EXPECT_FALSE(fake_->Exists(1));
    Admit();
    EXPECT_TRUE(fake_->Exists(1));
    EXPECT_EQ(Log().find("Connection Refused"), std::string::npos);
}

TEST_F(ServiceTest, NoRefusalWhileAClientThatHasGoneHoldsTheSlot)
{
    service_->CreateSlotArrays(1);
    Admit();
    // The one slot looks taken, but its client has left and the close waits to be raised:
    // the admission takes that in first, and the slot serves the newcomer.
    fake_->onYield.push_back([&] { fake_->PeerCloses(1); });
    Admit();
    ASSERT_TRUE(fake_->Exists(1));
    EXPECT_EQ(fake_->elements[1].request, lastRequest_);
    EXPECT_EQ(Log().find("Connection Refused"), std::string::npos);
    // A request raised inside a handler's yield finds no slot: it waits for the outermost
    // loop, where the close that the handler holds back has been seen.
    fake_->onYield.push_back([&] { fake_->RaiseRequest(++lastRequest_); });
    fake_->Deliver(1, "ping\0"s);
    EXPECT_EQ(fake_->leftPending, std::vector<std::int32_t>({lastRequest_}));
    EXPECT_EQ(Log().find("Connection Refused"), std::string::npos);
    // With the slot live, a request at the outermost level is refused.
    Admit();
    EXPECT_NE(Log().find("Connection Refused - No Available Socket"), std::string::npos);
}

TEST_F(ServiceTest, SweepTimesOutASlotWhosePeerHasGoneAndGoesOn)
{
    // Slot 1's socket is closed but the slot is still active (its close event was never
    // seen): the sweep names it and goes on to the slots behind it.
    Admit();
    Admit();
    fake_->Close(1);
    Wait(60);
    service_->OnTimerTick();
    EXPECT_NE(Log().find("] Timeout (192.0.2.7)"), std::string::npos);
    EXPECT_EQ(CountOf(Log(), "Timeout"), 2u);
    EXPECT_EQ(Errors(), "");
    // Released once the sweep has returned.
    EXPECT_FALSE(fake_->Exists(1));
    EXPECT_FALSE(fake_->Exists(2));
}

TEST_F(ServiceTest, IdlenessIsMeasuredToTheFractionOfASecond)
{
    struct Case {
        const char* name;
        std::int32_t timeout;
        double dataAt;  // seconds after admission; below 0: the client never speaks
        double tickAt;
        bool dropped;
    };
    const Case cases[] = {
        {"idle 2.1 s of 3: kept", 3, -1, 2.1, false},
        {"idle 2.999 s of 3: kept", 3, -1, 2.999, false},
        {"idle exactly 3 s: dropped", 3, -1, 3.0, true},
        {"idle 0.57 s of 1: kept", 1, -1, 0.57, false},
        {"idle 1.2 s of 1: dropped", 1, -1, 1.2, true},
        {"a ping at 0.9 s counts from there: 2.5 s idle at 3.4 s, kept", 3, 0.9, 3.4, false},
        {"a ping at 0.9 s counts from there: 3 s idle at 3.9 s, dropped", 3, 0.9, 3.9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modGatewarden::TimeoutDefault = c.timeout;
        service_->CreateSlotArrays(5);
        const auto lines = CountOf(Log(), "] Timeout (");
        Admit();
        ASSERT_TRUE(fake_->Exists(1));
        double at = 0;
        if (c.dataAt >= 0) {
            Wait(c.dataAt);
            at = c.dataAt;
            fake_->Deliver(1, "ping\0"s);
        }
        Wait(c.tickAt - at);
        service_->OnTimerTick();
        EXPECT_EQ(CountOf(Log(), "] Timeout (") - lines, c.dropped ? 1u : 0u);
        EXPECT_EQ(fake_->Exists(1), !c.dropped);
        Ignoring([&] { service_->UnloadSocket(1); });
    }
    EXPECT_EQ(Errors(), "");
}

TEST_F(ServiceTest, RequestDuringAnAdmissionWaitsAndIsOfferedAfterwards)
{
    int reoffersDuringYield = -1;
    fake_->onYield.push_back([&] {
        fake_->RaiseRequest(7);
        reoffersDuringYield = fake_->reoffers;
    });
    Admit();
    EXPECT_EQ(fake_->leftPending, std::vector<std::int32_t>({7}));
    EXPECT_EQ(reoffersDuringYield, 0);
    EXPECT_GE(fake_->reoffers, 1);
    EXPECT_FALSE(fake_->Exists(2));
    EXPECT_EQ(Log(), "");
}

TEST_F(ServiceTest, RequestsIgnoredWhileStartingOrBusy)
{
    struct Case {
        const char* name;
        std::int32_t serverState;
        std::int32_t busy;
        bool reoffered;
    };
    for (const Case c : {Case {"starting", -2, 1, false}, Case {"stopping", -1, 0, false}, Case {"busy", 1, 101, true}}) {
        SCOPED_TRACE(c.name);
        fake_->leftPending.clear();
        fake_->reoffers = 0;
        service_->ServerState = c.serverState;
        service_->Busy = c.busy;
        fake_->RaiseRequest(9);
        EXPECT_EQ(fake_->leftPending, std::vector<std::int32_t>({9}));
        EXPECT_EQ(fake_->reoffers > 0, c.reoffered);
        EXPECT_FALSE(fake_->Exists(1));
        EXPECT_EQ(service_->Busy, c.busy);
    }
}

TEST_F(ServiceTest, SlotGoneDuringTheReadYieldFailsIntoTheTrap)
{
    struct Case {
        const char* name;
        std::function<void(PolicyService&, FakeSocketLayer&)> duringYield;
        const char* error;
    };
    const Case cases[] = {
        {"slot released", [](PolicyService& s, FakeSocketLayer&) { s.UnloadSocket(1); },
         "sckAccept_DataArrival - Control array element '1' doesn't exist"},
        {"arrays made smaller", [](PolicyService& s, FakeSocketLayer&) { s.CreateSlotArrays(0); },
         "sckAccept_DataArrival - Subscript out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->CreateSlotArrays(5);
        Admit();
        fake_->onYield.push_back([&] { c.duringYield(*service_, *fake_); });
        fake_->Deliver(1, "ping\0"s);
        EXPECT_NE(Errors().find(c.error), std::string::npos) << Errors();
        EXPECT_EQ(Log().find("PING Received"), std::string::npos);
        service_->UnloadSocket(1);
        ASSERT_EQ(::unlink("ERROR.LOG"), 0);
    }
}

TEST_F(ServiceTest, ReadsNoMoreThanCanPassTheLengthTest)
{
    modGatewarden::MaxCommandLength = 10;
    Admit();
    fake_->Deliver(1, "abc");
    EXPECT_EQ(fake_->lastReadLimit, 11u);
    fake_->Deliver(1, std::string(100000, 'z'));
    EXPECT_EQ(fake_->lastReadLimit, 8u);
    EXPECT_NE(Log().find("] Command Too Long (192.0.2.7)"), std::string::npos);
    EXPECT_FALSE(fake_->Exists(1));
}

TEST_F(ServiceTest, TickDuringAYieldIsHeldBackToTheOutermostLoop)
{
    service_->SetTimerEnabled(true);
    Admit();
    MarkClosed(2);
    std::string duringYield;
    fake_->onYield.push_back([&] {
        service_->OnTimerTick();
        duringYield = service_->SocketTimes[2];
    });
    fake_->Deliver(1, "ping\0"s);
    EXPECT_EQ(duringYield, "0");
    // Run once the data-arrival handler had returned: the closed slot is free now.
    EXPECT_EQ(service_->SocketTimes[2], "");
    EXPECT_FALSE(fake_->Exists(2));
    EXPECT_EQ(fake_->ticks, 1);
}

TEST_F(ServiceTest, SweepReleasesClosedSlotsAndTimesOutIdleOnes)
{
    modGatewarden::TimeoutDefault = 10;
    Admit();  // 1: idle 10 s at the tick
    Admit();  // 2: closed
    Wait(2);
    Admit();  // 3: idle 8 s
    Admit();  // 4: idle 8 s
    MarkClosed(2);
    Wait(8);
    fake_->yields = 0;
    std::string duringSweep = "unset";
    fake_->onYield.push_back([&] { duringSweep = service_->SocketTimes[1]; });
    service_->OnTimerTick();
    // Timed out and released in the same sweep, before its first yield.
    EXPECT_EQ(duringSweep, "");
    EXPECT_EQ(service_->SocketTimes[1], "");
    EXPECT_FALSE(fake_->Exists(1));
    EXPECT_EQ(service_->SocketTimes[2], "");
    EXPECT_FALSE(fake_->Exists(2));
    EXPECT_NE(service_->SocketTimes[3], "0");
    EXPECT_TRUE(fake_->Exists(3));
    EXPECT_TRUE(fake_->Exists(4));
    EXPECT_EQ(CountOf(Log(), "Timeout"), 1u);
    EXPECT_NE(Log().find(" : [1] Timeout (192.0.2.7)\r\n"), std::string::npos);
    // One yield per slot, plus the one inside sckAccept_Close.
    EXPECT_EQ(fake_->yields, 6);
}

TEST_F(ServiceTest, SweepSkippedWhileBusyAndStoppedWhenLeaving)
{
    service_->SetTimerEnabled(true);
    MarkClosed(1);
    service_->Busy = 101;
    service_->Timer1_Timer();
    EXPECT_EQ(service_->SocketTimes[1], "0");
    EXPECT_EQ(fake_->yields, 0);

    service_->Busy = 0;
    service_->ServerState = -1;
    service_->Timer1_Timer();
    EXPECT_FALSE(service_->TimerEnabled());
    EXPECT_EQ(service_->SocketTimes[1], "0");
}

TEST_F(ServiceTest, SweepOverArraysShrunkDuringItsYieldFailsIntoTheTrap)
{
    fake_->onYield.push_back([&] { service_->CreateSlotArrays(1); });
    service_->Timer1_Timer();
    EXPECT_NE(Errors().find("frmMain Timer1_Timer - Subscript out of range"), std::string::npos) << Errors();
}

TEST_F(ServiceTest, CloseAllSocketsKeepsClosedSlotsAndElementZero)
{
    MarkActive(2);
    MarkClosed(5);
    fake_->elements[0].state = sckConnected;
    service_->CloseAllSockets();
    EXPECT_FALSE(fake_->Exists(2));
    EXPECT_EQ(service_->SocketTimes[2], "");
    EXPECT_TRUE(fake_->Exists(5));
    EXPECT_EQ(service_->SocketTimes[5], "0");
    EXPECT_TRUE(fake_->Exists(0));
    EXPECT_EQ(fake_->elements[0].state, sckClosed);
    EXPECT_TRUE(service_->IsActive());
}

TEST_F(ServiceTest, OpenListenPortReportsTheRealReason)
{
    std::vector<std::string> boxes;
    modGatewarden::SetMessageBoxHandler([&](const std::string& text, const std::string& title, modGatewarden::MessageIcon icon) {
        boxes.push_back(title + "|" + text + "|" + (icon == modGatewarden::MessageIcon::Critical ? "critical" : "other"));
    });
    fake_->listenFailure = "Permission denied (port 843)";
    service_->OpenListenPort();
    modGatewarden::SetMessageBoxHandler(nullptr);
    EXPECT_EQ(boxes, std::vector<std::string>({"Error|The listen port is being used by another application.|critical"}));
    EXPECT_NE(Errors().find("  frmMain OpenListenPort - Permission denied (port 843)\r\n"), std::string::npos) << Errors();
    EXPECT_FALSE(fake_->listening);
}

TEST_F(ServiceTest, OpeningTheSamePortAgainKeepsTheListeningSocket)
{
    struct Case {
        const char* name;
        std::int32_t port;
        int listens;  // sockets opened in all, the first one included
    };
    const Case cases[] = {
        {"the same port again: kept", 843, 1},
        {"another port: opened anew", 8430, 2},
        {"back to the first: opened anew", 843, 3},
        {"the same once more: kept", 843, 3},
    };
    modGatewarden::ListenPort = 843;
    service_->OpenListenPort();
    ASSERT_EQ(fake_->listens, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modGatewarden::ListenPort = c.port;
        service_->OpenListenPort();
        EXPECT_EQ(fake_->listens, c.listens);
        EXPECT_TRUE(fake_->listening);
        EXPECT_EQ(fake_->boundPort, c.port);
    }
    EXPECT_EQ(Errors(), "");
}

TEST_F(ServiceTest, SlotCountCappedWithOneErrorLine)
{
    const std::int32_t limit = PolicyService::SlotLimit();
    ASSERT_LE(limit, PolicyService::kMaxSlots);
    service_->CreateSlotArrays(2000000000);
    EXPECT_EQ(service_->SocketTimes.size(), static_cast<std::size_t>(limit) + 1);
    EXPECT_EQ(service_->InvalidCounts.size(), static_cast<std::size_t>(limit) + 1);
    EXPECT_EQ(CountOf(Errors(), "\r\n"), 1u);
    EXPECT_NE(Errors().find("MaxConnections 2000000000 is more than this process can serve; using " + std::to_string(limit)),
              std::string::npos);
    service_->CreateSlotArrays(3);
    EXPECT_EQ(service_->SocketTimes.size(), 4u);
    EXPECT_EQ(CountOf(Errors(), "\r\n"), 1u);
}

TEST_F(ServiceTest, StopServiceReleasesSlotsAndWritesTheBannerToTheLogOnly)
{
    service_->SetTimerEnabled(true);
    fake_->listening = true;
    MarkActive(1);
    service_->StopService();
    EXPECT_EQ(service_->ServerState, -1);
    EXPECT_FALSE(service_->TimerEnabled());
    EXPECT_FALSE(fake_->Exists(1));
    EXPECT_FALSE(fake_->listening);
    EXPECT_NE(Log().find(" : --- GWD Unloaded\r\n"), std::string::npos);
}

TEST(ServiceOnSockets, ReopeningTheSamePortServesTheClientsWaitingToBeAccepted)
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "test_service";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    TempDir dir;
    ScopedCurrentDir here(dir.Path());
    AppPaths::SetAppFolder(dir.Path());
    modGatewarden::SetConsolePane(nullptr);
    modGatewarden::ListenPort = FindFreePort();
    modGatewarden::MaxConnections = 5;
    modGatewarden::TimeoutDefault = 10;
    modGatewarden::CounterInvalid = 1;
    modGatewarden::MaxCommandLength = 32;
    PolicyService service;
    service.CreateSlotArrays(5);
    service.ServerState = 1;
    service.Busy = 0;
    service.OpenListenPort();
    ASSERT_TRUE(service.Sockets().IsListening());
    // Connected in the kernel, not accepted yet, when the settings are applied again.
    TestClient waiting(modGatewarden::ListenPort);
    ASSERT_TRUE(waiting.Connected()) << "no IPv4 connection to port " << modGatewarden::ListenPort;
    service.OpenListenPort();
    ASSERT_TRUE(waiting.Send("ping\0"s));
    std::string reply;
    EXPECT_TRUE(WaitUntil([&] {
        service.Sockets().DispatchReady();
        reply += waiting.ReadReply(0.01);
        return reply == "PONG\0"s;
    }, 10.0)) << "got \"" << reply << "\"";
    EXPECT_EQ(ReadBytes(dir.File("ERROR.LOG")), "");
    service.StopService();
}
