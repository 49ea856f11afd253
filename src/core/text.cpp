/*
 * Plain-text helpers that need no interpreter: trimming of ASCII blanks, strict decimal parsing
 * that saturates on overflow, per-byte case mapping, and Base64 and percent-encoding of raw bytes.
 * parse_decimal trims with strip before it checks the sign, digits and underscores. form_encode is
 * percent_encode with upper-case hex and "+" for a blank.
 */
#include "core/text.hpp"

#include <cctype>

namespace ov {

// Besides the usual ASCII whitespace, bytes 0x1c through 0x1f also count as blanks.
static bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= 0x1c && c <= 0x1f);
}

// The result is a view into s, so it is valid only while s's storage lives; an all-blank input
// gives an empty view.
std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::optional<long long> parse_decimal(std::string_view text, bool *overflow) {
    if (overflow) *overflow = false;
    std::string_view s = strip(text);
    size_t i = 0;
    bool neg = false;
    // A lone sign or empty text reaches the next check with nothing left, and gives nullopt.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    unsigned long long v = 0;
    bool big = false, prev_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore must sit between two digits: "1_000" parses, while "_1", "1_" and
            // "1__0" are rejected.
            if (!prev_digit || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1])))
                return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        prev_digit = true;
        // Past this bound, v * 10 + 9 could wrap. From then on, digits are still checked but no
        // longer added, so "99999999999999999999x" still gives nullopt rather than an overflow.
        if (v > (~0ULL - 9) / 10) big = true;
        else v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // A negative value may reach 2^63: "-9223372036854775808" gives INT64_MIN with no overflow,
    // while "9223372036854775808" gives INT64_MAX and sets *overflow.
    if (big || v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) {
        if (overflow) *overflow = true;
        return neg ? INT64_MIN : INT64_MAX;
    }
    // The negation is done in unsigned arithmetic, so a magnitude of 2^63 is never negated as a
    // signed value.
    return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

std::string lower(std::string_view s) {
    std::string r(s);
    // Each byte is mapped on its own through the C locale, so bytes of multi-byte UTF-8 sequences
    // are treated separately.
    for (auto &c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string upper(std::string_view s) {
    std::string r(s);
    for (auto &c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string base64_encode(std::string_view bytes, bool url_safe, bool pad) {
    static constexpr char std_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char *alphabet = url_safe ? url_alphabet : std_alphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes four characters, taken as 6-bit slices at shifts 18,
    // 12, 6 and 0.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    // With one byte left, two characters are written plus "=="; with two bytes left, three
    // characters plus "=". When pad is false, the output is shorter than the reserved length.
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(left == 1 ? "==" : "=");
    }
    return out;
}

std::string percent_encode(std::string_view bytes, bool lower_hex, bool plus_for_space) {
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    static constexpr char lower_digits[] = "0123456789abcdef";
    const char *hex = lower_hex ? lower_digits : upper_digits;
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && plus_for_space) {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble comes first: a blank without plus_for_space becomes "%20".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string form_encode(std::string_view value) { return percent_encode(value, false, true); }

}  // namespace ov
