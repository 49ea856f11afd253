/*
 * Parses a JSON document from a string_view straight into Python objects with a recursive-descent
 * Reader. document skips whitespace, reads one value and rejects any trailing text, while value
 * dispatches on the first character to a string, number, array, object or literal word. Beyond
 * standard JSON, the bare words NaN, Infinity and -Infinity are read as floats. Every syntax error
 * throws Fail, which decode_json turns into an empty object, while a Python error from
 * PyDict_SetItem propagates as error_already_set.
 */
#include "bind/pch.hpp"
#include "orvane_anpr_server_db/json_read.hpp"

#include <charconv>
#include <cmath>

namespace ov::history {

namespace py = pybind11;

namespace {

// Thrown for every syntax error and caught only in decode_json, so bad input leaves no Python
// exception set.
struct Fail {};

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    py::object document() {
        ws();
        py::object v = value(0);
        ws();
        if (i_ != s_.size()) throw Fail{};
        return v;
    }

private:
    // The outermost value has depth 0 and each array or object adds one, so 65 nested empty arrays
    // parse while 66 fail. This bounds the C++ recursion.
    static constexpr int kMaxDepth = 64;

    // Only the four JSON whitespace characters are skipped.
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // Consumes word only on an exact prefix match; substr clamps at the end, so a short tail such
    // as 'tr' simply fails.
    bool take(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Takes ownership of a new reference from a C-API constructor. A null return means Python set
    // an error, which is cleared so the input counts as malformed rather than leaving an exception
    // pending.
    static py::object check(PyObject *o) {
        if (!o) {
            PyErr_Clear();
            throw Fail{};
        }
        return py::reinterpret_steal<py::object>(o);
    }

    py::object value(int depth) {
        if (i_ >= s_.size() || depth > kMaxDepth) throw Fail{};
        char c = s_[i_];
        switch (c) {
        case '"': return string();
        case '[': return array(depth);
        case '{': return object(depth);
        case 't':
            if (take("true")) return py::bool_(true);
            break;
        case 'f':
            if (take("false")) return py::bool_(false);
            break;
        case 'n':
            if (take("null")) return py::none();
            break;
        case 'N':
            if (take("NaN")) return py::float_(std::nan(""));
            break;
        case 'I':
            if (take("Infinity")) return py::float_(HUGE_VAL);
            break;
        // A '-' starts either -Infinity or a negative number; number reads the sign again from the
        // same position.
        case '-':
            if (take("-Infinity")) return py::float_(-HUGE_VAL);
            return number();
        default:
            if (c >= '0' && c <= '9') return number();
        }
        throw Fail{};
    }

    // Follows the JSON number grammar: an optional '-', then a single 0 or a run starting with
    // 1-9, then an optional fraction and an optional exponent, each needing at least one digit. A
    // fraction or an exponent makes a float, so '1e2' gives 100.0 while '12' gives int 12. An
    // integer beyond long long, such as twenty nines, fails in from_chars.
    py::object number() {
        size_t start = i_;
        bool is_float = false;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) throw Fail{};
        if (s_[i_] == '0') {
            ++i_;
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        } else {
            throw Fail{};
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            size_t d = i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == d) throw Fail{};
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            size_t d = i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == d) throw Fail{};
        }
        // A digit straight after "0" is a syntax error for the interpreter too.
        if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) throw Fail{};
        const char *b = s_.data() + start, *e = s_.data() + i_;
        if (is_float) {
            double v;
            auto [p, ec] = std::from_chars(b, e, v);
            if (ec != std::errc() || p != e) throw Fail{};
            return py::float_(v);
        }
        long long v;
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec != std::errc() || p != e) throw Fail{};
        return py::int_(v);
    }

    // Reads exactly four hex digits of either case, so '00e9' gives 0xE9. Fewer than four
    // remaining characters, or any non-hex digit, fails.
    unsigned hex4() {
        if (i_ + 4 > s_.size()) throw Fail{};
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else throw Fail{};
        }
        return v;
    }

    // Fast path: a string with no escapes and only ASCII bytes is copied directly. At the first
    // backslash or byte 0x80 and above, the cursor returns to the start and the slow path builds
    // UTF-32 code points. A raw control character below 0x20 fails on both paths.
    py::object string() {
        ++i_;  // opening quote
        size_t start = i_;
        bool plain = true;  // no escapes, ASCII only
        while (i_ < s_.size() && s_[i_] != '"') {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20) throw Fail{};
            if (c == '\\' || c >= 0x80) {
                plain = false;
                break;
            }
            ++i_;
        }
        if (plain) {
            if (i_ >= s_.size()) throw Fail{};
            py::object out = check(PyUnicode_FromStringAndSize(s_.data() + start,
                                                               Py_ssize_t(i_ - start)));
            ++i_;
            return out;
        }
        i_ = start;
        std::u32string buf;
        while (true) {
            if (i_ >= s_.size()) throw Fail{};
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                break;
            }
            if (c < 0x20) throw Fail{};
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) throw Fail{};
                char e = s_[i_++];
                switch (e) {
                case '"': buf.push_back(U'"'); break;
                case '\\': buf.push_back(U'\\'); break;
                case '/': buf.push_back(U'/'); break;
                case 'b': buf.push_back(U'\b'); break;
                case 'f': buf.push_back(U'\f'); break;
                case 'n': buf.push_back(U'\n'); break;
                case 'r': buf.push_back(U'\r'); break;
                case 't': buf.push_back(U'\t'); break;
                case 'u': {
                    unsigned u = hex4();
                    if (u >= 0xD800 && u <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        size_t keep = i_;
                        i_ += 2;
                        unsigned lo = hex4();
                        if (lo >= 0xDC00 && lo <= 0xDFFF)
                            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            i_ = keep;  // the second escape stands on its own
                    }
                    buf.push_back(char32_t(u));
                    break;
                }
                default: throw Fail{};
                }
                continue;
            }
            // ASCII is pushed as is; a lead byte 0x80 or above is decoded as a multi-byte
            // sequence.
            if (c < 0x80) {
                buf.push_back(char32_t(c));
                ++i_;
                continue;
            }
            buf.push_back(utf8_char());
        }
        return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data(),
                                               Py_ssize_t(buf.size())));
    }

    // One multi-byte UTF-8 character; anything malformed fails.
    char32_t utf8_char() {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        int n;
        char32_t cp;
        // Lead bytes C2-DF, E0-EF and F0-F4 start 2-, 3- and 4-byte sequences (n continuation
        // bytes). Starting at C2 already rules out overlong 2-byte forms, and the check after
        // decoding rejects the rest: E0 80 80 decodes to 0, below 0x800, and fails.
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else throw Fail{};
        // The last continuation byte, at index i_ + n, must lie inside the input.
        if (i_ + n >= s_.size()) throw Fail{};
        for (int k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s_[i_ + k]);
            if ((d & 0xC0) != 0x80) throw Fail{};
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            throw Fail{};
        i_ += n + 1;
        return cp;
    }

    // An empty array is handled before the loop, so '[]' parses, while '[,]' and a trailing comma
    // as in '[1,]' fail because value then sees ']'.
    py::object array(int depth) {
        ++i_;
        py::list out;
        ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return out;
        }
        while (true) {
            ws();
            out.append(value(depth + 1));
            ws();
            if (i_ >= s_.size()) throw Fail{};
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return out;
            }
            throw Fail{};
        }
    }

    // Keys must be strings read by string(). A repeated key overwrites the earlier one through
    // PyDict_SetItem, so '{"a":1,"a":2}' gives {'a': 2}. Trailing commas fail as in arrays.
    py::object object(int depth) {
        ++i_;
        py::dict out;
        ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return out;
        }
        while (true) {
            ws();
            if (i_ >= s_.size() || s_[i_] != '"') throw Fail{};
            py::object key = string();
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') throw Fail{};
            ++i_;
            ws();
            py::object v = value(depth + 1);
            if (PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
            ws();
            if (i_ >= s_.size()) throw Fail{};
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return out;
            }
            throw Fail{};
        }
    }

    // s_ only views the caller's text, which must stay alive while the Reader runs; i_ is the
    // index of the next unread character.
    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// Malformed input gives an empty (null) py::object, distinct from None, so callers can tell a
// failed parse from a JSON null.
py::object decode_json(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (const Fail &) {
        return py::object();
    }
}

}  // namespace ov::history
