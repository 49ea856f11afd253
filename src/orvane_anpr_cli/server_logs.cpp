// `server logs`: the end of logs/server.log, read from the end of the file so
// that a long log is not loaded whole, or followed live by `tail -f`.
#include "bind/pch.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/fs.hpp"
#include "core/line_tail.hpp"
#include "core/process.hpp"
#include "orvane_anpr_cli/server.hpp"

namespace ov::cli::server {
namespace {

void print_line(std::string_view line) { say(std::string(line)); }

// Ends a follower that is still running: politely, then for sure.
void end_child(proc::Child &child) {
    if (child.poll()) return;
    ::kill(child.pid(), SIGTERM);
    py::gil_scoped_release nogil;
    if (!child.wait_for(2.0)) {
        ::kill(child.pid(), SIGKILL);
        child.wait_for(-1);
    }
}

// `tail -f` on the shared console until it ends; Ctrl-C ends it quietly.
void follow(const std::string &path) {
    proc::SpawnOptions options;
    options.argv = {"tail", "-f", path};
    proc::Child child;
    try {
        child = proc::spawn(options);
    } catch (const proc::SpawnError &e) {
        raise_os_error(e.err, "tail");
    }
    while (true) {
        std::optional<int> ended;
        {
            py::gil_scoped_release nogil;
            ended = child.wait_for(0.1);
            // Ctrl-C at a terminal reaches both: let ours arrive too, so that
            // it is taken here and not after the action has returned.
            if (ended && *ended == -SIGINT) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set e;
            end_child(child);
            if (e.matches(PyExc_KeyboardInterrupt)) return;
            throw e;
        }
        if (ended) return;
    }
}

}  // namespace

void show_logs(py::object args, py::object get_config_dir) {
    const std::string path = to_fs(get_config_dir()) + "/logs/server.log";
    if (!files::exists(path)) {
        say("No log file found");
        return;
    }
    if (truthy(args.attr("follow"))) {
        follow(path);
        return;
    }
    // The last N lines; 0 means all of them, -k all but the first k.
    const long long n = args.attr("lines").cast<long long>();
    if (n > 0) {
        int err = 0;
        auto lines = files::last_lines(path, static_cast<std::size_t>(n), &err);
        if (!lines) raise_os_error(err, path);
        for (const auto &line : *lines) say(line);
        return;
    }
    const std::size_t skip = n < 0 ? static_cast<std::size_t>(-(n + 1)) + 1 : 0;
    if (int err = files::each_line(path, skip, [](std::string_view line) {
            print_line(line);
            return true;
        }))
        raise_os_error(err, path);
}

}  // namespace ov::cli::server
