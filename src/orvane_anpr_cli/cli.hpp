// Shared pieces of the command-line module.
//
// Every source file of the module can add its own functions to it:
//
//   static void add_server(py::module_ &m) { m.def("cmd_server", ...); }
//   OV_CLI_REGISTER(add_server);
//
// `main` finds each command's handler by name in the module at dispatch time,
// so a handler added this way needs no other change.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace ov::cli {
namespace py = pybind11;

using Registrar = void (*)(py::module_ &);
int add_registrar(Registrar fn);
void run_registrars(py::module_ &m);

#define OV_CLI_REGISTER(fn) \
    [[maybe_unused]] static const int ov_cli_registered_##fn = ::ov::cli::add_registrar(&fn)

// The command-line module itself (its attributes are looked up at call time,
// so tests and later code can replace them).
py::module_ self();
py::object attr(const char *name);

// print(text) / print(text, end="", flush=True) through the interpreter.
void say(const std::string &text);
void say_open(const std::string &text);
void say(py::handle text);

// format(value, spec) of the interpreter, e.g. fixed(0.947, ".2f") == "0.95".
std::string fmt(py::handle value, const char *spec);

// getattr(obj, name, dflt): only AttributeError falls back to the default.
py::object getattr_or(py::handle obj, const char *name, py::handle dflt);

// End the process with a status: raises SystemExit(status).
[[noreturn]] void exit_with(int status);

// True for a write to a pipe whose reader has gone (BrokenPipeError).
bool is_closed_pipe(const py::error_already_set &e);

// Flushes sys.stdout (a closed pipe shows here at the latest).
void finish_output();

// Text of a path object or text (os.fsdecode of os.fspath).
std::string to_fs(py::handle path);
py::str from_fs(const std::string &bytes);

// `from <module> import <name>`: a missing name is an ImportError.
py::object import_name(const char *module, const char *name);

// OSError for errno `err` and a file-system path, as open() raises it.
[[noreturn]] void raise_os_error(int err, const std::string &path);

// bool(value) of the interpreter.
bool truthy(py::handle value);

}  // namespace ov::cli
