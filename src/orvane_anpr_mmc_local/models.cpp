// The two model files: found on disk or fetched from the hub, its mirror, an
// extra endpoint or the file store. A download is accepted only complete and,
// where a digest is known, matching it; it reaches the model folder by rename.
#include "bind/pch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bind/errors.hpp"
#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {

// Where the hub client writes before a file is checked and moved into place.
constexpr const char *kHubStaging = ".hub-download";

// Builds a failing result; its reason text ends up in the details of the error that resolve_file
// raises.
Transfer failed(std::string why) { return {false, std::move(why)}; }

// None becomes nullopt so callers can tell "nothing given" from a given text; any other value goes
// through fs_text and raises as that does.
std::optional<std::string> opt_text(py::handle value) {
    if (value.is_none()) return std::nullopt;
    return fs_text(value);
}

// Hashes the whole file with the GIL released so other Python threads keep running during a long
// read; a failure raises OSError with the reported errno and the path.
std::string sha256_of(const std::string &path) {
    int err = 0;
    std::optional<std::string> d;
    {
        py::gil_scoped_release nogil;
        d = digest::file_sha256(path, nullptr, &err);
    }
    if (!d) raise_os_error(err, path);
    return *d;
}

// A file counts as present only when it exists and has at least one byte; an absent or empty
// expected digest skips hashing, otherwise the SHA-256 must equal the expected text exactly.
bool file_ok(const std::string &path, const std::optional<std::string> &expected) {
    auto size = files::file_size(path);
    if (!size || *size == 0) return false;
    if (!expected || expected->empty()) return true;
    return sha256_of(path) == *expected;
}

// Copies src to dest through a temporary file renamed into place.
std::string copy_into_place(const std::string &src, const std::string &dest) {
    // The writer's error is tested before each read, so a failed open of dest copies nothing; the
    // source is closed on every path, and commit runs only when nothing failed. Returns the empty
    // string on success.
    FILE *in = std::fopen(src.c_str(), "rb");
    if (!in) return src + ": " + std::strerror(errno);
    files::AtomicWriter w;
    std::string error;
    if (!w.open(dest)) error = w.error();
    // One 1 MiB buffer (1 << 20 bytes) is reused for every read.
    std::vector<char> buf(1 << 20);
    size_t n;
    while (error.empty() && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
        if (!w.write(std::string_view(buf.data(), n))) error = w.error();
    if (error.empty() && std::ferror(in)) error = src + ": read error";
    std::fclose(in);
    if (error.empty() && !w.commit()) error = w.error();
    return error;
}

// One attempt through the hub client: into the staging folder, checked, then
// renamed to target. The endpoint goes to the client as its argument.
Transfer fetch_hub(const std::string &name, const std::string &target,
                const std::optional<std::string> &endpoint,
                const std::optional<std::string> &expected) {
    py::object download;
    // A missing client (ImportError or AttributeError) fails only this source; any other Python
    // error propagates to the caller.
    try {
        download = py::module_::import("huggingface_hub").attr("hf_hub_download");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError))
            return failed("huggingface_hub is not available");
        throw;
    }
    // The staging folder sits beside the target, inside the model folder; make_dirs returns an
    // errno, 0 on success.
    const std::string staging = files::join(files::dir_name(target), kHubStaging);
    if (int err = files::make_dirs(staging)) return failed(staging + ": " + std::strerror(err));

    // Repository and revision are read from module attributes at call time; an endpoint is passed
    // only when non-empty, so nullopt and "" both leave the client its default.
    py::dict kwargs;
    kwargs["repo_id"] = attr("_HF_REPO");
    kwargs["filename"] = fs_str(name);
    kwargs["revision"] = attr("_HF_REV");
    kwargs["local_dir"] = fs_str(staging);
    if (endpoint && !endpoint->empty()) kwargs["endpoint"] = fs_str(*endpoint);
    std::string got;
    try {
        got = fs_text(download(**kwargs));
    } catch (py::error_already_set &e) {
        bind::pass_through_fatal(e);
        return failed(bind::type_name(e.value()) + ": " + bind::str_utf8(e.value()));
    }
    // The client may return a path outside the staging folder; only files it staged here are
    // deleted on failure or renamed, others are left in place and copied.
    auto size = files::file_size(got);
    if (!size) return failed("the hub client returned no file");
    const bool staged = files::dir_name(got) == staging;
    if (*size == 0) {
        if (staged) ::unlink(got.c_str());
        return failed("empty file");
    }
    // expected is the digest already chosen through download_digest; nullopt means no content
    // check.
    if (expected) {
        std::string d = sha256_of(got);
        if (d != *expected) {
            if (staged) ::unlink(got.c_str());
            return failed("SHA-256 mismatch (got " + d + ", expected " + *expected + ")");
        }
    }
    // When the file lies elsewhere or the rename fails, it is copied into place instead.
    if (staged && ::rename(got.c_str(), target.c_str()) == 0) return {true, ""};
    std::string error;
    {
        py::gil_scoped_release nogil;
        error = copy_into_place(got, target);
    }
    if (!error.empty()) return failed(error);
    return {true, ""};
}

// One GET from the file store, checked and renamed over the target.
Transfer fetch_store(const std::string &name, const std::string &target,
                  const std::optional<std::string> &expected) {
    // The name is appended straight to _S3_BASE, which therefore ends with a slash as the default
    // does; the timeout is 60 seconds.
    return download_checked(text_attr("_S3_BASE") + name, target, expected, 60000);
}

// Looks in the model folder, then the development folder, then downloads from the hub, the mirror,
// the optional extra endpoint and the file store; the first success wins. Raises FileNotFoundError
// when downloads are disabled, RuntimeError with every source's reason when all fail.
py::object resolve_file(py::object name_obj, py::object sha256, py::object extra_endpoint,
                        py::object allow_download) {
    const std::string name = fs_text(name_obj);
    const std::optional<std::string> expected = opt_text(sha256);
    const std::string model_dir = text_attr("_MODEL_DIR");
    const std::string target = files::join(model_dir, name);

    // Local files are checked only against the caller's digest, not against the setting or the
    // _SHA256 table.
    if (file_ok(target, expected)) return fs_str(target);
    const std::string dev = files::join(text_attr("_DEV_DIR"), name);
    if (files::exists(dev) && file_ok(dev, expected)) return fs_str(dev);
    if (!truthy(allow_download))
        bind::raise(PyExc_FileNotFoundError, name + " not found and downloads disabled");
    if (int err = files::make_dirs(model_dir)) raise_os_error(err, model_dir);

    // A malformed ORVANE_MMC_SHA256 raises ValueError here, after the local checks and before any
    // download.
    const std::optional<std::string> want = download_digest(name, expected);
    std::vector<std::string> details;
    // A download was checked against `want`, which is the caller's digest when
    // one was given: the file need not be read again.
    auto accept = [&](const char *source, Transfer f) {
        // A reported success still needs a non-empty target, so a source that returns ok without
        // the file is recorded as "no file" and the next one is tried.
        if (f.ok && files::file_size(target).value_or(0) > 0) return true;
        details.push_back(std::string(source) + ": " + (f.ok ? "no file" : f.why));
        return false;
    };
    if (accept("hub", fetch_hub(name, target, std::nullopt, want))) return fs_str(target);
    const std::string mirror = text_attr("_HF_MIRROR");
    if (accept("mirror", fetch_hub(name, target, mirror, want))) return fs_str(target);
    const std::optional<std::string> extra = opt_text(extra_endpoint);
    if (extra && !extra->empty() && accept("endpoint", fetch_hub(name, target, extra, want)))
        return fs_str(target);
    if (accept("file store", fetch_store(name, target, want))) return fs_str(target);

    // Example: two failing sources give "hub: empty file; mirror: huggingface_hub is not
    // available".
    std::string report;
    for (const auto &d : details) report += (report.empty() ? "" : "; ") + d;
    bind::raise(PyExc_RuntimeError, "could not obtain " + name + "; place it in " + model_dir +
                                         ". Details: " + report);
}

// Tries one hub source; true only when it succeeds and the target then exists. Errors from the
// arguments or the digest setting propagate.
bool dl_hf(py::object name, py::object target, py::object endpoint, py::object sha256) {
    const std::string t = fs_text(target);
    std::optional<std::string> want = download_digest(fs_text(name), opt_text(sha256));
    return fetch_hub(fs_text(name), t, opt_text(endpoint), want).ok && files::exists(t);
}

// Unlike dl_hf, this also requires the target to be non-empty.
bool dl_s3(py::object name, py::object target, py::object sha256) {
    const std::string t = fs_text(target);
    std::optional<std::string> want = download_digest(fs_text(name), opt_text(sha256));
    return fetch_store(fs_text(name), t, want).ok && files::file_size(t).value_or(0) > 0;
}

// Both files are resolved with no caller digest, so downloads are checked only by what
// download_digest finds; the LLM file comes first, and its failure stops before the projector is
// looked up.
py::dict ensure_models(py::object hf_endpoint, py::object allow_download) {
    py::object allow = py::bool_(truthy(allow_download));
    py::object llm = resolve_file(attr("_LLM_FILE"), py::none(), hf_endpoint, allow);
    py::object mmproj = resolve_file(attr("_MMPROJ_FILE"), py::none(), hf_endpoint, allow);
    py::dict out;
    out["llm"] = llm;
    out["mmproj"] = mmproj;
    out["dir"] = attr("_MODEL_DIR");
    out["llm_file"] = attr("_LLM_FILE");
    out["mmproj_file"] = attr("_MMPROJ_FILE");
    return out;
}

}  // namespace

// The underscore names expose the single steps to Python.
void register_models(py::module_ &m) {
    m.def("ensure_models", &ensure_models, py::arg("hf_endpoint") = py::none(),
          py::arg("allow_download") = true,
          "Finds or fetches both model files; returns their paths and the model folder.");
    m.def("_resolve_file", &resolve_file, py::arg("name"), py::arg("sha256"),
          py::arg("hf_endpoint"), py::arg("allow_download"));
    m.def("_dl_hf", &dl_hf, py::arg("name"), py::arg("target"), py::arg("endpoint"),
          py::arg("sha256") = py::none());
    m.def("_dl_s3", &dl_s3, py::arg("name"), py::arg("target"), py::arg("sha256") = py::none());
    m.def(
        "_file_ok",
        [](py::object path, py::object sha256) { return file_ok(fs_text(path), opt_text(sha256)); },
        py::arg("path"), py::arg("sha256"));
    m.def(
        "_sha256", [](py::object path) { return sha256_of(fs_text(path)); }, py::arg("path"));
}

}  // namespace ov::mmc_local
