// Both address families on one socket, the IPv4 fallback, --listen, and --check on the addresses.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

using namespace std::string_literals;

namespace {

// Returns true only when the connection opens, the request goes out and the whole reply equals
// "<p/>" with its NUL. The s suffix makes string literals whose length counts the embedded NUL;
// without it both strings would stop short of their terminator.
bool PolicyComesBack(int port, const std::string& host)
{
    TestClient client(port, host);
    return client.Connected() && client.Send("<policy-file-request/>\0"s) && client.ReadReply() == "<p/>\0"s;
}

} // namespace

TEST(Network, OneSocketServesBothLoopbacksAndNamesThemPlainly)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=<p/>"});
    ASSERT_TRUE(server.StartAndWait());
    EXPECT_TRUE(PolicyComesBack(server.Port(), "127.0.0.1"));
    // The "] " before and "\r\n" after pin the whole address, so only the plain dotted form
    // matches.
    ASSERT_TRUE(server.WaitForLog("] Policy Requested (127.0.0.1)\r\n"));
    // An IPv4 client of the IPv6 socket is named as before, never "::ffff:127.0.0.1".
    EXPECT_EQ(server.ActivityLog().find("::ffff:"), std::string::npos);
    // The IPv4 checks above have already run and count; the skip covers only the ::1 part below.
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6: the ::1 case is skipped";
    EXPECT_TRUE(PolicyComesBack(server.Port(), "::1"));
    // The second argument asks for two "Policy Requested" lines, one per connection, so the
    // snapshot read next holds the ::1 line as well.
    ASSERT_TRUE(server.WaitForLog("] Policy Requested (", 2));
    const std::string log = server.ActivityLog();
    // Exactly one line for each address shows that each connection was logged once and under its
    // own family.
    EXPECT_EQ(CountOf(log, "] Policy Requested (127.0.0.1)\r\n"), 1u) << log;
    EXPECT_EQ(CountOf(log, "] Policy Requested (::1)\r\n"), 1u) << log;
}

TEST(Network, WithoutIPv6ItServesIPv4AloneWithoutAWord)
{
    GatewardenProcess server;
    server.WriteSettings({"policy=<p/>"});
    // Set before the start so that this run comes up without IPv6.
    server.WithoutIPv6();
    ASSERT_TRUE(server.StartAndWait());
    EXPECT_TRUE(PolicyComesBack(server.Port(), "127.0.0.1"));
    ASSERT_TRUE(server.WaitForLog("] Policy Requested (127.0.0.1)"));
    // Only a machine that has ::1 can show that nothing listens there; elsewhere the refused
    // connection would prove nothing.
    if (HasIPv6Loopback()) {
        EXPECT_FALSE(TestClient(server.Port(), "::1").Connected());
    }
    // No message box, no error line: a machine without IPv6 is no fault.
    EXPECT_EQ(server.Stderr(), "");
    // On failure the stream operator prints the error log's text, to show what was written.
    EXPECT_FALSE(PathExists(server.AppDir() + "/ERROR.LOG")) << server.ErrorLog();
    EXPECT_TRUE(server.Running());
}

TEST(Network, ListenOptionBindsTheGivenAddressesOnly)
{
    const bool ipv6 = HasIPv6Loopback();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool ipv4;
        bool ipv6;
    };
    const std::string name = GatewardenProcess::Name();
    const Case cases[] = {
        {"IPv4 loopback", {"--listen", "127.0.0.1"}, true, false},
        {"IPv6 loopback", {"--listen=::1"}, false, true},
        {"comma-separated", {"--listen", "127.0.0.1, ::1"}, true, true},
        {"repeated", {"--listen", "::1", "--listen", "127.0.0.1"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases needing IPv6 are skipped one by one with a printed note rather than GTEST_SKIP, so
        // the remaining cases still run.
        if (c.ipv6 && !ipv6) {
            std::cout << "skipped " << c.name << ": this machine has no IPv6\n";
            continue;
        }
        GatewardenProcess server;
        server.WriteSettings({"policy=<p/>"});
        std::vector<std::string> arguments = {"--headless"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_TRUE(server.StartAndWait(arguments));
        EXPECT_EQ(PolicyComesBack(server.Port(), "127.0.0.1"), c.ipv4);
        // On a machine with ::1 the IPv6 side is checked for every case, so "IPv4 loopback" must
        // leave ::1 refusing.
        if (ipv6) {
            EXPECT_EQ(PolicyComesBack(server.Port(), "::1"), c.ipv6);
        }
        EXPECT_EQ(server.Stderr(), "");
    }
}

TEST(Network, AnAddressThatCannotBeBound)
{
    // 192.0.2.1 is a documentation address, on no machine.
    GatewardenProcess server;
    server.WriteSettings();
    // The start is required to succeed; the bind failure is expected on stderr and in the error
    // log instead.
    ASSERT_TRUE(server.StartAndWait({"--headless", "--listen", "127.0.0.1,192.0.2.1"}));
    EXPECT_TRUE(server.WaitForStderr("The listen port is being used by another application."));
    // Polled, so an error-log line written after the stderr message is still found; the message
    // names the failing address and the server's port.
    EXPECT_TRUE(WaitUntil([&] {
        return server.ErrorLog().find("OpenListenPort - Cannot assign requested address (192.0.2.1 port " +
                                      std::to_string(server.Port()) + ")") != std::string::npos;
    })) << server.ErrorLog();
    // All or nothing: the address that could be bound is not left open alone.
    EXPECT_FALSE(TestClient(server.Port()).Connected());

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // The exit code expected: 1 for an address that cannot be bound, 0 for one that can, 2 for
        // arguments that are not understood.
        int status;
        const char* expected;
    };
    const std::string name = GatewardenProcess::Name();
    const Case cases[] = {
        {"not on this machine", {"--check", "--listen", "192.0.2.1"}, 1,
         "--listen 192.0.2.1: error: cannot be bound: Cannot assign requested address"},
        {"on this machine", {"--check", "--listen", "127.0.0.1"}, 0, "listening: 127.0.0.1\n"},
        {"not an address", {"--check", "--listen", "example.org"}, 2,
         ": --listen: \"example.org\" is not an IPv4 or IPv6 address"},
        {"no value", {"--listen"}, 2, ": --listen needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No settings file: the default policy, which is sound.
        GatewardenProcess check;
        check.Start(c.arguments);
        EXPECT_EQ(check.WaitForExit(), c.status);
        // Status 2 messages begin with the program name, e.g. Name() + ": --listen needs a value".
        const std::string expected = c.status == 2 ? name + c.expected : c.expected;
        // The text is searched in stdout and stderr joined, so the case need not name the stream
        // it comes on.
        EXPECT_NE((check.Stdout() + check.Stderr()).find(expected), std::string::npos)
            << check.Stdout() << check.Stderr();
        // A check alone writes no Gatewarden.log into the folder.
        EXPECT_FALSE(PathExists(check.AppDir() + "/Gatewarden.log"));
    }
}
