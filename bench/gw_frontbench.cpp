// Game server and game client for the fronts' benchmark: an echo/sink server, request-reply latency, bulk transfer, idle connections.
//
//   gw_frontbench serve    --port P                       (runs until killed)
//   gw_frontbench latency  --port P --count N [--size 1024]
//   gw_frontbench transfer --port P --megabytes M [--pid PID]...
//   gw_frontbench idle     --port P --clients N --pid PID... [--hold S]
//
// The server takes a connection's first byte as its mode: 'E' echoes every byte back, 'S'
// swallows every byte and closes at the client's end. Clients start with that byte, never
// with "<", so a front passes them at once. Results are key=value lines for bench/front.sh;
// every run is bounded and talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds the command-line settings. Each field keeps its default unless main sees its flag. main
// rejects the run unless port is 1..65535, count is at least 10, size is non-zero, megabytes is at
// least 1 and clients is at least 1, whatever the mode.
struct Options {
    std::string mode;
    int port = 0;
    long count = 10000;
    std::size_t size = 1024;
    long megabytes = 1024;
    int clients = 10000;
    double hold = 3;
    std::vector<int> pids;
};

// Appends strerror(errno), so it is meant to follow a failed system call. It exits with 1, while
// main's usage errors return 2.
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "gw_frontbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

sockaddr_in Loopback(int port)
{
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return where;
}

// Uses a blocking socket, so SendAll and ReceiveAll wait rather than spin. TCP_NODELAY keeps small
// writes, such as the mode byte and short latency messages, from being held back before they go
// out.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = Loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        Fail("connect to port " + std::to_string(port));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops until every byte is out, since send may take only part of the buffer. EINTR retries the
// call; any other error, or a send of zero bytes, ends the run. MSG_NOSIGNAL makes a closed peer
// an error return rather than SIGPIPE.
void SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A return of zero means the peer closed before size bytes came. That counts as a failure, as an
// error does.
void ReceiveAll(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("recv");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// User + system CPU seconds of the processes, from /proc/PID/stat.
double CpuSeconds(const std::vector<int>& pids)
{
    double total = 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const int pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may hold spaces, so fields are counted from its closing parenthesis. A
        // process that is gone gives empty text, and it adds nothing to the total.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // The text skips ") " and so starts at field 3, which is what k starts at. Fields 14 and
        // 15 are utime and stime in clock ticks. For example, 250 + 50 ticks at 100 ticks a second
        // give 3.0 seconds.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int k = 3; k <= 15 && fields >> field; ++k) {
            if (k == 14)
                utime = std::strtod(field.c_str(), nullptr);
            if (k == 15)
                stime = std::strtod(field.c_str(), nullptr);
        }
        total += (utime + stime) / tick;
    }
    return total;
}

// Resident kilobytes of the processes, from /proc/PID/status.
long RssKb(const std::vector<int>& pids)
{
    long total = 0;
    for (const int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        // strtol skips the spaces after "VmRSS:" and stops at the unit, so each process adds its
        // figure in kB. A process without that line adds 0.
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                total += std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return total;
}

// --- the game server

struct Peer {
    // Zero until the first byte arrives, which then becomes the mode.
    char mode = 0;
    std::string pending;  // echo bytes the client has not taken yet
    bool ended = false;   // the client's end of stream has come
};

// A single thread runs level-triggered epoll, and this function never returns. The listener is
// non-blocking, so the accept loop below ends when accept4 fails with EAGAIN instead of blocking.
int Serve(const Options& o)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in where = Loopback(o.port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 4096) != 0)
        Fail("listen on port " + std::to_string(o.port));
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(set, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Peer> peers;
    // One 256 KiB read buffer serves every peer. Each read is either echoed, copied into pending
    // or discarded before the next event, so nothing stays in it.
    std::vector<char> buffer(1 << 18);
    std::vector<epoll_event> events(256);
    const auto watch = [&](int fd, std::uint32_t what) {
        epoll_event change {};
        change.events = what;
        change.data.fd = fd;
        ::epoll_ctl(set, EPOLL_CTL_MOD, fd, &change);
    };
    const auto drop = [&](int fd) {
        ::close(fd);
        peers.erase(fd);
    };
    for (;;) {
        const int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), -1);
        for (int k = 0; k < ready; ++k) {
            const int fd = events[static_cast<std::size_t>(k)].data.fd;
            if (fd == listener) {
                // Drains every waiting connection in one wake-up. Each one starts with a default
                // Peer whose mode is 0.
                for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event add {};
                    add.events = EPOLLIN;
                    add.data.fd = client;
                    ::epoll_ctl(set, EPOLL_CTL_ADD, client, &add);
                    peers[client];
                }
                continue;
            }
            Peer& peer = peers[fd];
            // A peer with pending bytes is watched for EPOLLOUT only, so this event is for
            // flushing. Once the buffer empties, the peer goes back to EPOLLIN and falls through
            // to a recv, which may just return EAGAIN.
            if (!peer.pending.empty()) {
                const ssize_t n = ::send(fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) {
                    drop(fd);
                    continue;
                }
                if (n > 0)
                    peer.pending.erase(0, static_cast<std::size_t>(n));
                if (!peer.pending.empty())
                    continue;
                // The client has already ended its stream, so the last echo bytes going out
                // completes the connection.
                if (peer.ended) {
                    drop(fd);
                    continue;
                }
                watch(fd, EPOLLIN);
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EAGAIN)
                continue;
            // Zero bytes is the client's end of stream. A recv error other than EAGAIN is handled
            // the same way.
            if (n <= 0) {
                peer.ended = true;
                if (peer.pending.empty())
                    drop(fd);
                continue;
            }
            std::size_t from = 0;
            // The first byte of the first read sets the mode, and the rest of that read is data.
            // For example, if the idle client's "Ex" arrives in one read, the mode is 'E', size is
            // 1 and the 'x' is echoed.
            if (peer.mode == 0) {
                peer.mode = buffer[0];
                from = 1;
            }
            // In 'S' mode, and in any mode other than 'E', the data is read and thrown away until
            // the end of stream.
            if (peer.mode != 'E')
                continue;
            const std::size_t size = static_cast<std::size_t>(n) - from;
            const ssize_t sent = size == 0 ? 0 : ::send(fd, buffer.data() + from, size, MSG_NOSIGNAL);
            const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            // After a short send, the rest is kept in pending and only EPOLLOUT is watched.
            // Reading stops, so pending never holds more than one read's worth.
            if (done < size) {
                // Stop reading until the client takes what it was sent.
                peer.pending.assign(buffer.data() + from + done, size - done);
                watch(fd, EPOLLOUT);
            }
        }
    }
}

// --- the clients

int Latency(const Options& o)
{
    const int fd = Connect(o.port);
    std::string message(o.size, 'x');
    std::string reply(o.size, '\0');
    const char mode = 'E';
    SendAll(fd, &mode, 1);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(o.count));
    // Runs count plus a tenth more round trips and records only those after the first tenth. For
    // example, count 10000 gives 11000 round trips and 10000 samples; main's minimum of 10 makes
    // the warm-up at least 1.
    for (long k = 0; k < o.count + o.count / 10; ++k) {
        const auto start = Clock::now();
        SendAll(fd, message.data(), message.size());
        ReceiveAll(fd, reply.data(), reply.size());
        if (k >= o.count / 10)  // a tenth as warm-up
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    std::sort(micros.begin(), micros.end());
    // Takes the sorted sample at index floor(q·(n−1)). With n = 10000, p99 is index 9899. micros
    // is never empty, because count is at least 10.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("rtt_p50_us=%.1f\nrtt_p99_us=%.1f\nround_trips=%zu\n", at(0.50), at(0.99), micros.size());
    return 0;
}

int Transfer(const Options& o)
{
    const int fd = Connect(o.port);
    std::vector<char> chunk(1 << 18, 'y');
    const char mode = 'S';
    // CPU is sampled before the mode byte, so the whole transfer is charged to the given pids.
    // With no pids, both samples are 0.
    const double cpuBefore = CpuSeconds(o.pids);
    const auto start = Clock::now();
    SendAll(fd, &mode, 1);
    // Counts in MiB. For example, 1024 gives 1073741824 bytes, sent as 4096 chunks of 256 KiB,
    // with the last chunk cut short if needed.
    const long long total = static_cast<long long>(o.megabytes) << 20;
    for (long long sent = 0; sent < total;) {
        const std::size_t size = static_cast<std::size_t>(std::min<long long>(total - sent, static_cast<long long>(chunk.size())));
        SendAll(fd, chunk.data(), size);
        sent += static_cast<long long>(size);
    }
    ::shutdown(fd, SHUT_WR);
    // The game server closes once it has every byte; through a front that close comes back here.
    char end = 0;
    // Waits for the close or an error. The measured time therefore covers the server taking the
    // last byte, not only this side handing it to the kernel.
    while (::recv(fd, &end, 1, 0) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(o.pids) - cpuBefore;
    ::close(fd);
    // The megabytes here are MiB, as above.
    std::printf("seconds=%.3f\nmb_per_s=%.1f\n", seconds, static_cast<double>(o.megabytes) / seconds);
    if (!o.pids.empty())
        std::printf("cpu_ms_per_mb=%.4f\n", cpu * 1000.0 / static_cast<double>(o.megabytes));
    return 0;
}

int Idle(const Options& o)
{
    // Taken before any connection exists, as the baseline for the growth per connection.
    const long before = RssKb(o.pids);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(o.clients));
    // Sends the mode byte and one data byte. Getting the echo back shows the connection reached
    // the server in echo mode.
    const char hello[2] = {'E', 'x'};
    char back = 0;
    for (int k = 0; k < o.clients; ++k) {
        const int fd = Connect(o.port);
        // One byte each way: the connection is passed and the game server holds its end.
        SendAll(fd, hello, sizeof hello);
        ReceiveAll(fd, &back, 1);
        fds.push_back(fd);
    }
    // Connections stay open while resident memory settles, before it is measured.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    const long after = RssKb(o.pids);
    std::printf("clients=%d\nrss_before_kb=%ld\nrss_after_kb=%ld\nbytes_per_connection=%.0f\n", o.clients, before, after,
                static_cast<double>(after - before) * 1024.0 / o.clients);
    for (const int fd : fds)
        ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (argc < 2) {
        std::fprintf(stderr, "usage: gw_frontbench serve|latency|transfer|idle --port P ...\n");
        return 2;
    }
    o.mode = argv[1];
    // Arguments are read as key/value pairs. A trailing key with no value after it is ignored.
    for (int k = 2; k + 1 < argc; k += 2) {
        const std::string key = argv[k];
        const char* value = argv[k + 1];
        if (key == "--port")
            o.port = std::atoi(value);
        else if (key == "--count")
            o.count = std::atol(value);
        else if (key == "--size")
            o.size = static_cast<std::size_t>(std::atol(value));
        else if (key == "--megabytes")
            o.megabytes = std::atol(value);
        else if (key == "--clients")
            o.clients = std::atoi(value);
        else if (key == "--hold")
            o.hold = std::atof(value);
        else if (key == "--pid")
            o.pids.push_back(std::atoi(value));
        else {
            std::fprintf(stderr, "gw_frontbench: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (o.port <= 0 || o.port > 65535 || o.count < 10 || o.size == 0 || o.megabytes < 1 || o.clients < 1) {
        std::fprintf(stderr, "gw_frontbench: bad options\n");
        return 2;
    }
    // Each mode's function returns the exit status. serve only returns through Fail.
    if (o.mode == "serve")
        return Serve(o);
    if (o.mode == "latency")
        return Latency(o);
    if (o.mode == "transfer")
        return Transfer(o);
    if (o.mode == "idle")
        return Idle(o);
    std::fprintf(stderr, "gw_frontbench: unknown mode %s\n", o.mode.c_str());
    return 2;
}
