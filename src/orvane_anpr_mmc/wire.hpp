// Parts of the request of the cloud vehicle-attribute client that need no interpreter.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"

namespace ov::mmc {

// "----B" + wall-clock milliseconds since the epoch.
std::string make_boundary();

// The three-part form body: user JSON, image bytes, plate JSON.
std::string multipart_body(std::string_view boundary, std::string_view user_json,
                           std::string_view image, std::string_view plates_json);

// Text before the first "/v1/" (all of it when there is none) + "/v1/mmc/usage".
std::string usage_address(std::string_view endpoint);

// RFC 9110 token: what a header name may hold.
bool is_header_name(std::string_view name);
// No CR, LF or NUL: a value that cannot break the header block.
bool is_header_value(std::string_view value);

// Whether a failed exchange got no answer at all: name lookup, connection,
// secure channel, a connect time-out, or a connection dropped before the
// status line. A silent server after the request went out is a time-out
// while reading the answer, not one of these.
bool is_connect_failure(const http::Response &r);

// Base64 forms of a credential: standard and URL-safe, padded or not, and
// the part that stays the same where it sits inside a longer Base64 text.
std::vector<std::string> base64_forms(std::string_view secret);

// Replaces each credential with "***" wherever it stands, whatever its
// length: as given, percent-encoded in any style, or in a Base64 form.
std::string redact(std::string text, std::string_view a, std::string_view b);

// Seconds since the epoch, as a double.
double wall_seconds();

}  // namespace ov::mmc
