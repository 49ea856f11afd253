// Pieces of outgoing HTTP requests, without Python: multipart/form-data
// bodies and the host part of an address typed by a user.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ov::http {

struct FormFile {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string_view content;
};

struct FormField {
    std::string name;
    std::string value;
};

// A name or file name inside the double quotes of a Content-Disposition
// line: '"', CR and LF become %22, %0D and %0A, so no text can close the
// quotes or start a line of its own.
std::string quote_form_name(std::string_view name);

// "----Boundary" followed by 32 random hex digits.
std::string random_boundary();

// The body of a multipart/form-data request: every file part, then every
// field, then the closing delimiter. The boundary is random and drawn again
// while any content or value holds it; it is returned in *boundary.
std::string multipart_body(const std::vector<FormFile> &files, const std::vector<FormField> &fields,
                           std::string *boundary);

// The host of an http address built from user input: a host name (letters,
// digits, '-', '_', '.'), an IPv4 address or an IPv6 address, bracketed or
// not, with an optional zone. Writes the form to put between "http://" and
// ":port" to *out (IPv6 in brackets, a zone's '%' as "%25"); false with a
// reason in *why for anything else ('/', '@', blanks, a port, ...).
bool address_host(std::string_view host, std::string *out, std::string *why);

}  // namespace ov::http
