/*
 * Decides whether an IP address is globally routable and makes IpAddress values from text, socket
 * addresses and name lookups. is_global tests the address bytes against tables of prefixes that
 * are not globally routable; IPv6 forms carrying an IPv4 address (mapped, the NAT64 well-known
 * prefix, 6to4) are judged by that IPv4 address. resolve turns a host name into its distinct
 * addresses, each ready to pass to is_global.
 */
#include "core/net_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ov::net {
namespace {

// A prefix of `bits` leading bits; bytes past it are zero and never compared.
struct Range {
    unsigned char prefix[16];
    int bits;
};

bool in_range(const unsigned char *addr, const unsigned char *prefix, int bits) {
    int whole = bits / 8, rest = bits % 8;
    if (std::memcmp(addr, prefix, whole) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (addr[whole] & mask) == (prefix[whole] & mask);
}

// IPv4 ranges that are not globally routable.
const Range kV4Blocked[] = {
    {{0}, 8},                     // this network
    {{10}, 8},                    // private
    {{100, 64}, 10},              // shared address space (CGNAT)
    {{127}, 8},                   // loopback
    {{169, 254}, 16},             // link-local, cloud metadata
    {{172, 16}, 12},              // private
    {{192, 0, 0}, 24},            // IETF protocol assignments
    {{192, 0, 2}, 24},            // documentation
    {{192, 88, 99}, 24},          // 6to4 relay anycast
    {{192, 168}, 16},             // private
    {{198, 18}, 15},              // benchmarking
    {{198, 51, 100}, 24},         // documentation
    {{203, 0, 113}, 24},          // documentation
    {{224}, 4},                   // multicast
    {{240}, 4},                   // reserved, broadcast
};

// An address in a listed range is not global; any other IPv4 address is.
bool v4_global(const unsigned char *a) {
    for (const auto &r : kV4Blocked)
        if (in_range(a, r.prefix, r.bits)) return false;
    return true;
}

// IPv6 ranges inside 2000::/3 that are not globally routable.
const Range kV6Blocked[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments (Teredo among them)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x3f, 0xff}, 20},              // documentation
};

// ::ffff:0:0/96 (IPv4-mapped); kNat64 is 64:ff9b::/96, the well-known NAT64 prefix. Both carry the
// IPv4 address in the last four bytes.
const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

bool v6_global(const unsigned char *a) {
    // Forms that carry an IPv4 address: judged by that address.
    if (std::memcmp(a, kMapped, 12) == 0) return v4_global(a + 12);
    // These tests come before the 2000::/3 test below, which would refuse the mapped and NAT64
    // forms outright since they start with zero bytes; 6to4 carries its IPv4 address in bytes 2 to
    // 5.
    if (std::memcmp(a, kNat64, 12) == 0) return v4_global(a + 12);
    if (a[0] == 0x20 && a[1] == 0x02) return v4_global(a + 2);  // 6to4
    // Global unicast is 2000::/3; everything else (unspecified, loopback,
    // IPv4-compatible, local-use NAT64, discard-only, unique-local,
    // link-local, site-local, multicast, reserved) is not.
    if ((a[0] & 0xe0) != 0x20) return false;
    for (const auto &r : kV6Blocked)
        if (in_range(a, r.prefix, r.bits)) return false;
    return true;
}

}  // namespace

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    // An unset or unknown family makes inet_ntop fail, giving "".
    if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return "";
    return buf;
}

bool parse_ip(std::string_view text, IpAddress *out) {
    std::string s(text);
    IpAddress a;
    // Dotted IPv4 is tried first; on failure *out is left untouched.
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        *out = a;
        return true;
    }
    // A zone id after '%' ("fe80::1%eth0") is dropped before parsing and not kept in the result; a
    // '%' with nothing after it is refused.
    auto pct = s.find('%');
    if (pct != std::string::npos) {
        if (pct + 1 == s.size()) return false;
        s.resize(pct);
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        *out = a;
        return true;
    }
    return false;
}

bool from_sockaddr(const void *sa, std::size_t len, IpAddress *out) {
    const auto *base = static_cast<const sockaddr *>(sa);
    IpAddress a;
    // Only family and address bytes are taken; port, scope id and flow label are dropped. Another
    // family or a length too short for the family's struct gives false and leaves *out untouched.
    if (base->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto *in = static_cast<const sockaddr_in *>(sa);
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (base->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto *in6 = static_cast<const sockaddr_in6 *>(sa);
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool is_global(const IpAddress &a) {
    if (a.family == AF_INET) return v4_global(a.bytes.data());
    if (a.family == AF_INET6) return v6_global(a.bytes.data());
    // An IpAddress of no known family is never global.
    return false;
}

std::vector<IpAddress> resolve(const std::string &host, std::string *error) {
    std::vector<IpAddress> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps getaddrinfo from listing the same address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // The list was not filled, so nothing is freed here.
        if (error) *error = gai_strerror(rc);
        return out;
    }
    // Entries that are not IPv4 or IPv6 are skipped, and repeats are dropped by a linear scan,
    // keeping the order of first appearance.
    for (addrinfo *p = list; p; p = p->ai_next) {
        IpAddress a;
        if (!from_sockaddr(p->ai_addr, p->ai_addrlen, &a)) continue;
        bool seen = false;
        for (const auto &b : out)
            if (b.family == a.family && b.bytes == a.bytes) seen = true;
        if (!seen) out.push_back(a);
    }
    freeaddrinfo(list);
    // An empty result thus always comes with *error set when error is given.
    if (out.empty() && error) *error = "no address";
    return out;
}

}  // namespace ov::net
