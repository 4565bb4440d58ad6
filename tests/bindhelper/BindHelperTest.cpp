// gatewarden-bind run for real: what it binds, everything it refuses, and the caller's side that checks its answer.
#include "BindHelperClient.h"
#include "GatewardenProcess.h"
#include "PortLock.h"
#include "RunAsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kHelper = std::string(GW_TEST_BINARY_DIR) + "/gatewarden-bind";
constexpr int kPort = 843;

// PeerGone: a Unix stream socket whose other end is closed before the helper answers.
enum class Channel { UnixStream, Closed, Pipe, UnixDatagram, Udp, PeerGone };

struct Outcome {
    int exitStatus = -1;
    bool answered = false;
    std::int32_t error = 0;
    std::int32_t count = 0;
    std::vector<int> sockets;
    std::string stderrText;
};

// Runs the helper with words after its name, an empty environment and channel as its
// descriptor 3, and collects its answer.
Outcome RunHelper(const std::vector<std::string>& words, Channel channel = Channel::UnixStream)
{
    int pair[2] = {-1, -1};
    if (channel == Channel::Pipe)
        EXPECT_EQ(::pipe2(pair, O_CLOEXEC), 0);
    else if (channel == Channel::Udp)
        pair[1] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    else
        EXPECT_EQ(::socketpair(AF_UNIX, (channel == Channel::UnixDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0, pair), 0);
    int errors[2];
    EXPECT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    std::vector<std::string> all {"gatewarden-bind"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : all)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errors[1], 2);
        if (channel == Channel::Closed)
            ::close(3);
        else
            ::dup2(pair[1], 3);
        ::execve(kHelper.c_str(), argv.data(), environment);
        ::_exit(127);
    }
    ::close(errors[1]);
    if (pair[1] >= 0)
        ::close(pair[1]);
    if (channel == Channel::PeerGone) {
        ::close(pair[0]);
        pair[0] = -1;
    }
    // The answer is one small message and standard error a line: both wait in their buffers
    // once the helper has ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (pair[0] >= 0 && channel != Channel::Pipe && channel != Channel::Udp) {
        std::int32_t answer[2] = {0, 0};
        iovec part {answer, sizeof answer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 80)];
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) == sizeof answer) {
            outcome.answered = true;
            outcome.error = answer[0];
            outcome.count = answer[1];
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
                const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                    outcome.sockets.push_back(fd);
                }
            }
        }
    }
    if (pair[0] >= 0)
        ::close(pair[0]);
    char buffer[512];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        outcome.stderrText.append(buffer, static_cast<std::size_t>(n));
    ::close(errors[0]);
    return outcome;
}

// "127.0.0.1:843", "[::1]:843", "[::]:843" for a bound socket.
std::string LocalAddress(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "?";
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

bool Listening(int fd)
{
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting == 1;
}

// Whether this process could bind port 843 on every address itself (root, nothing else on it).
bool CanBind843Here()
{
    if (::geteuid() != 0)
        return false;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kPort);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

void CloseAll(const std::vector<int>& sockets)
{
    for (const int fd : sockets)
        ::close(fd);
}

} // namespace

// Anything but port 843 and numeric addresses is refused before a socket exists: exit 2, an
// answer with the reason and no socket, a line on standard error.
TEST(BindHelper, RefusesEveryOtherPortAndBadAddresses)
{
    const std::vector<std::string> tooMany(65, "127.0.0.1");
    struct Row {
        const char* name;
        std::vector<std::string> words;
        int error;
    };
    std::vector<Row> rows = {
        {"no port", {}, EINVAL},
        {"port 842", {"842"}, EINVAL},
        {"port 844", {"844"}, EINVAL},
        {"port 80", {"80"}, EINVAL},
        {"port 0", {"0"}, EINVAL},
        {"port 65536", {"65536"}, EINVAL},
        {"port 65536+843", {"66379"}, EINVAL},
        {"a word", {"http"}, EINVAL},
        {"empty", {""}, EINVAL},
        {"leading zero", {"0843"}, EINVAL},
        {"plus sign", {"+843"}, EINVAL},
        {"leading space", {" 843"}, EINVAL},
        {"trailing space", {"843 "}, EINVAL},
        {"trailing text", {"843x"}, EINVAL},
        {"a host name", {"843", "localhost"}, EINVAL},
        {"an address with a port", {"843", "127.0.0.1:843"}, EINVAL},
        {"a short IPv4 form", {"843", "127.1"}, EINVAL},
        {"IPv6 in brackets", {"843", "[::1]"}, EINVAL},
        {"an IPv6 scope", {"843", "::1%lo"}, EINVAL},
        {"an empty address", {"843", ""}, EINVAL},
        {"a bad address after a good one", {"843", "127.0.0.1", "bogus"}, EINVAL},
    };
    std::vector<std::string> many {"843"};
    many.insert(many.end(), tooMany.begin(), tooMany.end());
    rows.push_back({"65 addresses", many, E2BIG});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = RunHelper(row.words);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.error, row.error);
        EXPECT_EQ(outcome.count, 0);
        EXPECT_TRUE(outcome.sockets.empty());
        EXPECT_NE(outcome.stderrText.rfind("gatewarden-bind: ", 0), std::string::npos) << outcome.stderrText;
        CloseAll(outcome.sockets);
    }
}

// Descriptor 3 must be a Unix stream socket to the caller; anything else ends the helper at once.
TEST(BindHelper, RefusesAChannelThatIsNoUnixStream)
{
    const std::pair<const char*, Channel> rows[] = {
        {"closed", Channel::Closed}, {"a pipe", Channel::Pipe}, {"a UDP socket", Channel::Udp},
        {"a Unix datagram socket", Channel::UnixDatagram}};
    for (const auto& [name, channel] : rows) {
        SCOPED_TRACE(name);
        const Outcome outcome = RunHelper({"843"}, channel);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_FALSE(outcome.answered);
        EXPECT_NE(outcome.stderrText.find("descriptor 3"), std::string::npos) << outcome.stderrText;
    }
}

// Port 843 passes the checks and is bound, on every address or on those given; where this
// process may not bind it (not root) or something holds it, the system's reason comes back.
TEST(BindHelper, BindsPort843OnTheAddressesAsked)
{
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> bound;
        bool needsIPv6;
    };
    const Row rows[] = {
        {"every address", {"843"}, {"[::]:843"}, true},
        {"IPv4 loopback", {"843", "127.0.0.1"}, {"127.0.0.1:843"}, false},
        {"IPv6 loopback", {"843", "::1"}, {"[::1]:843"}, true},
        {"both loopbacks", {"843", "127.0.0.1", "::1"}, {"127.0.0.1:843", "[::1]:843"}, true},
    };
    const PortLock lock(kPort);
    const bool ipv6 = HasIPv6Loopback();
    const bool bindable = CanBind843Here();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsIPv6 && !ipv6)
            continue;
        const Outcome outcome = RunHelper(row.words);
        ASSERT_TRUE(outcome.answered) << outcome.stderrText;
        if (!bindable) {
            EXPECT_EQ(outcome.exitStatus, 1);
            EXPECT_TRUE(outcome.error == EACCES || outcome.error == EADDRINUSE) << outcome.error;
            EXPECT_TRUE(outcome.sockets.empty());
            continue;
        }
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_EQ(outcome.count, static_cast<std::int32_t>(row.bound.size()));
        std::vector<std::string> bound;
        for (const int fd : outcome.sockets) {
            EXPECT_TRUE(Listening(fd));
            bound.push_back(LocalAddress(fd));
        }
        EXPECT_EQ(bound, row.bound);
        CloseAll(outcome.sockets);
    }
    if (!bindable)
        std::printf("port 843 could not be bound here (not root, or in use): only the refusals were checked\n");
}

// Without root and without the capability the helper is an ordinary program: the kernel
// refuses and the helper passes that on.
TEST(BindHelper, WithoutTheCapabilityTheSystemRefuses)
{
    if (!CanSwitchUsers())
        GTEST_SKIP() << "needs root to run the helper as nobody";
    const int status = RunAsUser(NobodyUid(), NobodyGid(), [] {
        if (::access(kHelper.c_str(), X_OK) != 0)
            return 2;
        const Outcome outcome = RunHelper({"843", "127.0.0.1"});
        return outcome.answered && outcome.exitStatus == 1 && outcome.error == EACCES && outcome.sockets.empty() ? 0 : 1;
    });
    if (status == 2)
        GTEST_SKIP() << "nobody cannot run " << kHelper << " (a folder on the way is closed to other users)";
    EXPECT_EQ(status, 0);
}

// An answer that cannot reach the caller (it has gone) is a failure, said on standard error:
// the sockets bound were never handed over, and the caller must not read success from it.
TEST(BindHelper, AnAnswerThatCannotBeDeliveredFails)
{
    const PortLock lock(kPort);
    const bool bindable = CanBind843Here();
    struct Row {
        const char* name;
        std::vector<std::string> words;
        bool needsBinding;
        int exitStatus;
        std::string said;
    };
    const Row rows[] = {
        {"bound", {"843", "127.0.0.1"}, true, 1, "gatewarden-bind: could not hand the sockets over: Broken pipe\n"},
        {"refused", {"842"}, false, 2,
         "gatewarden-bind: the only port this helper binds is 843\ngatewarden-bind: could not give the caller its "
         "answer: Broken pipe\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsBinding && !bindable) {
            std::printf("port 843 could not be bound here (not root, or in use): the row '%s' is not tried\n", row.name);
            continue;
        }
        const Outcome outcome = RunHelper(row.words, Channel::PeerGone);
        EXPECT_EQ(outcome.exitStatus, row.exitStatus);
        EXPECT_EQ(outcome.stderrText, row.said);
    }
}

namespace {

// A folder with <base>/libexec/gatewarden/gatewarden-bind, a copy of the fake helper that
// answers as told, all the running user's and writable by it alone.
class HelperTree {
public:
    HelperTree()
    {
        std::filesystem::create_directories(Folder());
        std::filesystem::copy_file(GW_FAKE_BIND_HELPER, Helper());
        ::chmod(Helper().c_str(), 0755);
        for (const std::string& folder : {base_.File("libexec"), Folder()})
            ::chmod(folder.c_str(), 0755);
    }
    const std::string& Base() const { return base_.Path(); }
    std::string Folder() const { return base_.File("libexec/gatewarden"); }
    std::string Helper() const { return Folder() + "/gatewarden-bind"; }
    static constexpr const char* kRelative = "libexec/gatewarden/gatewarden-bind";
    // How the fake answers ("in-use", "refused", "ends", "garbage", "wrong-port").
    void Answer(const std::string& word) const { WriteBytes(Folder() + "/fake-answer", word + "\n"); }
    BindHelperClient::OpenedHelper Open(uid_t owner = ::geteuid()) const
    {
        const UniqueFd base(::open(Base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return BindHelperClient::OpenTrustedBelow(base.Get(), Base(), kRelative, owner);
    }

private:
    TempDir base_;
};

} // namespace

// The helper runs as the caller: only a file, and folders on the way, that belong to root
// (here: the running user) and that no one else may write are trusted; a link on the way is
// not followed. What is judged is what was opened.
TEST(BindHelperClient, TrustsOnlyFilesAndFoldersNoOneElseMayChange)
{
    using BindHelperClient::Trust;
    struct Row {
        const char* name;
        std::function<void(const HelperTree&)> change;
        Trust trust;
        std::string fault;  // "@" stands for the base folder
        bool otherOwner = false;
    };
    const std::string file = std::string("@/") + HelperTree::kRelative;
    const Row rows[] = {
        {"every part the owner's alone", [](const HelperTree&) {}, Trust::Trusted, ""},
        {"the file writable by its group", [](const HelperTree& t) { ::chmod(t.Helper().c_str(), 0775); },
         Trust::Untrusted, file + " may be written by its group"},
        {"the file writable by others", [](const HelperTree& t) { ::chmod(t.Helper().c_str(), 0757); },
         Trust::Untrusted, file + " may be written by other users"},
        {"its folder writable by its group", [](const HelperTree& t) { ::chmod(t.Folder().c_str(), 0775); },
         Trust::Untrusted, "@/libexec/gatewarden may be written by its group"},
        {"a sticky folder others may write", [](const HelperTree& t) { ::chmod((t.Base() + "/libexec").c_str(), 01777); },
         Trust::Untrusted, "@/libexec may be written by other users (sticky or not)"},
        {"a link on the way",
         [](const HelperTree& t) {
             std::filesystem::rename(t.Folder(), t.Base() + "/real");
             std::filesystem::create_directory_symlink(t.Base() + "/real", t.Folder());
         },
         Trust::Untrusted, "@/libexec/gatewarden is a link"},
        {"the file a link",
         [](const HelperTree& t) {
             std::filesystem::rename(t.Helper(), t.Folder() + "/real");
             std::filesystem::create_symlink(t.Folder() + "/real", t.Helper());
         },
         Trust::Untrusted, file + " is a link"},
        {"a folder in its place",
         [](const HelperTree& t) {
             std::filesystem::remove(t.Helper());
             std::filesystem::create_directory(t.Helper());
         },
         Trust::Untrusted, file + " is not a regular file"},
        {"a file in place of a folder",
         [](const HelperTree& t) {
             std::filesystem::remove_all(t.Folder());
             WriteBytes(t.Folder(), "");
         },
         Trust::Untrusted, "@/libexec/gatewarden is not a folder"},
        {"no file", [](const HelperTree& t) { std::filesystem::remove(t.Helper()); }, Trust::Missing,
         file + ": No such file or directory"},
        {"no folder", [](const HelperTree& t) { std::filesystem::remove_all(t.Folder()); }, Trust::Missing,
         "@/libexec/gatewarden: No such file or directory"},
        {"another owner's", [](const HelperTree&) {}, Trust::Untrusted, "@/libexec belongs to ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HelperTree tree;
        row.change(tree);
        const BindHelperClient::OpenedHelper opened = tree.Open(row.otherOwner ? ::geteuid() + 1 : ::geteuid());
        std::string fault = row.fault;
        if (const std::size_t at = fault.find('@'); at != std::string::npos)
            fault.replace(at, 1, tree.Base());
        EXPECT_EQ(opened.trust, row.trust);
        if (row.otherOwner)
            EXPECT_EQ(opened.fault.rfind(fault, 0), 0u) << opened.fault;
        else
            EXPECT_EQ(opened.fault, fault);
        EXPECT_EQ(opened.file.Get() >= 0, row.trust == Trust::Trusted);
    }
}

// Each way a helper can fail is told apart, for the error log and the status line alike.
TEST(BindHelperClient, SaysWhatCameOfTheHelper)
{
    using BindHelperClient::Outcome;
    struct Row {
        const char* name;
        std::string answer;  // the fake's word; empty: its file may not be run
        Outcome outcome;
        int error;
        std::string explained;  // "@" stands for the helper's path
    };
    const Row rows[] = {
        {"port in use", "in-use", Outcome::Refused, EADDRINUSE,
         "the bind helper @ could not open the port: Address already in use"},
        {"refused by the system", "refused", Outcome::Refused, EACCES,
         "the bind helper @ could not open the port: Permission denied"},
        {"ended without an answer", "ends", Outcome::NoAnswer, 0,
         "the bind helper @ did not answer: it ended with exit status 3 without an answer"},
        {"answered nonsense", "garbage", Outcome::NoAnswer, 0,
         "the bind helper @ did not answer: its answer was not understood"},
        {"a socket on another port", "wrong-port", Outcome::NoAnswer, 0,
         "the bind helper @ did not answer: its answer was not understood"},
        {"may not be run", "", Outcome::NotPermitted, EACCES,
         "this user may not run the bind helper @: only root and the members of group gatewarden may (" +
             BindHelperClient::JoinGroupCommand(::getuid()) + ", then log in again)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HelperTree tree;
        tree.Answer(row.answer.empty() ? "in-use" : row.answer);
        // Without any execute bit not even root may run it.
        if (row.answer.empty())
            ::chmod(tree.Helper().c_str(), 0644);
        const BindHelperClient::OpenedHelper opened = tree.Open();
        ASSERT_EQ(opened.trust, BindHelperClient::Trust::Trusted) << opened.fault;
        const BindHelperClient::Answer answer = BindHelperClient::Run(opened.file.Get(), {"127.0.0.1"});
        EXPECT_EQ(answer.outcome, row.outcome);
        EXPECT_EQ(answer.error, row.error);
        EXPECT_TRUE(answer.sockets.empty());
        std::string explained = row.explained;
        explained.replace(explained.find('@'), 1, tree.Helper());
        EXPECT_EQ(BindHelperClient::Explain(answer, tree.Helper()), explained);
    }
}

// What runs is the file that was judged: replacing the path afterwards changes nothing.
TEST(BindHelperClient, RunsTheFileItJudgedWhateverThePathNamesLater)
{
    const HelperTree tree;
    tree.Answer("in-use");
    const BindHelperClient::OpenedHelper opened = tree.Open();
    ASSERT_EQ(opened.trust, BindHelperClient::Trust::Trusted) << opened.fault;
    // The real helper in its place would refuse the address with EINVAL.
    std::filesystem::copy_file(kHelper, tree.Folder() + "/other");
    std::filesystem::rename(tree.Folder() + "/other", tree.Helper());
    const BindHelperClient::Answer answer = BindHelperClient::Run(opened.file.Get(), {"not-an-address"});
    EXPECT_EQ(answer.outcome, BindHelperClient::Outcome::Refused);
    EXPECT_EQ(answer.error, EADDRINUSE);
}

// The caller's side with the real helper: only listening sockets on port 843 are taken.
TEST(BindHelperClient, AcceptsOnlyListeningSocketsOnPort843)
{
    const UniqueFd helper(::open(kHelper.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(helper.Get(), 0);
    const PortLock lock(kPort);
    const bool bindable = CanBind843Here();
    const BindHelperClient::Answer answer = BindHelperClient::Run(helper.Get(), {"127.0.0.1"});
    if (bindable) {
        EXPECT_EQ(answer.outcome, BindHelperClient::Outcome::Bound);
        ASSERT_EQ(answer.sockets.size(), 1u);
        EXPECT_EQ(LocalAddress(answer.sockets[0]), "127.0.0.1:843");
        EXPECT_TRUE(Listening(answer.sockets[0]));
        EXPECT_EQ(::fcntl(answer.sockets[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
        EXPECT_EQ(answer.outcome, BindHelperClient::Outcome::Refused);
        EXPECT_TRUE(answer.error == EACCES || answer.error == EADDRINUSE) << answer.error;
        EXPECT_TRUE(answer.sockets.empty());
    }
    CloseAll(answer.sockets);
    // Brackets, as --listen allows them, are taken off before the helper sees the address.
    if (HasIPv6Loopback() && bindable) {
        const BindHelperClient::Answer six = BindHelperClient::Run(helper.Get(), {"[::1]"});
        ASSERT_EQ(six.sockets.size(), 1u);
        EXPECT_EQ(LocalAddress(six.sockets[0]), "[::1]:843");
        CloseAll(six.sockets);
    }
}

// A path that leads nowhere, or is not absolute, is never run.
TEST(BindHelperClient, RequestRunsNothingItCannotJudge)
{
    TempDir folder;
    const BindHelperClient::Answer missing = BindHelperClient::Request("/nonexistent-gatewarden/gatewarden-bind", {});
    EXPECT_EQ(missing.outcome, BindHelperClient::Outcome::Missing);
    EXPECT_EQ(missing.detail, "/nonexistent-gatewarden: No such file or directory");
    const BindHelperClient::Answer relative = BindHelperClient::Request("libexec/gatewarden-bind", {});
    EXPECT_EQ(relative.outcome, BindHelperClient::Outcome::Untrusted);
    EXPECT_EQ(relative.detail, "'libexec/gatewarden-bind' is not an absolute path");
}
