// Plate reader, generation v14: the v15 reader with its own names and colour.
#include "bind/pch.hpp"
#include "bind/console.hpp"
#include "bind/ocr_reader.hpp"

namespace {

// Five model names, all fp32, one for each size.
constexpr const char *kNames[] = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"};

struct V14 {
    static const ov::bind::ocr::Generation generation;
};

// The values are positional and must follow the order Generation expects. This reader keeps
// normalising and the v15 region aliases, and differs from v15 only in its names, texts, prefix
// and bright red colour.
const ov::bind::ocr::Generation V14::generation{
    "orvane_anpr_r_v14",
    "ov_anpr_ocr_v14_base",
    "ov_anpr_ocr_v14",
    "Initializing Orvane ANPR OCR V14",
    "v14_",
    kNames,
    "Initializing V14: ",
    "download_anpr_ocr_v14_model",
    "Load failed (rv14)",
    "[OCR-V14] ",
    ov::bind::colour::bright_red,
    /*v16_regions=*/false,
    /*normalise=*/true,
    ov::ocr::region_aliases_v15(),
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_r_v14, m) {
    m.doc() = "Plate reader v14.";
    // define_reader_module reads everything it needs from V14::generation.
    ov::bind::ocr::define_reader_module<V14>(m);
}
