// Shared pieces of the `server` command: the client of a running server and
// the reading of its JSON answers.
#pragma once
#include "orvane_anpr_cli/cli.hpp"

#include <string>

namespace ov::cli::server {

// One request to a running server. Its result is the answer's JSON value.
// Failures, as the interpreter's urllib names them:
//   urllib.error.URLError  the server cannot be reached (name, connection, time-out while connecting)
//   urllib.error.HTTPError an answer status outside 200-299 (code and reason phrase)
//   TimeoutError           no byte from the server for `timeout` seconds once connected
//   ConnectionError        the connection failed after it was made (dropped, empty reply)
//   json.JSONDecodeError   an answer that is not JSON
struct Call {
    std::string method = "GET";
    std::string url;
    std::string body;  // sent with its length when content_type is set
    std::string content_type;
    double timeout = 30;  // seconds, for the connection and for each wait; <= 0: none
};
py::object exchange(const Call &call);

// "http://HOST:PORT" of an action's --host and --port (127.0.0.1 and 8000
// when absent, empty or zero). A host or port that cannot be part of an
// address raises ValueError.
std::string base_url(py::handle args);

// answer.get(key, fallback) of an answer that must be a JSON object.
py::object field(py::handle answer, const char *key, py::handle fallback);
// The same for one entry of a list in the answer (`what` names it).
py::object entry_field(py::handle entry, const char *what, const char *key, py::handle fallback);

// str(value): a value of the answer in its plain text form.
std::string text(py::handle value);

// Seconds as the reports show them: "59s", "2m", "1.5h".
std::string uptime_text(py::handle seconds);

// The plain text of an error, str(e).
std::string failure_text(const py::error_already_set &e);

}  // namespace ov::cli::server

namespace ov::cli::server {

// `server logs`: the end of the detached servers' log, or `tail -f` of it.
void show_logs(py::object args, py::object get_config_dir);

}  // namespace ov::cli::server
