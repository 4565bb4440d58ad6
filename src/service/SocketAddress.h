// A TCP endpoint of either family: read from text, written as the activity lines name a peer.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

class SocketAddress {
public:
    // Every IPv6 address (with IPV6_V6ONLY off, every IPv4 address as well), or every IPv4 one.
    static SocketAddress AnyIPv6(std::int32_t port);
    static SocketAddress AnyIPv4(std::int32_t port);
    // A numeric IPv4 address, or an IPv6 one with or without brackets ("::1", "[::1]"); no
    // name lookup. False when text is neither.
    static bool FromText(const std::string& text, std::int32_t port, SocketAddress& out);

    // Dotted IPv4 for an IPv4 peer and for an IPv4-mapped IPv6 one ("::ffff:127.0.0.1" reads
    // "127.0.0.1"), the compressed form for any other IPv6 peer ("::1"); empty for another family.
    static std::string PeerText(const sockaddr_storage& peer);

    int Family() const { return storage_.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t Length() const { return length_; }
    // "127.0.0.1:843", "[::1]:843".
    std::string Text() const;

private:
    sockaddr_storage storage_ {};
    socklen_t length_ = 0;
};
