// In-process benchmark of one sweep tick (Timer1_Timer) over N active slots, with a socket layer that
// costs nothing, so what is measured is the sweep and its yields.  usage: gw_sweep_bench [SLOTS] [TICKS]
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "PolicyService.h"
#include "ServerSettings.h"
#include "SocketLayer.h"
#include "modGatewarden.h"

namespace {

// Every element exists and is connected; nothing is ever ready.
class IdleSockets : public SocketLayer {
public:
    void SetEventSink(SocketEvents*) override {}
    void ListenClose() override {}
    void SetLocalPort(std::int32_t) override {}
    void SetLocalAddresses(const std::vector<std::string>&) override {}
    void AdoptListeners(const std::vector<int>&) override {}
    void Listen() override {}
    bool IsListening() const override { return true; }
    void LeavePending(std::int32_t) override {}
    void ReofferPending() override {}
    void OnTick() override {}
    void ClosePendingRequests() override {}
    void Create(std::int16_t) override {}
    void Destroy(std::int16_t) override {}
    bool Exists(std::int16_t) const override { return true; }
    void Close(std::int16_t) override {}
    void Accept(std::int16_t, std::int32_t) override {}
    void SendData(std::int16_t, const std::string&) override {}
    std::string GetData(std::int16_t, std::size_t) override { return {}; }
    std::string RemoteHostIP(std::int16_t) const override { return "127.0.0.1"; }
    std::int16_t State(std::int16_t) const override { return sckConnected; }
    void DispatchReady() override {}
};

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const int slotCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 50;
    QCoreApplication app(argc, argv);
    modGatewarden::TimeoutDefault = 1000000;  // nobody times out: every slot is only looked at
    PolicyService service(std::make_unique<IdleSockets>());
    service.CreateSlotArrays(slotCount);
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    for (int i = 1; i <= slotCount; ++i)
        service.SocketTimes[static_cast<std::size_t>(i)] = now;
    service.ServerState = 1;
    service.Busy = 0;

    auto timeTicks = [&] {
        service.Timer1_Timer();  // warm-up
        const double t0 = CpuSeconds();
        for (int k = 0; k < ticks; ++k)
            service.Timer1_Timer();
        return (CpuSeconds() - t0) / ticks;
    };
    // As the program runs, and with every yield dispatching (as the unit tests run it).
    service.SetYieldInterval(PolicyService::kYieldInterval);
    const double perTick = timeTicks();
    service.SetYieldInterval(std::chrono::microseconds(0));
    const double everyYield = timeTicks();
    std::printf("slots=%d\nticks=%d\ntick_ms=%.3f\nper_slot_us=%.3f\ntick_every_yield_ms=%.3f\n", slotCount, ticks,
                perTick * 1000, perTick * 1e6 / slotCount, everyYield * 1000);
    return 0;
}
