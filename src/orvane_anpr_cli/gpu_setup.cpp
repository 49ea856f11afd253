// gpu-setup: switches the installed ONNX Runtime variant.
//
// Everything the target needs is downloaded into a temporary folder first;
// nothing is removed when that fails. The variants install into the same
// package folder, so the others are removed before the new one goes in (a
// removal afterwards would delete the new one's files). Before that, the
// files of the installed variants (and of the packages the download would
// replace) are copied byte for byte, as their RECORD lists them: a failed
// step takes out what the install added and puts those files back, with no
// network. The result is checked last, in a fresh interpreter, with its
// providers: "Done" is said only when the target's provider is there.
#include "bind/pch.hpp"

#include <stdlib.h>

#include <filesystem>
#include <set>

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
bool report(const std::string &target, const FreshLook &look) {
    say("\n\U0001F50D Verifying...");
    if (!look.imports) {
        say("\u2717 Cannot import onnxruntime after install");
        if (truthy(look.error)) say("    " + first_200(look.error));
        return false;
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
        return true;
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
    return false;
}

bool verify_provider(py::object target) { return report(text(target), look_fresh()); }

namespace fs = std::filesystem;

// A distribution name as the package index compares them (PEP 503).
std::string normalized(const std::string &name) {
    std::string out;
    bool sep = false;
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            sep = true;
            continue;
        }
        if (sep && !out.empty()) out += '-';
        sep = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
}

// Every installed distribution: normalized name -> version (the first found wins,
// as the import system would see it).
Installed everything_now() {
    Installed found;
    for (py::handle d : py::module_::import("importlib.metadata").attr("distributions")())
        found.emplace(normalized(text(d.attr("metadata")["Name"])), text(d.attr("version")));
    return found;
}

// A folder of its own under the temporary directory, removed with its contents.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ov-anpr-gpu-setup-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) raise_os_error(errno, pattern);
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// The distribution names of the archives pip download left in `folder`.
std::set<std::string> downloaded_names(const std::string &folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        std::string file = entry.path().filename().string();
        std::string name;
        if (file.size() > 4 && file.substr(file.size() - 4) == ".whl") {
            name = file.substr(0, file.find('-'));
        } else {
            for (const char *ext : {".tar.gz", ".zip", ".tar.bz2"}) {
                std::string e = ext;
                if (file.size() > e.size() && file.substr(file.size() - e.size()) == e) {
                    std::string stem = file.substr(0, file.size() - e.size());
                    name = stem.substr(0, stem.rfind('-'));
                }
            }
        }
        if (!name.empty()) names.insert(normalized(name));
    }
    return names;
}

// A byte-exact copy of one installed distribution's files.
struct Saved {
    std::string name, version;
    std::vector<std::pair<fs::path, fs::path>> files;  // (installed at, copy)
};

// Copies the files RECORD lists for the distribution `name` into `folder`.
Saved save_files(const std::string &name, const std::string &version, const fs::path &folder) {
    Saved saved{name, version, {}};
    py::object dist;
    for (py::handle d : py::module_::import("importlib.metadata").attr("distributions")())
        if (normalized(text(d.attr("metadata")["Name"])) == name) {
            dist = py::reinterpret_borrow<py::object>(d);
            break;
        }
    if (!dist) return saved;
    py::object files = dist.attr("files");
    if (files.is_none()) return saved;
    py::object fspath = py::module_::import("os").attr("fspath");
    const fs::path into = folder / name;
    fs::create_directories(into);
    size_t n = 0;
    for (py::handle f : files) {
        fs::path at = fs::absolute(to_fs(fspath(dist.attr("locate_file")(f))));
        std::error_code ec;
        if (!fs::is_regular_file(at, ec)) continue;
        fs::path copy = into / std::to_string(n++);
        fs::copy_file(at, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::status(at).permissions());
        saved.files.emplace_back(at, copy);
    }
    return saved;
}

// Puts the copied files back where they were; the count put back.
size_t put_back(const Saved &saved) {
    size_t n = 0;
    for (const auto &[at, copy] : saved.files) {
        std::error_code ec;
        fs::create_directories(at.parent_path(), ec);
        fs::copy_file(copy, at, fs::copy_options::overwrite_existing, ec);
        if (ec) continue;
        fs::permissions(at, fs::status(copy).permissions(), ec);
        ++n;
    }
    return n;
}

// What was there at the start, and the copies to put it back with.
struct Start {
    Installed variants;  // the managed variants
    Installed all;       // every distribution
    std::vector<Saved> saved;
};

// Puts back exactly the setup found at the start, without the network: what
// the failed steps added is uninstalled, the variants and the packages that
// changed get their copied files back.
void restore(const Start &start) {
    say("   Rolling back: restoring " + describe(start.variants) + "...");
    const Installed now = everything_now();
    auto changed = [&](const Saved &s) {
        auto it = now.find(s.name);
        return start.variants.count(s.name) || it == now.end() || it->second != s.version;
    };
    std::vector<std::string> out;
    for (const auto &[name, version] : now)
        if (!start.all.count(name)) out.push_back(name);
    for (const Saved &s : start.saved)
        if (now.count(s.name) && changed(s)) out.push_back(s.name);
    if (!out.empty()) {
        std::vector<std::string> args = {"uninstall", "-y"};
        args.insert(args.end(), out.begin(), out.end());
        pip_run(args);
    }
    for (const Saved &s : start.saved) {
        if (!changed(s)) continue;
        const size_t n = put_back(s);
        say("   \u21BA " + s.name + " " + s.version + ": " + std::to_string(n) + " of " +
            std::to_string(s.files.size()) + " files put back");
    }
    const Installed after = variants_now();
    const Installed all_after = everything_now();
    if (after == start.variants && all_after == start.all) {
        say("   \u2713 Previous setup restored: " + describe(start.variants));
        return;
    }
    say("   \u2717 Could not restore the previous setup; installed now: " + describe(after));
    for (const auto &[name, version] : all_after)
        if (!start.all.count(name)) say("   Remove by hand: pip uninstall " + name + " -y");
    for (const auto &[name, version] : start.all)
        if (!all_after.count(name) || all_after.at(name) != version)
            say("   Reinstall by hand: pip install --no-deps --force-reinstall " + name + "==" +
                version);
}

// After a failed step: the setup as it was, one way or the other.
void recover(const Start &start) {
    if (variants_now() == start.variants && everything_now() == start.all) {
        say("   Environment UNCHANGED \u2014 your previous setup still works.");
        return;
    }
    restore(start);
}

// The exit status: 1 when the target is not set up.
int cmd_gpu_setup(py::object args) {
    const std::string target = text(args.attr("gpu_target"));
    say("\nOrvane ANPR \u2014 GPU Setup (" + target + ")");
    say(kRule50);

    py::tuple verdict = attr("_gpu_target_supported")(py::str(target));
    if (!truthy(verdict[0])) {
        say("\n\u2717 " + text(verdict[1]));
        return 1;
    }
    const Target *t = find_target(target);
    if (!t) {
        say("\n\u2717 Unknown backend '" + target + "' (choose cuda, gpu, directml or cpu)");
        return 1;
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
        return truthy(attr("_verify_provider")(py::str(target))) ? 0 : 1;
    }

    say("\n\U0001F527 Setting up " + target + " backend...");
    say("   (download \u2192 remove old \u2192 install new \u2192 verify; the previous setup is "
        "restored on failure)");
    int step = 0;
    auto step_line = [&](const std::string &what) {
        say("\n  Step " + std::to_string(++step) + ": " + what);
    };

    // Everything the target needs, before anything is removed.
    TempDir tmp;
    const std::string wheels = tmp.path + "/wheels";
    step_line("Downloading " + package + "...");
    std::vector<std::string> download = {"download", "--dest", wheels};
    if (present) download.push_back("--no-deps");
    download.push_back(package);
    if (!pip_run(download)) {
        say("\n\u2717 Could not download " + package + "; nothing was changed.");
        say("   Environment UNCHANGED \u2014 your previous setup still works.");
        say("   Manual retry: pip install " + package);
        return 1;
    }

    // The copies to put things back with.
    Start start;
    start.variants = managed(all);
    start.all = everything_now();
    std::set<std::string> keep;
    for (const auto &[name, version] : start.variants) keep.insert(name);
    for (const auto &name : downloaded_names(wheels))
        if (start.all.count(name)) keep.insert(name);
    for (const auto &name : keep)
        start.saved.push_back(save_files(name, start.all.at(name), fs::path(tmp.path) / "saved"));

    if (!conflicts.empty()) {
        step_line("Removing conflicting packages...");
        for (const auto &name : conflicts) {
            say("  Uninstalling " + name + "...");
            if (pip_run({"uninstall", name, "-y"})) continue;
            say("\n\u2717 Could not uninstall " + name + "; it would share files with " +
                package + ".");
            recover(start);
            say("   Remove it by hand (pip uninstall " + name + " -y), then run: ov-anpr "
                "gpu-setup " + target);
            return 1;
        }
    }

    step_line(std::string(present ? "Reinstalling" : "Installing") + " " + package + "...");
    std::vector<std::string> install = {"install"};
    if (present) install.insert(install.end(), {"--force-reinstall", "--no-deps"});
    install.insert(install.end(), {"--no-index", "--find-links", wheels, package});
    if (!pip_run(install)) {
        say("\n\u2717 Failed to install " + package + ".");
        recover(start);
        say("   Manual retry: pip install " + package);
        return 1;
    }

    step_line("Verifying " + package + " import...");
    FreshLook look = look_fresh();
    if (!look.imports) {
        say("  \u2717 onnxruntime import failed after install:");
        say("    " + first_200(look.error));
        recover(start);
        return 1;
    }
    say("  \u2713 onnxruntime " + look.version + " imports OK");
    return report(target, look) ? 0 : 1;
}

void cmd_gpu_setup_main(py::object args) {
    if (cmd_gpu_setup(std::move(args)) > 0) exit_with(1);
}

void add_gpu_setup(py::module_ &m) {
    m.def("cmd_gpu_setup", &cmd_gpu_setup_main, py::arg("args"),
          "The `gpu-setup` command: install the ONNX Runtime variant of a target\n"
          "(cuda, gpu, directml, cpu), restoring the previous one when a step fails.\n"
          "Ends with status 1 (SystemExit) when the target is not set up.");
    m.def("_verify_provider", &verify_provider, py::arg("target"),
          "Report, from a fresh interpreter, whether the target's execution provider is\n"
          "available, and how to use it. True when it is.");
}

}  // namespace

OV_CLI_REGISTER(add_gpu_setup);

}  // namespace ov::cli::setup
