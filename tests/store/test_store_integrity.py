"""Only a whole, usable download replaces the cached copy; a server that
trickles is given up; a killed download leaves nothing behind for long."""
import email.utils
import os
import random
import subprocess
import sys

import pytest

from tests.support.fileserver import FileServer
from tests.support.onnx_models import sized_model

from .conftest import V14, content_for, download_lines, gets, keys, leftovers

GOOD = sized_model(20000)
OLD = sized_model(9000)
DATE = 1_700_000_000
OLD_DATE = "Mon, 01 Jan 2001 00:00:00 GMT"
SIDECAR = V14 + ".last_modified"
HTML = b"<!DOCTYPE html><html><body><h1>Welcome to our CDN</h1></body></html>\n"
OCR16 = "v16/orvane_anpr_r_v16_fp32.dat"
CFG16 = "v16/orvane_anpr_r_v16_fp32_config.dat"


def put_cache(data_dir, data, sidecar):
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / V14).write_bytes(data)
    (data_dir / SIDECAR).write_text(sidecar)


# id, how the server answers wrongly, start of the reason in the error line
WRONG = [
    ("random-bytes", lambda s: s.put(V14, random.Random(5).randbytes(20000), mtime=DATE),
     "not an ONNX model"),
    ("html-page", lambda s: s.put(V14, HTML, mtime=DATE), "not an ONNX model"),
    ("short-content-length",
     lambda s: (s.put(V14, GOOD, mtime=DATE), s.lengths.update({V14: 15000})),
     "not an ONNX model"),
    ("head-announces-another-length",
     lambda s: (s.put(V14, GOOD, mtime=DATE), s.head_lengths.update({V14: 25000})),
     "Size mismatch: received 20000 bytes, the server announced 25000"),
    ("endless-body-after-the-announced-length",
     lambda s: (s.put(V14, GOOD, mtime=DATE), setattr(s, "endless", 15.0)),
     "Size mismatch: received more than the 20000 bytes the server announced"),
]


@pytest.mark.parametrize("answer, reason", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_wrong_answer_keeps_the_cached_model(store, served, data_dir, capsys, answer, reason):
    put_cache(data_dir, OLD, OLD_DATE)
    answer(served)
    assert store.download_anpr_detector_v14_model("pico_640p_fp32") == str(data_dir / V14)
    out = capsys.readouterr().out
    assert keys(out)[-3:] == ["D1", "D4", "D5"]
    assert download_lines(out)[-2].startswith("Download error: " + reason)
    assert (data_dir / V14).read_bytes() == OLD
    assert (data_dir / SIDECAR).read_text() == OLD_DATE
    assert leftovers(data_dir) == []
    # Once the server answers right, the next call fetches the model.
    served.lengths.clear()
    served.head_lengths.clear()
    served.endless = 0.0
    served.put(V14, GOOD, mtime=DATE)
    store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert (data_dir / V14).read_bytes() == GOOD
    assert (data_dir / SIDECAR).read_text() == email.utils.formatdate(DATE, usegmt=True)


@pytest.mark.parametrize("answer, reason", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_wrong_answer_on_the_first_download(store, served, data_dir, capsys, answer, reason):
    answer(served)
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert download_lines(capsys.readouterr().out)[-1].startswith("Download error: " + reason)
    assert not (data_dir / V14).exists() and not (data_dir / SIDECAR).exists()
    assert leftovers(data_dir) == []


@pytest.mark.parametrize("config", [HTML, b'["a", "list"]', b'{"vocab": ["A"', b"",
                                    b"\xef\xbb\xbf{}"])
def test_reader_configuration_must_be_a_json_object(store, served, data_dir, config):
    served.put(OCR16, GOOD, mtime=DATE)
    served.put(CFG16, config, mtime=DATE)
    with pytest.raises(ValueError, match=r"^Download failed \(daomv16\)$"):
        store.download_anpr_ocr_v16_model("fp32")
    assert (data_dir / OCR16).read_bytes() == GOOD
    assert not (data_dir / CFG16).exists()
    served.put(CFG16, b' {"vocab": ["A"]}\n', mtime=DATE)
    assert store.download_anpr_ocr_v16_model("fp32")[1] == str(data_dir / CFG16)


EARLIER_CONFIG = "orvane_anpr_r_eu_configure.dat"
EARLIER_SET = [EARLIER_CONFIG, "orvane_anpr_r_eu_decoder_model.dat",
               "orvane_anpr_r_eu_encoder_model.dat", "orvane_anpr_r_eu_preprocessor_config.dat"]
GOOD_YAML = b"VoCab:\n  - A\n  - B\nmax_seq_length: 16\nnum_beams: 3\n"


@pytest.mark.parametrize("config", [HTML, random.Random(7).randbytes(4000), b"- a\n- list\n",
                                    b"just text", b"VoCab: [A, B\n", b""],
                         ids=["html-page", "random-bytes", "list", "scalar", "unclosed", "empty"])
def test_earlier_reader_configuration_must_be_a_yaml_mapping(store, served, data_dir, capsys,
                                                             config):
    for name in EARLIER_SET[1:]:
        served.put(name, content_for(name), mtime=DATE)
    served.put(EARLIER_CONFIG, config, mtime=DATE)
    with pytest.raises(ValueError, match=r"^Operation failed \(daom\)$"):
        store.download_anpr_ocr_model("eu")
    assert "Download error: not a YAML mapping" in capsys.readouterr().out
    assert not (data_dir / EARLIER_CONFIG).exists()
    # A good cached configuration stays in use while the server offers a bad one.
    (data_dir / EARLIER_CONFIG).write_bytes(GOOD_YAML)
    (data_dir / (EARLIER_CONFIG + ".last_modified")).write_text(OLD_DATE)
    paths = store.download_anpr_ocr_model("eu")
    assert paths == [str(data_dir / n) for n in EARLIER_SET]
    assert (data_dir / EARLIER_CONFIG).read_bytes() == GOOD_YAML
    assert leftovers(data_dir) == []
    served.put(EARLIER_CONFIG, b"\xef\xbb\xbf# fresh\n" + GOOD_YAML + b"extra: {a: 1}\n", mtime=DATE)
    store.download_anpr_ocr_model("eu")
    assert (data_dir / EARLIER_CONFIG).read_bytes().endswith(b"extra: {a: 1}\n")


@pytest.mark.parametrize("entry, name, remote", [
    ("download_anpr_detector_v14_model", "small_640p_trt_fp16",
     "orvane_anpr_d_v14_small_640p_trt_fp16.dat"),
    ("download_anpr_detector_v16_model", "640p_trt_fp8", "v16/orvane_anpr_d_v16_640p_trt_fp8.dat"),
])
def test_an_empty_engine_never_replaces_the_cached_one(store, served, data_dir, capsys,
                                                        entry, name, remote):
    """Engine files are not looked into, but an empty one is no copy at all."""
    served.put(remote, b"", mtime=DATE)
    with pytest.raises(ValueError):
        getattr(store, entry)(name)
    assert not (data_dir / remote).exists()
    (data_dir / remote).parent.mkdir(parents=True, exist_ok=True)
    (data_dir / remote).write_bytes(b"engine bytes")
    (data_dir / (remote + ".last_modified")).write_text(OLD_DATE)
    assert getattr(store, entry)(name) == str(data_dir / remote)
    assert keys(capsys.readouterr().out)[-3:] == ["D1", "D4", "D5"]
    assert (data_dir / remote).read_bytes() == b"engine bytes"
    assert leftovers(data_dir) == []


def test_a_trickling_server_is_given_up(store, served, data_dir, monkeypatch, capsys):
    """Fewer bytes a second than the setting over its window end the transfer,
    although a byte comes in well within the idle time-out."""
    monkeypatch.setenv("ORVANE_ANPR_DOWNLOAD_MIN_RATE", "1000")
    monkeypatch.setenv("ORVANE_ANPR_DOWNLOAD_RATE_WINDOW", "1")
    served.put(V14, sized_model(60), mtime=DATE)
    served.drip, served.drip_size = 0.2, 1  # 5 bytes a second: 12 s for the whole body
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv14\)$"):
        store.download_anpr_detector_v14_model("pico_640p_fp32")
    assert download_lines(capsys.readouterr().out)[-1].startswith(
        "Download error: Transfer too slow: ")
    assert not (data_dir / V14).exists() and leftovers(data_dir) == []
    assert len(gets(served)) == 1


SLOW_DOWNLOAD = """
from orvane_anpr import orvane_anpr_p
orvane_anpr_p.download_anpr_detector_v14_model("pico_640p_fp32")
"""


def test_temporary_files_of_a_killed_download_are_removed(store, served, data_dir, monkeypatch,
                                                          _isolated_home, project_root):
    served.put(V14, sized_model(8192 * 400), mtime=DATE)
    served.drip = 0.05  # about 20 s for the whole body
    env = dict(os.environ, HOME=str(_isolated_home), ORVANE_ANPR_MODEL_URL=served.url,
               PYTHONPATH=str(project_root), ORVANE_VERBOSE="0")
    proc = subprocess.Popen([sys.executable, "-c", SLOW_DOWNLOAD], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fast = FileServer(served.root).start()
    try:
        seen = b""
        while b"downloading" not in seen or not seen.endswith(b"\n"):  # the body is arriving
            byte = proc.stdout.read(1)
            assert byte, proc.stderr.read().decode()
            seen += byte
        (live,) = leftovers(data_dir)
        # Another write of the same file leaves a live download's file alone.
        monkeypatch.setenv("ORVANE_ANPR_MODEL_URL", fast.url)
        store.download_anpr_detector_v14_model("pico_640p_fp32")
        assert leftovers(data_dir) == [live]
        proc.kill()
        proc.wait(timeout=15)
        assert leftovers(data_dir) == [live]
        # The next write of that file removes what the killed one left.
        served.put(V14, GOOD, mtime=DATE + 60)
        store.download_anpr_detector_v14_model("pico_640p_fp32")
        assert (data_dir / V14).read_bytes() == GOOD
        assert leftovers(data_dir) == []
    finally:
        fast.stop()
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=15)
