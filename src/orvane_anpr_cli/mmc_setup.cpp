// mmc-setup: the hub client package, the on-device model files and the
// llama-server program of the on-device vehicle-attribute engine. Every file
// comes through the engine module's checked provisioning; this command only
// orders the steps and reports them.
#include "bind/pch.hpp"

#include "orvane_anpr_cli/setup.hpp"

namespace ov::cli::setup {
namespace {

using namespace pybind11::literals;
using ov::bind::catch_ordinary;
using ov::bind::error_text;

// The hub client is there, or installed now; false when that failed.
bool hub_client() {
    if (!catch_ordinary([] { py::module_::import("huggingface_hub"); })) {
        say("\n\U0001F4E6 huggingface_hub already installed.");
        return true;
    }
    say("\n\U0001F527 Installing huggingface_hub (for model download)...");
    if (!pip_run({"install", "huggingface_hub"})) {
        say("\n\u2717 Failed to install huggingface_hub.");
        say("   Manual retry: pip install huggingface_hub");
        return false;
    }
    // The engine imports it later in this process: let the import system see
    // the new package.
    py::module_::import("importlib").attr("invalidate_caches")();
    return true;
}

struct Engine {
    py::object ensure_models, find_server_bin, download_server_bin, server_bin_runs;
};

void manual_install_lines(const std::string &why) {
    say("   \u2717 auto-install failed: " + why);
    say("\n   Manual install:");
    say("     \u2022 prebuilt: https://github.com/ggml-org/llama.cpp/releases");
    say("     \u2022 or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
    say("     Then:  export ORVANE_LLAMA_SERVER=/path/to/llama-server");
}

// The llama-server step; true when a working program is there. `failed` is
// set when an install failed or a named program does not run.
bool llama_server(py::object args, const Engine &engine, bool &failed_step) {
    say("\n\U0001F50E Setting up llama.cpp `llama-server` binary...");
    py::object variant = getattr_or(args, "llama_variant", py::none());
    if (!truthy(variant)) variant = py::str("auto");
    py::object tag = getattr_or(args, "llama_tag", py::none());
    bool ready = false;
    if (truthy(getattr_or(args, "skip_llama", py::bool_(false)))) {
        py::object named = getattr_or(args, "server_bin", py::none());
        py::object path = engine.find_server_bin(named);
        if (!path.equal(py::str("llama-server"))) ready = truthy(engine.server_bin_runs(path));
        if (!ready && truthy(named)) {
            say("   \u2717 " + text(named) + " does not run as llama-server");
            failed_step = true;
            return false;
        }
        say(ready ? "   \u2713 Found: " + text(path)
                  : std::string("   \u2717 not installed (skipped by --skip-llama)"));
        return ready;
    }
    auto failed = catch_ordinary([&] {
        py::object info = engine.download_server_bin("variant"_a = variant, "tag"_a = tag);
        ready = true;
        say("   \u2713 llama-server ready (" + text(info["variant"]) + "): " + text(info["path"]));
        py::object note = info.attr("get")("note");
        if (truthy(note)) say("     note: " + text(note));
    });
    if (failed) {
        manual_install_lines(error_text(*failed));
        failed_step = true;
    }
    return ready;
}

// The exit status is 1 when a step failed.
void cmd_mmc_setup(py::object args) {
    say("\nOrvane ANPR \u2014 Local MMC Setup (on-device VLM)");
    say(kRule50);
    py::object hf_endpoint = getattr_or(args, "hf_endpoint", py::none());
    const bool no_download = truthy(getattr_or(args, "no_download", py::bool_(false)));

    // The hub client serves the download only: --no-download needs none.
    if (!no_download && !hub_client()) exit_with(1);

    Engine engine;
    if (!bind_engine([&] {
            engine.ensure_models = import_name(kEngineModule, "ensure_models");
            engine.find_server_bin = import_name(kEngineModule, "find_server_bin");
            engine.download_server_bin = import_name(kEngineModule, "download_server_bin");
            engine.server_bin_runs = import_name(kEngineModule, "_server_bin_runs");
        }))
        exit_with(1);

    if (no_download)
        say("\n\U0001F50E Looking for the Qwen3-VL-2B GGUF model in ~/.orvane/models/vlm "
            "(--no-download)...");
    else
        say("\n\u2B07\uFE0F  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in "
            "~/.orvane/models/vlm)...");
    py::object files;
    if (auto e = catch_ordinary([&] {
            files = engine.ensure_models("hf_endpoint"_a = hf_endpoint,
                                         "allow_download"_a = !no_download);
        })) {
        if (no_download) {
            say("\n\u2717 Model not found: " + error_text(*e));
            say("   Run without --no-download to fetch it (~1.5 GB).");
        } else {
            say("\n\u2717 Model download failed: " + error_text(*e));
            say("   Retry later or set --hf-endpoint https://hf-mirror.com");
        }
        exit_with(1);
    }
    say("   \u2713 LLM    : " + text(files["llm"]));
    say("   \u2713 mmproj : " + text(files["mmproj"]));

    bool failed_step = false;
    if (llama_server(args, engine, failed_step)) {
        say("\n\u2705 Local MMC ready. Switch backend with:");
    } else {
        say("\n\u26A0\uFE0F  Model is ready but llama-server is not \u2014 install it (above), "
            "then:");
    }
    say("   ov-anpr mmc-backend local");
    say("\n   To remove later: ov-anpr mmc-uninstall [--all]");
    if (failed_step) exit_with(1);
}

void add_mmc_setup(py::module_ &m) {
    m.def("cmd_mmc_setup", &cmd_mmc_setup, py::arg("args"),
          "The `mmc-setup` command: hub client, on-device model files and llama-server.");
}

}  // namespace

OV_CLI_REGISTER(add_mmc_setup);

}  // namespace ov::cli::setup
