// Plate reader, generation v15.
#include "bind/pch.hpp"
#include "bind/console.hpp"
#include "bind/ocr_reader.hpp"

namespace {

// Ten names: each of five sizes in both an fp32 and an int8 variant.
constexpr const char *kNames[] = {"pico_fp32",  "pico_int8",   "micro_fp32", "micro_int8",
                                  "small_fp32", "small_int8",  "medium_fp32", "medium_int8",
                                  "large_fp32", "large_int8"};

struct V15 {
    static const ov::bind::ocr::Generation generation;
};

// The values are positional in the order Generation expects. Normalising is on, the v16 regions
// are off, and the v15 region aliases are used.
const ov::bind::ocr::Generation V15::generation{
    "orvane_anpr_r_v15",
    "ov_anpr_ocr_v15_base",
    "ov_anpr_ocr_v15",
    "Initializing Orvane ANPR OCR V15 (2026)",
    "v15_",
    kNames,
    "Initializing V15: ",
    "download_anpr_ocr_v15_model",
    "Load failed (rv15)",
    "[OCR-V15] ",
    ov::bind::colour::bright_cyan,
    /*v16_regions=*/false,
    /*normalise=*/true,
    ov::ocr::region_aliases_v15(),
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_r_v15, m) {
    m.doc() = "Plate reader v15.";
    // The whole reader module is built from V15::generation.
    ov::bind::ocr::define_reader_module<V15>(m);
}
