/*
 * Builds the request for the vehicle-attribute service without the interpreter: a time-based
 * multipart boundary and the three-part form body, the usage address derived from the endpoint,
 * checks on header names and values, and a classification of failed exchanges. It also masks
 * credentials in text. `redact` first blots every Base64 form from `base64_forms`, longest first.
 * Then, for each credential, it scans for the credential spelled directly or percent-encoded,
 * using `spelled_at`.
 */
#include "bind/pch.hpp"
#include "orvane_anpr_mmc/wire.hpp"

#include <algorithm>
#include <chrono>

#include "core/text.hpp"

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
    // The reserve covers the three payloads, the four boundary lines and the fixed header text, so
    // the appends do not reallocate.
    out.reserve(image.size() + user_json.size() + plates_json.size() + 4 * b.size() + 282);
    auto line = [&](std::initializer_list<std::string_view> texts) {
        for (auto t : texts) out.append(t);
        out.append(crlf);
    };
    line({"--", b});
    line({"Content-Disposition: form-data; name=\"user\""});
    line({"Content-Type: application/json"});
    // An empty line ends a part's headers; the payload follows.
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
    // The closing delimiter is the boundary with a trailing "--".
    line({"--", b, "--"});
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
    // The view is built with an explicit length of 3 so that the NUL is part of the set; a plain
    // literal would end at it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_connect_failure(const http::Response &r) {
    // A successful exchange, or one that got any answer, is never a connect failure. Of the
    // unanswered ones, only a time-out after the connection was made is excluded.
    if (r.ok() || r.answered) return false;
    return !(r.connected && r.failure == http::Failure::timeout);
}

namespace {

// Base64 characters that depend on the secret's bytes alone when it sits
// `shift` bytes into a longer Base64-encoded text.
std::string base64_core(std::string_view secret, std::size_t shift, bool url_safe) {
    std::string shifted(shift, '\0');
    shifted.append(secret);
    const std::string enc = base64_encode(shifted, url_safe, false);
    // The first character made only from secret bits is at ceil(8*shift/6), and the last whole one
    // ends at floor(8*size/6). Example: "abc" at shift 0 gives 0..4, which is "YWJj". At shift 1,
    // 4 bytes give 2..5, only 3 characters, which the caller drops as too short.
    const std::size_t first = (8 * shift + 5) / 6;
    const std::size_t end = 8 * shifted.size() / 6;
    return end > first ? enc.substr(first, end - first) : std::string();
}

}  // namespace

std::vector<std::string> base64_forms(std::string_view secret) {
    std::vector<std::string> forms;
    // An empty credential has no forms, so nothing is blotted for it.
    if (secret.empty()) return forms;
    for (bool url_safe : {false, true}) {
        for (bool pad : {false, true}) forms.push_back(base64_encode(secret, url_safe, pad));
        // Inside a longer text (e.g. "user:secret"), at each of the three
        // alignments; too short a core would blot out ordinary words.
        for (std::size_t shift : {0, 1, 2})
            if (std::string core = base64_core(secret, shift, url_safe); core.size() >= 4)
                forms.push_back(std::move(core));
    }
    // Longest first, then lexicographic, so that identical strings sit next to each other for
    // `std::unique`.
    std::sort(forms.begin(), forms.end(), [](const std::string &x, const std::string &y) {
        return x.size() != y.size() ? x.size() > y.size() : x < y;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the text at `pos` that spells `secret`, each byte as itself or
// percent-encoded in either hex case (a blank also as "+"); 0 when none.
std::size_t spelled_at(const std::string &text, std::size_t pos, std::string_view secret) {
    std::size_t p = pos;
    for (char want : secret) {
        if (p < text.size() && text[p] == want) {
            ++p;
        } else if (want == ' ' && p < text.size() && text[p] == '+') {
            ++p;
        } else if (p + 2 < text.size() && text[p] == '%' && hex_value(text[p + 1]) >= 0 &&
                   hex_value(text[p + 2]) >= 0 &&
                   static_cast<char>(hex_value(text[p + 1]) * 16 + hex_value(text[p + 2])) == want) {
            p += 3;
        } else {
            return 0;
        }
    }
    return p - pos;
}

void blot(std::string &text, std::string_view needle) {
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 3))
        text.replace(pos, needle.size(), "***");
}

}  // namespace

std::string redact(std::string text, std::string_view a, std::string_view b) {
    std::vector<std::string_view> secrets;
    for (std::string_view s : {a, b})
        if (!s.empty()) secrets.push_back(s);
    // The longer credential goes first, so one that contains the other is masked whole rather than
    // cut apart.
    std::sort(secrets.begin(), secrets.end(),
              [](std::string_view x, std::string_view y) { return x.size() > y.size(); });
    // Base64 forms first: a shorter credential must not break one up before
    // it is found.
    std::vector<std::string> forms;
    for (std::string_view s : secrets)
        for (std::string &f : base64_forms(s)) forms.push_back(std::move(f));
    // A stable sort puts the longest forms first across both credentials while keeping each
    // credential's own order among equal lengths.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const std::string &x, const std::string &y) { return x.size() > y.size(); });
    for (const std::string &f : forms) blot(text, f);
    for (std::string_view s : secrets) {
        for (std::size_t pos = 0; pos < text.size();) {
            if (std::size_t n = spelled_at(text, pos, s)) {
                text.replace(pos, n, "***");
                // Skips the inserted mask so it is not matched against the next credential.
                pos += 3;
            } else {
                ++pos;
            }
        }
    }
    return text;
}

}  // namespace ov::mmc
