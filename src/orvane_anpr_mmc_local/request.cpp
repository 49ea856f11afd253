// One chat-completion request per plate: the widened crop, the request, and
// the answer turned into the fourteen vehicle-attribute fields.
#include "bind/pch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bind/errors.hpp"
#include "bind/pil.hpp"
#include "core/text.hpp"
#include "orvane_anpr_mmc_local/engine.hpp"
#include "orvane_anpr_mmc_local/local.hpp"

namespace ov::mmc_local {
namespace {

using Clock = std::chrono::steady_clock;

// Seven names. Each one yields an mmc_<name> text field and an mmc_<name>_conf number, which makes
// the fourteen output fields.
constexpr const char *kFields[] = {"make",  "model",        "color",       "type",
                                   "plate", "plate_nation", "vehicle_side"};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Python's own round, so results round the way Python code would and stay Python numbers.
py::object rounded(py::handle value, int digits) {
    return py::module_::import("builtins").attr("round")(value, digits);
}

// Goes through Python float(), so ints and numeric strings are accepted too; anything else raises.
double number(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// The crop around a plate box, grown by E/10 box sizes on every side, its long
// side brought to T.
py::object expand_crop(py::object frame, py::object ltrb, long long e, long long t) {
    // ltrb holds fractions of the frame size. Example: a 1000x500 frame, ltrb (0.4, 0.4, 0.6, 0.5)
    // and e=5 give x 400..600 and y 200..250. With f=0.5 the margins are 100 and 25, so the crop
    // is 300,175 to 700,275 (400x100). With t=800 the scale is 2 and the result is 800x200.
    auto [w, h] = bind::pil::size_of(frame);
    const double W = static_cast<double>(w), H = static_cast<double>(h);
    const double x1 = number(ltrb[py::int_(0)]) * W, y1 = number(ltrb[py::int_(1)]) * H;
    const double x2 = number(ltrb[py::int_(2)]) * W, y2 = number(ltrb[py::int_(3)]) * H;
    const double f = static_cast<double>(e) / 10.0;
    // A box less than one pixel wide or tall gets a margin of f pixels instead of f box sizes.
    const double mx = x2 - x1 < 1 ? f : (x2 - x1) * f;
    const double my = y2 - y1 < 1 ? f : (y2 - y1) * f;
    const double left = std::max(0.0, x1 - mx), top = std::max(0.0, y1 - my);
    const double right = std::min(W, x2 + mx), bottom = std::min(H, y2 + my);
    py::object crop = frame.attr("crop")(py::make_tuple(
        static_cast<long long>(left), static_cast<long long>(top), static_cast<long long>(right),
        static_cast<long long>(bottom)));
    auto [cw, ch] = bind::pil::size_of(crop);
    // An empty crop falls back to the whole frame.
    if (cw == 0 || ch == 0) return frame;
    // Unlike generate, this scale can enlarge the crop as well as shrink it.
    const double s = static_cast<double>(t) / static_cast<double>(std::max(cw, ch));
    if (s == 1.0) return crop;
    return bind::pil::resized(crop, std::max(1LL, static_cast<long long>(cw * s)),
                              std::max(1LL, static_cast<long long>(ch * s)));
}

// Keeps the text from the first "{" to the last "}", so prose or code fences around the object are
// dropped. Falsy text raises ValueError and non-str text raises TypeError. json.loads may also
// raise on the slice.
py::object extract_json(py::object text) {
    if (!truthy(text)) bind::raise(PyExc_ValueError, "empty");
    if (!PyUnicode_Check(text.ptr()))
        bind::raise(PyExc_TypeError, "the answer must be text, not " + bind::type_name(text));
    const Py_ssize_t i = py::cast<Py_ssize_t>(text.attr("find")("{"));
    const Py_ssize_t j = py::cast<Py_ssize_t>(text.attr("rfind")("}"));
    if (i < 0 || j < 0 || j <= i) bind::raise(PyExc_ValueError, "no json");
    py::object part = text[py::slice(i, j + 1, 1)];
    return py::module_::import("json").attr("loads")(part);
}

py::dict to_mmc(py::object d) {
    py::dict out;
    py::object get = d.attr("get");
    for (const char *f : kFields) {
        const std::string name = f;
        // A missing plate becomes an empty string and every other missing field becomes "unknown".
        // Non-string values go through str(), and line breaks become spaces before stripping.
        py::object value = get(name, name == "plate" ? "" : "unknown");
        py::object text = PyUnicode_Check(value.ptr()) ? value : py::str(value);
        text = text.attr("replace")("\n", " ").attr("replace")("\r", " ").attr("strip")();
        out[py::str("mmc_" + name)] = text;

        // A confidence that float() rejects stays 0.0. Errors other than ValueError and TypeError
        // propagate.
        py::object raw = get(name + "_conf", 0.0);
        py::object conf = py::float_(0.0);
        try {
            py::float_ value(raw);
            // NaN and infinities are no confidence (and JSON cannot carry them on).
            if (std::isfinite(value.cast<double>())) conf = rounded(value, 2);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        out[py::str("mmc_" + name + "_conf")] = conf;
    }
    return out;
}

// The frame of enrich: a three-channel BGR array as an RGB picture.
py::object frame_of(py::object img) {
    // Anything without ndim 3 and a last dimension of 3 is rejected, and the message names its
    // shape when it has one.
    if (!py::hasattr(img, "shape") || !py::hasattr(img, "ndim") ||
        img.attr("ndim").cast<py::ssize_t>() != 3 ||
        !py::object(img.attr("shape")[py::int_(2)]).equal(py::int_(3)))
        bind::raise(PyExc_ValueError, "img must be a height x width x 3 BGR array, not " +
                              (py::hasattr(img, "shape") ? "one of shape " + bind::str_utf8(img.attr("shape"))
                                                         : bind::type_name(img)));
    return bind::pil::from_array(img);
}

}  // namespace

// The image is converted to RGB and shrunk only when its long side exceeds target_long, then sent
// as JPEG at quality jpeg_q. Returns (answer text, seconds).
py::tuple Engine::generate(py::object pil_img) {
    py::object img = pil_img.attr("convert")("RGB");
    auto [w, h] = bind::pil::size_of(img);
    const double s = static_cast<double>(target_long) / static_cast<double>(std::max(w, h));
    if (s < 1.0)
        img = bind::pil::resized(img, std::max(1LL, static_cast<long long>(w * s)),
                                 std::max(1LL, static_cast<long long>(h * s)));
    py::bytes jpeg = bind::pil::jpeg(img, py::int_(jpeg_q));
    // json.dumps yields the prompt already quoted and escaped, ready to splice into the body.
    const std::string prompt_json =
        py::module_::import("json").attr("dumps")(py::str(prompt)).cast<std::string>();

    http::Request rq;
    rq.method = "POST";
    rq.url = server_url + "/v1/chat/completions";
    rq.content_type = "application/json";
    rq.connect_timeout_ms = 180000;
    rq.idle_timeout_ms = 180000;
    {
        // A view into the bytes object's buffer; jpeg stays alive in this scope while the GIL is
        // released for encoding.
        std::string_view data = jpeg;
        py::gil_scoped_release nogil;
        rq.body = "{\"messages\": [{\"role\": \"user\", \"content\": [{\"type\": \"image_url\", "
                  "\"image_url\": {\"url\": \"data:image/jpeg;base64," +
                  ov::base64_encode(data) + "\"}}, {\"type\": \"text\", \"text\": " + prompt_json +
                  "}]}], \"temperature\": 0, \"max_tokens\": " + std::to_string(max_tok) + "}";
    }
    // The timing covers the request and the decoding of the reply, not the image preparation or
    // body building.
    const auto t0 = Clock::now();
    http::Response r = perform(rq);
    if (!r.ok()) bind::raise(PyExc_RuntimeError, "llama-server request failed: " + r.error);
    if (!is_success(r.status))
        bind::raise(PyExc_RuntimeError, "llama-server request failed: " + status_text(r));
    py::object answer = py::module_::import("json").attr("loads")(py::bytes(r.body));
    const double seconds = seconds_since(t0);
    // Any missing key or empty choices list raises here.
    py::object content =
        answer[py::str("choices")][py::int_(0)][py::str("message")][py::str("content")];
    return py::make_tuple(content, seconds);
}

py::dict Engine::enrich(py::object self, py::object img, py::object anpr_results) {
    const auto t0 = Clock::now();
    py::object frame = frame_of(img);
    py::list results;
    double model_seconds = 0.0;
    // Looked up on self, so a replacement _generate set from Python is the one called.
    py::object generate_fn = self.attr("_generate");
    for (py::handle plate : anpr_results) {
        py::object ltrb = plate.attr("get")("ltrb");
        // A plate with no ltrb, or an empty one, sends the whole frame.
        py::object send = !ltrb.is_none() && truthy(ltrb)
                              ? expand_crop(frame, ltrb, expand10, target_long)
                              : frame;
        py::object answer = generate_fn(send);
        model_seconds += number(answer[py::int_(1)]);
        py::dict fields;
        try {
            fields = to_mmc(extract_json(answer[py::int_(0)]));
        } catch (py::error_already_set &e) {
            // Fatal errors are re-raised. Any other parse failure gives the default fields: an
            // empty plate, "unknown" for the rest, and 0.0 confidences.
            bind::pass_through_fatal(e);
            fields = to_mmc(py::dict());
        }
        results.append(fields);
    }
    py::dict out;
    out["results"] = results;
    // mmc_model_sec sums the times reported by the generate calls; mmc_request_sec covers the
    // whole call, including cropping and parsing.
    out["mmc_model_sec"] = rounded(py::float_(model_seconds), 3);
    out["mmc_request_sec"] = rounded(py::float_(seconds_since(t0)), 3);
    out["mmc_backend"] = "local";
    return out;
}

void register_request(py::module_ &m, py::class_<Engine> &c) {
    c.def(
        "enrich",
        [](py::object self, py::object img, py::object anpr_results) {
            // The Python object is passed along so enrich can fetch the overridable _generate from
            // it.
            return self.cast<Engine &>().enrich(self, img, anpr_results);
        },
        py::arg("img"), py::arg("anpr_results"),
        "Vehicle attributes of every plate of a BGR image: one request per plate.");
    c.def("_generate", &Engine::generate, py::arg("pil_img"));
    m.def(
        "_expand_crop",
        [](py::object frame, py::object ltrb, py::object e, py::object t) {
            return expand_crop(frame, ltrb, py::int_(e).cast<long long>(),
                               py::int_(t).cast<long long>());
        },
        py::arg("frame"), py::arg("ltrb"), py::arg("expand10"), py::arg("target_long"));
    m.def("_extract_json", &extract_json, py::arg("text"));
    m.def("_to_mmc", &to_mmc, py::arg("d"));
}

}  // namespace ov::mmc_local
