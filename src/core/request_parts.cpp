#include "core/request_parts.hpp"

#include <arpa/inet.h>

#include <random>

namespace ov::http {

std::string quote_form_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::string random_boundary() {
    static const char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out = "----Boundary";
    // Four draws, each split into its four low bytes from the lowest up, give 16 bytes written as
    // 32 hex digits; a byte 0x3f, for example, adds "3f".
    for (int i = 0; i < 4; ++i) {
        unsigned v = rd();
        for (int j = 0; j < 4; ++j, v >>= 8) {
            out += kHex[(v >> 4) & 0xF];
            out += kHex[v & 0xF];
        }
    }
    return out;
}

std::string multipart_body(const std::vector<FormFile> &files, const std::vector<FormField> &fields,
                           std::string *boundary) {
    std::string b;
    // The loop runs at least once and draws again only when some file content or field value
    // contains the candidate, so with 128 random bits it almost never repeats.
    for (bool clash = true; clash;) {
        b = random_boundary();
        clash = false;
        for (const auto &f : files) clash = clash || f.content.find(b) != std::string_view::npos;
        for (const auto &f : fields) clash = clash || f.value.find(b) != std::string::npos;
    }
    std::string body;
    // Only an estimate for reserve: 64 bytes for the closing delimiter, plus each part's payload
    // and names, plus a fixed allowance for its header lines; a low guess just costs a
    // reallocation.
    std::size_t size = 64;
    for (const auto &f : files) size += f.content.size() + f.filename.size() + 160;
    for (const auto &f : fields) size += f.value.size() + f.name.size() + 100;
    body.reserve(size);
    for (const auto &f : files) {
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quote_form_name(f.field) +
                "\"; filename=\"" + quote_form_name(f.filename) + "\"\r\n";
        body += "Content-Type: " + f.content_type + "\r\n\r\n";
        body.append(f.content);
        body += "\r\n";
    }
    for (const auto &f : fields) {
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quote_form_name(f.name) + "\"\r\n\r\n";
        body += f.value + "\r\n";
    }
    body += "--" + b + "--\r\n";
    *boundary = b;
    return body;
}

namespace {

bool is_ipv6(const std::string &text) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

}  // namespace

bool address_host(std::string_view host, std::string *out, std::string *why) {
    if (host.empty()) {
        *why = "the host is empty";
        return false;
    }
    std::string_view inner = host;
    const bool bracketed = host.front() == '[';
    if (bracketed) {
        // "[]" (size 2) is rejected here; "[x]" passes this test and then fails the inet_pton
        // check below.
        if (host.size() < 3 || host.back() != ']') {
            *why = "an IPv6 address in brackets is written [address]";
            return false;
        }
        inner = host.substr(1, host.size() - 2);
    }
    // An unbracketed host holding ':' is also taken as IPv6, so "example:80" fails here with the
    // --port hint instead of being read as a name and a port.
    if (bracketed || inner.find(':') != std::string_view::npos) {
        // IPv6, with an optional zone after '%' (a '%25' from a copied address too).
        std::string_view addr = inner, zone;
        auto pct = inner.find('%');
        if (pct != std::string_view::npos) {
            addr = inner.substr(0, pct);
            zone = inner.substr(pct + 1);
            // "%25eth0", as copied from a URL, becomes the zone "eth0"; a bare "%25" keeps the
            // zone "25" because the size must exceed 2.
            if (zone.substr(0, 2) == "25" && zone.size() > 2) zone.remove_prefix(2);
        }
        // A '%' with nothing after it fails; no '%' at all passes with an empty zone.
        bool zone_ok = pct == std::string_view::npos || !zone.empty();
        for (char c : zone) zone_ok = zone_ok && name_char(c);
        if (!is_ipv6(std::string(addr)) || !zone_ok) {
            *why = "it is not an IPv6 address (give the port with --port)";
            return false;
        }
        *out = "[" + std::string(addr) + (zone.empty() ? "" : "%25" + std::string(zone)) + "]";
        return true;
    }
    // IPv4 addresses pass here as ordinary names, because digits and '.' are name characters; no
    // numeric form is checked.
    for (char c : host) {
        if (!name_char(c)) {
            *why = "a host is a name or an IP address, without '/', '@', blanks or other signs";
            return false;
        }
    }
    *out = std::string(host);
    return true;
}

}  // namespace ov::http
