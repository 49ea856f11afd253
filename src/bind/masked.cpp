/*
 * Copies a configuration tree with the value of every secret key replaced by "***". The public
 * overload starts an empty path and the recursive helper walks dicts, lists and tuples, keeping on
 * the path each container it is inside, so a container met again within itself becomes a
 * placeholder instead of recursing forever.
 */
#include "bind/masked.hpp"

#include <algorithm>
#include <vector>

namespace ov::bind {
namespace {

py::object masked(py::handle v, const std::function<bool(py::handle)> &secret,
                  std::vector<PyObject *> &path) {
    const bool dict = PyDict_Check(v.ptr());
    const bool list = PyList_Check(v.ptr());
    if (!dict && !list && !PyTuple_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (std::find(path.begin(), path.end(), v.ptr()) != path.end())
        return py::str(dict ? "{...}" : list ? "[...]" : "(...)");
    path.push_back(v.ptr());
    py::object out;
    if (dict) {
        py::dict d;
        for (auto kv : py::reinterpret_borrow<py::dict>(v))
            d[kv.first] = secret(kv.first) ? py::object(py::str("***"))
                                           : masked(kv.second, secret, path);
        out = d;
    } else {
        py::list l;
        for (py::handle x : v) l.append(masked(x, secret, path));
        out = l;
    }
    // Popped on the way out, so a container that two siblings share, without being nested in
    // itself, is copied both times rather than shown as a placeholder.
    path.pop_back();
    return out;
}

}  // namespace

py::object masked(py::handle value, const std::function<bool(py::handle)> &secret) {
    std::vector<PyObject *> path;
    return masked(value, secret, path);
}

}  // namespace ov::bind
