// --status against what it may meet at the socket: nothing, nobody listening, an instance that says nothing, one that answers.
#include "AppPaths.h"
#include "LocalSocket.h"
#include "ShellTestSupport.h"
#include "StatusQuery.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The messages name the program as it was started: here, the test binary.
const std::string kNone = AppPaths::ExecutableName() + ": no running instance answered\n";
const std::string kSilent = AppPaths::ExecutableName() + ": the running instance did not answer\n";

// What stands at the socket's path while --status asks: it may answer from a thread of its own.
struct Instance {
    UniqueFd listening = UniqueFd();
    std::vector<UniqueFd> held = {};
    std::function<void(int listener)> serve = nullptr;
};

struct StatusCase {
    const char* name;
    std::function<Instance(const std::string& path)> make;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }

// Takes one connection, reads its request, writes reply (may be empty) and closes.
std::function<void(int)> AnswerOnce(std::string reply)
{
    return [reply](int listener) {
        UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        char request[64];
        [[maybe_unused]] const ssize_t n = ::recv(client.Get(), request, sizeof request, 0);
        if (!reply.empty())
            [[maybe_unused]] const ssize_t sent = ::send(client.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    };
}

const StatusCase kStatusCases[] = {
    {"NoSocket", [](const std::string&) { return Instance {}; }, 1, "", kNone},
    {"NobodyListensOnTheSocketFile", [](const std::string& path) { return Instance {LocalSocketAt(path, -1), {}, {}}; }, 1,
     "", kNone},
    {"ConnectedButNeverAccepted", [](const std::string& path) { return Instance {LocalSocketAt(path, 4), {}, {}}; }, 1, "",
     kSilent},
    // A backlog already full: the connect itself waits, no longer than the deadline.
    {"BacklogFull",
     [](const std::string& path) {
         Instance instance {LocalSocketAt(path, 0), {}, {}};
         instance.held.push_back(ConnectLocal(path));
         return instance;
     },
     1, "", kSilent},
    {"ClosedWithoutAnAnswer",
     [](const std::string& path) { return Instance {LocalSocketAt(path, 4), {}, AnswerOnce("")}; }, 1, "", kSilent},
    {"Answers",
     [](const std::string& path) { return Instance {LocalSocketAt(path, 4), {}, AnswerOnce("listening=1\nport=843\n")}; }, 0,
     "listening=1\nport=843\n", ""},
};

class StatusQuery : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusQuery, TellsNoInstanceFromOneThatDidNotAnswer)
{
    const StatusCase& row = GetParam();
    TempDir runtime;
    ASSERT_EQ(::chmod(runtime.Path().c_str(), 0700), 0);
    ScopedVariable variable("XDG_RUNTIME_DIR", runtime.Path());
    Instance instance = row.make(runtime.File("gatewarden.sock"));
    std::thread server;
    if (instance.serve)
        server = std::thread(instance.serve, instance.listening.Get());
    std::ostringstream out;
    std::ostringstream err;
    // No service's folder to fall back on; a short deadline for the cases that wait it out.
    EXPECT_EQ(RunStatusQuery(out, err, "", 500ms), row.status);
    if (server.joinable())
        server.join();
    EXPECT_EQ(out.str(), row.out);
    EXPECT_EQ(err.str(), row.err);
}

INSTANTIATE_TEST_SUITE_P(Shell, StatusQuery, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& row) { return row.param.name; });

} // namespace
