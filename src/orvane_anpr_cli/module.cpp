// The command-line program ov-anpr: module set-up and shared helpers.
#include "bind/pch.hpp"

#include <cerrno>
#include <vector>

#include "bind/errors.hpp"
#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {

// A function-local static exists before its first use, so registrars in other files can add
// themselves during static initialisation in any order.
static std::vector<Registrar> &registrars() {
    static std::vector<Registrar> list;
    return list;
}

int add_registrar(Registrar fn) {
    registrars().push_back(fn);
    return static_cast<int>(registrars().size());
}

void run_registrars(py::module_ &m) {
    // Registrars run in the order they were added.
    for (Registrar fn : registrars()) fn(m);
}

py::module_ self() { return py::module_::import("orvane_anpr.orvane_anpr_cli"); }

py::object attr(const char *name) { return self().attr(name); }

// Text for the console: bytes that are not UTF-8 (odd file names) show as U+FFFD.
static py::str console_text(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void say(const std::string &text) { py::print(console_text(text)); }

void say(py::handle text) { py::print(text); }

void say_open(const std::string &text) {
    using namespace pybind11::literals;
    // No newline and an immediate flush, so the next output continues the same line.
    py::print(console_text(text), "end"_a = "", "flush"_a = true);
}

void exit_with(int status) {
    // Raised as a Python SystemExit carrying the status, so the C++ frames unwind and the
    // interpreter exits with that status unless something catches it.
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

bool is_closed_pipe(const py::error_already_set &e) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_BrokenPipeError) != 0;
}

void finish_output() {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    // stdout can be absent or None, for example in a process without a console; nothing is flushed
    // then.
    if (!out || out == Py_None) return;
    py::reinterpret_borrow<py::object>(out).attr("flush")();
}

std::string fmt(py::handle value, const char *spec) {
    return py::module_::import("builtins").attr("format")(value, spec).cast<std::string>();
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only AttributeError falls back to dflt. Any other error raised while getting the attribute
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

std::string to_fs(py::handle path) {
    // os.fsencode yields bytes in the filesystem encoding, which the cast keeps as raw bytes for
    // the POSIX calls.
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

py::str from_fs(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(),
                                                   static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::object import_name(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Constructing error_already_set fetches the pending error, so it can be matched and then
    // chained as the ImportError's context.
    py::error_already_set e;
    if (!e.matches(PyExc_AttributeError)) throw e;
    ov::bind::raise_with_context(PyExc_ImportError,
                                 std::string("cannot import name '") + name + "' from '" +
                                     module + "' (" + ov::bind::error_text(e) + ")",
                                 e);
}

void raise_os_error(int err, const std::string &path) {
    // PyErr_SetFromErrnoWithFilenameObject reads errno, so err is stored there first.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, from_fs(path).ptr());
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // A __bool__ that raises gives -1, which becomes an exception here instead of being read as
    // false.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Windows consoles: UTF-8 with backslash escapes, so the symbols print.
static void windows_console() {
    py::module_ sys = py::module_::import("sys");
    if (!py::str(sys.attr("platform")).equal(py::str("win32"))) return;
    using namespace pybind11::literals;
    for (const char *name : {"stdout", "stderr"}) {
        py::object stream = getattr_or(sys, name, py::none());
        // Streams that are None or falsy, or that lack reconfigure (for example replaced by a
        // wrapper), are left as they are.
        if (!PyObject_IsTrue(stream.ptr()) || !py::hasattr(stream, "reconfigure")) continue;
        try {
            stream.attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "backslashreplace");
        } catch (py::error_already_set &e) {
            ov::bind::pass_through_fatal(e);
        }
    }
}

}  // namespace ov::cli

namespace py = pybind11;

PYBIND11_MODULE(orvane_anpr_cli, m) {
    namespace cli = ov::cli;
    m.doc() = "The command-line program ov-anpr.";

    // Standard library.
    for (const char *name : {"argparse", "json", "os", "sys", "time", "platform"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    // Importing these submodules binds them as attributes of the urllib package, so the urllib
    // attribute below reaches urllib.request and urllib.error.
    py::module_::import("urllib.request");
    py::module_::import("urllib.error");
    m.attr("urllib") = py::module_::import("urllib");

    cli::windows_console();

    // Imaging.
    m.attr("Image") = py::module_::import("PIL.Image");
    m.attr("ImageDraw") = py::module_::import("PIL.ImageDraw");
    m.attr("ImageFont") = py::module_::import("PIL.ImageFont");
    m.attr("np") = py::module_::import("numpy");

    // The package's pipeline entry point and model factories are bound on
    // first use (module __getattr__): their modules need ONNX Runtime, which
    // the set-up commands must do without.
    m.def("__getattr__", [](py::str name) -> py::object {
        const std::string n = name.cast<std::string>();
        for (const char *lazy : {"orvane_anpr_from_image_file", "ov_anpr_detector_v14",
                                 "ov_anpr_detector_v16", "ov_anpr_ocr_v14", "ov_anpr_ocr_v15",
                                 "ov_anpr_ocr_v16"}) {
            if (n != lazy) continue;
            py::object value = cli::import_name("orvane_anpr", lazy);
            // Storing the value on the module means later lookups find it directly and do not
            // reach __getattr__ again.
            cli::self().attr(lazy) = value;
            return value;
        }
        PyErr_Format(PyExc_AttributeError, "module 'orvane_anpr.orvane_anpr_cli' has no attribute '%U'",
                     name.ptr());
        throw py::error_already_set();
    }, py::arg("name"));
    // Imported eagerly: a missing version makes the module import itself fail with ImportError.
    m.attr("__version__") = cli::import_name("orvane_anpr._version", "__version__");
    m.attr("to_internal_region") =
        cli::import_name("orvane_anpr.zone_synonyms", "to_internal_region");

    py::set exts;
    for (const char *s : {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}) exts.add(s);
    m.attr("ALLOWED_IMAGE_EXTENSIONS") = exts;

    // Runs last, so every command's functions are bound after the shared attributes above.
    cli::run_registrars(m);
}
