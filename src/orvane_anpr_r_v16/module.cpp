// Plate reader, generation v16.
#include "bind/pch.hpp"
#include "bind/console.hpp"
#include "bind/ocr_reader.hpp"

namespace {

// Only two names: a precision with no size.
constexpr const char *kNames[] = {"fp32", "int8"};

struct V16 {
    static const ov::bind::ocr::Generation generation;
};

// The values are positional in the order Generation expects. Unlike v14 and v15, this reader turns
// the v16 regions on, turns normalising off and uses the v16 region aliases.
const ov::bind::ocr::Generation V16::generation{
    "orvane_anpr_r_v16",
    "ov_anpr_ocr_v16_base",
    "ov_anpr_ocr_v16",
    "Initializing Orvane ANPR OCR V16 (2026)",
    "v16_",
    kNames,
    "Initializing V16: ",
    "download_anpr_ocr_v16_model",
    "Load failed (rv16)",
    "[OCR-V16] ",
    ov::bind::colour::bright_cyan,
    /*v16_regions=*/true,
    /*normalise=*/false,
    ov::ocr::region_aliases_v16(),
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_r_v16, m) {
    m.doc() = "Plate reader v16.";
    ov::bind::ocr::define_reader_module<V16>(m);
}
