// In-process benchmark of one sweep tick over N active slots: what the service's once-a-second look at
// every slot costs when nobody is due.  usage: gw_sweep_bench [SLOTS] [TICKS]
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "IdleSweep.h"
#include "SlotTable.h"

namespace {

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
    SlotTable table;
    table.Reset(slotCount);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= slotCount; ++i)
        table.Take(nullptr, start);
    // Nobody times out: every slot is only looked at.
    const auto timeout = std::chrono::seconds(1000000);
    std::size_t due = IdleSweep::Due(table, start, timeout).size();  // warm-up
    const double t0 = CpuSeconds();
    for (int k = 0; k < ticks; ++k)
        due += IdleSweep::Due(table, std::chrono::steady_clock::now(), timeout).size();
    const double perTick = (CpuSeconds() - t0) / ticks;
    std::printf("slots=%d\nticks=%d\ntick_ms=%.3f\nper_slot_us=%.3f\ndue=%zu\n", slotCount, ticks, perTick * 1000,
                perTick * 1e6 / slotCount, due);
    return 0;
}
