// mmc-backend (show or switch the vehicle-attribute backend, live on a
// running server too) and mmc-uninstall (remove what mmc-setup provisioned).
#include "bind/pch.hpp"

#include "orvane_anpr_cli/server.hpp"
#include "orvane_anpr_cli/setup.hpp"

namespace ov::cli::setup {
namespace {

using namespace pybind11::literals;
using ov::bind::catch_ordinary;
using ov::bind::error_text;

// The module that both config functions used by cmd_mmc_backend are imported from.
const char *const kConfig = "orvane_anpr.orvane_anpr_server_config";

// ------------------------------------------------------------ mmc-backend

// "HTTP 500 Internal Server Error: <detail>" of an error answer.
std::string http_error_text(const py::error_already_set &e) {
    // The error value is urllib's HTTPError, so its code and reason are read from it, and its body
    // is read once through its read() method.
    py::object err = e.value();
    std::string out = "HTTP " + text(err.attr("code"));
    std::string reason = text(getattr_or(err, "reason", py::str("")));
    if (!reason.empty()) out += " " + reason;
    (void)catch_ordinary([&] {
        py::object answer = py::module_::import("json").attr("loads")(err.attr("read")());
        // Only a JSON object with a detail key adds text. A list or string answer leaves the
        // message at code and reason.
        if (PyDict_Check(answer.ptr()) && answer.contains("detail"))
            out += ": " + text(answer["detail"]);
    });
    return out;
}

// Asks the running server to switch; every outcome is one line. False when
// a server was reached but did not switch.
bool live_switch(const std::string &url, const std::string &backend, const std::string &where) {
    server::Call call;
    call.method = "PUT";
    call.url = url;
    call.body = text(py::module_::import("json").attr("dumps")(py::dict("backend"_a = backend)));
    call.content_type = "application/json";
    call.timeout = 120;
    const std::string later = "change applies on next `ov-anpr server start`.";
    bool switched = false;
    // failed holds the Python error when the exchange or the answer handling raised, and is empty
    // when the lambda ran to its end.
    auto failed = catch_ordinary([&] {
        py::object answer = server::exchange(call);
        // A missing success field counts as false, so an answer without it is reported as a
        // failure.
        if (truthy(server::field(answer, "success", py::bool_(false)))) {
            switched = true;
            say("   \u21BB Live server switched to '" +
                text(server::field(answer, "backend", py::str(backend))) +
                "' (no restart needed).");
            return;
        }
        // The server's reason when it gives one.
        py::object why = server::field(answer, "error", py::none());
        if (truthy(why))
            say("   \u26A0\uFE0F  Live switch reported failure: " + text(why));
        else
            say("   \u26A0\uFE0F  Live switch reported failure; check server logs.");
    });
    // The server answered, so the result is exactly its success field.
    if (!failed) return switched;
    py::module_ urlerr = py::module_::import("urllib.error");
    // HTTPError is tested first because in urllib it is a subclass of URLError. In the reverse
    // order, a refusal would be reported as "no running server".
    if (failed->matches(urlerr.attr("HTTPError"))) {
        say("   \u26A0\uFE0F  The server on " + where + " refused the switch (" +
            http_error_text(*failed) + "); the " + later);
        return false;
    }
    if (failed->matches(urlerr.attr("URLError"))) {
        say("   (No running server on " + where + " \u2014 " + later + ")");
        // No server listening is not an error: the file already holds the new backend and will be
        // used at the next start. Returning true keeps the exit status 0.
        return true;
    }
    say("   \u26A0\uFE0F  Live switch on " + where + " failed: " + error_text(*failed) +
        "; check server logs. The " + later);
    return false;
}

void cmd_mmc_backend(py::object args) {
    py::object load_config = import_name(kConfig, "load_config");
    py::object set_file_values = import_name(kConfig, "_set_file_values");

    py::object tree = load_config();
    // A config without an mmc section reads as an empty dict, so current falls back to "cloud".
    py::object section = tree.attr("get")("mmc", py::dict());
    const std::string current = text(section.attr("get")("backend", "cloud"));

    py::object value = getattr_or(args, "backend", py::none());
    // A missing, None or empty backend argument only shows the current value and writes nothing.
    if (!truthy(value)) {
        say("\nCurrent MMC backend: " + current);
        say("Switch with: ov-anpr mmc-backend <cloud|local>");
        return;
    }
    // Lower-cased before the check, so "LOCAL" is accepted and stored as "local".
    const std::string backend = text(value.attr("lower")());
    if (backend != "cloud" && backend != "local") {
        say("\u2717 backend must be 'cloud' or 'local'");
        return;
    }
    // The address is checked before the file changes: a bad --host or --port
    // is an error that changes nothing.
    const std::string url = server::base_url(args) + "/api/mmc/backend";
    py::object host = getattr_or(args, "host", py::none());
    py::object port = getattr_or(args, "port", py::none());
    const std::string where = (truthy(host) ? text(host) : std::string("127.0.0.1")) + ":" +
                              (truthy(port) ? text(port) : std::string("8000"));

    // Only these two keys change, in the file's own contents.
    set_file_values("mmc", py::dict("backend"_a = backend, "enabled"_a = true));
    // current was read before the write, so "was" names the previous backend.
    say("\n\u2705 MMC backend set to '" + backend + "' in server_config.yaml (was '" + current +
        "').");
    // exit_with raises SystemExit(1), so a refused or failed live switch gives status 1 even
    // though the file change stays.
    if (!live_switch(url, backend, where)) exit_with(1);
}

// ------------------------------------------------------------ mmc-uninstall

py::str fmt_size(py::object size) {
    const char *const units[] = {"B", "KB", "MB", "GB"};
    py::object value = size;
    // Divides by 1024 until the value is below 1024 or the unit is GB. For example, 1536 becomes
    // 1.5 after one division and prints "1.5 KB". Sizes from 1024 GB upward stay in GB, such as
    // "3072.0 GB". Only a value never divided prints without a decimal, such as "512 B".
    for (int i = 0;; ++i) {
        if (i == 3 || value < py::int_(1024)) {
            if (i == 0) return py::str(text(value) + " B");
            return py::str(fmt(value, ".1f") + " " + units[i]);
        }
        value = value / py::float_(1024.0);
    }
}

// Formats through the module's _fmt_size attribute rather than calling fmt_size directly.
std::string size_text(py::handle size) { return text(attr("_fmt_size")(size)); }

// test names an os.path function. "lexists" counts a dangling symbolic link as present, while
// "exists" does not.
bool path_exists(py::handle path, const char *test = "exists") {
    return truthy(py::module_::import("os.path").attr(test)(path));
}

// remove is called with no arguments and must return a mapping with removed and freed_bytes. dir
// is the folder listed, measured and checked afterwards.
struct Target {
    const char *label;  // in the listing
    const char *name;   // in the removal lines
    py::object dir, remove;
};

// The answer to the prompt: y or yes go on; anything else, the end of the
// input and Ctrl-C stop.
bool confirmed() {
    std::string answer;
    try {
        answer = text(py::module_::import("builtins").attr("input")("\nProceed? [y/N] ")
                          .attr("strip")()
                          .attr("lower")());
    } catch (py::error_already_set &e) {
        // On end of input or Ctrl-C, answer stays empty and the result is false. Every other error
        // propagates.
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return answer == "y" || answer == "yes";
}

// Removes one target and says what happened; false when something is left.
bool remove_target(const Target &t, py::object dir_size) {
    py::object report = t.remove();
    const bool removed = truthy(report["removed"]);
    py::object freed = report["freed_bytes"];
    // Success is judged by the folder being gone; the removed flag only chooses between the two
    // success lines. lexists is used, so a dangling link left in place still counts as something
    // left.
    if (!path_exists(t.dir, "lexists")) {
        if (removed)
            say("   \u2713 Removed " + std::string(t.name) + " (" + size_text(freed) + " freed)");
        else
            say("   \u2022 " + std::string(t.name) + ": nothing to remove");
        return true;
    }
    py::object left = dir_size(t.dir);
    // The freed text is freed_bytes minus what remains, floored at 0. Example: freed 500 and left
    // 700 shows "0 B freed".
    py::object gone = freed - left;
    if (gone < py::int_(0)) gone = py::int_(0);
    say("   \u26A0\uFE0F  Could not remove all of the " + std::string(t.name) + ": " +
        size_text(left) + " left in " + text(t.dir) + " (" + size_text(gone) + " freed)");
    return false;
}

void cmd_mmc_uninstall(py::object args) {
    say("\nOrvane ANPR \u2014 Local MMC Uninstall");
    say(kRule50);
    py::object remove_server_bin, remove_models, dir_size, bin_dir, model_dir;
    // When bind_engine returns false, the command returns before anything is listed or removed.
    if (!bind_engine([&] {
            remove_server_bin = import_name(kEngineModule, "remove_server_bin");
            remove_models = import_name(kEngineModule, "remove_models");
            dir_size = import_name(kEngineModule, "_dir_size");
            bin_dir = import_name(kEngineModule, "_BIN_DIR");
            model_dir = import_name(kEngineModule, "_MODEL_DIR");
        }))
        return;
    const bool all = truthy(getattr_or(args, "all", py::bool_(false)));
    const bool models_only = truthy(getattr_or(args, "models_only", py::bool_(false)));
    const bool remove_bin = !models_only;
    // With no flags only the binary goes, and --all adds the model. --models-only drops the binary
    // even when --all is also given.
    const bool remove_model = all || models_only;

    std::vector<Target> chosen, existing;
    if (remove_bin) chosen.push_back({"llama-server binary", "llama-server binary", bin_dir,
                                      remove_server_bin});
    if (remove_model) chosen.push_back({"on-device VLM model", "VLM model", model_dir,
                                        remove_models});
    // existing only drives the listing and the total. Removal below walks every chosen target and
    // reports a missing one as "nothing to remove".
    for (const Target &t : chosen)
        if (path_exists(t.dir)) existing.push_back(t);

    if (existing.empty()) {
        say("\nNothing to remove \u2014 targets do not exist:");
        for (const Target &t : chosen) say("   \u2022 " + std::string(t.label) + ": " + text(t.dir));
        if (!all && !models_only)
            say("\n(Use --all to also remove the downloaded model, or --models-only to remove "
                "just the model.)");
        return;
    }

    say("\nWill remove:");
    py::object total = py::int_(0);
    for (const Target &t : existing) {
        py::object size = dir_size(t.dir);
        total = total + size;
        say("   \u2022 " + std::string(t.label) + ": " + text(t.dir) + "  (" + size_text(size) +
            ")");
    }
    say("   Total to free: " + size_text(total));

    // --yes skips the prompt. Otherwise anything but y or yes ends the command with status 0.
    if (!truthy(getattr_or(args, "yes", py::bool_(false))) && !confirmed()) {
        say("Aborted. Nothing was removed.");
        return;
    }
    say("");
    bool complete = true;
    // remove_target is called before the &&, so every chosen target is attempted even after an
    // earlier one failed.
    for (const Target &t : chosen) complete = remove_target(t, dir_size) && complete;

    say(complete ? std::string("\n\u2705 Done.")
                 : std::string("\n\u26A0\uFE0F  Done, but some files could not be removed "
                               "(see above)."));
    if (!remove_model)
        say("   (Model kept in ~/.orvane/models/vlm \u2014 use --all to remove it too.)");
    say("   Python deps (e.g. huggingface_hub) were left intact.");
    say("   Reinstall anytime with: ov-anpr mmc-setup");
}

void add_mmc_manage(py::module_ &m) {
    m.def("cmd_mmc_backend", &cmd_mmc_backend, py::arg("args"),
          "The `mmc-backend` command: show or set the vehicle-attribute backend (cloud,\n"
          "local) in server_config.yaml and switch a running server live.");
    m.def("cmd_mmc_uninstall", &cmd_mmc_uninstall, py::arg("args"),
          "The `mmc-uninstall` command: remove the llama-server folder and/or the\n"
          "on-device model folder, after a confirmation.");
    m.def("_fmt_size", &fmt_size, py::arg("size"),
          "A byte count as text with a unit: '0 B', '1.5 KB', '2048.0 GB'.");
}

}  // namespace

OV_CLI_REGISTER(add_mmc_manage);

}  // namespace ov::cli::setup
