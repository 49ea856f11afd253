/*
 * Decodes Base64 text in three passes over the input. The first pass rejects any byte above 0x7f.
 * The second counts the characters that map to a 6-bit value, so the output is reserved once. The
 * third feeds each value into a four-state group machine that writes one byte on the second, third
 * and fourth character of a group. It skips characters outside the table and stops early once
 * padding completes a group. A leftover single character, or an unpadded group of two or three,
 * clears the data and sets the matching status.
 */
#include "core/base64.hpp"

#include <algorithm>
#include <array>

namespace ov {
namespace {

// Marks bytes outside the alphabet; real values are 0 to 63, so 0xff cannot clash with one.
constexpr unsigned char kSkip = 0xff;

// Built at compile time: 'A' maps to 0, 'a' to 26, '/' to 63, and every other byte, '=' included,
// to kSkip, so padding needs its own branch below.
constexpr std::array<unsigned char, 256> make_table() {
    std::array<unsigned char, 256> t{};
    for (auto &v : t) v = kSkip;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}

constexpr auto kTable = make_table();

}  // namespace

Base64Result base64_decode_lenient(std::string_view text, std::size_t max_bytes) {
    Base64Result r;
    for (unsigned char c : text) {
        if (c > 0x7f) {
            r.status = Base64Status::not_ascii;
            r.message = "string argument should contain only ASCII characters";
            return r;
        }
    }
    std::size_t kept = 0;
    for (unsigned char c : text)
        if (kTable[c] != kSkip) ++kept;
    std::string &out = r.data;
    // Each whole group of four kept characters gives three bytes, capped at max_bytes, plus three
    // spare; 10 kept characters reserve 10/4*3+3 = 9.
    out.reserve(std::min(kept / 4 * 3, max_bytes) + 3);
    int quad = 0, pads = 0;
    unsigned left = 0;
    for (unsigned char c : text) {
        // pads counts only the '=' seen since the last data character, and a '=' at quad 0 or 1 is
        // ignored; "QQ==" writes one byte at the second 'Q', then the second '=' makes 2+2 reach 4
        // and returns it.
        if (c == '=') {
            // A pad after two or three characters that fills the group ends the input.
            if (quad >= 2 && quad + ++pads >= 4) return r;
            continue;
        }
        unsigned char v = kTable[c];
        if (v == kSkip) continue;
        // A data character resets the pad count, so scattered '=' between data characters never
        // add up to a group end.
        pads = 0;
        // Checked only when this character will write a byte (quad not 0); with max_bytes 3,
        // "QUJD" fills the limit, a following character starting a new group passes, and the next
        // one fails.
        if (quad != 0 && out.size() >= max_bytes) {
            r.status = Base64Status::too_large;
            r.message = "decoded data larger than " + std::to_string(max_bytes) + " bytes";
            r.data.clear();
            return r;
        }
        // Bits carry over in left: case 1 joins its 6 bits with the top 2 of v, case 2 the low 4
        // with the top 4, and the last case the low 2 with all 6.
        switch (quad) {
            case 0: left = v; quad = 1; break;
            case 1: out.push_back(static_cast<char>((left << 2) | (v >> 4))); left = v & 0x0f; quad = 2; break;
            case 2: out.push_back(static_cast<char>((left << 4) | (v >> 2))); left = v & 0x03; quad = 3; break;
            default: out.push_back(static_cast<char>((left << 6) | v)); left = 0; quad = 0; break;
        }
    }
    if (quad == 1) {
        r.status = Base64Status::one_extra;
        r.message = "Invalid base64-encoded string: number of data characters (" +
                    std::to_string(out.size() / 3 * 4 + 1) +
                    ") cannot be 1 more than a multiple of 4";
        r.data.clear();
    } else if (quad != 0) {
        r.status = Base64Status::padding;
        r.message = "Incorrect padding";
        r.data.clear();
    }
    return r;
}

}  // namespace ov
