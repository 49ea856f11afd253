// The llama-server program: where it is, whether it runs, and the download of
// a prebuilt release into the program folder.
#include "bind/pch.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bind/child.hpp"
#include "bind/errors.hpp"
#include "core/archive.hpp"
#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {

// The bare name is searched on PATH and in unpacked trees; find_server_bin returns it when nothing
// is found, and download_server_bin treats it as not present.
constexpr const char *kBareName = "llama-server";
constexpr const char *kUserAgent = "orvane-anpr";
// Notes returned beside an asset name; the Linux CUDA note comes with no asset, so that variant
// only adds a reason to the details.
constexpr const char *kCudaLinuxNote =
    "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for CUDA speed";
constexpr const char *kCudaWindowsNote = "may also need cudart-llama-bin-win-cuda-*.zip on PATH";

// ---- location ----------------------------------------------------------------

py::object find_server_bin(py::object override_) {
    // Lookup order: a truthy override as given (not checked on disk), ORVANE_LLAMA_SERVER when set
    // and existing, the path stored in the marker file, PATH, the development build, then the bare
    // name.
    if (!override_.is_none() && truthy(override_)) return override_;
    if (const char *env = std::getenv("ORVANE_LLAMA_SERVER"))
        if (*env && files::exists(env)) return fs_str(env);
    // A marker that is not valid UTF-8, or any other ordinary Python error, is swallowed so the
    // search goes on; the stored text is stripped and used only if it names an existing path.
    try {
        const std::string marker = text_attr("_BIN_MARKER");
        if (files::exists(marker)) {
            if (auto text = files::read_file(marker)) {
                py::str decoded = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
                    text->data(), static_cast<Py_ssize_t>(text->size()), "strict"));
                if (!decoded) throw py::error_already_set();
                py::object path = decoded.attr("strip")();
                if (truthy(path) && files::exists(fs_text(path))) return path;
            }
        }
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
    }
    if (auto found = proc::which(kBareName)) return fs_str(*found);
    const std::string dev = text_attr("_DEV_BIN");
    if (!dev.empty() && files::exists(dev)) return fs_str(dev);
    return py::str(kBareName);
}

// The program answers "--version" with exit status 0 within the probe time.
bool server_bin_runs(py::object path) {
    // A path that cannot be converted counts as not running rather than raising.
    std::string p;
    try {
        p = fs_text(path);
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
        return false;
    }
    // _PROBE_TIMEOUT is read per call, with 30 seconds as fallback; the program must start, finish
    // in time and exit with status 0.
    const double timeout = seconds_attr("_PROBE_TIMEOUT", 30.0);
    proc::RunResult r = bind::run_child({p, "--version"}, timeout);
    return r.started && !r.timed_out && r.status == 0;
}

// An nvidia-smi on PATH is the only sign of a GPU used here.
bool gpu_present() { return proc::which("nvidia-smi").has_value(); }

// Lowercases kernel name and machine and maps amd64 or x86_64 to "x64" and aarch64 to "arm64";
// others stay as reported. Example: "Linux" and "x86_64" give ("linux", "x64").
py::tuple os_arch() {
    struct utsname u {};
    ::uname(&u);
    const std::string system = ov::lower(u.sysname);
    std::string arch = ov::lower(u.machine);
    if (arch == "x86_64" || arch == "amd64") arch = "x64";
    else if (arch == "arm64" || arch == "aarch64") arch = "arm64";
    return py::make_tuple(system, arch);
}

// ---- release -----------------------------------------------------------------

py::tuple llama_asset(py::object tag_obj, py::object s_obj, py::object arch_obj,
                      py::object variant_obj) {
    // Returns (asset name or None, note). Example: tag "b1" with linux, x64 and vulkan gives
    // "llama-b1-bin-ubuntu-vulkan-x64.tar.gz"; other Linux variants get the plain build, macOS
    // ignores the variant, and non-CUDA Windows gets the CPU zip.
    const std::string tag = bind::str_utf8(tag_obj), s = bind::str_utf8(s_obj), arch = bind::str_utf8(arch_obj),
                      variant = bind::str_utf8(variant_obj);
    auto asset = [](std::string name, const char *note) { return py::make_tuple(name, note); };
    if (s == "linux") {
        if (variant == "cuda") return py::make_tuple(py::none(), kCudaLinuxNote);
        const std::string extra = variant == "vulkan" ? "vulkan-" : "";
        return asset("llama-" + tag + "-bin-ubuntu-" + extra + arch + ".tar.gz", "");
    }
    if (s == "darwin") return asset("llama-" + tag + "-bin-macos-" + arch + ".tar.gz", "");
    if (s == "windows") {
        if (variant == "cuda")
            return asset("llama-" + tag + "-bin-win-cuda-13.3-" + arch + ".zip", kCudaWindowsNote);
        return asset("llama-" + tag + "-bin-win-cpu-" + arch + ".zip", "");
    }
    // Any system but linux, darwin and windows gets no asset and a note naming the platform.
    return py::make_tuple(py::none(), "unsupported platform " + s + "/" + arch);
}

// Accepts only a str that passes is_safe_token; the message shows the value in quotes or, for
// non-text, its type. A bad tag from the listing raises RuntimeError, one from the caller
// ValueError.
std::string checked_tag(py::handle tag, bool remote) {
    const bool text = PyUnicode_Check(tag.ptr());
    const std::string value = text ? bind::str_utf8(tag) : "";
    if (text && is_safe_token(value)) return value;
    const std::string shown = text ? "'" + value + "'" : bind::type_name(tag);
    if (remote)
        bind::raise(PyExc_RuntimeError, "the release listing gave an unusable tag: " + shown);
    bind::raise(PyExc_ValueError, "invalid llama.cpp release tag: " + shown);
}

// Uses 30-second connect and idle limits and an 8 MiB body cap (8 << 20); a transport failure or a
// status is_success rejects raises RuntimeError. The body is decoded as UTF-8 JSON, and a listing
// without tag_name raises from the lookup.
py::object resolve_latest_llama_tag() {
    http::Request rq;
    rq.url = text_attr("_LLAMA_API_LATEST");
    rq.headers.add("User-Agent", kUserAgent);
    rq.connect_timeout_ms = 30000;
    rq.idle_timeout_ms = 30000;
    rq.max_body = 8 << 20;
    http::Response r = perform(rq);
    if (!r.ok()) bind::raise(PyExc_RuntimeError, "release listing: " + r.error);
    if (!is_success(r.status)) bind::raise(PyExc_RuntimeError, "release listing: " + status_text(r));
    py::object text = py::bytes(r.body).attr("decode")("utf-8");
    py::object data = py::module_::import("json").attr("loads")(text);
    return py::str(checked_tag(data[py::str("tag_name")], true));
}

// Downloads url into dest (streamed, length- and digest-checked), unpacks it
// there and deletes the archive.
void download_extract(const std::string &url, const std::string &dest) {
    // The archive name is the last path segment cut at the first '?' or '#':
    // ".../llama-b1-bin-macos-arm64.tar.gz?x=1" gives "llama-b1-bin-macos-arm64.tar.gz". Empty,
    // "." and ".." are refused so the archive path is never dest or its parent.
    if (int err = files::make_dirs(dest)) raise_os_error(err, dest);
    std::string name = url.substr(url.rfind('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty() || name == "." || name == "..")
        bind::raise(PyExc_ValueError, "no archive name in " + url);
    const std::string archive = files::join(dest, name);
    // The digest comes only from the setting or the table, by archive name; the timeout is ten
    // minutes (600000 ms).
    const std::optional<std::string> want = download_digest(name, std::nullopt);

    Transfer t = download_checked(url, archive, want, 600000, kUserAgent);
    if (!t.ok) bind::raise(PyExc_RuntimeError, name + ": " + t.why);
    std::string refused;
    {
        // Extraction runs without the GIL; an archive::Error is kept as text and raised only once
        // the GIL is held again. The archive is deleted only after a successful extract.
        py::gil_scoped_release nogil;
        try {
            archive::extract(archive, dest, archive::kind_of(name));
        } catch (const archive::Error &e) {
            refused = e.what();
        }
    }
    if (!refused.empty()) bind::raise(PyExc_RuntimeError, refused);
    ::unlink(archive.c_str());
}

// The text of an ordinary error for the failure details.
std::string error_message(py::error_already_set &e) {
    // Fatal errors propagate; others give their str for the details.
    bind::pass_through_fatal(e);
    return bind::str_utf8(e.value());
}

// The result of download_server_bin: path, variant, tag and note.
py::dict info(py::object path, py::object variant, py::object tag, py::object note) {
    py::dict d;
    d["path"] = path;
    d["variant"] = variant;
    d["tag"] = tag;
    d["note"] = note;
    return d;
}

py::dict download_server_bin(py::object variant_obj, py::object tag_obj, py::object force_obj) {
    // Platform, lookup, probe, GPU check and tag listing are called through module attributes, so
    // replacing those attributes changes what this function sees.
    py::tuple sa = attr("_os_arch")();
    const std::string system = bind::str_utf8(sa[0]), arch = bind::str_utf8(sa[1]);
    const bool force = truthy(force_obj);

    // Without force, an existing program is reused only if it is a str other than the bare name,
    // exists and passes the --version probe; variant and tag are then not validated.
    if (!force) {
        py::object found = attr("_find_server_bin")(py::none());
        if (PyUnicode_Check(found.ptr()) && truthy(found) && bind::str_utf8(found) != kBareName &&
            files::exists(fs_text(found)) && truthy(attr("_server_bin_runs")(found)))
            return info(found, py::str("existing"), py::none(), py::str("already available"));
    }

    if (!PyUnicode_Check(variant_obj.ptr()))
        bind::raise(PyExc_TypeError, "variant must be text, not " + bind::type_name(variant_obj));
    std::string variant = bind::str_utf8(variant_obj);
    if (variant != "auto" && !is_safe_token(variant))
        bind::raise(PyExc_ValueError, "invalid llama.cpp variant: '" + variant + "'");
    // auto picks vulkan on Linux and cuda on Windows when a GPU is seen, else cpu; any other
    // system gets metal.
    if (variant == "auto") {
        const bool gpu = truthy(attr("_gpu_present")());
        if (system == "linux") variant = gpu ? "vulkan" : "cpu";
        else if (system == "windows") variant = gpu ? "cuda" : "cpu";
        else variant = "metal";
    }
    // A GPU variant on Linux or Windows is followed by a cpu attempt.
    std::vector<std::string> attempts{variant};
    if ((system == "linux" && variant == "vulkan") || (system == "windows" && variant == "cuda"))
        attempts.push_back("cpu");

    std::string tag;
    // None or an empty string means the latest release tag, checked as coming from the listing.
    if (tag_obj.is_none() || (PyUnicode_Check(tag_obj.ptr()) && !truthy(tag_obj)))
        tag = checked_tag(attr("_resolve_latest_llama_tag")(), true);
    else
        tag = checked_tag(tag_obj, false);

    const std::string bin_dir = text_attr("_BIN_DIR");
    if (int err = files::make_dirs(bin_dir)) raise_os_error(err, bin_dir);

    // Example: tag "b1" and variant "cpu" unpack into "llama-b1-cpu" via "llama-b1-cpu.part"; an
    // existing folder is reused unless force is set.
    std::vector<std::string> details;
    for (const std::string &v : attempts) {
        py::tuple an = llama_asset(py::str(tag), py::str(system), py::str(arch), py::str(v));
        if (an[0].is_none()) {
            details.push_back(v + ": " + bind::str_utf8(an[1]));
            continue;
        }
        const std::string asset = bind::str_utf8(an[0]);
        const std::string target = files::join(bin_dir, "llama-" + tag + "-" + v);
        const std::string staging = target + ".part";
        try {
            if (force || !files::is_dir(target)) {
                // Unpacked aside and renamed: a broken download leaves no folder
                // that a later call would take for a finished one.
                files::remove_path(staging);
                try {
                    download_extract(text_attr("_LLAMA_DL_BASE") + "/" + tag + "/" + asset, staging);
                } catch (...) {
                    files::remove_path(staging);
                    throw;
                }
                // The old folder goes just before the rename, which cannot replace a non-empty
                // directory; if the rename fails the staging folder is removed and OSError raised.
                files::remove_path(target);
                if (::rename(staging.c_str(), target.c_str()) != 0) {
                    int err = errno;
                    files::remove_path(staging);
                    raise_os_error(err, target);
                }
            }
            // The program may sit anywhere under the unpacked folder; find_in_tree searches the
            // whole tree for it.
            auto exe = files::find_in_tree(target, kBareName);
            if (!exe) {
                details.push_back(v + ": llama-server not in archive");
                continue;
            }
            // Outside Windows the program is made executable (0755) before the probe.
            if (system != "windows") ::chmod(exe->c_str(), 0755);
            if (!truthy(attr("_server_bin_runs")(fs_str(*exe)))) {
                details.push_back(v + ": binary failed to run (missing runtime libs?)");
                continue;
            }
            std::string error;
            // The marker is written only after a successful probe, so later find_server_bin calls
            // return this path; a write failure raises OSError.
            if (!files::write_file_atomic(text_attr("_BIN_MARKER"), *exe, -1, &error))
                bind::raise(PyExc_OSError, error);
            return info(fs_str(*exe), py::str(v), py::str(tag), an[1]);
        } catch (py::error_already_set &e) {
            // A Python error in one attempt is recorded and the next variant tried.
            details.push_back(v + ": " + error_message(e));
        }
    }
    // After every attempt has failed, the reasons are joined with "; " into one RuntimeError.
    std::string joined;
    for (const auto &d : details) joined += (joined.empty() ? "" : "; ") + d;
    bind::raise(PyExc_RuntimeError, "could not obtain llama-server (" + system + "/" + arch +
                                        "); build from source and set ORVANE_LLAMA_SERVER. "
                                        "Details: " +
                                        joined);
}

}  // namespace

// _find_server_bin is the same function with a required override; download_server_bin calls it
// through the module.
void register_program(py::module_ &m) {
    m.def("_find_server_bin", &find_server_bin, py::arg("override"));
    m.def("find_server_bin", &find_server_bin, py::arg("override") = py::none(),
          "Path of the llama-server program to use, or the bare name when none is found.");
    m.def("_server_bin_runs", &server_bin_runs, py::arg("path"));
    m.def("_gpu_present", &gpu_present);
    m.def("_os_arch", &os_arch);
    m.def("_llama_asset", &llama_asset, py::arg("tag"), py::arg("s"), py::arg("arch"),
          py::arg("variant"));
    m.def("_resolve_latest_llama_tag", &resolve_latest_llama_tag);
    m.def(
        "_download_extract",
        [](py::object url, py::object dest_dir) {
            // dest_dir goes through str() first, so a path object is taken as its text.
            download_extract(bind::str_utf8(url), fs_text(py::str(dest_dir)));
        },
        py::arg("url"), py::arg("dest_dir"));
    m.def(
        "_find_in_tree",
        [](py::object root, py::object name) -> py::object {
            // Gives None when no file of that name lies under root.
            auto found = files::find_in_tree(fs_text(root), bind::str_utf8(name));
            return found ? py::object(fs_str(*found)) : py::object(py::none());
        },
        py::arg("root"), py::arg("name"));
    // Defaults: variant auto, the latest tag, no force.
    m.def("download_server_bin", &download_server_bin, py::arg("variant") = "auto",
          py::arg("tag") = py::none(), py::arg("force") = false,
          "Returns a working llama-server: one already present, or a prebuilt release "
          "downloaded into the program folder.");
}

}  // namespace ov::mmc_local
