// cmd_test_api: plate recognition on a cloud recognition endpoint.
//
// The endpoint, its API key and the account name come from the environment:
//   ORVANE_TEST_API_URL   https://<host>/Prod/orvane_anpr (plain http only on loopback)
//   ORVANE_TEST_API_KEY   the API key
//   ORVANE_TEST_API_USER  the account name
#include "bind/pch.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "bind/errors.hpp"
#include "core/atomic_file.hpp"
#include "core/http.hpp"
#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {

// validate_image_fs gives a filesystem path for an image argument or nullopt. resolve_path_lenient
// turns the --json value into the path that is written.
std::optional<std::string> validate_image_fs(py::handle path);  // read.cpp
std::string resolve_path_lenient(const std::string &path);    // read.cpp

namespace {

using namespace pybind11::literals;

// The only detector and OCR names accepted. The counts 5 and 10 passed to contains and refuse
// follow these arrays' lengths.
const char *const kDetectors[] = {"v14_pico_640p_fp32", "v14_micro_640p_fp32",
                                  "v14_small_640p_fp32", "v14_medium_640p_fp32",
                                  "v14_large_640p_fp32"};
const char *const kOcrs[] = {"v14_pico_fp32",   "v14_micro_fp32", "v14_small_fp32",
                             "v14_medium_fp32", "v14_large_fp32", "v15_pico_fp32",
                             "v15_micro_fp32",  "v15_small_fp32", "v15_medium_fp32",
                             "v15_large_fp32"};
// Joined with each group's prefix and suffix in print_model_table to form the listed model names.
const char *const kSizes[] = {"pico", "micro", "small", "medium", "large"};
// 5 MiB. Larger files are reported and skipped before they are read.
constexpr long long kMaxBytes = 5LL * 1024 * 1024;

struct Endpoint {
    std::string url, key, user;
};

// An unset variable and an empty one both read as '' and are treated alike.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

// The endpoint settings, or a reason why they cannot be used.
std::optional<Endpoint> endpoint(std::string *why) {
    // URL and key are required. The user may be empty, and is then sent as an empty user-id
    // header.
    Endpoint e{env("ORVANE_TEST_API_URL"), env("ORVANE_TEST_API_KEY"),
               env("ORVANE_TEST_API_USER")};
    if (e.url.empty() || e.key.empty()) {
        *why = "Error: The cloud test endpoint is not configured. Set ORVANE_TEST_API_URL, "
               "ORVANE_TEST_API_KEY and ORVANE_TEST_API_USER.";
        return std::nullopt;
    }
    std::string scheme, host;
    // Accepts https, or plain http only when the host is loopback. An address that split_address
    // cannot parse gets the same refusal.
    if (ov::http::split_address(e.url, &scheme, &host)) {
        if (scheme == "https") return e;
        if (scheme == "http" && ov::http::is_loopback_host(host)) return e;
    }
    *why = "Error: ORVANE_TEST_API_URL must be an https:// address (the API key is sent with "
           "every request).";
    return std::nullopt;
}

bool contains(const char *const *list, size_t n, const std::string &v) {
    for (size_t i = 0; i < n; ++i)
        if (v == list[i]) return true;
    return false;
}

// Pads the name to 28 characters so the marks line up. A longer name is kept whole and pushes its
// mark right.
std::string row(const std::string &name, bool ok) {
    std::string padded = name;
    if (padded.size() < 28) padded.resize(28, ' ');
    return "    \u2022 " + padded + (ok ? " (test-api: \u2705)" : " (test-api: \u274c)");
}

// The groups marked supported are the 640p FP32 detectors and the V14/V15 FP32 OCR models, the
// same names as kDetectors and kOcrs.
void print_model_table() {
    const std::string eq(70, '='), dash(70, '-');
    say("Orvane ANPR SDK - Available Models");
    say(eq);
    say("Showing test-api support status\n");
    say("\U0001F680 DETECTOR MODELS");
    say(dash);
    struct Group {
        const char *line, *prefix, *suffix;
        bool ok;
    };
    const Group detectors[] = {{"  640p FP32:", "v14_", "_640p_fp32", true},
                               {"\n  640p FP16:", "v14_", "_640p_fp16", false},
                               {"\n  320p FP32:", "v14_", "_320p_fp32", false},
                               {"\n  320p FP16:", "v14_", "_320p_fp16", false}};
    const Group ocrs[] = {{"  V14 FP32:", "v14_", "_fp32", true},
                          {"\n  V15 FP32:", "v15_", "_fp32", true},
                          {"\n  V15 INT8:", "v15_", "_int8", false}};
    for (const auto &g : detectors) {
        say(g.line);
        for (const char *s : kSizes) say(row(std::string(g.prefix) + s + g.suffix, g.ok));
    }
    say("\n\U0001F524 OCR MODELS");
    say(dash);
    for (const auto &g : ocrs) {
        say(g.line);
        for (const char *s : kSizes) say(row(std::string(g.prefix) + s + g.suffix, g.ok));
    }
    say("\n\U0001F30D REGIONS:");
    say(dash);
    for (const char *l : {"    \u2022 eup   - Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)",
                          "    \u2022 na    - North America (US, CA, MX)",
                          "    \u2022 kr    - Korea", "    \u2022 cn    - China",
                          "    \u2022 jp    - Japan", "    \u2022 univ  - Universal (all regions)",
                          "    Or use 2-letter country code: at, de, fr, ru, us, kr, cn, jp, au...",
                          "    Or full country name: austria, germany, korea, china, japan..."})
        say(l);
    say("\n" + eq);
    say("\n\u26A1 320p models are FASTER (2x) but test-api only supports 640p");
    say("\n\U0001F4DA Examples:");
    say("   ov-anpr test-api image.jpg");
    say("   ov-anpr test-api image.jpg --detector v14_small_640p_fp32 --region kr");
}

// Prints the rejected value, the limit and the accepted names. detector adds the note on 320p
// models. Nothing is returned; the caller stops afterwards.
void refuse(const std::string &value, const char *limit, const char *const *names, size_t n,
            bool detector) {
    say("\u274C Error: test-api doesn't support '" + value + "'");
    say("");
    say(limit);
    say("");
    say("\u2705 test-api supports:");
    for (size_t i = 0; i < n; ++i) say(std::string("   \u2022 ") + names[i]);
    say("");
    say("");
    if (detector) say("\u26A1 320p models are 2\u00D7 faster - great for local processing!");
    say("\U0001F50D See all models: ov-anpr test-api --list-models");
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// Python's int(), so a numeric string from the JSON also converts, and an unconvertible value
// raises.
py::object to_int(py::handle v) {
    return py::module_::import("builtins").attr("int")(v);
}

// Python `in`: a key test for a dict, but a membership test for a list or string. An error raises
// instead of returning false.
bool has_key(py::handle obj, const char *key) {
    int r = PySequence_Contains(obj.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Error status: the status line and, when the body says so, the day's usage.
void report_status(long status, const std::string &body) {
    say("Error: " + std::to_string(status));
    // A 403 whose body mentions the usage limit adds a note on its own line.
    if (status == 403 && body.find("Usage limit exceeded") != std::string::npos)
        say(" (Daily limit reached)");
    try {
        // The body is decoded with replacement so that stray bytes cannot stop the parse. A body
        // that is not JSON, not an object, or lacks either key prints only the status.
        py::object data = py::module_::import("json").attr("loads")(
            py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace")));
        if (!PyDict_Check(data.ptr()) || !has_key(data, "usage") || !has_key(data, "day_max"))
            return;
        py::object usage = to_int(data["usage"]), limit = to_int(data["day_max"]);
        // Computes day_max - usage in Python. Example: usage 95 and day_max 100 print 95/100 and 5
        // remaining.
        py::object left = usage.attr("__rsub__")(limit);
        say("\nAPI Usage: " + text_of(usage) + "/" + text_of(limit) + " requests today (" +
            text_of(left) + " remaining)");
    } catch (py::error_already_set &e) {
        // Errors from parsing are swallowed unless pass_through_fatal rethrows them as fatal.
        ov::bind::pass_through_fatal(e);
    }
}

// Order of steps: list models, or check the inputs, the detector, the OCR model and the endpoint.
// Then each file is sent, and finally the --json output is written.
void cmd_test_api(py::object args) {
    // list_models may be absent and then counts as false. When it is set, no other argument is
    // checked.
    if (PyObject_IsTrue(getattr_or(args, "list_models", py::bool_(false)).ptr())) {
        print_model_table();
        return;
    }
    py::object inputs = args.attr("input");
    if (inputs.is_none() || !PyObject_IsTrue(inputs.ptr())) {
        say("Error: No input files specified.");
        say("Usage: ov-anpr test-api image.jpg [--detector MODEL] [--ocr MODEL]");
        say("       ov-anpr test-api --list-models");
        return;
    }
    py::object detector = args.attr("detector"), ocr = args.attr("ocr");
    std::string det = text_of(detector), ocr_name = text_of(ocr);
    // A value that is not text is refused even if its str() matches a listed name.
    if (!py::isinstance<py::str>(detector) || !contains(kDetectors, 5, det)) {
        refuse(det, "test-api is limited to 640p_fp32 models (cloud API restriction)", kDetectors,
               5, true);
        return;
    }
    if (!py::isinstance<py::str>(ocr) || !contains(kOcrs, 10, ocr_name)) {
        refuse(ocr_name, "test-api is limited to fp32 OCR models (cloud API restriction)", kOcrs,
               10, false);
        return;
    }
    std::string why;
    auto ep = endpoint(&why);
    if (!ep) {
        say(why);
        return;
    }

    py::list records;
    // Each input is handled on its own. A failure is printed after the file's name and the loop
    // moves on, so one bad file does not stop the rest.
    for (py::handle input : inputs) {
        auto resolved = validate_image_fs(input);
        struct stat st {};
        // This check runs before the name is printed, so an invalid input gets a line of its own.
        if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say(py::str("Error: {} is not a valid image file").format(input));
            continue;
        }
        // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so the whole path is
        // used as the name.
        std::string name = resolved->substr(resolved->rfind('/') + 1);
        // The line is left open so that the plates, the time and the usage follow on it.
        say_open(name + ": ");
        try {
            // A second stat inside the try, so its failure is reported as this file's error.
            if (::stat(resolved->c_str(), &st) != 0)
                ov::bind::raise(PyExc_OSError, "cannot examine " + name);
            // Example: 6,291,456 bytes prints 6.0MB and is refused. Exactly 5,242,880 bytes is
            // accepted.
            if (st.st_size > kMaxBytes) {
                say("Error: File " + name + " is too large (" +
                    fmt(py::float_(static_cast<double>(st.st_size) / 1048576.0), ".1f") +
                    "MB). Maximum size is 5MB.");
                continue;
            }
            std::string error;
            auto data = ov::files::read_file(*resolved, &error);
            if (!data) ov::bind::raise(PyExc_OSError, error);

            // The region is mapped for each file by to_api_region. An error there is reported for
            // that file only.
            py::object region = py::module_::import("orvane_anpr.zone_synonyms")
                                    .attr("to_api_region")(args.attr("region"));
            ov::http::Request rq;
            rq.method = "POST";
            rq.url = ep->url;
            // The file is sent raw as the body with a JPEG content type whatever its format. The
            // model names and region travel as headers.
            rq.headers.add("Content-Type", "image/jpeg");
            rq.headers.add("x-api-key", ep->key);
            rq.headers.add("user-id", ep->user);
            rq.headers.add("detector_model_version", det);
            rq.headers.add("ocr_model_version", ocr_name);
            rq.headers.add("region", text_of(region));
            rq.body = std::move(*data);
            // 60 seconds each for connecting, idle time and the whole request.
            rq.connect_timeout_ms = rq.idle_timeout_ms = rq.total_timeout_ms = 60000;
            rq.redirects = ov::http::Redirects::same_host;  // the key stays with its host
            ov::http::Response r;
            {
                // The GIL is released for the network call, which uses no Python objects.
                py::gil_scoped_release nogil;
                r = ov::http::perform(rq);
            }
            // A connection failure without any answer is printed plainly. The error text is also
            // searched for a timeout when failure is not marked as one.
            if (!r.ok() && !r.answered) {  // no answer at all
                if (r.failure == ov::http::Failure::timeout ||
                    r.error.find("timed out") != std::string::npos)
                    say("Error: Request timed out");
                else
                    say("Error: Failed to connect to API (" + r.error + ")");
                continue;
            }
            // An answered request that still failed raises, to be printed by the catch below.
            if (!r.ok()) ov::bind::raise(PyExc_OSError, r.error);
            // Any status outside 200..299 goes to report_status.
            if (r.status < 200 || r.status > 299) {
                report_status(r.status, r.body);
                continue;
            }
            // Strict decoding: invalid UTF-8 in a success body raises and is reported for this
            // file.
            PyObject *txt = PyUnicode_DecodeUTF8(r.body.data(),
                                                 static_cast<Py_ssize_t>(r.body.size()), "strict");
            if (!txt) throw py::error_already_set();
            py::object answer =
                py::module_::import("json").attr("loads")(py::reinterpret_steal<py::object>(txt));

            py::object plates = py::none();
            // A missing or empty results list ends the line with nothing. Otherwise each plate
            // adds its text and confidence, with 'N/A' and 0 for an absent field.
            if (has_key(answer, "results")) plates = answer["results"];
            if (!plates.is_none() && PyObject_IsTrue(plates.ptr())) {
                for (py::handle p : plates) {
                    py::object get = p.attr("get");
                    say_open(text_of(get("ocr", "N/A")) + " (" + text_of(get("ocr_conf", 0)) +
                             "%) ");
                }
            } else {
                say("");
            }
            // The time shown is the two phases added by Python's +.
            if (has_key(answer, "ltrb_proc_sec") && has_key(answer, "ocr_proc_sec")) {
                PyObject *sum = PyNumber_Add(answer["ltrb_proc_sec"].ptr(),
                                             answer["ocr_proc_sec"].ptr());
                if (!sum) throw py::error_already_set();
                say("[" + fmt(py::reinterpret_steal<py::object>(sum), ".2f") + "s]");
            }
            if (has_key(answer, "usage") && has_key(answer, "day_max")) {
                // Shows usage + 1. Example: usage 41 and day_max 100 print 'API: 42/100'.
                py::object shown = to_int(answer["usage"]).attr("__add__")(1);
                say("  API: " + text_of(shown) + "/" + text_of(to_int(answer["day_max"])));
            }
            // Records are collected only with --json set. They keep the original detector and ocr
            // objects and the parsed answer.
            if (PyObject_IsTrue(args.attr("json").ptr())) {
                py::dict rec;
                rec["file"] = from_fs(*resolved);
                rec["detector_model"] = detector;
                rec["ocr_model"] = ocr;
                rec["result"] = answer;
                records.append(rec);
            }
        } catch (py::error_already_set &e) {
            // Fatal errors are rethrown. Any other Python error is printed after the file's name
            // and the next input follows.
            ov::bind::pass_through_fatal(e);
            say("Error: " + ov::bind::error_text(e));
        }
    }

    py::object json_opt = args.attr("json");
    // Nothing is written when no file succeeded, even with --json given.
    if (PyObject_IsTrue(json_opt.ptr()) && py::len(records) > 0) {
        std::string target = resolve_path_lenient(to_fs(json_opt));
        std::string text = py::module_::import("json")
                               .attr("dumps")(records, "indent"_a = 2)
                               .cast<std::string>();
        std::string error;
        bool ok;
        {
            py::gil_scoped_release nogil;
            // The JSON is written in one step to the resolved path without the GIL, and a failure
            // raises OSError with its message.
            ok = ov::files::write_file_atomic(target, text, -1, &error);
        }
        if (!ok) ov::bind::raise(PyExc_OSError, error);
        say("\nResults saved to: " + target);
    }
}

void add_test_api(py::module_ &m) {
    m.def("cmd_test_api", &cmd_test_api, "args"_a,
          "Recognise image files on the cloud recognition endpoint (settings from\n"
          "ORVANE_TEST_API_URL, ORVANE_TEST_API_KEY, ORVANE_TEST_API_USER).");
}

}  // namespace

OV_CLI_REGISTER(add_test_api);

}  // namespace ov::cli
