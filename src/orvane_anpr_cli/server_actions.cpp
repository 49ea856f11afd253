// The actions that talk to a running server: detect, health, mmc, region.
// Each reaches the server through the module's _server_base_url and
// _server_api (looked up at every call) and prints its own failure lines.
#include "bind/pch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bind/errors.hpp"
#include "core/fs.hpp"
#include "core/path_glob.hpp"
#include "core/text.hpp"
#include "orvane_anpr_cli/server.hpp"

namespace ov::cli::server {
namespace {

using namespace pybind11::literals;

// Any ValueError for a bad --host or --port comes out of this call, and each action calls it
// first, before any other check or request.
std::string base_of(py::handle args) { return text(attr("_server_base_url")(args)); }

// The entries of kw become keyword arguments (method, data, files). An empty kw makes a GET with
// the defaults _server_api is registered with.
py::object api(const std::string &url, py::dict kw = py::dict()) {
    return attr("_server_api")(py::str(url), **kw);
}

// The match includes subclasses. HTTPError derives from URLError, so callers must test HTTPError
// first or an error status would read as an unreachable server.
bool is_error(const py::error_already_set &e, const char *name) {
    py::object type = py::module_::import("urllib.error").attr(name);
    return PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr()) != 0;
}

// health, mmc and the region view use this for every failure they catch. An answer that is not a
// JSON object is therefore also reported with this wording.
std::string unreachable(const std::string &base, const py::error_already_set &e) {
    return "Error: Could not reach server at " + base + " (" + failure_text(e) + ")";
}

// ------------------------------------------------------------ detect

// The whole file; OSError as the interpreter's open() and read() give it.
std::string read_bytes(const std::string &path) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string data;
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        char buf[1 << 16];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is retried rather than taken as an error.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            // n == 0 is end of file. For n < 0, errno has already been saved on the line above.
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    // The error is raised only after close(), so a failed read never leaks the descriptor, and the
    // partial data is dropped.
    if (err) raise_os_error(err, path);
    return data;
}

// os.path.splitext of a file name, lower-cased: leading dots start no suffix.
std::string suffix_of(const std::string &name) {
    // For ".bashrc", first = 1 and dot = 0, so the result is "". For "a.JPG" it is ".jpg", and for
    // "a.tar.gz" it is ".gz".
    auto first = name.find_first_not_of('.');
    auto dot = name.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot < first) return "";
    std::string s = name.substr(dot);
    // Lower-cases ASCII letters only; other bytes pass through unchanged.
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c += 32;
    return s;
}

// The arguments as image paths: pattern matches in name order, else the
// argument itself when it exists; a warning for the others.
std::vector<std::string> expand_images(py::handle images) {
    std::vector<std::string> out;
    for (py::handle arg : images) {
        std::string typed = to_fs(arg);
        std::vector<std::string> found = files::glob(typed);
        // The sort gives byte order, so "B.jpg" comes before "a.jpg".
        std::sort(found.begin(), found.end());
        if (!found.empty()) {
            out.insert(out.end(), found.begin(), found.end());
            continue;
        }
        // A folder named literally is kept here; detect skips it later with a hint.
        if (files::exists(typed)) {
            out.push_back(typed);
            continue;
        }
        say("Warning: " + typed + " not found, skipping");
    }
    return out;
}

// " colour make model" of a plate with a make.
std::string vehicle_part(py::handle plate) {
    // A plate without a make gets no vehicle text, even when it has a colour.
    if (!truthy(entry_field(plate, "plate", "mmc_make", py::none()))) return "";
    std::string part;
    for (const char *key : {"mmc_color", "mmc_make", "mmc_model"}) {
        py::object v = entry_field(plate, "plate", key, py::str(""));
        // Empty or missing values are left out, so "red" with no model gives "  red Kia".
        if (truthy(v)) part += (part.empty() ? "" : " ") + text(v);
    }
    return "  " + part;
}

// False when the server says the recognition failed.
bool report_image(const std::string &name, py::handle answer) {
    // A recognition that failed on the server still answers 200: say so.
    py::object success = field(answer, "success", py::bool_(true));
    // field raises TypeError when the answer is not a JSON object. detect reports that as a
    // failure of this one image.
    if (!truthy(success)) {
        py::object error = field(answer, "error", py::none());
        say("  " + name + ": Error - " + (truthy(error) ? text(error) : "recognition failed"));
        return false;
    }
    py::object results = field(answer, "results", py::list());
    // processing_sec 0.1234 prints as "  [0.12s]".
    const std::string secs = "  [" + fmt(field(answer, "processing_sec", py::int_(0)), ".2f") + "s]";
    if (!truthy(results)) {
        say("  " + name + ": (no plates)" + secs);
        return true;
    }
    say("  " + name + ": " + std::to_string(py::len(results)) + " plate(s)" + secs);
    for (py::handle plate : results) {
        std::string plate_text = text(entry_field(plate, "plate", "plate_text", py::str("?")));
        // The confidence is printed as sent, rounded and not scaled: 87.6 becomes "88%".
        std::string conf = fmt(entry_field(plate, "plate", "confidence", py::int_(0)), ".0f");
        say("    " + plate_text + " (" + conf + "%)" + vehicle_part(plate));
    }
    return true;
}

// An unknown --region is refused before anything is sent; the error names
// the accepted forms.
bool region_refused(py::handle region) {
    if (!truthy(region)) return false;
    // The converted value is discarded. The call only proves that the name is accepted, and its
    // error text tells the user why not.
    auto failed = bind::catch_ordinary([&] { attr("to_internal_region")(region); });
    if (!failed) return false;
    say("Error: " + failure_text(*failed));
    say("  ov-anpr model-info lists the regions.");
    return true;
}

int cmd_server_detect(py::object args) {
    // The address is worked out before the region and the images, so a bad --host fails before
    // anything is globbed or printed.
    const std::string base = base_of(args);
    py::object region = getattr_or(args, "region", py::none());
    if (region_refused(region)) return 1;
    std::vector<std::string> images = expand_images(getattr_or(args, "images", py::list()));
    if (images.empty()) {
        say("No images provided.");
        say("Usage: ov-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
        return 1;
    }
    // --mmc only changes the endpoint; the form sent is the same.
    const std::string url =
        base + (truthy(getattr_or(args, "mmc", py::bool_(false))) ? "/api/anpr/mmc" : "/api/anpr");
    py::object allowed = attr("ALLOWED_IMAGE_EXTENSIONS");
    // An image skipped below counts in neither total. A failed recognition and a failed request
    // both count as failures.
    size_t answered = 0, failures = 0;

    for (const std::string &path : images) {
        // A folder is named as typed; only regular files are read (a pipe
        // would wait for a writer).
        struct stat st {};
        // When stat fails, found is false and the path still goes on to open(). The OSError is
        // then reported for this image alone.
        const bool found = ::stat(path.c_str(), &st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            std::string folder = path;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            say(py::str("Skipping {}: a folder (send its images: {}/*.jpg)")
                    .format(from_fs(path), from_fs(folder == "/" ? "" : folder)));
            continue;
        }
        // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
        const std::string name = path.substr(path.rfind('/') + 1);
        // The suffix is checked before the file type, so a pipe named "x.txt" is reported as an
        // unsupported format.
        if (!allowed.contains(py::str(suffix_of(name)))) {
            say("Skipping " + name + ": unsupported format");
            continue;
        }
        if (found && !S_ISREG(st.st_mode)) {
            say("Skipping " + name + ": not a regular file");
            continue;
        }
        bool recognised = false;
        auto failed = bind::catch_ordinary([&] {
            std::string content = read_bytes(path);
            py::dict data;
            if (truthy(region)) data["region"] = region;
            py::dict files;
            // Every image is labelled image/jpeg, whatever its suffix.
            files["image"] = py::make_tuple(from_fs(name), py::bytes(content), "image/jpeg");
            recognised = report_image(name, api(url, py::dict("files"_a = files, "data"_a = data)));
        });
        if (!failed) {
            // A request that succeeded still counts as a failure when the server reported the
            // recognition as failed.
            ++(recognised ? answered : failures);
            continue;
        }
        ++failures;
        if (is_error(*failed, "HTTPError")) {
            // The server answered, with an error status.
            py::object exc = failed->value();
            say("  " + name + ": Error - HTTP " + text(exc.attr("code")) + " " +
                text(exc.attr("reason")));
        } else if (is_error(*failed, "URLError")) {
            say("  " + name + ": Error - server not reachable (" +
                text(failed->value().attr("reason")) + ")");
        } else {
            say("  " + name + ": Error - " + failure_text(*failed));
        }
    }
    // The total counts every expanded path, skipped ones included.
    if (images.size() > 1) say("\nTotal: " + std::to_string(images.size()) + " images processed");
    // The exit status is 1 when any image failed or none was answered; for example, when every
    // path was skipped.
    return failures || !answered ? 1 : 0;
}

// ------------------------------------------------------------ health

int cmd_server_health(py::object args) {
    const std::string base = base_of(args);
    // Lines are printed as they are read. A failure part way through leaves the earlier lines on
    // screen, followed by the unreachable message.
    auto failed = bind::catch_ordinary([&] {
        py::object h = api(base + "/api/health?detailed=true");
        py::str unknown("?");
        py::int_ zero(0);
        const std::pair<const char *, const char *> facts[] = {
            {"Status:    ", "status"},      {"Version:   ", "version"},
            {"SDK:       ", "sdk_version"}, {"Detector:  ", "detector_version"},
            {"OCR:       ", "ocr_version"}, {"Region:    ", "region"},
            {"Threads:   ", "threads"},
        };
        // A key missing from the answer prints "?".
        for (auto &[label, key] : facts) say(label + text(field(h, key, unknown)));
        say("Requests:  " + text(field(h, "requests_served", zero)));
        say("Errors:    " + text(field(h, "errors", zero)));
        say("Uptime:    " + uptime_text(field(h, "uptime", zero)));
        py::object hc = field(h, "health_check", py::dict());
        if (truthy(hc)) {
            // A missing "healthy" prints "No".
            bool healthy = truthy(entry_field(hc, "health check", "healthy", py::none()));
            say(std::string("Healthy:   ") + (healthy ? "Yes" : "No"));
            py::object memory = entry_field(hc, "health check", "memory_mb", py::none());
            // A memory figure that is missing or zero prints no line.
            if (truthy(memory)) say("Memory:    " + fmt(memory, ".0f") + " MB");
        }
        // The fallback is evaluated first in any case, but mmc_enabled is used only when
        // mmc_available is absent. A present false value wins.
        py::object mmc = field(h, "mmc_available", field(h, "mmc_enabled", py::none()));
        say(std::string("MMC:       ") + (truthy(mmc) ? "Available" : "Unavailable"));
    });
    if (!failed) return 0;
    say(unreachable(base, *failed));
    return 1;
}

// ------------------------------------------------------------ mmc

int cmd_server_mmc(py::object args) {
    const std::string base = base_of(args);
    // The lines are held back so that a failed request prints only the error, with no partial
    // report.
    std::vector<std::string> lines;
    auto failed = bind::catch_ordinary([&] {
        py::object a = api(base + "/api/mmc/status");
        bool available = truthy(field(a, "available", py::bool_(false)));
        lines.push_back(std::string("MMC:       ") + (available ? "Available" : "Unavailable"));
        // The cast holds because field() has already checked that the answer is a dict. The test
        // is key presence, so a count of 0 still prints Usage.
        if (py::reinterpret_borrow<py::dict>(a).contains("mmc_calls_today")) {
            py::int_ zero(0);
            lines.push_back("Usage:     " + text(a["mmc_calls_today"]) + "/" +
                            text(field(a, "mmc_daily_limit", zero)) + " today (" +
                            text(field(a, "mmc_remaining", zero)) + " remaining)");
        }
        lines.push_back(available ? "Detect:    ov-anpr server detect car.jpg --mmc"
                                  : "Note:      MMC requires internet. Restart server when online.");
    });
    if (failed) {
        say(unreachable(base, *failed));
        return 1;
    }
    for (const auto &line : lines) say(line);
    return 0;
}

// ------------------------------------------------------------ region

const char *const kFallbackRegions =
    "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + "
    "country codes";

// The server's own words in an error answer: the `detail` of a JSON body (a
// text, or the messages of a validation list), else the body's first line.
std::string server_reason(py::handle http_error) {
    // When the body cannot be read, "" is returned and change_region adds no second line.
    std::string raw, reason;
    if (bind::catch_ordinary([&] { raw = http_error.attr("read")().cast<std::string>(); }))
        return "";
    (void)bind::catch_ordinary([&] {
        // Every parse or shape error inside this block is swallowed; the reason then comes from
        // the raw first line.
        py::object doc = py::module_::import("json").attr("loads")(py::bytes(raw));
        if (!PyDict_Check(doc.ptr())) return;
        py::object detail = doc.attr("get")("detail", py::none());
        if (PyUnicode_Check(detail.ptr())) {
            reason = text(detail);
        } else if (PyList_Check(detail.ptr())) {
            for (py::handle item : detail) {
                if (!PyDict_Check(item.ptr())) continue;
                py::object msg = item.attr("get")("msg", py::none());
                // Validation entries are joined with "; ", and entries without a text msg are
                // skipped.
                if (PyUnicode_Check(msg.ptr())) reason += (reason.empty() ? "" : "; ") + text(msg);
            }
        }
    });
    if (!reason.empty()) return reason;
    std::string line(ov::strip(raw.substr(0, raw.find('\n'))));
    // The cut is at 300 bytes and may split a UTF-8 sequence. Decoding with "replace" turns that,
    // and any other bad bytes, into U+FFFD instead of failing.
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    return text(py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace")));
}

int change_region(const std::string &base, py::object name) {
    int status = 0;
    auto failed = bind::catch_ordinary([&] {
        py::dict data;
        data["region"] = name;
        // data goes out as the JSON body {"region": name} because the method is PUT.
        py::object a = api(base + "/api/region", py::dict("method"_a = "PUT", "data"_a = data));
        // A missing previous_region or current_region prints as "None".
        if (truthy(field(a, "success", py::none())))
            say("Region changed: " + text(field(a, "previous_region", py::none())) + " \u2192 " +
                text(field(a, "current_region", py::none())));
        else {
            // When success is false or missing, the whole answer is printed and the status is 1.
            say("Failed: " + text(a));
            status = 1;
        }
    });
    if (!failed) return status;
    say("Error: " + failure_text(*failed));
    // Only an HTTPError carries a body, which supplies the server's own reason as a second line.
    if (is_error(*failed, "HTTPError")) {
        std::string reason = server_reason(failed->value());
        if (!reason.empty()) say("  " + reason);
    }
    return 1;
}

void available_regions(const std::string &base) {
    // Any failure here propagates to the catch in show_region, which prints kFallbackRegions
    // instead.
    py::object groups = field(api(base + "/api/regions"), "internal_groups", py::list());
    if (!truthy(groups)) return;
    std::string joined;
    for (py::handle g : groups) {
        // One group that is not a text rejects the whole list, so nothing partial is printed.
        if (!PyUnicode_Check(g.ptr()))
            bind::raise(PyExc_TypeError, "a region group in the server's answer is not a text");
        joined += (joined.empty() ? "" : ", ") + text(g);
    }
    say("Available: " + joined + ", + 80 country codes");
}

int show_region(const std::string &base) {
    auto failed = bind::catch_ordinary([&] {
        py::object view = api(base + "/api/region");
        say("Region:    " + text(field(view, "default_region", py::str("?"))));
        py::object active = field(view, "active_region", py::none());
        // Active is printed only when it differs from the default.
        if (truthy(active) && active.not_equal(field(view, "default_region", py::none())))
            say("Active:    " + text(active));
        // A failed region list does not fail the command; the fixed list is printed instead.
        if (bind::catch_ordinary([&] { available_regions(base); })) say(kFallbackRegions);
    });
    if (!failed) return 0;
    say(unreachable(base, *failed));
    return 1;
}

int cmd_server_region(py::object args) {
    const std::string base = base_of(args);
    py::object name = getattr_or(args, "name", py::none());
    // An empty name counts as no name and shows the region.
    return truthy(name) ? change_region(base, name) : show_region(base);
}

void add_server_actions(py::module_ &m) {
    m.def("cmd_server_detect", &cmd_server_detect, py::arg("args"),
          "server detect: send image files to a running server and print their plates.");
    m.def("cmd_server_health", &cmd_server_health, py::arg("args"),
          "server health: a running server's health report.");
    m.def("cmd_server_mmc", &cmd_server_mmc, py::arg("args"),
          "server mmc: a running server's vehicle-attribute status and quota.");
    m.def("cmd_server_region", &cmd_server_region, py::arg("args"),
          "server region [NAME]: show a running server's region, or change it.");
}

}  // namespace

OV_CLI_REGISTER(add_server_actions);

}  // namespace ov::cli::server
