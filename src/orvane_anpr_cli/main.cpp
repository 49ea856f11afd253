// main: the argument grammar (the interpreter's argparse), the implicit read,
// dispatch and exit statuses.
#include "bind/pch.hpp"

#include <sys/stat.h>

#include "bind/errors.hpp"
#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {
namespace {

using namespace pybind11::literals;

// Every sub-command, in the order of the help listing, with its handler.
struct Command {
    // The sub-command word exactly as registered with argparse. It is compared byte for byte
    // against argv[1] and against the parsed args.command.
    const char *name;
    // The name of the module attribute looked up at dispatch. If this build has no attribute of
    // that name, run_command prints a "not available" message instead of failing.
    const char *handler;
};
// A new sub-command needs an entry here as well as a parser in build_commands. Without an entry it
// still parses, but run_command returns 0 without running anything. The entry also stops a
// same-named file from triggering the implicit read.
const Command kCommands[] = {
    {"gpu-info", "cmd_gpu_info"},       {"gpu-setup", "cmd_gpu_setup"},
    {"model-info", "cmd_model_info"},   {"version", "cmd_version"},
    {"mmc-setup", "cmd_mmc_setup"},     {"mmc-backend", "cmd_mmc_backend"},
    {"mmc-uninstall", "cmd_mmc_uninstall"}, {"read", "cmd_read"},
    {"server", "cmd_server"},
};

// A first argument that looks like an image path gets "read" put before it.
// Every command name is protected, so a file named like a command never
// turns that command into a read.
bool looks_like_input(py::handle arg) {
    // Converts the argument with to_fs, so every test below compares raw bytes.
    std::string fs = to_fs(arg);  // bytes: the tested signs are ASCII
    // Options are never treated as input, so "-h" and "--version" still reach the top-level
    // parser.
    if (!fs.empty() && fs[0] == '-') return false;
    for (const Command &c : kCommands)
        if (fs == c.name) return false;
    // Any dot, slash, backslash or asterisk marks the argument as a path or glob without checking
    // whether it exists. For example, "car.jpg" and "*.jpg" both go to read even when no such file
    // exists.
    if (fs.find_first_of("./\\*") != std::string::npos) return true;
    // stat takes a C string, and an embedded NUL would cut it short and test a different path.
    // Such an argument is therefore rejected outright.
    if (fs.find('\0') != std::string::npos) return false;
    struct stat st {};
    // A plain word such as "images" counts as input only if stat finds a file or directory with
    // that name. An empty argument stats ".", the current directory.
    return ::stat(fs.empty() ? "." : fs.c_str(), &st) == 0;
}

// The keyword arguments go straight to argparse's add_parser. The default of no keywords, which
// "read" uses, gives the sub-parser no help entry of its own.
py::object add_parser(py::object subs, const char *name, py::kwargs kw = py::kwargs()) {
    return subs.attr("add_parser")(name, **kw);
}

// The defaults here are the v16 choices. --confidence is parsed with Python's float, so argparse
// itself rejects a value that is not a number. --output and --json have no default and are None
// when omitted.
void build_read(py::object p) {
    p.attr("add_argument")("input", "nargs"_a = "+", "help"_a = "Input image file(s) or directory");
    p.attr("add_argument")("--detector-model", "default"_a = "640p_fp32",
                           "help"_a = "Detector model (v16: 320p_fp32, 640p_fp32)");
    p.attr("add_argument")("--ocr-model", "default"_a = "fp32",
                           "help"_a = "OCR model (v16: fp32, int8)");
    p.attr("add_argument")("--region", "default"_a = "univ",
                           "help"_a = "Region (eup/na/kr/cn/jp/univ or country code)");
    p.attr("add_argument")("--detector-version", "choices"_a = py::make_tuple("v14", "v16"),
                           "default"_a = "v16", "help"_a = "Detector version (default: v16)");
    p.attr("add_argument")("--ocr-version", "choices"_a = py::make_tuple("v14", "v15", "v16"),
                           "default"_a = "v16", "help"_a = "OCR version (default: v16)");
    p.attr("add_argument")("--backend", "choices"_a = py::make_tuple("cpu", "cuda", "directml"),
                           "default"_a = "cpu", "help"_a = "Backend (default: cpu)");
    p.attr("add_argument")("--confidence", "type"_a = py::module_::import("builtins").attr("float"),
                           "default"_a = 0.5, "help"_a = "Min confidence threshold (default: 0.5)");
    p.attr("add_argument")("--output", "help"_a = "Save annotated image");
    p.attr("add_argument")("--json", "help"_a = "Save results as JSON");
}

// No defaults are set here. When --host or --port is omitted it arrives as None, and the defaults
// named in the help strings must be applied by whoever reads the namespace.
void host_port(py::object p, const char *host_help, const char *port_help, py::object int_) {
    p.attr("add_argument")("--host", "help"_a = host_help);
    p.attr("add_argument")("--port", "type"_a = int_, "help"_a = port_help);
}

void build_server(py::object server, py::object int_) {
    // The chosen server sub-command is stored in args.server_command. It is None when "server" is
    // given with nothing after it.
    py::object subs = server.attr("add_subparsers")("dest"_a = "server_command",
                                                    "help"_a = "Server commands");
    py::object start = add_parser(subs, "start", py::dict("help"_a = "Start the ANPR server"));
    host_port(start, "Host to bind to (default: 127.0.0.1)", "Port (default: 8000)", int_);
    start.attr("add_argument")("--daemon", "-d", "action"_a = "store_true",
                               "help"_a = "Run in background");
    // The two spellings fill one attribute, "threads", so handlers read args.threads whichever
    // spelling the user typed.
    start.attr("add_argument")("--workers", "--threads", "dest"_a = "threads", "type"_a = int_,
                               "help"_a = "Worker thread pool size (default: 4)");
    start.attr("add_argument")("--config", "help"_a = "Path to server_config.yaml");

    py::object stop = add_parser(subs, "stop", py::dict("help"_a = "Stop the background server"));
    stop.attr("add_argument")("--force", "-f", "action"_a = "store_true",
                              "help"_a = "Force kill (SIGKILL)");
    // stop stores its options under target_port, target_pid and stop_all rather than port, pid and
    // all. stop's namespace therefore has no "port" attribute.
    stop.attr("add_argument")("--port", "dest"_a = "target_port", "type"_a = int_,
                              "help"_a = "Stop server on this port");
    stop.attr("add_argument")("--pid", "dest"_a = "target_pid", "type"_a = int_,
                              "help"_a = "Stop server with this PID");
    stop.attr("add_argument")("--all", "dest"_a = "stop_all", "action"_a = "store_true",
                              "help"_a = "Stop all running ANPR servers");

    py::object restart = add_parser(subs, "restart", py::dict("help"_a = "Restart the server"));
    host_port(restart, "Host to bind to", "Port", int_);
    restart.attr("add_argument")("--workers", "--threads", "dest"_a = "threads", "type"_a = int_,
                                 "help"_a = "Worker thread pool size");

    add_parser(subs, "status", py::dict("help"_a = "Check if server is running"));
    add_parser(subs, "list", py::dict("help"_a = "List all running ANPR server instances"));

    py::object upgrade =
        add_parser(subs, "upgrade", py::dict("help"_a = "Upgrade package and restart server"));
    host_port(upgrade, "Host after restart", "Port after restart", int_);
    upgrade.attr("add_argument")("--pip-args", "help"_a = "Extra pip arguments");

    py::object logs = add_parser(subs, "logs", py::dict("help"_a = "View server logs"));
    logs.attr("add_argument")("--lines", "-n", "type"_a = int_, "default"_a = 50,
                              "help"_a = "Number of lines");
    logs.attr("add_argument")("--follow", "-f", "action"_a = "store_true", "help"_a = "Tail logs");

    py::object detect = add_parser(
        subs, "detect", py::dict("help"_a = "Send image(s) to running server for detection"));
    detect.attr("add_argument")("images", "nargs"_a = "+",
                                "help"_a = "Image file(s) or glob patterns");
    detect.attr("add_argument")("--mmc", "action"_a = "store_true",
                                "help"_a = "Include MMC enrichment (make, model, color)");
    detect.attr("add_argument")("--region", "help"_a = "OCR region for this request");
    host_port(detect, "Server host (default: 127.0.0.1)", "Server port (default: 8000)", int_);

    py::object health = add_parser(subs, "health", py::dict("help"_a = "Show server health status"));
    host_port(health, "Server host", "Server port", int_);
    py::object mmc = add_parser(subs, "mmc", py::dict("help"_a = "MMC status and quota"));
    host_port(mmc, "Server host", "Server port", int_);

    py::object region =
        add_parser(subs, "region", py::dict("help"_a = "View/change server default region"));
    region.attr("add_argument")(
        "name", "nargs"_a = "?",
        "help"_a = "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter "
                   "country code)");
    host_port(region, "Server host", "Server port", int_);
}

// Only the top-level parser and --version are built here. The version action prints the version
// and raises SystemExit inside parse_args. Sub-commands are added later by build_commands.
py::object build_parser() {
    py::module_ argparse = py::module_::import("argparse");
    py::object raw = argparse.attr("RawDescriptionHelpFormatter");
    py::object int_ = py::module_::import("builtins").attr("int");

    py::object parser = argparse.attr("ArgumentParser")(
        "prog"_a = "orvane-anpr",
        "description"_a = "Orvane ANPR CLI - License Plate Detection and Recognition",
        "formatter_class"_a = raw);
    parser.attr("add_argument")(
        "--version", "action"_a = "version",
        "version"_a = "Orvane ANPR CLI v" + py::str(attr("__version__")).cast<std::string>());
    return parser;
}

// Looks up argparse and int itself rather than sharing build_parser's locals, so the two builders
// can be called independently.
void build_commands(py::object parser) {
    py::module_ argparse = py::module_::import("argparse");
    py::object raw = argparse.attr("RawDescriptionHelpFormatter");
    py::object int_ = py::module_::import("builtins").attr("int");

    py::object subs = parser.attr("add_subparsers")("dest"_a = "command",
                                                    "help"_a = "Available commands");
    add_parser(subs, "gpu-info", py::dict("help"_a = "Display GPU/CUDA information"));

    py::object gpu_setup = add_parser(
        subs, "gpu-setup", py::dict("help"_a = "Install/switch GPU backend (cuda, directml, cpu)"));
    gpu_setup.attr("add_argument")("gpu_target", "nargs"_a = "?", "default"_a = "cuda",
                                   "choices"_a = py::make_tuple("cuda", "gpu", "directml", "cpu"),
                                   "help"_a = "Backend to install (default: cuda)");

    add_parser(subs, "model-info",
               py::dict("help"_a = "Show available models, regions, and backends"));
    add_parser(subs, "version", py::dict("help"_a = "Show version information"));

    py::object mmc_setup = add_parser(
        subs, "mmc-setup",
        py::dict("help"_a = "Install local MMC deps and download the on-device VLM model"));
    mmc_setup.attr("add_argument")(
        "--hf-endpoint", "help"_a = "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)");
    mmc_setup.attr("add_argument")("--server-bin",
                                   "help"_a = "Path to an existing llama.cpp llama-server binary");
    mmc_setup.attr("add_argument")(
        "--llama-variant", "default"_a = "auto",
        "choices"_a = py::make_tuple("auto", "cpu", "vulkan", "cuda", "metal"),
        "help"_a = "Prebuilt llama-server variant to install (default: auto)");
    mmc_setup.attr("add_argument")(
        "--llama-tag", "help"_a = "Pin a llama.cpp release tag (e.g. b10068); default: latest");
    mmc_setup.attr("add_argument")("--skip-llama", "action"_a = "store_true",
                                   "help"_a = "Do not auto-install llama-server, only report its status");
    mmc_setup.attr("add_argument")("--no-download", "action"_a = "store_true",
                                   "help"_a = "Do not download the model (still sets up llama-server)");

    py::object mmc_backend = add_parser(
        subs, "mmc-backend", py::dict("help"_a = "View/switch MMC backend (cloud | local)"));
    mmc_backend.attr("add_argument")("backend", "nargs"_a = "?",
                                     "choices"_a = py::make_tuple("cloud", "local"),
                                     "help"_a = "Backend to use (omit to show current)");
    mmc_backend.attr("add_argument")("--host", "help"_a = "Running server host (for live switch)");
    mmc_backend.attr("add_argument")("--port", "type"_a = int_,
                                     "help"_a = "Running server port (for live switch)");

    py::object mmc_uninstall = add_parser(
        subs, "mmc-uninstall",
        py::dict("help"_a = "Cleanly remove the on-device MMC llama-server and/or model"));
    mmc_uninstall.attr("add_argument")(
        "--all", "action"_a = "store_true",
        "help"_a = "Also remove the downloaded VLM model (~/.orvane/models/vlm)");
    mmc_uninstall.attr("add_argument")(
        "--models-only", "action"_a = "store_true",
        "help"_a = "Remove only the VLM model, keep the llama-server binary");
    mmc_uninstall.attr("add_argument")("-y", "--yes", "action"_a = "store_true",
                                       "help"_a = "Do not prompt for confirmation");

    build_read(add_parser(subs, "read"));

    // The text is read back from the module attribute that add_info in info.cpp sets. This is what
    // ties the server epilog to kServerHelp.
    std::string help = py::str(attr("_SERVER_HELP")).cast<std::string>();
    auto nl = help.find('\n');
    py::object server = add_parser(
        subs, "server",
        py::dict("help"_a = "Manage ANPR REST API server", "formatter_class"_a = raw,
                 "epilog"_a = nl == std::string::npos ? std::string() : help.substr(nl + 1)));
    build_server(server, int_);
}

// The command line's own work: parse, dispatch, map a handler's failure to
// status 1. Returns the status; the parser and handlers may end the process
// themselves (SystemExit passes through).
int run_command() {
    py::object parser = build_parser();

    py::list argv = py::module_::import("sys").attr("argv");
    // Inserts into the actual sys.argv list, because parse_args() with no argument reads sys.argv.
    // For example, "ov-anpr car.jpg --region kr" is parsed as "ov-anpr read car.jpg --region kr".
    // Only argv[1] is checked, so "ov-anpr --backend cuda car.jpg" is not rewritten.
    if (py::len(argv) >= 2 && looks_like_input(argv[1])) argv.insert(1, py::str("read"));

    build_commands(parser);
    // -h, --version and invalid arguments end here with SystemExit raised by argparse. This
    // function lets it pass through, and main_ handles it.
    py::object args = parser.attr("parse_args")();

    py::object command = args.attr("command");
    // With no sub-command, the program prints the full help and ends with status 0 instead of
    // dispatching.
    if (command.is_none()) {
        parser.attr("print_help")();
        exit_with(0);
    }
    std::string name = py::str(command).cast<std::string>();
    const char *handler_name = nullptr;
    for (const Command &c : kCommands)
        if (name == c.name) handler_name = c.handler;
    // argparse only accepts names it knows, so this is reached only when a parser exists without a
    // matching kCommands entry. In that case the program ends quietly with status 0.
    if (!handler_name) return 0;

    py::module_ mod = self();
    if (!py::hasattr(mod, handler_name)) {
        say("Error: the '" + name + "' command is not available in this build.");
        // Returns -1 rather than 1 so that main_ can tell this case apart and return 1 to its
        // caller instead of ending the process.
        return -1;
    }
    py::object handler = mod.attr(handler_name);
    // Images above the pixel limit are refused with a message naming the
    // setting; Pillow's own warning for very large images would only repeat it.
    py::object bomb_warning = attr("Image").attr("DecompressionBombWarning");
    // The filter is installed before the handler runs and stays in force for the rest of the
    // process.
    py::module_::import("warnings").attr("filterwarnings")("ignore", "category"_a = bomb_warning);
    try {
        handler(args);
    } catch (py::error_already_set &e) {
        // Errors from a closed pipe are rethrown rather than reported. An "Error:" line written to
        // the same pipe would fail again, and main_ ends these quietly.
        if (is_closed_pipe(e)) throw;
        // Ctrl-C during a handler prints a short message and returns status 1 instead of a
        // traceback.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            say("\nOperation cancelled.");
            return 1;
        }
        // Only errors that ov::bind::is_ordinary accepts become a one-line "Error:" message with
        // status 1. Every other exception propagates unchanged out of main_.
        if (!ov::bind::is_ordinary(e)) throw;
        say("Error: " + ov::bind::error_text(e));
        return 1;
    }
    // Whatever the handler returns is ignored. A handler that completes without raising always
    // gives status 0.
    return 0;
}

// Output written to a pipe whose reader has gone (`ov-anpr read ... | head -1`)
// ends the program quietly: the rest of the output goes nowhere, so the
// interpreter's last flush has nothing to complain about either.
[[noreturn]] void end_on_closed_pipe() {
    // Redirects the stdout file descriptor to the null device so the interpreter's final flush
    // succeeds silently. The process then exits with status 1.
    py::module_ os = py::module_::import("os");
    try {
        py::object null_fd = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
        py::object out = py::module_::import("sys").attr("stdout");
        os.attr("dup2")(null_fd, out.attr("fileno")());
        os.attr("close")(null_fd);
    } catch (py::error_already_set &e) {
        // Errors raised during the redirection go to pass_through_fatal. If that function returns,
        // the process still exits with status 1.
        ov::bind::pass_through_fatal(e);
    }
    exit_with(1);
}

// Status mapping: 0 returns None, a positive status ends the process through exit_with, and a
// negative status returns the Python int 1 to the caller. finish_output sits inside the try so
// that a closed pipe found while flushing is handled too.
py::object main_() {
    int status;
    try {
        status = run_command();
        finish_output();
    } catch (py::error_already_set &e) {
        // A closed pipe anywhere in parsing, dispatch or flushing ends the program quietly.
        if (is_closed_pipe(e)) end_on_closed_pipe();
        // A SystemExit, whether from argparse or exit_with, still flushes pending output before it
        // propagates. If that flush fails for a reason other than a closed pipe, the new error
        // replaces the SystemExit.
        if (e.matches(PyExc_SystemExit)) {
            try {
                finish_output();
            } catch (py::error_already_set &late) {
                if (is_closed_pipe(late)) end_on_closed_pipe();
                throw;
            }
        }
        // Every other error, and the SystemExit once output has been flushed, is rethrown
        // unchanged.
        throw;
    }
    // A command that this build lacks answers with its status rather than
    // ending the process, as before.
    if (status < 0) return py::int_(1);
    if (status > 0) exit_with(status);
    return py::none();
}

void add_main(py::module_ &m) {
    // The main function exposed to Python is main_, which returns the int 1 for a command missing
    // from this build. The docstring's "returns None" covers only the finished case.
    m.def("main", &main_,
          "Run ov-anpr with the process's arguments (sys.argv). A failure ends the process\n"
          "with status 1 (SystemExit); a finished command returns None.");
}

}  // namespace

// add_main is handed to OV_CLI_REGISTER rather than being called here. The "main" it defines is
// the entry point that runs run_command.
OV_CLI_REGISTER(add_main);

}  // namespace ov::cli
