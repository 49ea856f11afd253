// The package installer runner and the probes the set-up commands share:
// which ONNX Runtime variants are installed, whether a target's variant suits
// this platform, and the CUDA runtime's version.
#include "bind/pch.hpp"

#include <dlfcn.h>

#include <set>

#include "bind/child.hpp"
#include "orvane_anpr_cli/setup.hpp"

namespace ov::cli::setup {

// Rules printed by the set-up commands: 50 '=' and 40 '-'. The header declares them extern so the
// commands share one width.
const std::string kRule50(50, '=');
const std::string kRule40(40, '-');

namespace {

// Imports importlib.metadata and lists the installed distributions afresh at each call, so each
// probe sees the environment as it stands when it runs.
py::object distributions() {
    return py::module_::import("importlib.metadata").attr("distributions")();
}

// The metadata Name, lower-cased by Python's str.lower, so comparisons with the onnxruntime names
// ignore how the package spells itself.
std::string lower_name(py::handle dist) {
    return text(dist.attr("metadata")["Name"].attr("lower")());
}

// _pip_run(args): `python -m pip ARGS...` with its output held back; a
// failure shows the installer's own message.
bool pip_run_impl(py::object args) {
    // The command line is first built as Python objects, so the printed line is joined from
    // exactly what runs. Each item is then converted with to_fs for the child's argv.
    py::list shown;
    shown.append(attr("sys").attr("executable"));
    shown.append(py::str("-m"));
    shown.append(py::str("pip"));
    for (py::handle a : args) shown.append(a);
    std::vector<std::string> argv;
    for (py::handle item : shown) argv.push_back(to_fs(item));
    say(py::str("  \u2192 ") + py::str(" ").attr("join")(shown));

    // A failed start (started false) raises an OS error naming the interpreter. A non-zero exit is
    // reported and returns false.
    ov::proc::RunResult r = ov::bind::run_child(argv);
    if (!r.started) ov::bind::raise_spawn_error(r.spawn_errno, argv[0]);
    if (r.status == 0) return true;
    // stderr is preferred. When it is blank after stripping, stdout is shown, and when both are
    // blank nothing follows 'Failed: '.
    py::object detail = ov::bind::output_text(r.err).attr("strip")();
    if (!truthy(detail)) detail = ov::bind::output_text(r.out).attr("strip")();
    say(py::str("  \u2717 Failed: ") + detail);
    return false;
}

// Returns (supported, reason), and the reason is empty whenever supported is true. 'cuda' and
// 'gpu' are refused on Darwin and on Linux aarch64/arm64, 'directml' is refused off Windows, and
// any other target, such as 'cpu', is accepted without checks.
py::tuple gpu_target_supported(py::object target) {
    const std::string system = system_name();
    const std::string machine = machine_name();
    auto is = [&](const char *name) { return target.equal(py::str(name)); };
    auto verdict = [](bool ok, const std::string &why) { return py::make_tuple(ok, py::str(why)); };
    if (is("cuda") || is("gpu")) {
        if (system == "Darwin")
            return verdict(false,
                           "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel "
                           "Macs use CPU inference. Run: ov-anpr gpu-setup cpu");
        // machine_name lower-cases platform.machine(), so 'ARM64' also matches here.
        if (system == "Linux" && (machine == "aarch64" || machine == "arm64"))
            return verdict(false,
                           "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU "
                           "inference. Run: ov-anpr gpu-setup cpu");
        return verdict(true, "");
    }
    if (is("directml") && system != "Windows")
        return verdict(false, "onnxruntime-directml is Windows-only (detected: " + system +
                                  "). Run: ov-anpr gpu-setup cpu or cuda.");
    return verdict(true, "");
}

// An ordinary error while reading metadata yields '' rather than a warning, and catch_ordinary
// returns that error when one occurs. Only the CPU package beside a GPU variant is flagged. With
// all three installed, the CUDA warning is the one given.
std::string detect_ort_conflict() {
    std::string warning;
    auto failed = ov::bind::catch_ordinary([&] {
        std::set<std::string> names;
        for (py::handle d : distributions()) names.insert(lower_name(d));
        const bool cpu = names.count("onnxruntime") > 0;
        const bool cuda = names.count("onnxruntime-gpu") > 0;
        const bool dml = names.count("onnxruntime-directml") > 0;
        if (cpu && cuda)
            warning = "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU "
                      "provider may be hidden";
        else if (cpu && dml)
            warning = "Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 "
                      "DirectML provider may be hidden";
    });
    return failed ? std::string() : warning;
}

// Python's floor division, for the odd negative value.
long long floor_div(long long a, long long b) {
    // C++ division truncates toward zero. When the remainder is non-zero and the signs differ, the
    // quotient is one too high and is lowered. Example: -7 / 2 truncates to -3 with remainder -1,
    // the signs differ, so the result is -4, as -7 // 2 gives in Python.
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// Calls whatever the module's _pip_run names at the time of the call, and takes the result by
// Python truthiness.
bool pip_run(const std::vector<std::string> &args) {
    py::list list;
    for (const auto &a : args) list.append(py::str(a));
    return truthy(attr("_pip_run")(list));
}

// The interpreter path is read from the module's sys at each call. Once started, the result is
// returned whatever the exit status.
ov::proc::RunResult run_python(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {to_fs(attr("sys").attr("executable"))};
    argv.insert(argv.end(), args.begin(), args.end());
    ov::proc::RunResult r = ov::bind::run_child(argv);
    if (!r.started) ov::bind::raise_spawn_error(r.spawn_errno, argv[0]);
    return r;
}

std::string system_name() { return text(attr("platform").attr("system")()); }

std::string machine_name() { return text(attr("platform").attr("machine")().attr("lower")()); }

// rfind(..., 0) == 0 is a prefix test, so onnxruntime-gpu and onnxruntime-directml are collected
// along with onnxruntime. The map is sorted by name.
std::map<std::string, std::string> ort_distributions() {
    std::map<std::string, std::string> found;
    for (py::handle d : distributions()) {
        std::string name = lower_name(d);
        if (name.rfind("onnxruntime", 0) == 0) found[name] = text(d.attr("metadata")["Version"]);
    }
    return found;
}

std::optional<std::pair<long long, long long>> cuda_runtime_version() {
    int v = 0;
    bool called = false;
    {
        // The GIL is released around dlopen and the call, which do no Python work.
        py::gil_scoped_release nogil;
        if (void *lib = ::dlopen("libcudart.so", RTLD_NOW | RTLD_LOCAL)) {
            using GetVersion = int (*)(int *);
            // The symbol is cast to int(*)(int*) and called with a pointer to v.
            if (auto fn = reinterpret_cast<GetVersion>(::dlsym(lib, "cudaRuntimeGetVersion"))) {
                fn(&v);  // its status is not needed: v stays 0 on failure
                called = true;
            }
            ::dlclose(lib);
        }
    }
    // called separates a missing library or symbol from a version of 0. When the call itself
    // failed, v stays 0 and the result is (0, 0).
    if (!called) return std::nullopt;
    // The version is read as major*1000 + minor*10. Example: 12040 gives major 12 and minor (12040
    // - 12000) / 10 = 4, which cuda_suffix shows as ' (CUDA 12.4)'.
    const long long major = floor_div(v, 1000);
    return std::make_pair(major, floor_div(v - major * 1000, 10));
}

std::string cuda_suffix(const std::optional<std::pair<long long, long long>> &version) {
    if (!version) return "";
    return " (CUDA " + std::to_string(version->first) + "." + std::to_string(version->second) +
           ")";
}

// catch_ordinary runs bind and returns an error only for an ordinary failure, while fatal ones
// propagate. The message is printed after a blank line.
bool bind_engine(const std::function<void()> &bind) {
    auto failed = ov::bind::catch_ordinary(bind);
    if (failed) say("\n\u2717 Local MMC module unavailable: " + ov::bind::error_text(*failed));
    return !failed;
}

// Uses Python's `in` on the object, so any container with __contains__ works, not only lists.
bool lists(py::handle seq, const char *name) {
    return py::reinterpret_borrow<py::object>(seq).contains(py::str(name));
}

namespace {

// Exposes the three helpers under underscore names. pip_run above reaches pip_run_impl only
// through the _pip_run attribute.
void add_setup_probes(py::module_ &m) {
    m.def("_pip_run", &pip_run_impl, py::arg("args"),
          "Run `python -m pip ARGS...` with this interpreter, its output held back;\n"
          "True when it ends with status 0, else the installer's message is shown.");
    m.def("_gpu_target_supported", &gpu_target_supported, py::arg("target"),
          "(supported, reason) of an inference target's ONNX Runtime variant here.");
    m.def("_detect_ort_conflict", &detect_ort_conflict,
          "The warning for the CPU ONNX Runtime installed beside a GPU variant, or ''.");
}

}  // namespace

OV_CLI_REGISTER(add_setup_probes);

}  // namespace ov::cli::setup
