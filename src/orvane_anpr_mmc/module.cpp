// orvane_anpr_mmc: client of the cloud vehicle-attribute service.
#include "bind/pch.hpp"

#include "orvane_anpr_mmc/client.hpp"

namespace py = pybind11;
using ov::mmc::Client;

// The C++ code reads the constants directly, so the underscored module attributes are copies:
// changing them from Python does not change how images are fitted.
PYBIND11_MODULE(orvane_anpr_mmc, m) {
    m.doc() = "Client of the cloud vehicle-attribute (MMC) service";
    m.attr("_MAX_SIDE") = ov::mmc::kMaxSide;
    m.attr("_START_QUALITY") = ov::mmc::kStartQuality;
    m.attr("_MIN_QUALITY") = ov::mmc::kMinQuality;
    m.attr("_TARGET_BYTES") = ov::mmc::kTargetBytes;
    m.attr("_RAW_PASS_LIMIT") = ov::mmc::kRawPassLimit;

    // `mmc_secret` defaults to an empty string, while `user_name` and `signature` must be given.
    py::class_<Client>(m, "ov_anpr_mmc",
                       "Client of the cloud vehicle-attribute service. The endpoint address "
                       "and the secret-header name come from the environment variables "
                       "ORVANE_MMC_ENDPOINT and ORVANE_MMC_SECRET_HEADER.")
        .def(py::init<py::object, py::object, py::object>(), py::arg("user_name"),
             py::arg("signature"), py::arg("mmc_secret") = "")
        .def(
            "enrich",
            [](py::object self, py::object image, py::object anpr_results, py::object timeout) {
                // The lambda takes the Python object rather than the bare instance so that
                // `enrich` gets both the object and the C++ Client it casts to.
                return self.cast<Client &>().enrich(self, image, anpr_results, timeout);
            },
            py::arg("image"), py::arg("anpr_results"), py::arg("timeout") = 10,
            "Vehicle attributes of every plate of one image, from the cloud service.")
        .def("status", &Client::status, py::arg("timeout") = 10,
             "The account's daily usage; failures come back as {'error': text}.")
        .def("_post_mmc_anpr", &Client::post, py::arg("img_bytes"), py::arg("anpr_results"),
             py::arg("timeout"))
        .def("_to_jpeg_bytes", &Client::to_jpeg_bytes, py::arg("image"))
        .def(
            "_jpeg_encode",
            [](py::object, py::object pil_img, py::object quality) {
                // The Python self is accepted and ignored: it is only there so the static encoder
                // can be bound and called as a method.
                return Client::jpeg_encode(pil_img, quality);
            },
            py::arg("pil_img"), py::arg("quality"))
        .def_property_readonly("_user", &Client::user)
        .def_property_readonly("_sig", &Client::sig)
        .def_property_readonly("_mmc_secret", &Client::secret)
        .def_property_readonly("_url", &Client::url)
        .def_property_readonly("_hdr", &Client::hdr);
}
