// Plate detector, generation 14: sizes pico..large at 320p/640p, fp32/fp16.
#include "bind/pch.hpp"
#include "bind/detector.hpp"

namespace {

// Compile-time settings for generation 14, given as the template argument to
// define_detector_module, which builds the whole Python module from them.
struct V14 {
    static constexpr const char *gen = "v14";
    static constexpr const char *factory = "ov_anpr_detector_v14";
    static constexpr const char *tag = "[DETECTOR] ";
    // The generated module looks this name up; it differs from the earlier detector's
    // download_anpr_detector_model.
    static constexpr const char *download_fn = "download_anpr_detector_v14_model";
    static constexpr const char *load_failed = "Model load failed (dv14)";
    static constexpr bool has_size = true;
    static constexpr bool has_480 = true;
    static constexpr bool cuda_auto_fp16 = true;
    static constexpr bool fp16_disables_optimisations = true;
    static constexpr bool standardise = true;  // ImageNet mean / std
    static constexpr bool lift_score = true;   // score + 0.1, capped at 1.0
    // Twenty names: five sizes, each at 320p and 640p, each in fp32 and fp16, ordered by size,
    // then resolution, then precision.
    static constexpr const char *model_names[] = {
        "pico_320p_fp32",   "pico_320p_fp16",   "pico_640p_fp32",   "pico_640p_fp16",
        "micro_320p_fp32",  "micro_320p_fp16",  "micro_640p_fp32",  "micro_640p_fp16",
        "small_320p_fp32",  "small_320p_fp16",  "small_640p_fp32",  "small_640p_fp16",
        "medium_320p_fp32", "medium_320p_fp16", "medium_640p_fp32", "medium_640p_fp16",
        "large_320p_fp32",  "large_320p_fp16",  "large_640p_fp32",  "large_640p_fp16",
    };
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_d_v14, m) {
    m.doc() = "Plate detector, generation 14 (sizes pico to large; 320p/640p; fp32/fp16)";
    ov::bind::detector::define_detector_module<V14>(m);
}
