#include "bind/pch.hpp"
#include "orvane_anpr_mmc/wire.hpp"

#include <chrono>

namespace ov::mmc {

double wall_seconds() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<double>(ns) / 1e9;
}

std::string make_boundary() {
    auto ms = static_cast<long long>(wall_seconds() * 1000.0);
    return "----B" + std::to_string(ms);
}

std::string multipart_body(std::string_view b, std::string_view user_json,
                           std::string_view image, std::string_view plates_json) {
    static constexpr std::string_view crlf = "\r\n";
    std::string out;
    out.reserve(image.size() + user_json.size() + plates_json.size() + 4 * b.size() + 282);
    auto line = [&](std::initializer_list<std::string_view> texts) {
        for (auto t : texts) out.append(t);
        out.append(crlf);
    };
    line({"--", b});
    line({"Content-Disposition: form-data; name=\"user\""});
    line({"Content-Type: application/json"});
    line({});
    line({user_json});
    line({"--", b});
    line({"Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\""});
    line({"Content-Type: image/jpeg"});
    line({});
    line({image});
    line({"--", b});
    line({"Content-Disposition: form-data; name=\"anpr_results\""});
    line({"Content-Type: application/json"});
    line({});
    line({plates_json});
    line({"--", b, "--"});
    return out;
}

std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string usage_address(std::string_view endpoint) {
    auto cut = endpoint.find("/v1/");
    std::string base(cut == std::string_view::npos ? endpoint : endpoint.substr(0, cut));
    return base + "/v1/mmc/usage";
}

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                      std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_connect_failure(const http::Response &r) {
    using http::Failure;
    if (r.failure == Failure::connect) return true;
    if (r.status != 0) return false;
    const std::string &e = r.error;
    auto has = [&](std::string_view w) { return e.find(w) != std::string::npos; };
    if (r.failure == Failure::timeout)
        return has("onnect") || has("esolv");  // connect / resolve phase time-outs
    if (r.failure == Failure::other) return has("SSL") || has("TLS") || has("certificate");
    return false;
}

std::string redact(std::string text, std::string_view a, std::string_view b) {
    for (std::string_view needle : {a, b}) {
        if (needle.size() < kMinRedacted) continue;
        for (std::size_t pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 3))
            text.replace(pos, needle.size(), "***");
    }
    return text;
}

}  // namespace ov::mmc
