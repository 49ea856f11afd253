// gpu-info: the package version, the image library and which inference
// backends are usable here, each probed on its own, then a summary and tips.
// A probe that fails prints its own line and the report goes on; Ctrl-C is
// never taken for a failed probe.
#include "bind/pch.hpp"

#include "orvane_anpr_cli/setup.hpp"

namespace ov::cli::setup {
namespace {

using ov::bind::catch_ordinary;

// These flags are set by the probes in the order cmd_gpu_info calls them, then read by summary and
// tips.
struct Ready {
    bool cpu = false, cuda = false, directml = false, tensorrt = false;
};

// Each probe asks ONNX Runtime afresh. A failure here is caught by the probe's catch_ordinary and
// becomes its "Cannot check" line.
py::object providers() {
    return py::module_::import("onnxruntime").attr("get_available_providers")();
}

void image_library() {
    say("\n\U0001F4CA Image Backend:");
    say(kRule40);
    std::string line;
    // When the version cannot be read, the line still reports Pillow as installed.
    if (catch_ordinary([&] { line = "Pillow: " + text(py::module_::import("PIL").attr("__version__")); }))
        line = "Pillow: installed";
    say(line);
}

void cpu_probe(Ready &ready) {
    py::object ort;
    try {
        ort = py::module_::import("onnxruntime");
    } catch (py::error_already_set &e) {
        // Only ImportError means ONNX Runtime is missing; any other failure leaves the whole
        // command. ready.cpu is set only after a successful import.
        if (!e.matches(PyExc_ImportError)) throw;
        say("\u274C CPU (ONNX Runtime not installed)");
        return;
    }
    ready.cpu = true;
    std::string version;
    if (catch_ordinary([&] { version = " " + text(ort.attr("__version__")); })) version.clear();
    say("\u2705 CPU (ONNX Runtime" + version + ")");
}

// " (CUDA x.y)" from PyTorch when it sees a device, else from the CUDA
// runtime library when PyTorch cannot be asked.
std::string cuda_version_suffix() {
    std::string suffix;
    // When PyTorch imports but sees no device, the suffix stays empty and the runtime library is
    // not asked.
    auto torch_failed = catch_ordinary([&] {
        py::module_ torch = py::module_::import("torch");
        if (truthy(torch.attr("cuda").attr("is_available")()))
            suffix = " (CUDA " + text(torch.attr("version").attr("cuda")) + ")";
    });
    if (!torch_failed) return suffix;
    return cuda_suffix(cuda_runtime_version());
}

void cuda_probe(Ready &ready) {
    auto failed = catch_ordinary([&] {
        if (lists(providers(), "CUDAExecutionProvider")) {
            // The flag is set before the suffix is built, so if building the suffix fails, CUDA
            // still counts as ready even though the line printed says "Cannot check".
            ready.cuda = true;
            say("\u2705 CUDA" + cuda_version_suffix() + " (GPU acceleration available)");
        } else {
            say("\u274C CUDA (Not available)");
        }
    });
    if (failed) say("\u274C CUDA (Cannot check)");
}

void directml_probe(Ready &ready) {
    auto failed = catch_ordinary([&] {
        // Off Windows, DirectML stays not ready and only a warning line is printed.
        if (system_name() != "Windows") {
            say("\u26A0\uFE0F  DirectML (Windows only)");
        } else if (lists(providers(), "DmlExecutionProvider")) {
            ready.directml = true;
            say("\u2705 DirectML (Windows GPU acceleration)");
        } else {
            say("\u274C DirectML (Not available on Windows)");
        }
    });
    if (failed) say("\u274C DirectML (Cannot check)");
}

std::string tensorrt_version() {
    return text(py::module_::import("tensorrt").attr("__version__"));
}

void tensorrt_probe(Ready &ready) {
    auto failed = catch_ordinary([&] {
        if (lists(providers(), "TensorrtExecutionProvider")) {
            ready.tensorrt = true;
            std::string line;
            if (catch_ordinary([&] { line = "\u2705 TensorRT " + tensorrt_version() + " (NVIDIA optimization)"; }))
                line = "\u2705 TensorRT (NVIDIA optimization)";
            say(line);
            return;
        }
        say("\u274C TensorRT (Not available)");
        std::string version;
        // A TensorRT module that imports without the provider means the ONNX Runtime build lacks
        // it, hence the install hint.
        if (!catch_ordinary([&] { version = tensorrt_version(); })) {
            say("   \u26A0\uFE0F  TensorRT " + version + " installed but not in ONNX Runtime");
            say("   \U0001F4A1 Install: pip install onnxruntime-gpu");
        }
    });
    if (failed) say("\u274C TensorRT (Cannot check)");
}

void summary(const Ready &ready) {
    say("\n\U0001F4CB Summary:");
    say(kRule40);
    say("Available models: V16 (recommended), V15, V14");
    std::string names;
    // The order is fixed: with cpu and cuda found, this prints "Backends ready: cpu, cuda".
    const std::pair<const char *, bool> entries[] = {
        {"cpu", ready.cpu}, {"cuda", ready.cuda}, {"directml", ready.directml},
        {"tensorrt", ready.tensorrt}};
    for (const auto &[name, on] : entries)
        if (on) names += (names.empty() ? "" : ", ") + std::string(name);
    say(names.empty() ? "\u26A0\uFE0F  No backends available - install onnxruntime"
                      : "Backends ready: " + names);
}

void tips(const Ready &ready) {
    say("\n\U0001F4A1 Tips:");
    if (!ready.cpu) say("\u2022 Install onnxruntime: pip install onnxruntime");
    // The conflict text is looked up on the module at call time; an empty text means there is
    // nothing to warn about.
    std::string conflict = text(attr("_detect_ort_conflict")());
    if (!conflict.empty()) {
        say("\u26A0\uFE0F  " + conflict);
        say("   Fix: ov-anpr gpu-setup cuda");
    }
    if (system_name() == "Windows" && !ready.directml)
        say("\u2022 For DirectML: ov-anpr gpu-setup directml");
}

// The order matters: summary and tips read the flags only after all four probes have filled them.
void cmd_gpu_info(py::object /*args*/) {
    say("Orvane ANPR System Information");
    say(kRule50);
    say("\n\U0001F4E6 Package Version: " + text(attr("__version__")));
    image_library();
    say("\n\U0001F680 Model Backend Support (V14\u2013V16):");
    say(kRule40);
    Ready ready;
    cpu_probe(ready);
    cuda_probe(ready);
    directml_probe(ready);
    tensorrt_probe(ready);
    summary(ready);
    tips(ready);
}

void add_gpu_info(py::module_ &m) {
    m.def("cmd_gpu_info", &cmd_gpu_info, py::arg("args"),
          "The `gpu-info` command: the image library and the usable inference backends.");
}

}  // namespace

// Registering at static initialization adds cmd_gpu_info to the module, so dispatch can find it by
// name.
OV_CLI_REGISTER(add_gpu_info);

}  // namespace ov::cli::setup
