// Small text helpers without Python.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// Reads text the way int() reads a decimal literal: blanks around, an
// optional sign, digits with single underscores between them.
// Returns nullopt when the text is not such an integer; sets *overflow
// when the value does not fit in 64 bits.
std::optional<long long> parse_decimal(std::string_view text, bool *overflow = nullptr);

std::string_view strip(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Base64 of bytes: the standard alphabet or the URL-safe one ("-", "_"),
// with or without "=" padding.
std::string base64_encode(std::string_view bytes, bool url_safe = false, bool pad = true);

// Percent-encoding of bytes: ASCII letters, digits and "_.-~" stay, every
// other byte becomes %XX (upper-case hex unless lower_hex); with
// plus_for_space a blank becomes "+".
std::string percent_encode(std::string_view bytes, bool lower_hex = false, bool plus_for_space = false);

// application/x-www-form-urlencoded form of one value (UTF-8 bytes in).
std::string form_encode(std::string_view value);

}  // namespace ov
