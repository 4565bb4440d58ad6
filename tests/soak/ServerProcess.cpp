// Starts the real executable headless for the soak and fault tests; small blocking client helpers.
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Looks up the executable to test. GW_GATEWARDEN, when set, wins over GW_BINARY_DIR; with neither
// set it throws, so a test fails at once instead of running something else.
std::string GatewardenExecutable()
{
    if (const char* exe = std::getenv("GW_GATEWARDEN"))
        return exe;
    if (const char* dir = std::getenv("GW_BINARY_DIR"))
        return std::string(dir) + "/gatewarden";
    throw std::runtime_error("set GW_GATEWARDEN or GW_BINARY_DIR");
}

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port stays zero from the value-initialised address, so bind lets the kernel pick a free
    // loopback port, and getsockname reads back which one it chose.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    // The socket is closed before returning so that the server can bind the same port afterwards.
    close(fd);
    return ntohs(a.sin_port);
}

std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text;
    // Example: {{"listenport", "843"}, {"policy", "<p/>"}} becomes
    // "listenport=843\r\npolicy=<p/>\r\n"; an empty list gives an empty string.
    for (const auto& [key, value] : entries)
        text += key + "=" + value + "\r\n";
    return text;
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, not an exception.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The check after the write also catches a file that could not be opened, because a failed
    // open leaves the stream failed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

long CountLines(const std::string& path, const std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    long n = 0;
    // Counts lines that contain the text anywhere in them. A missing file reads no lines and gives
    // 0.
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options))
{
    if (options_.workDir.empty())
        options_.workDir = options_.appDir;
    const std::string runtime = options_.workDir + "/run";
    // The mkdir result is ignored, so a "run" folder left by an earlier server in the same workDir
    // is simply reused.
    mkdir(runtime.c_str(), 0700);
    if (!options_.runAs.empty()) {
        passwd* pw = getpwnam(options_.runAs.c_str());
        if (pw == nullptr)
            throw std::runtime_error("no user " + options_.runAs);
        // With runAs set, the server runs as that user and needs to own the 0700 runtime folder to
        // use it.
        if (chown(runtime.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("chown " + runtime);
    }
    std::string exe = GatewardenExecutable();
    if (!options_.runAs.empty()) {
        // The build folder may lie where the other user cannot reach (a clone under /root): run a copy.
        const std::string bin = options_.workDir + "/bin";
        mkdir(bin.c_str(), 0755);
        std::filesystem::copy_file(exe, bin + "/gatewarden", std::filesystem::copy_options::overwrite_existing);
        exe = bin + "/gatewarden";
        chmod(exe.c_str(), 0755);
    }
    std::vector<std::string> args;
    if (!options_.runAs.empty()) {
        // The group is taken to have the user's name, except for "nobody", whose group is
        // "nogroup".
        const std::string group = options_.runAs == "nobody" ? "nogroup" : options_.runAs;
        args = {"setpriv", "--reuid=" + options_.runAs, "--regid=" + group, "--clear-groups", "--"};
    }
    for (const std::string& a : {exe, std::string("--headless"), std::string("--app-dir"), options_.appDir})
        args.push_back(a);

    const std::string out = options_.workDir + "/stdout.txt";
    const std::string err = options_.workDir + "/stderr.txt";
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    // In the child, the output files are opened before chdir, so a relative workDir resolves
    // against the test's current directory. Exit code 126 reports failed setup, and 127 a failed
    // exec; Stop returns either as part of the waitpid status.
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int n = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0 || chdir(options_.workDir.c_str()) != 0)
            _exit(126);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Nothing of ours leaks into the server's descriptor count.
        close_range(3, ~0U, 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // argv points into the child's own copy of args, which stays valid until execvp replaces
        // the process image.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

ServerProcess::~ServerProcess()
{
    if (Running())
        Kill();
}

bool ServerProcess::Running()
{
    if (reaped_)
        return false;
    // Once the child is reaped, status_ holds its exit status and later calls never call waitpid
    // on that pid again.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_)
        reaped_ = true;
    return !reaped_;
}

bool ServerProcess::WaitListening(int port, std::chrono::milliseconds deadline)
{
    return WaitFor(
        [&] {
            // When the process has ended, the wait stops early, and the Running() check after
            // WaitFor turns that into false.
            if (!Running())
                return true;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        },
        deadline) &&
           Running();
}

void ServerProcess::Signal(int signal)
{
    if (Running())
        ::kill(pid_, signal);
}

int ServerProcess::Stop(std::chrono::milliseconds deadline)
{
    Signal(SIGTERM);
    // Polls every 50 ms. A server that ignores SIGTERM for the whole deadline is killed, and its
    // status then shows SIGKILL rather than an exit code.
    if (!WaitFor([&] { return !Running(); }, deadline))
        Kill();
    return status_;
}

void ServerProcess::Kill()
{
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    // The blocking waitpid reaps the child, so Running() is false as soon as Kill returns.
    waitpid(pid_, &status_, 0);
    reaped_ = true;
}

long ServerProcess::OpenDescriptors() const
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!dir)
        return -1;
    long n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

std::string ServerProcess::DescriptorList() const
{
    const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    std::string list;
    std::error_code ignored;
    // The error_code overloads keep a descriptor that closes mid-listing from throwing; a missing
    // folder gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        list += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ignored).string() + "\n";
    return list;
}

long ServerProcess::RssKb() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string ServerProcess::StdErr() const { return FileBytes(options_.workDir + "/stderr.txt"); }
std::string ServerProcess::StdOut() const { return FileBytes(options_.workDir + "/stdout.txt"); }

bool Exchange(int port, const std::string& bytes, std::string& reply, std::chrono::milliseconds deadline)
{
    reply.clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    bool ok = false;
    for (;;) {
        // The remaining time is recomputed on each pass, so the deadline covers the whole read.
        // For example, with 10 s allowed and 3 s already spent, poll waits at most 7000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            // An orderly close (recv returns 0) counts as a complete reply, even one with no NUL;
            // an error does not.
            ok = got == 0;
            break;
        }
        reply.append(buf, static_cast<std::size_t>(got));
        // Reading stops at the first NUL, but bytes that came after it in the same recv stay in
        // the reply.
        if (reply.find('\0') != std::string::npos) {
            ok = true;
            break;
        }
    }
    close(fd);
    return ok;
}
