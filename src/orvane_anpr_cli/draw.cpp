// Annotated copies: plate boxes and labels drawn with Pillow.
#include "bind/pch.hpp"

#include "bind/errors.hpp"
#include "bind/pixels.hpp"
#include "orvane_anpr_cli/cli.hpp"

namespace ov::cli {
namespace {

using namespace pybind11::literals;

// A new C-contiguous H x W x 3 array with the channel order reversed
// (BGR <-> RGB). uint8 arrays are copied here; anything else goes through NumPy.
py::array swap_channels(py::handle image) {
    auto u8 = py::dtype::of<uint8_t>();
    if (py::isinstance<py::array>(image)) {
        py::array a = py::reinterpret_borrow<py::array>(image);
        if (a.ndim() == 3 && a.shape(2) == 3 && a.dtype().is(u8)) return ov::bind::reverse_channels_u8(a);
    }
    py::module_ np = py::module_::import("numpy");
    py::object arr = np.attr("array")(image);
    py::object rev = arr[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                        py::slice(py::none(), py::none(), py::none()),
                                        py::slice(py::none(), py::none(), py::int_(-1)))];
    return np.attr("ascontiguousarray")(rev);
}

// The pixels of an RGB Pillow image as a new BGR array.
py::array pixels_bgr(py::object pil) {
    if (!py::str(pil.attr("mode")).equal(py::str("RGB")))
        return swap_channels(py::module_::import("numpy").attr("asarray")(pil));
    return ov::bind::bgr_from_rgb_picture(pil);
}

py::object get_cli_font(py::object font_size) {
    std::string system = py::str(py::module_::import("platform").attr("system")()).cast<std::string>();
    std::vector<const char *> candidates;
    if (system == "Windows")
        candidates = {"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"};
    else if (system == "Darwin")
        candidates = {"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"};
    else
        candidates = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
    py::object image_font = attr("ImageFont");
    for (const char *path : candidates) {
        try {
            return image_font.attr("truetype")(path, font_size);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return image_font.attr("load_default")();
}

// The pixels Pillow draws for `text` in `font`, with their size.
py::object rendering(py::handle font, py::handle text) {
    py::object box = font.attr("getbbox")(text);
    long long w = std::max(1LL, py::int_(box[py::int_(2)]).cast<long long>());
    long long h = std::max(1LL, py::int_(box[py::int_(3)]).cast<long long>());
    py::object img = attr("Image").attr("new")("L", py::make_tuple(w, h), 0);
    attr("ImageDraw").attr("Draw")(img).attr("text")(py::make_tuple(0, 0), text, "font"_a = font,
                                                      "fill"_a = 255);
    return py::make_tuple(img.attr("size"), img.attr("tobytes")());
}

// Whether the font has a glyph of its own for every character of the label
// past ASCII: a missing one is drawn as the font's missing-glyph box, the
// same as a code point no font has.
bool covers(py::handle font, const py::str &label) {
    py::object missing;
    for (py::handle ch : label) {
        if (PyUnicode_READ_CHAR(ch.ptr(), 0) < 0x80) continue;
        if (!missing) missing = rendering(font, py::str("\U0010FFFD"));
        if (rendering(font, ch).equal(missing)) return false;
    }
    return true;
}

// Fonts with the characters of Japanese, Korean and Chinese plates.
std::vector<const char *> cjk_fonts(const std::string &system) {
    if (system == "Windows")
        return {"C:/Windows/Fonts/malgun.ttf", "C:/Windows/Fonts/msgothic.ttc",
                "C:/Windows/Fonts/msyh.ttc"};
    if (system == "Darwin")
        return {"/System/Library/Fonts/AppleSDGothicNeo.ttc", "/System/Library/Fonts/Hiragino Sans GB.ttc"};
    return {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
            "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
            "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"};
}

// The font for one label: `font` when it has every character, else the first
// CJK font of the system that does (else `font`, boxes and all).
py::object label_font(py::object font, py::str label) {
    try {
        if (covers(font, label)) return font;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return font;  // a font Pillow cannot measure this way: left as it is
    }
    py::object size = py::getattr(font, "size", py::int_(16));
    std::string system = py::str(py::module_::import("platform").attr("system")()).cast<std::string>();
    for (const char *path : cjk_fonts(system)) {
        try {
            py::object other = attr("ImageFont").attr("truetype")(path, size);
            if (covers(other, label)) return other;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return font;
}

// int() of a box coordinate: truncation toward zero.
long long to_int(py::handle v) {
    PyObject *i = PyNumber_Long(v.ptr());
    if (!i) throw py::error_already_set();
    py::object iv = py::reinterpret_steal<py::object>(i);
    return iv.cast<long long>();
}

py::array draw_results(py::object image, py::object results) {
    py::object pil = attr("Image").attr("fromarray")(swap_channels(image));  // Pillow copies
    py::object draw = attr("ImageDraw").attr("Draw")(pil);
    py::object font = attr("_get_cli_font")(16);

    const py::tuple green = py::make_tuple(0, 255, 0), black = py::make_tuple(0, 0, 0);
    for (py::handle r : results) {
        py::object bbox = r[py::str("bbox")];
        long long x1 = to_int(bbox[py::int_(0)]), y1 = to_int(bbox[py::int_(1)]);
        long long x2 = to_int(bbox[py::int_(2)]), y2 = to_int(bbox[py::int_(3)]);
        draw.attr("rectangle")(py::make_tuple(x1, y1, x2, y2), "outline"_a = green,
                               "width"_a = 2);

        py::object get = r.attr("get");
        std::string label = py::str(get("ocr_text", "N/A")).cast<std::string>() + " (" +
                            fmt(get("ocr_conf", 0.0), ".2f") + ")";
        py::object font_here = attr("_label_font")(font, py::str(label));
        py::object tb = font_here.attr("getbbox")(label);
        long long left = to_int(tb[py::int_(0)]), top = to_int(tb[py::int_(1)]);
        long long right = to_int(tb[py::int_(2)]), bottom = to_int(tb[py::int_(3)]);
        long long tw = right - left, th = bottom - top;
        long long ly = (y1 - 10 > th) ? y1 - 10 : y1 + th + 10;
        draw.attr("rectangle")(py::make_tuple(x1, ly - th - 5, x1 + tw, ly + 5), "fill"_a = green);
        draw.attr("text")(py::make_tuple(x1, ly - th), label, "fill"_a = black,
                          "font"_a = font_here);
    }
    return pixels_bgr(pil);
}

void add_draw(py::module_ &m) {
    m.def("draw_results", &draw_results, "image"_a, "results"_a,
          "A BGR copy of the image with each plate's box and label drawn.");
    m.def("_get_cli_font", &get_cli_font, "font_size"_a = 16,
          "The label font: the first TrueType font of the system's list, else Pillow's own.");
    m.def("_label_font", &label_font, "font"_a, "label"_a,
          "The font for one label: `font`, or a CJK font of the system when `font` lacks\n"
          "some of the label's characters.");
}

}  // namespace

// Used by the read command for the annotated copies.
py::array bgr_rgb_copy(py::handle image) { return swap_channels(image); }
py::array pil_to_bgr(py::object pil) { return pixels_bgr(pil); }

OV_CLI_REGISTER(add_draw);

}  // namespace ov::cli
