// Load generator for the policy benchmarks: plays many policy clients at once on loopback, one epoll set.
//
//   gw_loadgen latency --port P --concurrency 50 --requests N [--max-seconds S] [--pid PID]...
//   gw_loadgen flood   --port P --rate R --seconds S [--pid PID]...
//   gw_loadgen idle    --port P --clients N --hold S [--baseline S] --pid PID
//
// Every client connects, sends "<policy-file-request/>" and a NUL, reads to the NUL or to the
// close, and closes. Results are printed as key=value lines for bench/run.sh. Every run is
// bounded in count and in time and only ever talks to 127.0.0.0/8.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kRequest[] = "<policy-file-request/>";  // sizeof includes the NUL that ends it on the wire

struct Options {
    std::string mode;
    int port = 0;
    int concurrency = 50;
    long requests = 20000;
    double maxSeconds = 60;
    double rate = 1000;
    double seconds = 10;
    int clients = 10000;
    double hold = 10;
    double baseline = 5;
    int timeoutMs = 5000;
    int sources = 16;  // client source addresses 127.0.0.1..N, so ephemeral ports never run out
    std::vector<int> pids;
};

enum class Outcome { Served, ClosedNoData, ResetNoData, Partial, ConnectFailed, TimedOut, Unfinished };

struct Counts {
    long served = 0, closedNoData = 0, resetNoData = 0, partial = 0, connectFailed = 0, timedOut = 0,
         unfinished = 0;
    void Add(Outcome o)
    {
        switch (o) {
        case Outcome::Served: ++served; break;
        case Outcome::ClosedNoData: ++closedNoData; break;
        case Outcome::ResetNoData: ++resetNoData; break;
        case Outcome::Partial: ++partial; break;
        case Outcome::ConnectFailed: ++connectFailed; break;
        case Outcome::TimedOut: ++timedOut; break;
        case Outcome::Unfinished: ++unfinished; break;
        }
    }
    long Total() const { return served + closedNoData + resetNoData + partial + connectFailed + timedOut + unfinished; }
};

[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "gw_loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void RaiseFileLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// utime + stime of the process, all threads, in seconds.
double ProcessCpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14)
            utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) {
            stime = std::strtod(field.c_str(), nullptr);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<int>& pids)
{
    double sum = 0;
    for (int pid : pids)
        sum += ProcessCpuSeconds(pid);
    return sum;
}

long RssKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

long OpenDescriptors(int pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    long n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

struct Client {
    int fd = -1;
    bool connected = false;
    std::size_t received = 0;
    Clock::time_point started;
};

// The clients in flight, keyed by descriptor, all in one epoll set.
class ClientPool {
public:
    explicit ClientPool(const Options& o) : opt_(o)
    {
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epfd_ < 0)
            Die("epoll_create1");
    }
    ~ClientPool() { close(epfd_); }

    std::size_t InFlight() const { return inFlight_; }

    // Starts one client; false when no descriptor could be had (counted as a connect failure).
    bool Start()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            counts.Add(Outcome::ConnectFailed);
            return false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(nextSource_++ % opt_.sources));
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<std::uint16_t>(opt_.port));
        dst.sin_addr.s_addr = htonl(0x7f000001u);
        if (static_cast<std::size_t>(fd) >= clients_.size())
            clients_.resize(static_cast<std::size_t>(fd) + 1024);
        Client& c = clients_[static_cast<std::size_t>(fd)];
        c = Client{fd, false, 0, Clock::now()};
        ++inFlight_;
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        if (rc < 0 && errno != EINPROGRESS) {
            Finish(c, Outcome::ConnectFailed);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
        return true;
    }

    // Handles what is ready within waitMs; then times out clients older than the deadline.
    void Poll(int waitMs)
    {
        epoll_event events[512];
        int n = epoll_wait(epfd_, events, 512, waitMs);
        for (int k = 0; k < n; ++k) {
            Client& c = clients_[static_cast<std::size_t>(events[k].data.fd)];
            if (c.fd < 0)
                continue;
            Handle(c, events[k].events);
        }
        if (Clock::now() - lastSweep_ > std::chrono::milliseconds(100)) {
            lastSweep_ = Clock::now();
            auto deadline = std::chrono::milliseconds(opt_.timeoutMs);
            for (Client& c : clients_)
                if (c.fd >= 0 && lastSweep_ - c.started > deadline && !holdIdle)
                    Finish(c, Outcome::TimedOut);
        }
    }

    void AbortAll(Outcome why)
    {
        for (Client& c : clients_)
            if (c.fd >= 0)
                Finish(c, why);
    }

    // Connects and keeps the connection without sending anything (idle mode).
    bool holdIdle = false;
    std::size_t connectedIdle = 0;

    Counts counts;
    std::vector<double> latenciesMs;
    // When each served client finished, in seconds since the pool was made.
    std::vector<double> servedAt;

private:
    void Handle(Client& c, std::uint32_t events)
    {
        if (!c.connected) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                Finish(c, Outcome::ConnectFailed);
                return;
            }
            if (!(events & (EPOLLOUT | EPOLLIN)))
                return;
            c.connected = true;
            if (holdIdle) {
                ++connectedIdle;
                epoll_event ev{};
                ev.events = EPOLLRDHUP;
                ev.data.fd = c.fd;
                epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
                return;
            }
            ssize_t sent = send(c.fd, kRequest, sizeof kRequest, MSG_NOSIGNAL);
            if (sent != static_cast<ssize_t>(sizeof kRequest)) {
                Finish(c, c.received ? Outcome::Partial : Outcome::ResetNoData);
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = c.fd;
            epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
        }
        if (holdIdle) {
            // An idle client that the server dropped.
            Finish(c, Outcome::ClosedNoData);
            return;
        }
        char buf[4096];
        for (;;) {
            ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got > 0) {
                c.received += static_cast<std::size_t>(got);
                if (std::memchr(buf, 0, static_cast<std::size_t>(got)) != nullptr) {
                    latenciesMs.push_back(SecondsSince(c.started) * 1000.0);
                    servedAt.push_back(SecondsSince(born_));
                    Finish(c, Outcome::Served);
                    return;
                }
                continue;
            }
            if (got == 0) {
                Finish(c, c.received ? Outcome::Partial : Outcome::ClosedNoData);
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR)
                continue;
            Finish(c, c.received ? Outcome::Partial : Outcome::ResetNoData);
            return;
        }
    }

    void Finish(Client& c, Outcome o)
    {
        counts.Add(o);
        if (holdIdle && c.connected && connectedIdle > 0)
            --connectedIdle;
        close(c.fd);
        c.fd = -1;
        --inFlight_;
    }

    const Options& opt_;
    int epfd_ = -1;
    std::vector<Client> clients_;
    std::size_t inFlight_ = 0;
    unsigned nextSource_ = 0;
    Clock::time_point lastSweep_ = Clock::now();
    Clock::time_point born_ = Clock::now();
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

void PrintCounts(const Counts& c)
{
    std::printf("served=%ld\nclosed_no_data=%ld\nreset_no_data=%ld\npartial=%ld\nconnect_failed=%ld\n"
                "timed_out=%ld\nunfinished=%ld\nclients=%ld\n",
                c.served, c.closedNoData, c.resetNoData, c.partial, c.connectFailed, c.timedOut, c.unfinished,
                c.Total());
}

// Closed loop: keeps `concurrency` clients in flight until `requests` have finished.
int RunLatency(const Options& o)
{
    ClientPool pool(o);
    double cpu0 = CpuSeconds(o.pids);
    auto t0 = Clock::now();
    long started = 0;
    while (SecondsSince(t0) < o.maxSeconds) {
        while (static_cast<long>(pool.InFlight()) < o.concurrency && started < o.requests) {
            pool.Start();
            ++started;
        }
        if (pool.InFlight() == 0)
            break;
        pool.Poll(10);
    }
    double elapsed = SecondsSince(t0);
    pool.AbortAll(Outcome::Unfinished);
    double cpu = CpuSeconds(o.pids) - cpu0;
    PrintCounts(pool.counts);
    std::printf("seconds=%.3f\nrate=%.1f\np50_ms=%.3f\np99_ms=%.3f\nserver_cpu_s=%.3f\ncpu_us_per_request=%.2f\n",
                elapsed, static_cast<double>(pool.counts.served) / elapsed, Percentile(pool.latenciesMs, 50),
                Percentile(pool.latenciesMs, 99), cpu,
                pool.counts.served ? cpu * 1e6 / static_cast<double>(pool.counts.served) : 0.0);
    return 0;
}

// Open loop: offers `rate` new clients a second for `seconds`, whatever the server does.
int RunFlood(const Options& o)
{
    ClientPool pool(o);
    double cpu0 = CpuSeconds(o.pids);
    auto t0 = Clock::now();
    long started = 0;
    const long total = static_cast<long>(o.rate * o.seconds);
    while (started < total || (pool.InFlight() > 0 && SecondsSince(t0) < o.seconds + o.timeoutMs / 1000.0 + 1)) {
        long due = std::min(total, static_cast<long>(o.rate * SecondsSince(t0)));
        while (started < due) {
            pool.Start();
            ++started;
        }
        pool.Poll(1);
    }
    double elapsed = SecondsSince(t0);
    pool.AbortAll(Outcome::Unfinished);
    double cpu = CpuSeconds(o.pids) - cpu0;
    // The steady rate leaves out the first two seconds: at the start every slot is free at once,
    // so the first second may serve a whole table more than the cap allows later.
    long steady = 0;
    const double from = std::min(2.0, o.seconds / 2);
    for (double t : pool.servedAt)
        if (t >= from && t < o.seconds)
            ++steady;
    PrintCounts(pool.counts);
    std::printf("seconds=%.3f\noffered_rate=%.1f\nserved_rate=%.1f\nsteady_served_rate=%.1f\np50_ms=%.3f\n"
                "p99_ms=%.3f\nserver_cpu_s=%.3f\n",
                elapsed, o.rate, static_cast<double>(pool.counts.served) / o.seconds,
                static_cast<double>(steady) / (o.seconds - from), Percentile(pool.latenciesMs, 50),
                Percentile(pool.latenciesMs, 99), cpu);
    return 0;
}

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Idle connections: memory per connection, and the CPU of the ticks that sweep over them.
int RunIdle(const Options& o)
{
    if (o.pids.empty()) {
        std::fprintf(stderr, "gw_loadgen idle: --pid is required\n");
        return 2;
    }
    const int pid = o.pids.front();
    ClientPool pool(o);
    pool.holdIdle = true;
    long fd0 = OpenDescriptors(pid);
    long rss0 = RssKb(pid);
    double cpuA = ProcessCpuSeconds(pid);
    SleepSeconds(o.baseline);
    double baselinePerSecond = (ProcessCpuSeconds(pid) - cpuA) / o.baseline;

    // Connect at a pace the listen backlog takes without dropping handshakes.
    auto t0 = Clock::now();
    int started = 0;
    while (started < o.clients && SecondsSince(t0) < 120) {
        int due = std::min(o.clients, static_cast<int>(3000 * SecondsSince(t0)) + 1);
        while (started < due) {
            pool.Start();
            ++started;
        }
        pool.Poll(1);
    }
    // Admitted once the server holds a descriptor for each.
    long target = fd0 + o.clients;
    while (OpenDescriptors(pid) < target && SecondsSince(t0) < 180)
        pool.Poll(50);
    long fds = OpenDescriptors(pid);
    SleepSeconds(2);
    long rss1 = RssKb(pid);
    double cpuB = ProcessCpuSeconds(pid);
    auto h0 = Clock::now();
    while (SecondsSince(h0) < o.hold)
        pool.Poll(100);
    double held = SecondsSince(h0);
    double cpuHold = ProcessCpuSeconds(pid) - cpuB;
    long stillConnected = static_cast<long>(pool.connectedIdle);
    pool.AbortAll(Outcome::Unfinished);
    // Nothing but the sweep runs while every client is idle: the CPU of a second is that of one tick.
    double perTickMs = cpuHold / held * 1000.0;
    std::printf("clients=%d\nadmitted=%ld\nstill_connected=%ld\nrss_before_kb=%ld\nrss_idle_kb=%ld\n"
                "rss_per_connection_bytes=%.0f\nbaseline_cpu_ms_per_s=%.3f\nhold_cpu_ms_per_s=%.3f\n"
                "tick_cpu_ms=%.3f\n",
                o.clients, fds - fd0, stillConnected, rss0, rss1,
                static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(std::max(1L, fds - fd0)),
                baselinePerSecond * 1000.0, cpuHold / held * 1000.0, perTickMs);
    return 0;
}

Options Parse(int argc, char** argv)
{
    Options o;
    if (argc < 2) {
        std::fprintf(stderr, "usage: gw_loadgen latency|flood|idle --port P [options]\n");
        std::exit(2);
    }
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--port") o.port = std::atoi(v);
        else if (k == "--concurrency") o.concurrency = std::atoi(v);
        else if (k == "--requests") o.requests = std::atol(v);
        else if (k == "--max-seconds") o.maxSeconds = std::atof(v);
        else if (k == "--rate") o.rate = std::atof(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--clients") o.clients = std::atoi(v);
        else if (k == "--hold") o.hold = std::atof(v);
        else if (k == "--baseline") o.baseline = std::atof(v);
        else if (k == "--timeout-ms") o.timeoutMs = std::atoi(v);
        else if (k == "--sources") o.sources = std::max(1, std::atoi(v));
        else if (k == "--pid") o.pids.push_back(std::atoi(v));
        else {
            std::fprintf(stderr, "gw_loadgen: unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    // Hard bounds, so that no invocation can run away.
    o.maxSeconds = std::min(o.maxSeconds, 600.0);
    o.seconds = std::min(o.seconds, 120.0);
    o.hold = std::min(o.hold, 120.0);
    o.baseline = std::min(o.baseline, 60.0);
    o.rate = std::min(o.rate, 50000.0);
    o.clients = std::min(o.clients, 30000);
    o.requests = std::min(o.requests, 5000000L);
    if (o.port <= 0 || o.port > 65535) {
        std::fprintf(stderr, "gw_loadgen: --port is required\n");
        std::exit(2);
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    RaiseFileLimit();
    if (o.mode == "latency")
        return RunLatency(o);
    if (o.mode == "flood")
        return RunFlood(o);
    if (o.mode == "idle")
        return RunIdle(o);
    std::fprintf(stderr, "gw_loadgen: unknown mode %s\n", o.mode.c_str());
    return 2;
}
