// The dashboard page: server/templates/dashboard.html beside the server
// module, else templates/dashboard.html there, read anew at every request
// and answered unchanged; a one-line page when neither exists.
#include "orvane_anpr_server_app/dashboard.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/atomic_file.hpp"
#include "core/fs.hpp"
#include "orvane_anpr_server_app/state.hpp"

namespace ov::server {
namespace {

constexpr const char *kMissing =
    "<h1>Orvane ANPR Server</h1><p>Dashboard template not found. API available at "
    "<a href='/docs'>/docs</a></p>";

// The template that is served, "" when none is installed.
std::string template_path() {
    const std::string base =
        files::dir_name(py::str(server_module().attr("__file__")).cast<std::string>());
    for (const char *rel : {"server/templates/dashboard.html", "templates/dashboard.html"}) {
        const std::string path = files::join(base, rel);
        if (files::exists(path)) return path;
    }
    return "";
}

}  // namespace

bind::asgi::HandlerFn dashboard_page() {
    return [](const py::kwargs &) -> py::object {
        const std::string path = template_path();
        if (path.empty()) return py::str(kMissing);
        std::string error;
        std::optional<std::string> body;
        {
            py::gil_scoped_release unlocked;
            body = files::read_file(path, &error);
        }
        // An unreadable template (no permission, a directory) is a server error.
        if (!body) throw std::runtime_error("Cannot read the dashboard template: " + error);
        // Strict UTF-8: a template that is not UTF-8 fails the request too.
        PyObject *page = PyUnicode_DecodeUTF8(body->data(), static_cast<Py_ssize_t>(body->size()),
                                              "strict");
        if (!page) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(page);
    };
}

}  // namespace ov::server
