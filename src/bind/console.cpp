/*
 * Reads integer settings from the environment and writes console lines through the interpreter's
 * print.
 */
#include "bind/console.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace ov::bind {

int env_int(const char *name, int dflt) {
    const char *raw = std::getenv(name);
    if (!raw) return dflt;
    bool overflow = false;
    auto v = ov::parse_decimal(raw, &overflow);
    // Text that does not parse gives 0 rather than dflt, so a malformed variable differs from an
    // unset one.
    if (!v) return 0;
    // Values that parse but exceed 32 bits raise rather than wrap.
    if (overflow || *v > INT32_MAX || *v < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw py::error_already_set();
    }
    return static_cast<int>(*v);
}

void print_line(const std::string &text, bool flush) {
    py::print(py::str(text), py::arg("flush") = flush);
}

void tagged_line(const char *colour, const std::string &tag, const std::string &message,
                 bool flush) {
    print_line(std::string(colour) + tag + message + colour::reset, flush);
}

}  // namespace ov::bind
