// The listening sockets on loopback: refusals with the system's reason, one socket per address, passed sockets, pausing.
#include "Listener.h"

#include "GatewardenError.h"
#include "SocketAddress.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sockettest::ConnectTo;
using sockettest::ListenOn;
using sockettest::LocalPort;
using sockettest::RunUntil;


// Whether this machine routes an address of 127/8 other than 127.0.0.1 to itself.
bool LoopbackAddressUsable(const char* address) { return ListenOn(address).Get() >= 0; }

class ListenerTest : public ::testing::Test {
protected:
    // Opens on a port the system has just reported free. Another program may take it meanwhile,
    // so a port found in use is given up for another; 0 when none could be had.
    std::int32_t OpenOnFreePort()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::uint16_t port = LocalPort(ListenOn().Get());
            listener_.SetPort(port);
            try {
                listener_.Open();
                return port;
            } catch (const GatewardenError& error) {
                if (std::strstr(error.what(), std::strerror(EADDRINUSE)) == nullptr)
                    throw;
            }
        }
        return 0;
    }

    // Every request is taken at once, as the service does.
    void OnRequest(std::size_t socket)
    {
        requests_.push_back(socket);
        if (auto accepted = listener_.Accept(socket))
            accepted_.push_back(std::move(*accepted));
    }

    EventLoop loop_;
    std::vector<std::size_t> requests_;
    std::vector<Listener::Accepted> accepted_;
    Listener listener_ {loop_, [this](std::size_t socket) { OnRequest(socket); }};
};

// Dotted also on a socket of both families, where the address reads "::ffff:127.0.0.1".
std::string LocalAddress(int fd)
{
    sockaddr_storage where {};
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    return SocketAddress::PeerText(where);
}

// --- refusals ------------------------------------------------------------------------------

class TakenPort : public ListenerTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TakenPort, RefusedWithTheSystemsReason)
{
    const UniqueFd taken = ListenOn();
    ASSERT_GE(taken.Get(), 0);
    const std::uint16_t port = LocalPort(taken.Get());
    listener_.SetAddresses(GetParam());
    listener_.SetPort(port);
    try {
        listener_.Open();
        FAIL() << "opened a port that is in use";
    } catch (const GatewardenError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find(std::strerror(EADDRINUSE)), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    }
    EXPECT_FALSE(listener_.IsOpen());
    EXPECT_FALSE(listener_.ListeningAsSet());
}

INSTANTIATE_TEST_SUITE_P(Addresses, TakenPort,
                         ::testing::Values(std::vector<std::string> {}, std::vector<std::string> {"127.0.0.1"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& row) {
                             return std::string(row.param.empty() ? "EveryAddress" : "Loopback");
                         });

class PortOutOfRange : public ListenerTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(PortOutOfRange, RefusedWithoutBinding)
{
    listener_.SetAddresses({"127.0.0.1"});
    listener_.SetPort(GetParam());
    try {
        listener_.Open();
        FAIL() << "opened port " << GetParam();
    } catch (const GatewardenError& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(GetParam())), std::string::npos) << error.what();
    }
    EXPECT_FALSE(listener_.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Ports, PortOutOfRange, ::testing::Values(0, -1, 65536, INT32_MIN, INT32_MAX));

// --- where it listens ----------------------------------------------------------------------

struct AddressCase {
    const char* name;
    friend void PrintTo(const AddressCase& row, std::ostream* out) { *out << row.name; }
    std::vector<std::string> addresses;
    // Connected to in this order; each request must come on the socket of the same position.
    std::vector<std::pair<const char*, std::size_t>> clients;
    const char* notListening;  // an address the listener must not answer on, or null
};

class Addresses : public ListenerTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(Addresses, EachRequestComesOnTheSocketOfItsAddress)
{
    const AddressCase& c = GetParam();
    for (const std::string& address : c.addresses) {
        if (!LoopbackAddressUsable(address.c_str()))
            GTEST_SKIP() << address << " is not an address of this machine";
    }
    listener_.SetAddresses(c.addresses);
    const std::int32_t port = OpenOnFreePort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listener_.ListeningAsSet());

    std::vector<UniqueFd> clients;
    for (const auto& [address, socket] : c.clients) {
        clients.push_back(ConnectTo(static_cast<std::uint16_t>(port), address));
        ASSERT_GE(clients.back().Get(), 0) << address << ": " << std::strerror(errno);
        ASSERT_TRUE(RunUntil(loop_, [&] { return accepted_.size() == clients.size(); })) << address;
        EXPECT_EQ(requests_.back(), socket) << address;
        EXPECT_EQ(LocalAddress(accepted_.back().fd.Get()), address);
        // The client's own address as the activity lines show it: dotted, never IPv4-mapped.
        EXPECT_EQ(accepted_.back().peer, LocalAddress(clients.back().Get()));
    }
    if (c.notListening != nullptr) {
        EXPECT_LT(ConnectTo(static_cast<std::uint16_t>(port), c.notListening).Get(), 0) << c.notListening;
    }
}

const AddressCase kAddressCases[] = {
    {"EveryAddress", {}, {{"127.0.0.1", 0}}, nullptr},
    {"TwoAddresses", {"127.0.0.1", "127.0.0.2"}, {{"127.0.0.2", 1}, {"127.0.0.1", 0}}, "127.0.0.3"},
};

INSTANTIATE_TEST_SUITE_P(Sets, Addresses, ::testing::ValuesIn(kAddressCases),
                         sockettest::ByName());

TEST_F(ListenerTest, ListeningAsSetFollowsThePortAndAddressesSetSinceOpening)
{
    EXPECT_FALSE(listener_.ListeningAsSet());
    listener_.SetAddresses({"127.0.0.1"});
    const std::int32_t port = OpenOnFreePort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listener_.ListeningAsSet());

    listener_.SetPort(port == 65535 ? port - 1 : port + 1);
    EXPECT_FALSE(listener_.ListeningAsSet()) << "another port set";
    listener_.SetPort(port);
    EXPECT_TRUE(listener_.ListeningAsSet());
    listener_.SetAddresses({"127.0.0.1", "127.0.0.2"});
    EXPECT_FALSE(listener_.ListeningAsSet()) << "other addresses set";
    listener_.SetAddresses({"127.0.0.1"});
    EXPECT_TRUE(listener_.ListeningAsSet());
    EXPECT_THROW(listener_.Open(), GatewardenError) << "opened twice";

    listener_.Close();
    EXPECT_FALSE(listener_.IsOpen());
    EXPECT_FALSE(listener_.ListeningAsSet());
    // Closed means the port is free: a socket of this test can take it.
    EXPECT_GE(ListenOn("127.0.0.1", static_cast<std::uint16_t>(port)).Get(), 0);
}

// --- passed sockets and pausing ------------------------------------------------------------

TEST_F(ListenerTest, APassedSocketServesAndOutlivesClose)
{
    UniqueFd passed = ListenOn();
    ASSERT_GE(passed.Get(), 0);
    const std::uint16_t port = LocalPort(passed.Get());
    const int fd = passed.Release();
    listener_.Adopt({fd});
    // Where the settings point does not matter for a passed socket.
    listener_.SetPort(1);
    listener_.Open();
    EXPECT_TRUE(listener_.ListeningAsSet());

    // Handed over blocking: accepting with nothing waiting must not wait.
    ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(listener_.Accept(0).has_value());

    const UniqueFd first = ConnectTo(port);
    ASSERT_TRUE(RunUntil(loop_, [&] { return accepted_.size() == 1; }));

    listener_.Close();
    EXPECT_FALSE(listener_.IsOpen());
    ASSERT_NE(::fcntl(fd, F_GETFD), -1) << "a passed socket was closed";
    // Still listening: a request waits in its backlog until the listener opens again.
    const UniqueFd second = ConnectTo(port);
    ASSERT_GE(second.Get(), 0) << std::strerror(errno);
    listener_.Open();
    ASSERT_TRUE(RunUntil(loop_, [&] { return accepted_.size() == 2; }));
    EXPECT_EQ(requests_, (std::vector<std::size_t> {0, 0}));
}

TEST_F(ListenerTest, PausedRequestsWaitInTheBacklogUntilResumed)
{
    listener_.SetAddresses({"127.0.0.1"});
    const std::int32_t port = OpenOnFreePort();
    ASSERT_NE(port, 0);
    listener_.Pause();
    EXPECT_TRUE(listener_.Paused());

    // On loopback the request is in the backlog by the time connect returns.
    const UniqueFd client = ConnectTo(static_cast<std::uint16_t>(port));
    ASSERT_GE(client.Get(), 0);
    for (int pass = 0; pass < 3; ++pass)
        loop_.RunOnce(0);
    EXPECT_TRUE(requests_.empty()) << "a request came while paused";

    listener_.Resume();
    EXPECT_FALSE(listener_.Paused());
    ASSERT_TRUE(RunUntil(loop_, [&] { return accepted_.size() == 1; }));
    EXPECT_EQ(accepted_.front().peer, "127.0.0.1");
    // Resuming what is not paused changes nothing.
    listener_.Resume();
    EXPECT_TRUE(listener_.IsOpen());
}

} // namespace
