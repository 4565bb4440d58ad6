// The real gatewarden executable run headless for the soak and fault tests, and what /proc tells about it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

// The executable under test: $GW_GATEWARDEN, else $GW_BINARY_DIR/gatewarden.
std::string GatewardenExecutable();

// A loopback port that was free a moment ago.
int FreePort();

// A settings file body: each {key, value} as key=value, CR LF after each line.
std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& entries);

struct ServerOptions {
    std::string appDir;
    // The current directory (the error logs land there), stdout.txt, stderr.txt and the runtime folder
    // "run" of the single-instance lock; empty: appDir.
    std::string workDir;
    // Run as this user through setpriv (empty: as ourselves).
    std::string runAs;
};

class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // True while the process has not ended.
    bool Running();
    // Waits until a connection to the port succeeds.
    bool WaitListening(int port, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void Signal(int signal);
    // SIGTERM, then SIGKILL after the deadline; answers the exit status as waitpid gives it.
    int Stop(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    void Kill();

    long OpenDescriptors() const;
    // "fd -> target" for each open descriptor, one a line.
    std::string DescriptorList() const;
    long RssKb() const;
    std::string StdErr() const;
    std::string StdOut() const;

private:
    ServerOptions options_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// One request on a fresh connection: sends `bytes`, reads to the first NUL or to the close.
// Answers false when the connection fails or the deadline passes.
bool Exchange(int port, const std::string& bytes, std::string& reply,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Polls `condition` every 50 ms until it holds or the deadline passes.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec ts {0, 50 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

std::string FileBytes(const std::string& path);
void PutFile(const std::string& path, const std::string& bytes);
// Lines of the activity log that contain `text`.
long CountLines(const std::string& path, const std::string& text);
