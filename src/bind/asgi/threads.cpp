/*
 * Builds an unstarted threading.Thread whose target wraps the C++ callable in a Python function,
 * so the interpreter names, tracks and joins it.
 */
#include "bind/asgi/threads.hpp"

namespace ov::bind::asgi {

py::object make_thread(const std::string &name, bool daemon, std::function<void()> target) {
    py::object thread_cls = py::module_::import("threading").attr("Thread");
    py::cpp_function body([target = std::move(target)]() { target(); });
    return thread_cls(py::arg("target") = body, py::arg("name") = name,
                      py::arg("daemon") = daemon);
}

}  // namespace ov::bind::asgi
