// A stand-in for gatewarden-bind: answers the way the file "fake-answer" beside it says, and notes that it ran.
//
// fake-answer holds one word on its first line, and optionally the path of a record file on
// its second (each run appends "ran" and its arguments there before it answers):
//     in-use       answers EADDRINUSE with no socket, exit 1
//     refused      answers EACCES with no socket, exit 1
//     ends         ends with exit status 3 without an answer
//     garbage      sends three bytes and ends
//     hang         never answers (until it is killed)
//     wrong-port   answers "bound" with a listening socket on another port than 843
// Descriptor 3 is the channel, as for the real helper; it reads no environment variable.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kChannel = 3 };

static void Send(int32_t error, int fd)
{
    int32_t words[2] = {error, fd >= 0 ? 1 : 0};
    struct iovec part = {words, sizeof words};
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    memset(&control, 0, sizeof control);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control.bytes;
        message.msg_controllen = CMSG_SPACE(sizeof(int));
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    if (sendmsg(kChannel, &message, MSG_NOSIGNAL) < 0) {
    }
}

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 120;
    self[length] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == NULL)
        return 121;
    strcpy(slash + 1, "fake-answer");
    char word[64] = "";
    char record[4096] = "";
    FILE* answer = fopen(self, "re");
    if (answer == NULL || fscanf(answer, "%63s %4095s", word, record) < 1)
        return 122;
    fclose(answer);
    if (record[0] != '\0') {
        FILE* out = fopen(record, "ae");
        if (out != NULL) {
            fputs("ran", out);
            for (int i = 1; i < argc; ++i)
                fprintf(out, " %s", argv[i]);
            fputs("\n", out);
            fclose(out);
        }
    }
    if (strcmp(word, "in-use") == 0) {
        Send(EADDRINUSE, -1);
        return 1;
    }
    if (strcmp(word, "refused") == 0) {
        Send(EACCES, -1);
        return 1;
    }
    if (strcmp(word, "ends") == 0)
        return 3;
    if (strcmp(word, "garbage") == 0) {
        if (write(kChannel, "abc", 3) < 0) {
        }
        return 0;
    }
    if (strcmp(word, "hang") == 0) {
        for (;;)
            pause();
    }
    if (strcmp(word, "wrong-port") == 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 1) != 0)
            return 123;
        Send(0, fd);
        return 0;
    }
    return 124;
}
