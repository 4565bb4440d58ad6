// A library the end-to-end tests let the program load from the environment: it writes down the capabilities it runs with.
//
// Loaded through LD_PRELOAD, or as a tslib module, it appends to the file GW_CAPABILITY_RECORD
// names one line when it is loaded and one for every bind() of the process:
//     load <this library's path> <executable> CapEff=<hex> CapPrm=<hex>
//     bind <port> <0 or the errno> <executable> CapEff=<hex> CapPrm=<hex>
// so a test sees what code from a user's folder could do at the moments it runs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// "<executable> CapEff=<hex> CapPrm=<hex>" from /proc/self.
static void CapabilityText(char* out, size_t size)
{
    char executable[1024] = "?";
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    executable[length > 0 ? length : 1] = '\0';
    char effective[32] = "?";
    char permitted[32] = "?";
    FILE* status = fopen("/proc/self/status", "re");
    if (status != NULL) {
        char line[256];
        while (fgets(line, sizeof line, status) != NULL) {
            if (strncmp(line, "CapEff:", 7) == 0)
                sscanf(line + 7, "%31s", effective);
            else if (strncmp(line, "CapPrm:", 7) == 0)
                sscanf(line + 7, "%31s", permitted);
        }
        fclose(status);
    }
    snprintf(out, size, "%s CapEff=%s CapPrm=%s", executable, effective, permitted);
}

static void Record(const char* line)
{
    const char* path = getenv("GW_CAPABILITY_RECORD");
    if (path == NULL)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, strlen(line)) < 0) {
    }
    close(fd);
}

__attribute__((constructor)) static void RecordLoad(void)
{
    Dl_info self;
    char capabilities[1200];
    char line[4096];
    CapabilityText(capabilities, sizeof capabilities);
    snprintf(line, sizeof line, "load %s %s\n", dladdr((void*)&RecordLoad, &self) != 0 ? self.dli_fname : "?",
             capabilities);
    Record(line);
}

int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    int (*next)(int, const struct sockaddr*, socklen_t) = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    const int result = next != NULL ? next(fd, address, length) : -1;
    const int error = next != NULL ? errno : ENOSYS;
    int port = -1;
    if (address != NULL && address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in))
        port = ntohs(((const struct sockaddr_in*)address)->sin_port);
    else if (address != NULL && address->sa_family == AF_INET6 && length >= (socklen_t)sizeof(struct sockaddr_in6))
        port = ntohs(((const struct sockaddr_in6*)address)->sin6_port);
    if (port >= 0) {
        char capabilities[1200];
        char line[1400];
        CapabilityText(capabilities, sizeof capabilities);
        snprintf(line, sizeof line, "bind %d %d %s\n", port, result == 0 ? 0 : error, capabilities);
        Record(line);
    }
    errno = error;
    return result;
}
