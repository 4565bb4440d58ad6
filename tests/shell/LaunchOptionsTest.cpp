// The command line read without a program run: usage errors, the words passed on, --listen, --probe's target and --timeout.
#include "LaunchOptions.h"
#include "Probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Prepends the program name as argv[0] and builds a null-terminated array pointing into the
// strings; arguments is taken by value, so those buffers live until the parse returns.
LaunchOptions Parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "gatewarden");
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // argc counts the words but not the trailing nullptr.
    return ParseLaunchOptions(static_cast<int>(arguments.size()), argv.data());
}

} // namespace

TEST(LaunchOptions, ProbeTargets)
{
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"", "127.0.0.1", 843},
        {"example.org", "example.org", 843},
        {"example.org:8843", "example.org", 8843},
        {":8843", "127.0.0.1", 8843},
        {"192.0.2.7", "192.0.2.7", 843},
        {"::1", "::1", 843},
        {"fe80::1:2", "fe80::1:2", 843},
        {"[::1]", "::1", 843},
        {"[::1]:8843", "::1", 8843},
        {"host:65535", "host", 65535},
        {"host:65536", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:-1", nullptr, 0},
        {"host:", nullptr, 0},
        {"[::1]8843", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[]:843", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProbeTarget target;
        std::string reason;
        const bool ok = ParseProbeTarget(c.text, target, reason);
        ASSERT_EQ(ok, c.host != nullptr) << reason;
        if (ok) {
            EXPECT_EQ(target.host, c.host);
            EXPECT_EQ(target.port, c.port);
        } else {
            // Every refused target must come with a reason.
            EXPECT_FALSE(reason.empty());
        }
    }
}

TEST(LaunchOptions, Seconds)
{
    struct Case {
        const char* text;
        double seconds;  // 0: refused
    };
    // Zero can mark refusal because "0" and "0.0" are themselves refused; exponents, commas, a
    // lone "." and the large "9999999" are refused too.
    for (const Case c : {Case {"5", 5.0}, Case {"0.25", 0.25}, Case {".5", 0.5}, Case {"2.", 2.0}, Case {"0", 0},
                         Case {"0.0", 0}, Case {"-1", 0}, Case {"1e3", 0}, Case {"1,5", 0}, Case {"", 0},
                         Case {".", 0}, Case {"9999999", 0}}) {
        SCOPED_TRACE(c.text);
        // The out value is compared only when parsing succeeds.
        double seconds = -1;
        EXPECT_EQ(ParseSeconds(c.text, seconds), c.seconds > 0);
        if (c.seconds > 0) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        }
    }
}

TEST(LaunchOptions, ListenProbeAndTheRest)
{
    // One --listen value may list several addresses separated by commas and spaces; both --listen
    // forms add to the same list, and brackets are kept as written.
    const LaunchOptions listen = Parse({"--listen", "127.0.0.1, ::1", "--listen=[::2]", "/VER", "--headless"});
    EXPECT_EQ(listen.error, "");
    EXPECT_EQ(listen.listen, std::vector<std::string>({"127.0.0.1", "::1", "[::2]"}));
    EXPECT_EQ(listen.arguments, std::vector<std::string>({"/VER"}));
    EXPECT_TRUE(listen.headless);

    // A probe without a target leaves the next option or switch alone.
    const LaunchOptions probe = Parse({"--probe", "--timeout=1.5", "/VER"});
    EXPECT_EQ(probe.error, "");
    EXPECT_TRUE(probe.probe);
    EXPECT_EQ(probe.probeTarget.host, "127.0.0.1");
    EXPECT_EQ(probe.probeTarget.port, 843);
    EXPECT_DOUBLE_EQ(probe.timeoutSeconds, 1.5);
    EXPECT_EQ(probe.arguments, std::vector<std::string>({"/VER"}));

    // A trailing comma yields an empty item, which is refused like any word that is not an
    // address.
    EXPECT_EQ(Parse({"--listen", "127.0.0.1,"}).error, "--listen: \"\" is not an IPv4 or IPv6 address");
    EXPECT_EQ(Parse({"--listen", "localhost"}).error, "--listen: \"localhost\" is not an IPv4 or IPv6 address");
}

TEST(LaunchOptions, UsageErrorsAndWordsThatPass)
{
    struct Row {
        std::vector<std::string> words;
        bool error;
        std::vector<std::string> passedOn;
    };
    // "--app-dir" takes the next word as its value, so "/VER" is not passed on; "--" ends option
    // parsing and passes what follows it unchanged.
    const Row rows[] = {
        {{"--app-dir"}, true, {}},
        {{"--app-dir="}, true, {}},
        {{"--bogus"}, true, {}},
        {{"--headless", "--verbose"}, true, {}},
        {{"/VERX", "-VER", "word"}, false, {"/VERX", "-VER", "word"}},
        {{"--app-dir", "/VER"}, false, {}},
        {{"--", "--anything"}, false, {"--anything"}},
    };
    for (const Row& row : rows) {
        const LaunchOptions options = Parse(row.words);
        EXPECT_EQ(!options.error.empty(), row.error) << row.words.front() << ": " << options.error;
        if (!row.error) {
            EXPECT_EQ(options.arguments, row.passedOn) << row.words.front();
        }
    }
}
