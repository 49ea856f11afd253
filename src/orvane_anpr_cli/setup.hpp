// Shared pieces of the set-up commands (gpu-info, gpu-setup, mmc-setup,
// mmc-backend, mmc-uninstall): the package installer, the ONNX Runtime
// variants installed, the CUDA runtime's version and the platform names.
#pragma once
#include "orvane_anpr_cli/cli.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bind/errors.hpp"
#include "core/process.hpp"

namespace ov::cli::setup {

extern const std::string kRule50;  // 50 "="
extern const std::string kRule40;  // 40 "-"

// str(value) as UTF-8.
inline std::string text(py::handle value) { return ov::bind::str_utf8(value); }

// The module's _pip_run, looked up at the call, with these arguments.
bool pip_run(const std::vector<std::string> &args);

// Runs sys.executable (the module's `sys`, at the call) with these arguments:
// output captured, no standard input, no time limit, Ctrl-C stops it.
// OSError when it cannot be started.
ov::proc::RunResult run_python(const std::vector<std::string> &args);

// platform.system() and platform.machine() of the module's `platform`, at the call.
std::string system_name();
std::string machine_name();

// Installed distributions whose lower-cased name begins with "onnxruntime":
// name -> version (a later distribution of the same name wins). Errors of
// the metadata pass through.
std::map<std::string, std::string> ort_distributions();

// The CUDA runtime's version through libcudart.so's cudaRuntimeGetVersion
// (major, minor), or nullopt when the library or the function is missing.
std::optional<std::pair<long long, long long>> cuda_runtime_version();
// " (CUDA 12.4)" for a version, "" for none.
std::string cuda_suffix(const std::optional<std::pair<long long, long long>> &version);

// The on-device engine module, and the binding of its names: `bind` imports
// them; when that fails the command says so and gets false.
inline constexpr const char *kEngineModule = "orvane_anpr.orvane_anpr_mmc_local";
bool bind_engine(const std::function<void()> &bind);

// A list returned by the interpreter holds the text `name`.
bool lists(py::handle seq, const char *name);

}  // namespace ov::cli::setup
