// Shell-style file-name patterns, without Python, as the interpreter's
// glob.glob(pattern) expands them: '*', '?' and '[...]' match within one
// path component, a component that does not begin with '.' matches no name
// that begins with one, matching is case-sensitive, and the matches of a
// folder come in the order in which the folder lists them (not sorted).
// A pattern without wildcards gives itself when something (a broken link
// included) lies at that path.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ov::files {

bool has_wildcards(std::string_view pattern);

// Each match is the pattern's folder part as written joined with the
// matched name.
std::vector<std::string> glob(const std::string &pattern);

}  // namespace ov::files
