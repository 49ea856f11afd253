// gpu-setup: switches the installed ONNX Runtime variant.
//
// The variants install into the same package folder, so the others are
// removed before the new one goes in (a removal afterwards would delete the
// new one's files). The variants and versions found at the start are
// recorded and put back exactly when a step fails. The result is checked
// last, in a fresh interpreter, with its providers: "Done" is said only when
// the target's provider is there.
#include "bind/pch.hpp"

#include "bind/child.hpp"
#include "orvane_anpr_cli/setup.hpp"

namespace ov::cli::setup {
namespace {

struct Target {
    const char *name, *package, *provider, *backend;
};

const Target kTargets[] = {
    {"cuda", "onnxruntime-gpu", "CUDAExecutionProvider", "cuda"},
    {"gpu", "onnxruntime-gpu", "CUDAExecutionProvider", "cuda"},
    {"directml", "onnxruntime-directml", "DmlExecutionProvider", "directml"},
    {"cpu", "onnxruntime", "CPUExecutionProvider", "cpu"},
};

const char *const kVariants[] = {"onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"};

const Target *find_target(const std::string &name) {
    for (const Target &t : kTargets)
        if (name == t.name) return &t;
    return nullptr;
}

bool is_cuda(const std::string &target) { return target == "cuda" || target == "gpu"; }

using Installed = std::map<std::string, std::string>;

// The three variants this command manages, of the ONNX Runtime builds found.
Installed managed(const Installed &all) {
    Installed out;
    for (const char *v : kVariants)
        if (auto it = all.find(v); it != all.end()) out.insert(*it);
    return out;
}

Installed variants_now() { return managed(ort_distributions()); }

std::string describe(const Installed &set) {
    if (set.empty()) return "no ONNX Runtime";
    std::string out;
    for (const char *v : kVariants)
        if (auto it = set.find(v); it != set.end())
            out += (out.empty() ? "" : ", ") + it->first + " " + it->second;
    return out;
}

// What a fresh interpreter sees of ONNX Runtime.
struct FreshLook {
    bool imports = false;
    std::string version;
    std::vector<std::string> providers;
    py::str error;  // standard error, stripped
};

// The child prints the version, then one provider per line.
const char *const kLookProgram =
    "import onnxruntime; print(onnxruntime.__version__); "
    "print(*onnxruntime.get_available_providers(), sep='\\n')";

FreshLook look_fresh() {
    ov::proc::RunResult r = run_python({"-c", kLookProgram});
    FreshLook look;
    look.error = py::str(ov::bind::output_text(r.err).attr("strip")());
    look.imports = r.status == 0;
    if (!look.imports) return look;
    py::list lines = ov::bind::output_text(r.out).attr("splitlines")();
    for (size_t i = 0; i < py::len(lines); ++i) {
        std::string line = text(py::str(lines[i]).attr("strip")());
        if (i == 0) look.version = line;
        else if (!line.empty()) look.providers.push_back(line);
    }
    return look;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::string first_200(const py::str &s) {
    return text(s[py::slice(0, 200, 1)]);
}

// The provider report of a fresh look, and the closing lines.
void report(const std::string &target, const FreshLook &look) {
    say("\n\U0001F50D Verifying...");
    if (!look.imports) {
        say("\u2717 Cannot import onnxruntime after install");
        if (truthy(look.error)) say("    " + first_200(look.error));
        return;
    }
    const Target *t = find_target(target);
    const std::string expected = t ? t->provider : "CPUExecutionProvider";
    const std::string backend = t ? t->backend : target;
    bool found = false;
    for (const auto &p : look.providers) found = found || p == expected;
    if (found) {
        say("\u2705 " + expected + " is available!");
        say("   Providers: " + joined(look.providers));
        if (is_cuda(target)) say("   GPU ready" + cuda_suffix(cuda_runtime_version()));
        say("\n\u2705 Done. Use --backend " + backend + " to enable:");
        say("   ov-anpr photo.jpg --backend " + backend);
        say("   ov-anpr server start  (set backend in server_config.yaml)");
        return;
    }
    say("\u26A0\uFE0F  " + expected + " not found in providers: " + joined(look.providers));
    if (is_cuda(target)) {
        say("   Possible causes:");
        say("   \u2022 CUDA toolkit not installed (need CUDA 12.x)");
        say("   \u2022 cuDNN not installed");
        say("   \u2022 CUDA libs not in LD_LIBRARY_PATH");
        say("   Check: nvidia-smi");
    }
    say("\n\u26A0\uFE0F  Not done: " + expected + " is missing. Fix the above, then run again: "
        "ov-anpr gpu-setup " + target);
}

void verify_provider(py::object target) { report(text(target), look_fresh()); }

// Puts back exactly the variants found at the start: the new package out,
// each earlier variant in again at its version (its dependencies as they are).
void restore(const Installed &before, const std::string &package) {
    say("   Rolling back: restoring " + describe(before) + "...");
    if (variants_now().count(package)) pip_run({"uninstall", package, "-y"});
    for (const char *v : kVariants)
        if (auto it = before.find(v); it != before.end())
            pip_run({"install", "--no-deps", "--force-reinstall", it->first + "==" + it->second});
    const Installed after = variants_now();
    if (after == before) {
        say("   \u2713 Previous setup restored: " + describe(before));
        return;
    }
    say("   \u2717 Could not restore the previous setup; installed now: " + describe(after));
    for (const auto &[name, version] : after)
        if (!before.count(name)) say("   Remove by hand: pip uninstall " + name + " -y");
    for (const auto &[name, version] : before)
        if (!after.count(name) || after.at(name) != version)
            say("   Reinstall by hand: pip install --no-deps --force-reinstall " + name + "==" +
                version);
}

// After a failed step: the setup as it was, one way or the other.
void recover(const Installed &before, const std::string &package) {
    if (variants_now() == before) {
        say("   Environment UNCHANGED \u2014 your previous setup still works.");
        return;
    }
    restore(before, package);
}

void cmd_gpu_setup(py::object args) {
    const std::string target = text(args.attr("gpu_target"));
    say("\nOrvane ANPR \u2014 GPU Setup (" + target + ")");
    say(kRule50);

    py::tuple verdict = attr("_gpu_target_supported")(py::str(target));
    if (!truthy(verdict[0])) {
        say("\n\u2717 " + text(verdict[1]));
        return;
    }
    const Target *t = find_target(target);
    if (!t) {
        say("\n\u2717 Unknown backend '" + target + "' (choose cuda, gpu, directml or cpu)");
        return;
    }
    const std::string warning = text(attr("_detect_ort_conflict")());
    if (!warning.empty()) say("\n\u26A0\uFE0F  " + warning);

    const Installed all = ort_distributions();
    if (!all.empty()) {
        say("\n\U0001F4E6 Currently installed:");
        for (const auto &[name, version] : all) say("   " + name + " " + version);
    }
    const std::string package = t->package;
    std::vector<std::string> conflicts;
    for (const char *v : kVariants)
        if (package != v && all.count(v)) conflicts.emplace_back(v);
    const bool present = all.count(package) > 0;
    if (conflicts.empty() && present) {
        say("\n\u2705 " + package + " " + all.at(package) + " already installed, no conflicts.");
        attr("_verify_provider")(py::str(target));
        return;
    }

    const Installed before = managed(all);
    say("\n\U0001F527 Setting up " + target + " backend...");
    say("   (remove old \u2192 install new \u2192 verify; the previous setup is restored on "
        "failure)");
    int step = 0;
    auto step_line = [&](const std::string &what) {
        say("\n  Step " + std::to_string(++step) + ": " + what);
    };

    if (!conflicts.empty()) {
        step_line("Removing conflicting packages...");
        for (const auto &name : conflicts) {
            say("  Uninstalling " + name + "...");
            if (pip_run({"uninstall", name, "-y"})) continue;
            say("\n\u2717 Could not uninstall " + name + "; it would share files with " +
                package + ".");
            recover(before, package);
            say("   Remove it by hand (pip uninstall " + name + " -y), then run: ov-anpr "
                "gpu-setup " + target);
            return;
        }
    }

    step_line(std::string(present ? "Reinstalling" : "Installing") + " " + package + "...");
    const bool installed = present
                               ? pip_run({"install", "--force-reinstall", "--no-deps", package})
                               : pip_run({"install", package});
    if (!installed) {
        say("\n\u2717 Failed to install " + package + ".");
        recover(before, package);
        say("   Manual retry: pip install " + package);
        return;
    }

    step_line("Verifying " + package + " import...");
    FreshLook look = look_fresh();
    if (!look.imports) {
        say("  \u2717 onnxruntime import failed after install:");
        say("    " + first_200(look.error));
        recover(before, package);
        return;
    }
    say("  \u2713 onnxruntime " + look.version + " imports OK");
    report(target, look);
}

void add_gpu_setup(py::module_ &m) {
    m.def("cmd_gpu_setup", &cmd_gpu_setup, py::arg("args"),
          "The `gpu-setup` command: install the ONNX Runtime variant of a target\n"
          "(cuda, gpu, directml, cpu), restoring the previous one when a step fails.");
    m.def("_verify_provider", &verify_provider, py::arg("target"),
          "Report, from a fresh interpreter, whether the target's execution provider is\n"
          "available, and how to use it.");
}

}  // namespace

OV_CLI_REGISTER(add_gpu_setup);

}  // namespace ov::cli::setup
