// gatewarden-bind: opens TCP port 843 for an unprivileged Gatewarden and hands the listening sockets back.
//
// The only file of the package that carries cap_net_bind_service. Usage, as the server runs it:
//
//     gatewarden-bind 843 [ADDRESS...]
//
// with descriptor 3 a Unix stream socket to the caller. Without an address it listens on
// every address of both families (IPv4 alone where the machine has no IPv6); each ADDRESS is
// one numeric IPv4 or IPv6 address (no brackets, no scope, no name). The answer is one message
// on descriptor 3: two 32-bit integers in host order, the errno of the failure (0 when bound)
// and the number of sockets attached (SCM_RIGHTS). Exit status 0 when bound and handed over, 1
// when the system refused (binding, or handing the answer over), 2 when the command line or
// descriptor 3 was refused. An answer that cannot be handed over is said on standard error.
//
// Port 843 is the only port: the capability is any local user's through this file, so the file
// takes no other input that could widen it. It reads no environment variable, loads no plugin
// and links nothing but the C library.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kChannel = 3, kMaxAddresses = 64 };
enum { kExitBound = 0, kExitFailed = 1, kExitRefused = 2 };
static const char kPortText[] = "843";
static const uint16_t kPort = 843;

static void Say(const char* text)
{
    // Standard error may be closed or anything else: one attempt, the answer does not matter.
    const size_t length = strlen(text);
    if (write(STDERR_FILENO, text, length) < 0) {
    }
}

static int ChannelUsable(void)
{
    struct stat info;
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (fstat(kChannel, &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    if (getsockopt(kChannel, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
        return 0;
    length = sizeof type;
    return getsockopt(kChannel, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// Sends the answer; 0 with errno set when the caller could not be given it (it has gone).
static int Answer(int error, const int* sockets, int count)
{
    int32_t words[2] = {error, count};
    struct iovec part = {words, sizeof words};
    union {
        char bytes[CMSG_SPACE(sizeof(int) * kMaxAddresses)];
        struct cmsghdr align;
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    memset(&control, 0, sizeof control);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (count > 0) {
        const size_t size = sizeof(int) * (size_t)count;
        message.msg_control = control.bytes;
        message.msg_controllen = CMSG_SPACE(size);
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(size);
        memcpy(CMSG_DATA(header), sockets, size);
    }
    ssize_t sent;
    while ((sent = sendmsg(kChannel, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent == (ssize_t)sizeof words)
        return 1;
    if (sent >= 0)
        errno = EMSGSIZE;
    return 0;
}

// The answer, and a line on standard error when it could not be given; the exit status to end with.
static int AnswerAndEnd(int error, const int* sockets, int count, int status)
{
    if (Answer(error, sockets, count))
        return status;
    const char* reason = strerror(errno);
    Say(count > 0 ? "gatewarden-bind: could not hand the sockets over: " : "gatewarden-bind: could not give the caller its answer: ");
    Say(reason);
    Say("\n");
    // Sockets that never reached the caller were not handed over: a failure, whatever came before.
    return status == kExitBound ? kExitFailed : status;
}

// One address as the command line gave it: 4 or 16 bytes, or 0 when it is not one.
static int ParseAddress(const char* text, struct sockaddr_storage* out, socklen_t* length)
{
    memset(out, 0, sizeof *out);
    struct sockaddr_in* in4 = (struct sockaddr_in*)out;
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)out;
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(kPort);
        *length = sizeof *in4;
        return 1;
    }
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(kPort);
        *length = sizeof *in6;
        return 1;
    }
    return 0;
}

// A listening socket on address, or -1 with errno set. dualStack: an IPv6 socket that takes
// IPv4 as well; any other IPv6 socket takes IPv6 alone, whatever the system default says.
static int Listen(const struct sockaddr_storage* address, socklen_t length, int dualStack)
{
    const int fd = socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const int v6only = dualStack ? 0 : 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || (address->ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
        || bind(fd, (const struct sockaddr*)address, length) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int main(int argc, char** argv)
{
    // Nothing here reads the environment; dropped all the same, so no later change can.
    clearenv();
    if (!ChannelUsable()) {
        Say("gatewarden-bind: descriptor 3 is not a Unix stream socket; this helper is run by gatewarden\n");
        return kExitRefused;
    }
    // Whatever else the caller left open is none of this program's business.
    close_range(kChannel + 1, ~0U, 0);

    if (argc < 2 || strcmp(argv[1], kPortText) != 0) {
        Say("gatewarden-bind: the only port this helper binds is 843\n");
        return AnswerAndEnd(EINVAL, NULL, 0, kExitRefused);
    }
    const int count = argc - 2;
    if (count > kMaxAddresses) {
        Say("gatewarden-bind: too many addresses\n");
        return AnswerAndEnd(E2BIG, NULL, 0, kExitRefused);
    }
    struct sockaddr_storage addresses[kMaxAddresses];
    socklen_t lengths[kMaxAddresses];
    for (int i = 0; i < count; ++i) {
        if (!ParseAddress(argv[i + 2], &addresses[i], &lengths[i])) {
            Say("gatewarden-bind: an address is not a numeric IPv4 or IPv6 address\n");
            return AnswerAndEnd(EINVAL, NULL, 0, kExitRefused);
        }
    }

    int sockets[kMaxAddresses];
    int made = 0;
    if (count == 0) {
        struct sockaddr_storage any;
        memset(&any, 0, sizeof any);
        struct sockaddr_in6* in6 = (struct sockaddr_in6*)&any;
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(kPort);
        sockets[0] = Listen(&any, sizeof *in6, 1);
        // A machine without IPv6 serves IPv4 alone.
        if (sockets[0] < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
            memset(&any, 0, sizeof any);
            struct sockaddr_in* in4 = (struct sockaddr_in*)&any;
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_ANY);
            in4->sin_port = htons(kPort);
            sockets[0] = Listen(&any, sizeof *in4, 0);
        }
        made = sockets[0] < 0 ? 0 : 1;
        if (made == 0)
            return AnswerAndEnd(errno, NULL, 0, kExitFailed);
    } else {
        for (; made < count; ++made) {
            sockets[made] = Listen(&addresses[made], lengths[made], 0);
            if (sockets[made] < 0) {
                const int error = errno;
                while (made > 0)
                    close(sockets[--made]);
                return AnswerAndEnd(error, NULL, 0, kExitFailed);
            }
        }
    }
    return AnswerAndEnd(0, sockets, made, kExitBound);
}
