// version, model-info and the usage text of the server command.
#include "bind/pch.hpp"

#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {
namespace {

// Only the text after the first newline is used: build_commands in main.cpp reads this back as
// _SERVER_HELP, drops the "Usage:" line and passes the rest as the server parser's raw epilog. The
// first line must therefore stay a single line, or the wrong part is cut off. With no newline at
// all, the epilog is empty.
const char *const kServerHelp =
    "Usage: ov-anpr server <command>\n"
    "\n"
    "Server lifecycle:\n"
    "  start    Start the ANPR REST API server\n"
    "  stop     Stop the background server\n"
    "  restart  Restart the server\n"
    "  status   Check if server is running\n"
    "  list     List all running ANPR server instances\n"
    "  upgrade  Upgrade package and restart server\n"
    "  logs     View server logs\n"
    "\n"
    "Server API (talk to running server):\n"
    "  detect   Send image(s) for plate detection\n"
    "  health   Show server health status\n"
    "  mmc      MMC status and quota\n"
    "  region   View/change default OCR region\n"
    "\n"
    "Quick start:\n"
    "  ov-anpr server start --daemon            # start in background\n"
    "  ov-anpr server detect car.jpg            # detect (local only)\n"
    "  ov-anpr server detect car.jpg --mmc      # detect + MMC enrichment\n"
    "  ov-anpr server detect *.jpg --region kr  # batch with region\n"
    "  ov-anpr server health                    # check health\n"
    "  ov-anpr server list                      # list all running instances\n"
    "  ov-anpr server stop --port 8001          # stop specific instance\n"
    "  ov-anpr server stop --all                # stop all instances\n"
    "  ov-anpr server mmc                       # MMC status\n"
    "  ov-anpr server region                    # view region\n"
    "  ov-anpr server region korea              # change region\n"
    "\n"
    "REST API (curl):\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr -F \"image=@car.jpg\"\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F \"image=@car.jpg\"\n"
    "  curl http://127.0.0.1:8000/api/health\n"
    "  (Windows PowerShell: use curl.exe instead of curl)\n"
    "\n"
    "Web UI & docs:\n"
    "  http://127.0.0.1:8000/                    # Dashboard\n"
    "  http://127.0.0.1:8000/docs                # Swagger UI\n"
    "\n"
    "Run 'ov-anpr server <command> -h' for command options.";

// The project's own model set: the v14 detector has a small network for the smaller
// sizes and a wide one for the larger; the v15 reader's larger sizes read with both and,
// where the two differ, vote over more looks (large over more than medium).
const char *const kTwoNetworks =
    "  (project model set: pico, micro, small are one network; medium, large a wider one)";
// This is the v15 OCR counterpart of kTwoNetworks and is printed only under the v15 OCR heading.
// The v14 detector section uses kTwoNetworks instead.
const char *const kReaderNetworks =
    "  (project model set: pico, micro, small are one network; medium, large a wider one and "
    "that one, voting over further looks where the two differ)";

// Converts the module's __version__ attribute with Python's str(), so a version that is not a
// string still prints as text. Both the version line and the model-info title use this.
std::string version_text() { return py::str(attr("__version__")).cast<std::string>(); }

// The parsed namespace is ignored. The parameter exists because run_command calls every handler as
// handler(args).
void cmd_version(py::object /*args*/) { say("Orvane ANPR CLI v" + version_text()); }

// The whole listing is collected into a vector first and printed only at the end. A failure while
// building it, such as the version lookup at the top, therefore prints nothing at all rather than
// a partial listing.
void cmd_model_info(py::object /*args*/) {
    // Both rules are 55 characters long. The "=" rule goes under the title, and the "-" rule goes
    // under each section heading.
    const std::string eq(55, '='), dash(55, '-');
    std::vector<std::string> lines = {
        "",
        "Orvane ANPR v" + version_text() + " \u2014 Model Info",
        eq,
        "",
        "\u2605 V16 MODELS (Default, Recommended)",
        dash,
        "",
        "  Detector (--detector-version v16):",
    };
    // Each v16 model name is indented four spaces and given a bullet. This matches the layout of
    // the OCR list below.
    for (const char *n : {"320p_fp32", "640p_fp32 (default)"})
        lines.push_back(std::string("    \u2022 ") + n);
    lines.push_back("");
    lines.push_back("  OCR (--ocr-version v16):");
    for (const char *n : {"fp32 (default)", "int8"})
        lines.push_back(std::string("    \u2022 ") + n);
    // The sections follow one pattern: two empty strings, then the heading, then a dash rule
    // pushed on the next statement. A new section should follow the same pattern to keep the
    // spacing.
    for (const char *l : {"", "", "  V14 DETECTOR MODELS (--detector-version v14)"})
        lines.push_back(l);
    lines.push_back(dash);
    for (const char *l :
         {"  Sizes: pico, micro, small, medium, large", kTwoNetworks, "  Resolutions: 640p, 320p",
          "  Precision: fp32, fp16", "  Format: {size}_{resolution}_{precision}",
          "  Example: --detector-model medium_640p_fp32", "", "",
          "  V15 OCR MODELS (--ocr-version v15)"})
        lines.push_back(l);
    lines.push_back(dash);
    for (const char *l : {"  Sizes: pico, micro, small, medium, large", kReaderNetworks,
                          "  Precision: fp32, int8",
                          "  Format: {size}_{precision}", "  Example: --ocr-model small_fp32", "",
                          "", "  V14 OCR MODELS (--ocr-version v14)"})
        lines.push_back(l);
    lines.push_back(dash);
    // On the v14 OCR path, each size reuses the v15 fp32 model file of the same size, so fp32 is
    // the only precision listed.
    for (const char *l : {"  Sizes: pico, micro, small, medium, large",
                          "  (project model set: every size is the v15 fp32 file of its size)",
                          "  Precision: fp32",
                          "  Format: {size}_fp32", "  Example: --ocr-model small_fp32", "", "",
                          "Regions (--region)"})
        lines.push_back(l);
    lines.push_back(dash);
    const std::pair<const char *, const char *> regions[] = {
        {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
        {"na", "North America (US, CA, MX)"},
        {"kr", "Korea"},
        {"cn", "China"},
        {"jp", "Japan"},
        {"univ", "Universal (default)"},
    };
    for (auto &[code, desc] : regions) {
        std::string c = code;
        // Pads the code with spaces to eight characters, so every description starts in the same
        // column. For example, "eup" becomes "eup" plus five spaces, and its description starts
        // after 4 + 8 + 1 = 13 characters. std::max keeps a code longer than eight characters
        // whole instead of truncating it.
        c.resize(std::max<size_t>(c.size(), 8), ' ');
        lines.push_back("    " + c + " " + desc);
    }
    // This line tells the user that more inputs are accepted than the six codes listed. The
    // parser's --region option takes any string and does not restrict the choices.
    lines.push_back("  Also accepts 2-letter codes (de, us, au) or names (germany, korea)");
    for (const char *l : {"", "", "Backends (--backend)"}) lines.push_back(l);
    lines.push_back(dash);
    for (const char *l : {"    cpu        Default, all platforms",
                          "    cuda       NVIDIA GPU (requires onnxruntime-gpu)",
                          "    directml   Windows GPU (requires onnxruntime-directml)", "", "",
                          "Examples"})
        lines.push_back(l);
    lines.push_back(dash);
    for (const char *l : {"  ov-anpr photo.jpg", "  ov-anpr photo.jpg --region kr",
                          "  ov-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32",
                          "  ov-anpr photo.jpg --backend cuda",
                          "  ov-anpr *.jpg --json results.json"})
        lines.push_back(l);
    // Each entry goes through say separately, so the empty strings become blank lines in the
    // output.
    for (const auto &l : lines) say(l);
}

// Adds the help text and both handlers to the module. main.cpp reads _SERVER_HELP back from there
// and finds cmd_version and cmd_model_info by name through kCommands. Renaming any of these breaks
// that lookup.
void add_info(py::module_ &m) {
    m.attr("_SERVER_HELP") = py::str(kServerHelp);
    m.def("cmd_version", &cmd_version, py::arg("args"), "Print the version line.");
    m.def("cmd_model_info", &cmd_model_info, py::arg("args"),
          "Print the models, regions and backends.");
}

}  // namespace

// add_info is handed to OV_CLI_REGISTER rather than being called directly here.
OV_CLI_REGISTER(add_info);

}  // namespace ov::cli
