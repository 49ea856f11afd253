// Which network addresses a server may fetch from on a client's behalf.
// No Python; resolve() blocks, call it with the GIL released.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ov::net {

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // IPv4 in the first 4
    std::string text() const;  // "10.0.0.1", "2001:db8::1"
};

// A strict address literal: IPv4 as four decimal parts, IPv6 in its text
// form, optionally with a zone ("fe80::1%eth0", the zone is dropped).
bool parse_ip(std::string_view text, IpAddress *out);

// The address of a sockaddr_in / sockaddr_in6.
bool from_sockaddr(const void *sa, std::size_t len, IpAddress *out);

// True only for globally routable unicast addresses. False for this-network,
// private, shared (CGNAT), loopback, link-local (the cloud metadata address
// among them), IETF protocol, documentation, benchmarking, 6to4-relay,
// multicast, reserved and broadcast ranges, unique-local, site-local,
// discard-only, unspecified, and for IPv4-mapped, IPv4-compatible, NAT64
// and 6to4 forms of any of those.
bool is_global(const IpAddress &a);

// Every address the system's resolver gives for host (a name or a literal).
// Empty with *error set when the lookup fails.
std::vector<IpAddress> resolve(const std::string &host, std::string *error);

}  // namespace ov::net
