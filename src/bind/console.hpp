// Environment integers and coloured, tagged console lines.
#pragma once
#include <pybind11/pybind11.h>
#include <string>

namespace ov::bind {
namespace py = pybind11;

// Reads an integer setting such as ORVANE_VERBOSE: unset gives dflt, text that
// is not a decimal integer gives 0, a value outside 32 bits raises
// OverflowError "value too large to convert to int".
int env_int(const char *name, int dflt = 0);

// ANSI colours used by the tagged lines.
namespace colour {
inline constexpr const char *bright_red = "\x1b[91m";
inline constexpr const char *bright_green = "\x1b[92m";
inline constexpr const char *bright_yellow = "\x1b[93m";
inline constexpr const char *bright_cyan = "\x1b[96m";
inline constexpr const char *reset = "\x1b[0m";
}  // namespace colour

// Writes colour + tag + message + reset and a line end through the
// interpreter's print (so sys.stdout redirection is honoured).
void tagged_line(const char *colour, const std::string &tag, const std::string &message,
                 bool flush = false);

// print(text) through the interpreter.
void print_line(const std::string &text, bool flush = false);

}  // namespace ov::bind
