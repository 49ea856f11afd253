/*
 * Implements the console progress line that downloads report through, exposed to Python as
 * _ProgressBar with total, current and desc attributes. update adds bytes to current. On a
 * terminal it rewrites the line in place after a carriage return; elsewhere it writes one start
 * line through announce, and close adds one end line. Whether stdout is a terminal is asked once
 * and cached. Every write goes to whatever sys.stdout is at that moment.
 */
#include "bind/pch.hpp"

#include <cstdio>

#include "orvane_anpr_p/store.hpp"

namespace ov::store {

namespace {

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Rounds toward minus infinity, unlike C++ division: floor_div(-7, 2) is -4, where -7 / 2 is -3.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// sys.stdout as it is now (it may have been replaced).
void write_out(const std::string &text, bool flush) {
    PyObject *raw = PySys_GetObject("stdout");  // borrowed
    // Raises RuntimeError instead of silently dropping the text when sys.stdout is unset or None.
    if (!raw || raw == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw py::error_already_set();
    }
    py::object out = py::reinterpret_borrow<py::object>(raw);
    out.attr("write")(py::str(text));
    if (flush) out.attr("flush")();
}

}  // namespace

ProgressBar::ProgressBar(long long total_, py::object desc) : total(total_) { set_desc(desc); }

void ProgressBar::set_desc(py::object d) {
    // The text is taken once here, so later lines show the str() of desc as it was when set.
    desc_text_ = py::str(d).cast<std::string>();
    desc_ = std::move(d);
}

// The bar is redrawn in place only on a terminal; a file or a pipe gets one
// line when the transfer starts and one when it ends.
bool ProgressBar::on_terminal() {
    // terminal_ is set to 0 before asking, so a missing stdout or a failing isatty is cached as
    // "not a terminal" and never asked again.
    if (terminal_ < 0) {
        terminal_ = 0;
        PyObject *raw = PySys_GetObject("stdout");  // borrowed
        if (raw && raw != Py_None) {
            py::object out = py::reinterpret_borrow<py::object>(raw);
            if (py::hasattr(out, "isatty")) {
                try {
                    terminal_ = py::bool_(out.attr("isatty")()) ? 1 : 0;
                } catch (py::error_already_set &e) {
                    // Only errors outside Exception, such as KeyboardInterrupt, propagate.
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        }
    }
    return terminal_ == 1;
}

std::string ProgressBar::size_text(long long bytes) const {
    // 1048576 bytes to the MB, so 5242880 bytes gives "5.0 MB".
    return fixed1(static_cast<double>(bytes) / 1048576.0) + " MB";
}

void ProgressBar::announce() {
    if (announced_) return;
    announced_ = true;
    // When total is 0 or negative, the size is left out of the start line.
    write_out(desc_text_ + ": downloading" + (total > 0 ? " " + size_text(total) : "") + "\n", true);
}

void ProgressBar::update(long long n) {
    current += n;
    if (!on_terminal()) {
        announce();
        return;
    }
    std::string line = "\r" + desc_text_ + ": ";
    const double mb = static_cast<double>(current) / 1048576.0;
    if (total > 0) {
        // With current 3 MB of a total of 8 MB, this gives 37 (37.5 truncated), not 38.
        const long long pct = floor_div(current * 100, total);
        line += fixed1(mb) + "/" + fixed1(static_cast<double>(total) / 1048576.0) + " MB (" +
                std::to_string(pct) + "%)";
    } else {
        line += fixed1(mb) + " MB";
    }
    write_out(line, true);
}

void ProgressBar::close() {
    // On a terminal only the in-place line is ended. Elsewhere, announce covers a transfer that
    // never called update, so the start line still appears before "done".
    if (on_terminal()) {
        write_out("\n", true);
        return;
    }
    announce();
    write_out(desc_text_ + ": done, " + size_text(current) + "\n", true);
}

void register_progress_bar(py::module_ &m) {
    // unit and unit_scale are accepted for the call signature and then ignored.
    py::class_<ProgressBar>(m, "_ProgressBar")
        .def(py::init([](long long total, py::object /*unit*/, py::object /*unit_scale*/,
                         py::object desc) { return new ProgressBar(total, std::move(desc)); }),
             py::arg("total") = 0, py::arg("unit") = "B", py::arg("unit_scale") = true,
             py::arg("desc") = "")
        .def("update", &ProgressBar::update, py::arg("n"))
        .def("close", &ProgressBar::close)
        .def_readwrite("total", &ProgressBar::total)
        .def_readwrite("current", &ProgressBar::current)
        .def_property("desc", &ProgressBar::desc, &ProgressBar::set_desc);
}

}  // namespace ov::store
