// Lines of a text file, without Python and without reading more of the file
// than needed. Line breaks are "\n", "\r\n" and "\r"; they are dropped, and a
// last line without a break counts as a line.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::files {

// The lines of a piece of text.
std::vector<std::string_view> split_lines(std::string_view text);

// The last n lines of a file (all of them when it has fewer), read backwards
// from its end in growing blocks. nullopt with *err set to the errno when
// the file cannot be opened or read.
std::optional<std::vector<std::string>> last_lines(const std::string &path, std::size_t n,
                                                   int *err);

// Calls fn with every line after the first `skip`, reading the file forward
// in blocks; fn returns false to stop. Returns 0, or the errno of a failure
// to open or read the file. Exceptions of fn pass through.
int each_line(const std::string &path, std::size_t skip,
              const std::function<bool(std::string_view line)> &fn);

}  // namespace ov::files
