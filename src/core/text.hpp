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

// Standard Base64 with '=' padding, no line breaks.
std::string base64_encode(std::string_view data);

}  // namespace ov
