// orvane_anpr_mmc_local: on-device vehicle attributes through llama-server.
#include "bind/pch.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/fs.hpp"
#include "orvane_anpr_mmc_local/engine.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace py = pybind11;
using namespace ov::mmc_local;

namespace {

std::string home_dir() {
    if (const char *h = std::getenv("HOME"); h && *h) return h;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

}  // namespace

PYBIND11_MODULE(orvane_anpr_mmc_local, m) {
    m.doc() = "On-device vehicle attributes: a Qwen3-VL model served by llama.cpp's llama-server";
    set_module(m.inc_ref());  // kept for good: the functions read its constants

    namespace files = ov::files;
    const std::string home = home_dir();
    const std::string bin_dir = files::join(home, ".orvane/bin");
    // Read at the time of each call, so they can be pointed elsewhere.
    m.attr("_MODEL_DIR") = fs_str(files::join(home, ".orvane/models/vlm"));
    m.attr("_LLM_FILE") = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
    m.attr("_MMPROJ_FILE") = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
    m.attr("_HF_REPO") = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
    m.attr("_HF_REV") = "main";
    m.attr("_HF_MIRROR") = "https://hf-mirror.com";
    m.attr("_S3_BASE") = "https://models.orvane.dev/vlm/";
    m.attr("_DEV_DIR") = fs_str(files::join(home, "dev/orvane/models/vlm"));
    m.attr("_DEV_BIN") = fs_str(files::join(home, "dev/llama.cpp/build/bin/llama-server"));
    m.attr("_BIN_DIR") = fs_str(bin_dir);
    m.attr("_BIN_MARKER") = fs_str(files::join(bin_dir, "llama_server_path.txt"));
    m.attr("_LLAMA_API_LATEST") = "https://api.github.com/repos/ggml-org/llama.cpp/releases/latest";
    m.attr("_LLAMA_DL_BASE") = "https://github.com/ggml-org/llama.cpp/releases/download";
    m.attr("_FIELDS") = py::make_tuple("make", "model", "color", "type", "plate", "plate_nation",
                                       "vehicle_side");
    // SHA-256 of downloads by file name (model files, release archives); the
    // setting ORVANE_MMC_SHA256 adds or overrides entries for other versions.
    m.attr("_SHA256") = py::dict();
    // Stopping a child: grace after SIGTERM, then after SIGKILL; the --version probe.
    m.attr("_TERM_WAIT") = 15.0;
    m.attr("_KILL_WAIT") = 5.0;
    m.attr("_PROBE_TIMEOUT") = 30.0;

    register_engine(m);
    register_models(m);
    register_program(m);
    register_removal(m);

    // Every engine's child is stopped at normal interpreter exit; the registry
    // holds the children weakly, so no engine is kept alive by it.
    py::module_::import("atexit").attr("register")(m.attr("_close_all"));

    m.attr("__all__") = py::make_tuple("ov_anpr_mmc_local", "ensure_models", "find_server_bin",
                                       "download_server_bin", "remove_models", "remove_server_bin");
}
