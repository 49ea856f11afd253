// Character tokenizer of the transformer reader: a vocabulary from a text
// file or a list, encoding between a begin and a separator token with
// truncation, padding and masks, decoding, and JSON export.
#include "bind/pch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "bind/console.hpp"
#include "bind/errors.hpp"
#include "bind/instance.hpp"
#include "bind/pyargs.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"

namespace {

namespace py = pybind11;
using namespace ov::bind;

// Holds NumPy and json callables that are looked up once at module import and reached through
// libs(). Every helper that calls libs() relies on the module init having set g_libs before any
// method of the class can run.
struct Libs {
    py::object np, np_array, np_int32, np_vstack, ndarray, json_dumps;
};
// Set once in the module init and never freed, so libs() dereferences a non-null pointer after
// import.
Libs *g_libs = nullptr;
Libs &libs() { return *g_libs; }

// Holds the state behind one CustomTokenizer instance. vocab maps each token to its list position
// and inv_vocab maps ids back to tokens. The four *_id ints are cached when construct runs, so
// later changes to vocab or to a token through the setters do not update them.
struct Tokenizer {
    py::object vocab = py::none(), inv_vocab = py::none();
    py::object pad_token = py::none(), bos_token = py::none(), eos_token = py::none(), sep_token = py::none();
    int max_len = 0, sep_token_id = 0, eos_token_id = 0, bos_token_id = 0, pad_token_id = 0;
};

// The C API returns a new reference, or null while a Python error is pending. A null result is
// rethrown as error_already_set so the pending exception reaches the caller.
py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Uses Python truthiness, so truncation and skip_special_tokens accept any object: 0, "", [] and
// None all count as false. An exception from __bool__ or __len__ propagates.
bool truth(py::handle o) {
    const int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Uses Python == semantics, so an exception raised by a custom __eq__ propagates instead of being
// read as false.
bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// mapping.get(key), None when absent; AttributeError for None.
py::object get(py::handle mapping, py::handle key) {
    // Reproduces the error Python gives for None.get(...), which is reachable after vocab has been
    // deleted through its deleter.
    if (mapping.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    // Returns a borrowed reference. Null means either a missing key or an error, and
    // PyErr_Occurred tells the two apart. The vocab setter only admits dict or None, so the dict
    // API applies.
    PyObject *o = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!o) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(o);
}

// The vocabulary's id for the pad token, None when it has none.
py::object pad_id(const Tokenizer &t) { return get(t.vocab, t.pad_token); }

// -------------------------------------------------------------- paths

[[noreturn]] void raise_os(const ov::paths::OsError &e) {
    // errno is set so PyErr_SetFromErrnoWithFilenameObject builds the OSError, including its
    // errno-specific subclass and message, from the code carried by e.
    errno = e.error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, to_py(e.path).ptr());
    throw py::error_already_set();
}

// Hooks called with the path's UTF-8 bytes; they accept every path.
int precheck_file_path(const std::string &) { return 1; }
int precheck_output_path(const std::string &) { return 1; }

// Runs body; a ValueError or OSError becomes ValueError(prefix + text) with
// the caught error as its context.
template <class F>
std::string path_guard(const std::string &prefix, F &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        // Only ValueError and OSError are rewrapped. A TypeError or any other exception from body
        // passes through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        raise_with_context(PyExc_ValueError, prefix + error_text(e), e);
    }
}

// An embedded NUL is rejected first because C path functions would stop reading at it. A
// resolution failure becomes an OSError carrying the errno and path that resolve reported.
std::string resolved(const std::string &path) {
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    std::string out;
    ov::paths::OsError err;
    if (!ov::paths::resolve(path, out, &err)) raise_os(err);
    return out;
}

// Only an exact str is accepted, so a str subclass gets the TypeError. The path is then resolved,
// checked for "..", stat'ed and required to be a regular file. Any ValueError or OSError from
// these steps becomes ValueError("Invalid or unsafe file path: <text> - <reason>").
std::string validate_file_path(py::handle path) {
    if (!exact_type(path, &PyUnicode_Type)) raise_incorrect_type("file_path", path, "str");
    const std::string text = utf8(path);
    precheck_file_path(text);
    return path_guard("Invalid or unsafe file path: " + text + " - ", [&] {
        const std::string r = resolved(text);
        // Matches the substring anywhere in the given text, so a name like "a..b.txt" is refused
        // just as "../a.txt" is.
        if (text.find("..") != std::string::npos)
            raise(PyExc_ValueError, "Path contains dangerous directory traversal patterns");
        struct stat st {};
        // stat is called on the resolved path and follows symlinks, so a link that points to a
        // regular file passes the S_ISREG test.
        if (::stat(r.c_str(), &st) != 0) raise(PyExc_ValueError, "File does not exist: " + text);
        if (!S_ISREG(st.st_mode)) raise(PyExc_ValueError, "Path is not a file: " + text);
        return r;
    });
}

// Callers have already limited filepath to str or None, so None is the one case needing its own
// error here.
std::string validate_output_path(py::handle path) {
    if (path.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'encode'");
    const std::string text = utf8(path);
    precheck_output_path(text);
    return path_guard("Invalid output path: " + text + " - ", [&] {
        if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
        if (text.find("..") != std::string::npos)
            raise(PyExc_ValueError, "Output path contains dangerous directory traversal patterns");
        ov::paths::OsError err;
        // Parent folders are created inside the guard, so a failure to create them surfaces as
        // ValueError("Invalid output path: ...") and not as a bare OSError.
        if (!ov::paths::make_folders(ov::paths::parent(text), &err)) raise_os(err);
        return resolved(text);
    });
}

// -------------------------------------------------------------- vocabulary

// Lines of a text file read with universal line ends, each stripped.
py::list file_tokens(const std::string &path) {
    // The whole file is read as bytes. The strict decode that follows only validates the text and
    // discards the result, so invalid UTF-8 raises UnicodeDecodeError before any token is built.
    const std::string data = read_path(to_py(path));
    // the whole text must be UTF-8, as reading it in text mode requires
    steal(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
    // text mode ends lines at \n, \r\n and \r only
    py::list tokens;
    // current collects the raw bytes of the line in progress. have records whether bytes have
    // arrived since the last line end, so a final line without a newline is still emitted. A file
    // ending in a newline adds no empty last token.
    std::string current;
    bool have = false;
    size_t i = 0;
    const size_t n = data.size();
    while (i < n) {
        const char c = data[i];
        // Bytes 0x0A and 0x0D never occur inside a multi-byte UTF-8 sequence, so splitting on
        // bytes gives the same lines as splitting the decoded text. Blank middle lines yield "":
        // "a\n\nb" gives ["a", "", "b"]. strip also trims tabs and spaces, so " a\t" gives "a".
        if (c == '\n' || c == '\r') {
            tokens.append(steal(PyUnicode_DecodeUTF8(current.data(), static_cast<Py_ssize_t>(current.size()),
                                                     "strict")).attr("strip")());
            current.clear();
            have = false;
            // "\r\n" counts as one line end: "a\r\nb" gives ["a", "b"], while "a\r\rb" gives ["a",
            // "", "b"].
            i += (c == '\r' && i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        current.push_back(c);
        have = true;
        ++i;
    }
    if (have)
        tokens.append(
            steal(PyUnicode_DecodeUTF8(current.data(), static_cast<Py_ssize_t>(current.size()), "strict"))
                .attr("strip")());
    return tokens;
}

// A token missing from vocab gets the pad token's id, or None if the pad token is also missing, so
// the output always has one entry per input token. With vocab {"<PAD>": 0, "a": 1}, ["a", "z"]
// gives [1, 0]. The None check sits inside the loop, so an empty input returns [] even when vocab
// is None.
py::list convert_tokens_to_ids(const Tokenizer &t, py::handle tokens) {
    py::list out;
    for (py::handle token : py::reinterpret_borrow<py::iterable>(tokens)) {
        if (t.vocab.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
        PyObject *found = PyDict_GetItemWithError(t.vocab.ptr(), token.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        out.append(found ? py::reinterpret_borrow<py::object>(found) : pad_id(t));
    }
    return out;
}

void construct(py::handle self, Tokenizer &t, py::object vocab, py::object max_len, py::object pad_token,
               py::object bos_token, py::object sep_token) {
    check_str_or_none("pad_token", pad_token);
    check_str_or_none("bos_token", bos_token);
    check_str_or_none("sep_token", sep_token);
    // All argument checks run before any field is assigned.
    const int length = int32_value(max_len, true);
    t.pad_token = pad_token;
    t.bos_token = bos_token;
    // eos_token receives the same object as sep_token, because the constructor takes no separate
    // eos argument.
    t.eos_token = sep_token;
    t.sep_token = sep_token;
    t.max_len = length;

    py::list tokens;
    // PyUnicode_Check admits str subclasses, but validate_file_path then rejects them with
    // TypeError. A list is read only once, while forward is built below, so mutating it afterwards
    // does not affect vocab. Tuples and other iterables are refused.
    if (PyUnicode_Check(vocab.ptr())) {
        tokens = file_tokens(validate_file_path(vocab));
    } else if (PyList_Check(vocab.ptr())) {
        tokens = py::reinterpret_borrow<py::list>(vocab);
    } else {
        raise(PyExc_ValueError, "vocab must be either a secure filepath (str) or a list of words");
    }
    // Ids are list positions, and a repeated token keeps its last position: ["a", "b", "a"] gives
    // {"a": 2, "b": 1}, leaving id 0 unused. An unhashable entry makes PyDict_SetItem raise
    // TypeError.
    py::dict forward;
    const Py_ssize_t n = PyList_GET_SIZE(tokens.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object token = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(tokens.ptr(), i));
        if (PyDict_SetItem(forward.ptr(), token.ptr(), py::int_(i).ptr()) < 0) throw py::error_already_set();
    }
    // Built from forward, so inv_vocab has one entry per distinct token. For the example above it
    // is {2: "a", 1: "b"}.
    py::dict inverse;
    for (auto item : forward) inverse[item.second] = item.first;
    t.vocab = forward;
    t.inv_vocab = inverse;

    // Calls the instance's Python-visible convert_tokens_to_ids, so vocab must already be
    // assigned, as it is above. A special token absent from the vocabulary takes the pad token's
    // id.
    auto id_of = [&](py::handle token) {
        py::list one;
        one.append(token);
        py::object ids = self.attr("convert_tokens_to_ids")(one);
        return int32_value(ids[py::int_(0)], true);
    };
    t.sep_token_id = t.eos_token_id = id_of(t.eos_token);
    t.bos_token_id = id_of(t.bos_token);
    t.pad_token_id = id_of(t.pad_token);
}

// -------------------------------------------------------------- encoding

py::list tokenize(const Tokenizer &t, py::handle text) {
    // None passes check_str_or_none and is refused on the next line. The result always starts with
    // bos_token and ends with sep_token, even when they are not in vocab. Characters missing from
    // vocab are dropped: with vocab containing "a" and "b", "abc" gives [bos, "a", "b", sep].
    check_str_or_none("text", text);
    if (text.is_none()) raise(PyExc_TypeError, "'NoneType' is not iterable");
    py::list out;
    out.append(t.bos_token);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each step takes one code point, so vocabulary entries longer than one character are
        // never produced by tokenize.
        py::object ch = steal(PyUnicode_Substring(text.ptr(), i, i + 1));
        // The check is inside the loop, so empty text still returns [bos, sep] when vocab is None.
        if (t.vocab.is_none()) raise(PyExc_TypeError, "'NoneType' object is not iterable");
        const int has = PyDict_Contains(t.vocab.ptr(), ch.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) out.append(ch);
    }
    out.append(t.sep_token);
    return out;
}

// inv_vocab.get(id, pad_token)
py::object token_of(const Tokenizer &t, py::handle id) {
    // An id missing from inv_vocab decodes to pad_token. That lets decode_row drop it when
    // skipping special tokens.
    if (t.inv_vocab.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    PyObject *found = PyDict_GetItemWithError(t.inv_vocab.ptr(), id.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : t.pad_token;
}

py::list convert_ids_to_tokens(const Tokenizer &t, py::handle ids) {
    py::list out;
    for (py::handle id : py::reinterpret_borrow<py::iterable>(ids)) out.append(token_of(t, id));
    return out;
}

// A (1, n) int32 array of the values, as np.array([values], dtype=np.int32).
py::object int32_row(const py::list &values) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    py::array_t<int32_t> out({py::ssize_t(1), static_cast<py::ssize_t>(n)});
    int32_t *p = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), i);
        int overflow = 0;
        const long long x = PyLong_Check(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
        if (!PyLong_Check(v) || overflow || x < INT32_MIN || x > INT32_MAX) {
            // Clears any error left by the failed conversion so the np.array call starts without a
            // pending exception.
            if (PyErr_Occurred()) PyErr_Clear();
            py::list wrapped;
            wrapped.append(values);
            return libs().np_array(wrapped, py::arg("dtype") = libs().np_int32);
        }
        p[i] = static_cast<int32_t>(x);
    }
    return std::move(out);
}

// Compared with ==, so only a value equal to "pt" selects arrays. Anything else, including None,
// gives nested lists.
bool is_pt(py::handle return_tensors) {
    return !return_tensors.is_none() && equal(return_tensors, py::str("pt"));
}

// Runs through the instance's own tokenize and convert_tokens_to_ids. Truncation cuts after bos
// and sep are added, so long text loses its sep: with max_len 4 and "abcde" all in vocab, [bos, a,
// b, c, d, e, sep] becomes [bos, a, b, c].
py::dict encode_plus(py::handle self, const Tokenizer &t, py::object text, py::object return_tensors,
                     py::object padding, py::object truncation) {
    check_str_or_none("text", text);
    check_str_or_none("return_tensors", return_tensors);
    check_str_or_none("padding", padding);
    py::object tokens = self.attr("tokenize")(text);
    if (truth(truncation) && static_cast<Py_ssize_t>(py::len(tokens)) > t.max_len)
        tokens = tokens[py::slice(py::none(), py::int_(t.max_len), py::none())];
    py::list ids = py::list(self.attr("convert_tokens_to_ids")(tokens));
    py::list mask;
    // The mask is 0 for every id equal to the pad id. This includes ids that stood in for tokens
    // missing from vocab, such as a bos token outside the vocabulary.
    for (py::handle id : ids) mask.append(py::int_(equal(id, pad_id(t)) ? 0 : 1));
    const Py_ssize_t have = PyList_GET_SIZE(ids.ptr());
    // Padding happens only for exactly "max_length" and only when the ids are shorter than
    // max_len. Here a missing pad token raises KeyError(pad_token), unlike the None fallback in
    // convert_tokens_to_ids. With 3 ids and max_len 5, two pad ids and two mask zeros are
    // appended. Without truncation, longer rows stay longer than max_len.
    if (!padding.is_none() && equal(padding, py::str("max_length")) && have < t.max_len) {
        if (t.vocab.is_none()) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        PyObject *pad = PyDict_GetItemWithError(t.vocab.ptr(), t.pad_token.ptr());
        if (!pad) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_SetObject(PyExc_KeyError, t.pad_token.ptr());
            throw py::error_already_set();
        }
        for (Py_ssize_t i = have; i < t.max_len; ++i) {
            ids.append(pad);
            mask.append(py::int_(0));
        }
    }
    // Both branches add an outer dimension of size one, so batch_encode_plus can take row [0] from
    // either form.
    py::dict out;
    if (is_pt(return_tensors)) {
        out["input_ids"] = int32_row(ids);
        out["attention_mask"] = int32_row(mask);
    } else {
        py::list a, b;
        a.append(ids);
        b.append(mask);
        out["input_ids"] = a;
        out["attention_mask"] = b;
    }
    return out;
}

py::dict batch_encode_plus(py::handle self, py::object batch_text, py::object return_tensors, py::object padding,
                           py::object truncation) {
    check_str_or_none("return_tensors", return_tensors);
    check_str_or_none("padding", padding);
    py::list ids, masks;
    // truncation is reduced to a bool once and passed unchanged to every per-text call.
    py::bool_ trunc(truth(truncation));
    for (py::handle text : py::reinterpret_borrow<py::iterable>(batch_text)) {
        // Goes through the instance's encode_plus method, so every text is encoded with the same
        // options.
        py::object enc = self.attr("encode_plus")(text, return_tensors, padding, trunc);
        ids.append(enc[py::str("input_ids")][py::int_(0)]);
        masks.append(enc[py::str("attention_mask")][py::int_(0)]);
    }
    py::dict out;
    if (is_pt(return_tensors)) {
        // np.vstack needs every row to have the same length, which padding plus truncation
        // guarantees. It raises ValueError for an empty batch, while the list branch returns empty
        // lists.
        out["input_ids"] = libs().np_vstack(ids);
        out["attention_mask"] = libs().np_vstack(masks);
    } else {
        out["input_ids"] = ids;
        out["attention_mask"] = masks;
    }
    return out;
}

// -------------------------------------------------------------- decoding

py::str decode_row(const Tokenizer &t, py::handle ids, bool skip) {
    // With vocab {"<PAD>": 0, "<BOS>": 1, "<SEP>": 2, "a": 3}, ids [1, 3, 3, 2, 0] decode to "aa"
    // when skipping and to "<BOS>aa<SEP><PAD>" otherwise. The join uses an empty separator and
    // needs every kept token to be a str.
    py::list tokens;
    for (py::handle id : py::reinterpret_borrow<py::iterable>(ids)) {
        py::object token = token_of(t, id);
        if (skip && (equal(token, t.pad_token) || equal(token, t.bos_token) || equal(token, t.eos_token) ||
                     equal(token, t.sep_token)))
            continue;
        tokens.append(token);
    }
    return py::reinterpret_borrow<py::str>(steal(PyUnicode_Join(py::str("").ptr(), tokens.ptr())));
}

py::str decode(const Tokenizer &t, py::object ids, py::object skip_special_tokens) {
    // tolist turns a NumPy array into plain Python ints, which match the int keys of inv_vocab.
    if (py::isinstance(ids, libs().ndarray)) ids = ids.attr("tolist")();
    return decode_row(t, ids, truth(skip_special_tokens));
}

py::list batch_decode(const Tokenizer &t, py::object batch_ids, py::object skip_special_tokens) {
    // Anything other than a list must provide tolist, such as the array returned by
    // batch_encode_plus. Every row is decoded with the same skip flag.
    if (!PyList_Check(batch_ids.ptr())) batch_ids = batch_ids.attr("tolist")();
    const bool skip = truth(skip_special_tokens);
    py::list out;
    for (py::handle row : py::reinterpret_borrow<py::iterable>(batch_ids)) out.append(decode_row(t, row, skip));
    return out;
}

// -------------------------------------------------------------- export

// The JSON text is made whole first (json.dumps with two-space indent, no
// ASCII escapes) and written to a temporary file renamed over the target,
// so a failure never leaves a half-written file.
void write_json(py::handle value, const std::string &path) {
    py::object text = libs().json_dumps(value, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
    const std::string data = utf8(text);
    ov::files::AtomicWriter w;
    bool ok;
    {
        // The GIL is released only for the file work. data is a C++ string, so no Python object is
        // touched while it is released.
        py::gil_scoped_release nogil;
        ok = w.open(path) && w.write(data) && w.commit();
    }
    // EIO stands in when the writer reports no errno, so the raised OSError always carries an
    // error code.
    if (!ok) raise_os({w.error_number() ? w.error_number() : EIO, path});
}

void save_vocab_to_json(const Tokenizer &t, py::handle filepath) {
    check_str_or_none("filepath", filepath);
    // The path is validated, and its folders created, before anything is written. The message that
    // follows shows only the file's name, not the full resolved path.
    const std::string path = validate_output_path(filepath);
    write_json(t.vocab, path);
    print_line("Vocabulary saved to: " + ov::paths::name(path));
}

void save_settings_to_json(const Tokenizer &t, py::handle filepath) {
    check_str_or_none("filepath", filepath);
    // The five settings are collected before the path is checked, and the cached ids are not
    // saved.
    py::dict settings;
    settings["max_len"] = py::int_(t.max_len);
    settings["pad_token"] = t.pad_token;
    settings["bos_token"] = t.bos_token;
    settings["eos_token"] = t.eos_token;
    settings["sep_token"] = t.sep_token;
    const std::string path = validate_output_path(filepath);
    write_json(settings, path);
    print_line("Settings saved to: " + ov::paths::name(path));
}

// -------------------------------------------------------------- fields

template <PyTypeObject *Type>
void def_object_field(py::class_<Tokenizer> &cls, const char *name, py::object Tokenizer::*field,
                      const char *expected) {
    // The getter returns the stored object itself. The setter accepts None or an object of exactly
    // Type, so a dict subclass or str subclass raises TypeError. Deleting resets the field to
    // None. Assigning vocab does not rebuild inv_vocab or the cached ids.
    def_field(
        cls, name, py::cpp_function(on_object<Tokenizer>([field](const Tokenizer &t) { return t.*field; })),
        py::cpp_function(on_object<Tokenizer>([field, expected](Tokenizer &t, py::object v) {
            if (!v.is_none() && !exact_type(v, Type))
                raise(PyExc_TypeError, std::string("Expected ") + expected + ", got " + type_name(v));
            t.*field = v;
        })),
        py::cpp_function(on_object<Tokenizer>([field](Tokenizer &t) { t.*field = py::none(); })));
}

void def_int_field(py::class_<Tokenizer> &cls, const char *name, int Tokenizer::*field) {
    // The setter converts through int32_value. Deleting any of these int fields raises
    // NotImplementedError.
    def_field(
        cls, name, py::cpp_function(on_object<Tokenizer>([field](const Tokenizer &t) { return t.*field; })),
        py::cpp_function(
            on_object<Tokenizer>([field](Tokenizer &t, py::object v) { t.*field = int32_value(v, true); })),
        py::cpp_function(on_object<Tokenizer>([](Tokenizer &) { raise(PyExc_NotImplementedError, "__del__"); })));
}

}  // namespace

PYBIND11_MODULE(tokenizer, m) {
    m.doc() = "Character tokenizer of the transformer plate reader.";
    // The Libs object must exist before the class is registered, since its methods reach NumPy and
    // json through libs().
    auto *L = new Libs();  // lives as long as the process
    L->np = py::module_::import("numpy");
    L->np_array = L->np.attr("array");
    L->np_int32 = L->np.attr("int32");
    L->np_vstack = L->np.attr("vstack");
    L->ndarray = L->np.attr("ndarray");
    py::module_ json = py::module_::import("json");
    L->json_dumps = json.attr("dumps");
    g_libs = L;
    // Exposes the imported modules and pathlib.Path as attributes of this module.
    m.attr("np") = L->np;
    m.attr("json") = json;
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");

    py::class_<Tokenizer> cls(m, "CustomTokenizer");
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::object vocab, py::object max_len, py::object pad_token,
           py::object bos_token, py::object sep_token) {
            // The C++ object is created and the instance registered before construct runs. That
            // lets construct call methods through self on a live instance.
            v_h.value_ptr() = new Tokenizer();
            v_h.type->init_instance(v_h.inst, nullptr);
            py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
            construct(self, *v_h.value_ptr<Tokenizer>(), vocab, max_len, pad_token, bos_token, sep_token);
        },
        py::detail::is_new_style_constructor(), py::arg("vocab"), py::arg("max_len") = 20,
        py::arg("pad_token") = "<PAD>", py::arg("bos_token") = "<BOS>", py::arg("sep_token") = "<SEP>");

    def_object_field<&PyDict_Type>(cls, "vocab", &Tokenizer::vocab, "dict");
    def_object_field<&PyDict_Type>(cls, "inv_vocab", &Tokenizer::inv_vocab, "dict");
    def_object_field<&PyUnicode_Type>(cls, "pad_token", &Tokenizer::pad_token, "str");
    def_object_field<&PyUnicode_Type>(cls, "bos_token", &Tokenizer::bos_token, "str");
    def_object_field<&PyUnicode_Type>(cls, "eos_token", &Tokenizer::eos_token, "str");
    def_object_field<&PyUnicode_Type>(cls, "sep_token", &Tokenizer::sep_token, "str");
    def_int_field(cls, "max_len", &Tokenizer::max_len);
    def_int_field(cls, "sep_token_id", &Tokenizer::sep_token_id);
    def_int_field(cls, "eos_token_id", &Tokenizer::eos_token_id);
    def_int_field(cls, "bos_token_id", &Tokenizer::bos_token_id);
    def_int_field(cls, "pad_token_id", &Tokenizer::pad_token_id);

    // tokens, text, ids and filepath are positional-only, while the options of the encode and
    // decode methods can also be passed by keyword.
    cls.def("convert_tokens_to_ids",
            on_object<Tokenizer>([](const Tokenizer &t, py::object tokens) { return convert_tokens_to_ids(t, tokens); }),
            py::arg("tokens"), py::pos_only());
    cls.def("tokenize", on_object<Tokenizer>([](const Tokenizer &t, py::object text) { return tokenize(t, text); }),
            py::arg("text"),
            py::pos_only());
    cls.def("convert_ids_to_tokens",
            on_object<Tokenizer>([](const Tokenizer &t, py::object ids) { return convert_ids_to_tokens(t, ids); }),
            py::arg("ids"), py::pos_only());
    cls.def(
        "encode_plus",
        [](py::object self, py::object text, py::object return_tensors, py::object padding, py::object truncation) {
            // Takes self as a Python object so encode_plus can dispatch to the instance's own
            // methods. With the defaults, text alone yields (1, max_len) int32 arrays.
            return encode_plus(self, object_of<Tokenizer>(self), text, return_tensors, padding, truncation);
        },
        py::arg("text"), py::arg("return_tensors") = "pt", py::arg("padding") = "max_length",
        py::arg("truncation") = true);
    cls.def(
        "batch_encode_plus",
        [](py::object self, py::object batch_text, py::object return_tensors, py::object padding,
           py::object truncation) { return batch_encode_plus(self, batch_text, return_tensors, padding, truncation); },
        py::arg("batch_text"), py::arg("return_tensors") = "pt", py::arg("padding") = "max_length",
        py::arg("truncation") = true);
    cls.def("decode", on_object<Tokenizer>([](const Tokenizer &t, py::object ids, py::object skip) {
                return decode(t, std::move(ids), std::move(skip));
            }),
            py::arg("ids"), py::arg("skip_special_tokens") = true);
    cls.def("batch_decode", on_object<Tokenizer>([](const Tokenizer &t, py::object ids, py::object skip) {
                return batch_decode(t, std::move(ids), std::move(skip));
            }),
            py::arg("batch_ids"), py::arg("skip_special_tokens") = true);
    cls.def("save_vocab_to_json",
            on_object<Tokenizer>([](const Tokenizer &t, py::object p) { save_vocab_to_json(t, p); }),
            py::arg("filepath"), py::pos_only());
    cls.def("save_settings_to_json",
            on_object<Tokenizer>([](const Tokenizer &t, py::object p) { save_settings_to_json(t, p); }),
            py::arg("filepath"), py::pos_only());

    // __all__ names only the class, so a star import brings in CustomTokenizer alone.
    py::list all;
    all.append("CustomTokenizer");
    m.attr("__all__") = all;
}
