"""version, model-info, the server usage text, module set-up, region names."""
import os
import subprocess
import sys

import pytest

import orvane_anpr
from orvane_anpr import zone_synonyms as zs


def test_version(cli, capsys):
    assert cli.cmd_version(object()) is None
    assert capsys.readouterr().out == f"Orvane ANPR CLI v{orvane_anpr.__version__}\n"


TWO_NETWORKS = "  (project model set: pico, micro, small are one network; medium, large a wider one)"
READER_NETWORKS = ("  (project model set: pico, micro, small are one network; medium, large a wider one and "
                   "that one, voting over further looks where the two differ)")
SAME_AS_V15 = "  (project model set: every size is the v15 fp32 file of its size)"


def test_model_info(cli, capsys):
    assert cli.cmd_model_info(None) is None
    lines = capsys.readouterr().out.split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == 69
    assert lines[0] == ""
    assert lines[1] == f"Orvane ANPR v{orvane_anpr.__version__} \u2014 Model Info"
    assert lines[2] == "=" * 55
    for row in (6, 18, 28, 37, 46, 57, 64):
        assert lines[row - 1] == "-" * 55
    assert lines[4] == "\u2605 V16 MODELS (Default, Recommended)"
    assert lines[8:10] == ["    \u2022 320p_fp32", "    \u2022 640p_fp32 (default)"]
    assert lines[12:14] == ["    \u2022 fp32 (default)", "    \u2022 int8"]
    # each size list says which names are one file in the project's model set
    assert lines[18:20] == ["  Sizes: pico, micro, small, medium, large", TWO_NETWORKS]
    assert lines[22] == "  Format: {size}_{resolution}_{precision}"
    assert lines[28:30] == ["  Sizes: pico, micro, small, medium, large", READER_NETWORKS]
    assert lines[37:39] == ["  Sizes: pico, micro, small, medium, large", SAME_AS_V15]
    assert lines[46] == "    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"
    assert lines[51] == "    univ     Universal (default)"
    assert lines[52] == "  Also accepts 2-letter codes (de, us, au) or names (germany, korea)"
    assert lines[68] == "  ov-anpr *.jpg --json results.json"
    assert [i + 1 for i, line in enumerate(lines) if line == ""] == [
        1, 4, 7, 11, 15, 16, 25, 26, 34, 35, 43, 44, 54, 55, 61, 62]


def test_size_notes_hold_for_the_project_model_set(project_root):
    models = project_root / "models"
    if not (models / "orvane_anpr_d_v14_pico_640p_fp32.dat").exists():
        pytest.skip("no models/ folder")
    sizes = ("pico", "micro", "small", "medium", "large")
    groups = [[f"orvane_anpr_d_v14_{s}_{res}_{prec}.dat" for s in part]
              for res in ("640p", "320p") for prec in ("fp32", "fp16") for part in (sizes[:3], sizes[3:])]
    groups += [[f"v15/orvane_anpr_r_v15_{s}_{prec}.dat" for s in part]
               for prec in ("fp32", "int8") for part in (sizes[:3], [sizes[3]], [sizes[4]])]
    groups += [[f"v15/orvane_anpr_r_v15_{s}_fp32.dat" for s in part] +
               [f"orvane_anpr_r_v14_{s}_fp32.dat" for s in part] for part in (sizes[:3], [sizes[3]], [sizes[4]])]
    for group in groups:
        assert len({(models / name).resolve() for name in group}) == 1, group
    # the wider networks are files of their own, and the large reader one apart from medium's
    for small, wide in (("orvane_anpr_d_v14_pico_640p_fp32.dat", "orvane_anpr_d_v14_medium_640p_fp32.dat"),
                        ("v15/orvane_anpr_r_v15_pico_fp32.dat", "v15/orvane_anpr_r_v15_medium_fp32.dat"),
                        ("v15/orvane_anpr_r_v15_medium_fp32.dat", "v15/orvane_anpr_r_v15_large_fp32.dat")):
        assert (models / small).resolve() != (models / wide).resolve()


def test_server_help_text(cli):
    text = cli._SERVER_HELP
    lines = text.split("\n")
    assert len(lines) == 41
    assert lines[0] == "Usage: ov-anpr server <command>"
    assert text.endswith("for command options.")
    assert text.split("\n", 1)[1].startswith("\n")
    for i in list(range(3, 10)) + list(range(12, 16)):
        assert lines[i][:2] == "  " and lines[i][11] != " " and lines[i][10] == " "
    for i in range(18, 29):
        assert lines[i].index("#") == 43
    for i in (37, 38):
        assert lines[i].index("#") == 44
    assert lines[31] == '  curl -X POST http://127.0.0.1:8000/api/anpr -F "image=@car.jpg"'


def test_allowed_extensions(cli):
    assert cli.ALLOWED_IMAGE_EXTENSIONS == {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}


@pytest.mark.parametrize("name, ok", [("a.jpg", True), ("PHOTO.JPG", True), ("x.tif", True),
                                      ("a.webp", False), ("a.gif", False), (".jpg", False),
                                      ("noext", False)])
def test_validate_file_path(cli, tmp_path, name, ok):
    path = tmp_path / name
    path.write_bytes(b"x")
    got = cli.validate_file_path(str(path))
    assert got == (path.resolve() if ok else None)


def test_validate_file_path_other_entries(cli, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    (tmp_path / "real.png").write_bytes(b"x")
    (tmp_path / "link.png").symlink_to(tmp_path / "real.png")
    assert cli.validate_file_path("d") == tmp_path / "d"
    assert cli.validate_file_path("link.png") == tmp_path / "real.png"
    assert cli.validate_file_path("missing.jpg") is None
    assert cli.validate_file_path("bad\0name.jpg") is None
    assert cli.validate_file_path(12) is None


def test_module_binds_its_names(cli):
    for name in ("argparse", "json", "os", "sys", "time", "platform", "Path", "urllib", "np",
                 "Image", "ImageDraw", "ImageFont", "__version__", "to_internal_region",
                 "orvane_anpr_from_image_file", "ov_anpr_ocr_v15", "main"):
        assert hasattr(cli, name), name
    assert cli.__version__ == orvane_anpr.__version__


def test_missing_package_name_fails_its_first_use(tmp_path):
    # The model factories are bound when a command first needs them, so that
    # the set-up commands run without ONNX Runtime.
    code = ("import orvane_anpr\n"
            "orvane_anpr._EXPORTS.pop('ov_anpr_ocr_v15')\n"
            "import orvane_anpr.orvane_anpr_cli as cli\n"
            "print('imported', flush=True)\n"
            "cli.ov_anpr_ocr_v15\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout == "imported\n"
    assert "ImportError: cannot import name 'ov_anpr_ocr_v15' from 'orvane_anpr'" in proc.stderr


# ------------------------------------------------------------------ region names

@pytest.mark.parametrize("name, internal, api", [
    ("univ", "univ", "univ"), (None, "univ", "univ"), ("World", "univ", "univ"),
    ("eup", "euplus", "eup"), ("EU+", "euplus", "eup"), ("Europe", "euplus", "eup"),
    ("DE", "euplus", "eup"), ("germany", "euplus", "eup"), ("au", "euplus", "eup"),
    ("United Kingdom", "euplus", "eup"), ("na", "na", "na"), ("us", "na", "na"),
    ("North-America", "na", "na"), ("kr", "korea", "kr"), ("South Korea", "korea", "kr"),
    ("cn", "china", "cn"), ("hong_kong", "china", "cn"), ("jp", "japan", "jp"),
    ("br", "univ", "univ"),
])
def test_region_names(name, internal, api):
    assert zs.to_internal_region(name) == internal
    assert zs.to_api_region(name) == api


@pytest.mark.parametrize("name", ["atlantis", "", "zz", "eu plus plus"])
def test_unknown_region(name):
    with pytest.raises(ValueError, match="Unsupported region"):
        zs.to_internal_region(name)
    with pytest.raises(ValueError, match="Unsupported region"):
        zs.to_api_region(name)


def test_region_tables_are_json_mappings():
    import json
    assert zs.COUNTRY_TO_INTERNAL["de"] == "euplus" and zs.COUNTRY_TO_INTERNAL["us"] == "na"
    assert set(zs.COUNTRY_TO_INTERNAL.values()) <= {"euplus", "na", "korea", "china", "japan",
                                                    "univ"}
    assert zs.REGION_GROUPS["na"] == ["ca", "mx", "us"]
    for region, codes in zs.REGION_GROUPS.items():
        assert all(zs.COUNTRY_TO_INTERNAL[c] == region for c in codes)
    json.dumps(zs.COUNTRY_TO_INTERNAL), json.dumps(zs.REGION_GROUPS)


def test_command_line_loads_without_the_model_modules(tmp_path):
    # ONNX Runtime cannot be imported: the module loads, the factories do not
    code = ("import sys\nsys.modules['onnxruntime'] = None\n"
            "import orvane_anpr.orvane_anpr_cli as cli\n"
            "assert 'orvane_anpr.orvane_anpr_d_v16' not in sys.modules\n"
            "try:\n    cli.ov_anpr_detector_v16\nexcept ImportError as e:\n    print('later:', e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("later: ")
