// Plate detector, generation 16: 320p/640p, fp32.
#include "bind/pch.hpp"
#include "bind/detector.hpp"

namespace {

// Has the same members as the generation 14 struct, but all six flags are false, so the shared
// template gets the opposite choice from generation 14 at each one.
struct V16 {
    static constexpr const char *gen = "v16";
    static constexpr const char *factory = "ov_anpr_detector_v16";
    static constexpr const char *tag = "[DETECTOR-V16] ";
    static constexpr const char *download_fn = "download_anpr_detector_v16_model";
    static constexpr const char *load_failed = "Model load failed (dv16)";
    static constexpr bool has_size = false;
    static constexpr bool has_480 = false;
    static constexpr bool cuda_auto_fp16 = false;
    static constexpr bool fp16_disables_optimisations = false;
    static constexpr bool standardise = false;
    static constexpr bool lift_score = false;
    // Only two names, with no size part, and fp32 only.
    static constexpr const char *model_names[] = {"320p_fp32", "640p_fp32"};
};

}  // namespace

PYBIND11_MODULE(orvane_anpr_d_v16, m) {
    m.doc() = "Plate detector, generation 16 (320p/640p, fp32)";
    ov::bind::detector::define_detector_module<V16>(m);
}
