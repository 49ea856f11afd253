// Lenient Base64 decoding (RFC 4648 standard alphabet with "=" padding):
// characters outside the alphabet are skipped, a complete padding ends the
// input, and the kept characters must form whole groups of four.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

enum class Base64Status {
    ok,
    not_ascii,   // a byte above 0x7f
    padding,     // last group of two or three characters without its padding
    one_extra,   // one character left over
    too_large,   // the decoded bytes would exceed the limit
};

struct Base64Result {
    Base64Status status = Base64Status::ok;
    std::string data;     // the decoded bytes when ok
    std::string message;  // why not, when not ok
};

// Decodes text; stops with too_large before writing past max_bytes.
Base64Result base64_decode_lenient(std::string_view text,
                                   std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace ov
