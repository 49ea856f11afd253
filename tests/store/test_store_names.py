"""Entry points: accepted, normalised and refused names, file order, coded errors."""
import pytest

from .conftest import content_for, gets

D14 = "download_anpr_detector_v14_model"
D16 = "download_anpr_detector_v16_model"
D10 = "download_anpr_detector_model"
O10 = "download_anpr_ocr_model"
O14 = "download_anpr_ocr_v14_model"
O15 = "download_anpr_ocr_v15_model"
O16 = "download_anpr_ocr_v16_model"

MESSAGE = {
    D10: "Operation failed (dadm)",
    D14: "Download failed (dadmv14)",
    D16: "Download failed (dadmv16)",
    O10: "Operation failed (daom)",
    O14: "Download failed (daomv14)",
    O15: "Download failed (daomv15)",
    O16: "Download failed (daomv16)",
}

ACCEPTED = [
    (D14, "v14_pico_640p_fp32.dat", ["orvane_anpr_d_v14_pico_640p_fp32.dat"]),
    (D14, "pico_640p_fp32.dat", ["orvane_anpr_d_v14_pico_640p_fp32.dat"]),
    (D14, "v14_pico_640p_fp32", ["orvane_anpr_d_v14_pico_640p_fp32.dat"]),
    (D14, "large_320p_fp16", ["orvane_anpr_d_v14_large_320p_fp16.dat"]),
    # TensorRT engine names the detectors compose
    (D14, "small_640p_trt_fp16", ["orvane_anpr_d_v14_small_640p_trt_fp16.dat"]),
    (D14, "v14_pico_320p_trt_fp8", ["orvane_anpr_d_v14_pico_320p_trt_fp8.dat"]),
    (D16, "v16_640p_fp32.dat", ["v16/orvane_anpr_d_v16_640p_fp32.dat"]),
    (D16, "320p_fp32", ["v16/orvane_anpr_d_v16_320p_fp32.dat"]),
    (D16, "640p_trt_fp16", ["v16/orvane_anpr_d_v16_640p_trt_fp16.dat"]),
    (D16, "v16_320p_trt_fp8.dat", ["v16/orvane_anpr_d_v16_320p_trt_fp8.dat"]),
    (D10, "v10_xlarge", ["orvane_anpr_d_v10_xlarge.dat"]),
    (D10, "v13_middle", ["orvane_anpr_d_v13_middle.dat"]),
    (O10, "test", ["orvane_anpr_r_test_configure.dat", "orvane_anpr_r_test_decoder_model.dat",
                   "orvane_anpr_r_test_encoder_model.dat",
                   "orvane_anpr_r_test_preprocessor_config.dat"]),
    (O10, "test_jp", ["orvane_anpr_r_test_jp_configure.dat",
                      "orvane_anpr_r_test_jp_decoder_model.dat",
                      "orvane_anpr_r_test_jp_encoder_model.dat",
                      "orvane_anpr_r_test_jp_preprocessor_config.dat"]),
    (O14, "medium_fp32", ["orvane_anpr_r_v14_medium_fp32.dat",
                          "orvane_anpr_r_v14_medium_fp32_config.dat"]),
    (O15, "pico_int8", ["v15/orvane_anpr_r_v15_pico_int8.dat",
                        "v15/orvane_anpr_r_v15_pico_int8_config.dat"]),
    (O16, "v16_int8", ["v16/orvane_anpr_r_v16_int8.dat", "v16/orvane_anpr_r_v16_int8_config.dat"]),
    (O16, "fp32", ["v16/orvane_anpr_r_v16_fp32.dat", "v16/orvane_anpr_r_v16_fp32_config.dat"]),
]

REFUSED = [
    (D14, "V14_pico_640p_fp32"),
    (D14, "v14_v14_pico_640p_fp32"),
    (D14, "pico_640p_fp32.dat.dat"),
    (D14, "pico_640p_fp32 "),
    (D14, "pico_480p_fp32"),
    (D14, "pico_480p_trt_fp16"),
    (D14, "pico_640p_trt_fp32"),
    (D14, "pico_640p_fp8"),
    (D16, "v16_640p_fp16"),
    (D16, "640p_trt_int8"),
    (D10, "v11_xlarge"),
    (D10, "v13_xlarge"),
    (O10, "jp"),
    (O10, "cn"),
    (O10, "v13_jp"),
    (O14, "small_int8"),
    (O15, "v15_pico_fp32"),
    (O16, "int8.dat"),
    (D14, ""),
    (D14, None),
    (O15, 0),
    (O16, []),
    (D10, 5),
]


def serve(server, names):
    for name in names:
        server.put(name, content_for(name))


@pytest.mark.parametrize("entry, name, remote", ACCEPTED)
def test_accepted_names_fetch_their_files_in_order(store, served, data_dir, entry, name, remote):
    serve(served, remote)
    result = getattr(store, entry)(name)
    paths = [str(data_dir / r) for r in remote]
    assert result == (paths if entry.startswith("download_anpr_ocr") else paths[0])
    assert gets(served) == ["/" + r for r in remote]
    for r in remote:
        assert (data_dir / r).read_bytes() == content_for(r)


@pytest.mark.parametrize("entry, name", REFUSED)
def test_refused_names_raise_the_coded_error_without_a_fetch(store, data_dir, monkeypatch,
                                                             entry, name):
    # no server at all: a refused name never reaches the download step, which
    # would create the data directory first
    monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", "http://127.0.0.1:9/")
    with pytest.raises(ValueError) as info:
        getattr(store, entry)(name)
    assert str(info.value) == MESSAGE[entry]
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is True
    assert not data_dir.exists()


@pytest.mark.parametrize("entry", [O14, O15, O16])
def test_pair_with_missing_config_keeps_the_model(store, served, data_dir, entry):
    name = {O14: "pico_fp32", O15: "pico_fp32", O16: "fp32"}[entry]
    folder = {O14: "", O15: "v15/", O16: "v16/"}[entry]
    gen = {O14: "v14", O15: "v15", O16: "v16"}[entry]
    model = f"{folder}orvane_anpr_r_{gen}_{name}.dat"
    config = f"{folder}orvane_anpr_r_{gen}_{name}_config.dat"
    serve(served, [model])
    with pytest.raises(ValueError, match=MESSAGE[entry].replace("(", r"\(").replace(")", r"\)")):
        getattr(store, entry)(name)
    assert (data_dir / model).exists()
    # the model missing instead: the configuration is still fetched
    (served.root / model).unlink()
    (data_dir / model).unlink()
    serve(served, [config])
    with pytest.raises(ValueError):
        getattr(store, entry)(name)
    assert (data_dir / config).exists()


def test_earlier_ocr_fetches_all_four_even_when_the_first_fails(store, served, data_dir):
    files = ["orvane_anpr_r_eu_decoder_model.dat", "orvane_anpr_r_eu_encoder_model.dat",
             "orvane_anpr_r_eu_preprocessor_config.dat"]
    serve(served, files)
    with pytest.raises(ValueError, match=r"^Operation failed \(daom\)$"):
        store.download_anpr_ocr_model(file_name="eu")
    assert [p for m, p, _ in served.requests if m == "HEAD"] == [
        "/orvane_anpr_r_eu_configure.dat"] + ["/" + f for f in files]
    assert all((data_dir / f).exists() for f in files)


def test_keywords_and_argument_count(store, served):
    serve(served, ["orvane_anpr_d_v10_nano.dat", "orvane_anpr_d_v14_micro_320p_fp32.dat"])
    assert store.download_anpr_detector_model(file_name="v10_nano").endswith("v10_nano.dat")
    assert store.download_anpr_detector_v14_model(model_name="micro_320p_fp32")
    for call in (lambda: store.download_anpr_detector_v14_model(),
                 lambda: store.download_anpr_detector_v14_model("a", "b"),
                 lambda: store.download_anpr_detector_v14_model(file_name="a")):
        with pytest.raises(TypeError):
            call()


def test_non_text_name_uses_its_text_form(store, served, data_dir):
    class Name:
        def __str__(self):
            return "v16_fp32"

    serve(served, ["v16/orvane_anpr_r_v16_fp32.dat", "v16/orvane_anpr_r_v16_fp32_config.dat"])
    assert store.download_anpr_ocr_v16_model(Name())[0] == str(data_dir / "v16/orvane_anpr_r_v16_fp32.dat")


def test_failed_fetch_is_the_coded_error(store, served):
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv16\)$") as info:
        store.download_anpr_detector_v16_model("640p_fp32")
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_public_names():
    from orvane_anpr import orvane_anpr_p

    assert orvane_anpr_p.__all__ == [D10, D14, D16, O10, O14, O16]
    scope = {}
    exec("from orvane_anpr.orvane_anpr_p import *", scope)
    assert set(scope) - {"__builtins__"} == {D10, D14, D16, O10, O14, O16}
    from orvane_anpr.orvane_anpr_p import download_anpr_ocr_v15_model  # noqa: F401
    for private in ("get_data_dir", "_internal_download_file",
                    "_internal_download_anpr_detector_model_v14"):
        assert not hasattr(orvane_anpr_p, private)
    assert hasattr(orvane_anpr_p, "_ProgressBar")
