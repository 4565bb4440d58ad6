// Numeric addresses of both families to and from text, without name lookups.
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

// Narrows the port to 16 bits and puts it in network byte order, the form sin_port and sin6_port
// hold.
std::uint16_t PortBytes(std::int32_t port) { return htons(static_cast<std::uint16_t>(port)); }

// Dotted decimal of four address bytes, as inet_ntop writes it: every request names its
// client, and inet_ntop formats IPv4 through a printf.
std::string DottedQuad(const unsigned char* bytes)
{
    // At most fifteen characters (four three-digit bytes and three dots), so 16 holds any address.
    // No terminator is needed because the string is built from the range.
    char text[16];
    char* at = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *at++ = '.';
        const unsigned value = bytes[i];
        // Digits start at the first nonzero place: 205 gives "2", then 205/10%10 = 0 and "5",
        // while 7 gives just "7", so no leading zeros appear.
        if (value >= 100)
            *at++ = static_cast<char>('0' + value / 100);
        if (value >= 10)
            *at++ = static_cast<char>('0' + value / 10 % 10);
        *at++ = static_cast<char>('0' + value % 10);
    }
    return std::string(text, at);
}

} // namespace

SocketAddress SocketAddress::AnyIPv6(std::int32_t port)
{
    SocketAddress address;
    // storage_ starts zeroed, so flow info and scope id stay zero and only family, address and
    // port are set.
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage_);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = PortBytes(port);
    address.length_ = sizeof in6;
    return address;
}

SocketAddress SocketAddress::AnyIPv4(std::int32_t port)
{
    SocketAddress address;
    auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage_);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    in4.sin_port = PortBytes(port);
    address.length_ = sizeof in4;
    return address;
}

bool SocketAddress::FromText(const std::string& text, std::int32_t port, SocketAddress& out)
{
    SocketAddress address;
    auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage_);
    // IPv4 is tried first. out is assigned only on success, so it keeps its old value when false
    // is returned.
    if (::inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = PortBytes(port);
        address.length_ = sizeof in4;
        out = address;
        return true;
    }
    std::string bare = text;
    // Brackets come off only around something (size above 2): "[]" stays as it is and fails the
    // IPv6 parse.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage_);
    if (::inet_pton(AF_INET6, bare.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = PortBytes(port);
        address.length_ = sizeof in6;
        out = address;
        return true;
    }
    return false;
}

std::string SocketAddress::PeerText(const sockaddr_storage& peer)
{
    // Zero-filled, so a family other than the two gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET)
        return DottedQuad(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr));
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // The mapped IPv4 address is the last four of the sixteen bytes.
        if (IN6_IS_ADDR_V4MAPPED(&address))
            return DottedQuad(address.s6_addr + 12);
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

std::string SocketAddress::Text() const
{
    const std::string host = PeerText(storage_);
    std::uint16_t port = 0;
    if (storage_.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
    else if (storage_.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
    // An IPv4-mapped address is shown dotted but is still IPv6 on the wire.
    const bool bracketed = storage_.ss_family == AF_INET6 && host.find(':') != std::string::npos;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
