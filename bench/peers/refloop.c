/* Reference peer for the benchmarks: the least a policy server can do per request, as one bare epoll loop.
 *
 *   gw_refloop PORT POLICY_FILE LOG_FILE STAT_PATH
 *
 * Listens on 127.0.0.1:PORT. Each client costs the system calls that the job itself needs and no
 * more: accept4 (non-blocking), reads until the request's NUL, one stat of STAT_PATH (the server
 * looks at its policy.xml on every request), one activity line appended to LOG_FILE (kept open),
 * the document and its NUL in one send, then a read that sees the client's end of stream, and
 * close. One thread, level-triggered epoll, libc only. It keeps none of the server's rules (slots,
 * limits, idle timeouts): it is a yardstick, not a server.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRequestBytes = 1024, kBatch = 256 };

/* One entry per descriptor number: the descriptor stands in for the slot. */
struct Client {
    unsigned char replied;  /* the document went out; what comes now is read only to see the end */
    unsigned short pending; /* bytes received before the request's NUL */
    struct in_addr addr;
};

static struct Client *clients;
static size_t clientCount;
static char *reply; /* the document and its NUL */
static size_t replyLength;
static int logFd = -1;
static const char *statPath;

static void Die(const char *what)
{
    fprintf(stderr, "gw_refloop: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void ReadReply(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        Die(path);
    size_t capacity = 4096;
    reply = malloc(capacity);
    if (!reply)
        Die("malloc");
    size_t n;
    while ((n = fread(reply + replyLength, 1, capacity - replyLength - 1, f)) > 0) {
        replyLength += n;
        if (replyLength + 1 == capacity) {
            capacity *= 2;
            reply = realloc(reply, capacity);
            if (!reply)
                Die("realloc");
        }
    }
    fclose(f);
    reply[replyLength++] = '\0';
}

/* The activity line as the server writes it: local time "mm-dd-yyyy hh:mm:ss", slot, address, CR LF.
 * localtime_r reads the zone once; it makes no system call per line. */
static void LogRequest(int fd, struct in_addr addr)
{
    char line[128], when[32], host[INET_ADDRSTRLEN];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%m-%d-%Y %H:%M:%S", &local);
    inet_ntop(AF_INET, &addr, host, sizeof host);
    int n = snprintf(line, sizeof line, "%s : [%d] Policy Requested (%s)\r\n", when, fd, host);
    /* A line that cannot be written is lost, as the server loses it. */
    ssize_t written = write(logFd, line, (size_t)n);
    (void)written;
}

static void Accept(int listener, int epfd)
{
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    /* One accept per readiness: the listener is level-triggered and comes again while requests wait. */
    int fd = accept4(listener, (struct sockaddr *)&peer, &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return; /* EAGAIN (another loop took it), or out of descriptors: the request waits in the backlog */
    if ((size_t)fd >= clientCount) {
        close(fd);
        return;
    }
    clients[fd] = (struct Client){.replied = 0, .pending = 0, .addr = peer.sin_addr};
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
        close(fd);
}

/* Data or the end of stream on a client. close() also takes the descriptor out of the epoll set. */
static void Read(int fd)
{
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close(fd);
        return;
    }
    struct Client *c = &clients[fd];
    if (c->replied)
        return; /* after the reply only the end of stream matters */
    if (!memchr(buf, '\0', (size_t)n)) {
        c->pending = (unsigned short)(c->pending + n);
        if (c->pending > kMaxRequestBytes)
            close(fd);
        return;
    }
    struct stat st;
    (void)stat(statPath, &st); /* its answer does not matter here, only its cost */
    /* The document is far smaller than a socket's send buffer: a short send means a broken peer. */
    if (send(fd, reply, replyLength, MSG_NOSIGNAL) != (ssize_t)replyLength) {
        close(fd);
        return;
    }
    c->replied = 1;
    LogRequest(fd, c->addr);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: gw_refloop PORT POLICY_FILE LOG_FILE STAT_PATH\n");
        return 2;
    }
    int port = atoi(argv[1]);
    ReadReply(argv[2]);
    logFd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        Die(argv[3]);
    statPath = argv[4];
    signal(SIGPIPE, SIG_IGN);

    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
        Die("getrlimit");
    clientCount = limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : (size_t)limit.rlim_cur;
    clients = calloc(clientCount, sizeof *clients);
    if (!clients)
        Die("calloc");

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        Die("socket");
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0)
        Die("bind");
    if (listen(listener, 4096) < 0)
        Die("listen");

    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        Die("epoll_create1");
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev) < 0)
        Die("epoll_ctl");

    struct epoll_event events[kBatch];
    for (;;) {
        int n = epoll_wait(epfd, events, kBatch, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == listener)
                Accept(listener, epfd);
            else
                Read(events[i].data.fd);
        }
    }
}
