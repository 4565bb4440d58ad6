// A client's address as the activity lines name it: the same text inet_ntop gives.
#include "SocketAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>

namespace {

// Only the family and the address are set in the zeroed storage; the port stays zero, and the text
// compared below carries no port.
sockaddr_storage IPv4(std::uint32_t hostOrder)
{
    sockaddr_storage storage {};
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(hostOrder);
    return storage;
}

// If inet_pton rejects the text, the current test fails with that text named, but the storage is
// still returned with an all-zero address.
sockaddr_storage IPv6(const char* text)
{
    sockaddr_storage storage {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    return storage;
}

// The reference text is inet_ntop on the same host-order number, turned into network order just as
// IPv4() does.
std::string SystemText(std::uint32_t hostOrder)
{
    const in_addr address {htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

TEST(PeerText, IPv4AsTheSystemWritesIt)
{
    // Every digit count in every position, then a spread of addresses.
    for (const std::uint32_t address : {0x00000000u, 0xFFFFFFFFu, 0x0A006409u, 0x0114FF00u, 0x7F000001u, 0x63646509u})
        EXPECT_EQ(SocketAddress::PeerText(IPv4(address)), SystemText(address));
    // A fixed seed gives the same 20000 addresses on every run, so a failure names a repeatable
    // address, printed in hex.
    std::mt19937 random(843);
    for (int i = 0; i < 20000; ++i) {
        const auto address = static_cast<std::uint32_t>(random());
        ASSERT_EQ(SocketAddress::PeerText(IPv4(address)), SystemText(address)) << std::hex << address;
    }
}

TEST(PeerText, IPv6AndMappedIPv4)
{
    // A v4-mapped IPv6 address is written in dotted IPv4 form, even when it is all zeros. Other
    // IPv6 addresses keep inet_ntop's compressed form.
    EXPECT_EQ(SocketAddress::PeerText(IPv6("::ffff:192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(SocketAddress::PeerText(IPv6("::ffff:0.0.0.0")), "0.0.0.0");
    EXPECT_EQ(SocketAddress::PeerText(IPv6("::1")), "::1");
    EXPECT_EQ(SocketAddress::PeerText(IPv6("2001:db8::a:0:1")), "2001:db8::a:0:1");
    // Storage with no family set gives an empty text.
    EXPECT_EQ(SocketAddress::PeerText(sockaddr_storage {}), "");
}

} // namespace
