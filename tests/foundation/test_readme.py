"""The README's statements that the code can check."""
import re

import pytest


@pytest.fixture(scope="module")
def readme(project_root):
    return (project_root / "README.md").read_text(encoding="utf-8")


def test_accepted_image_extensions_are_listed(readme):
    cli = pytest.importorskip("orvane_anpr.orvane_anpr_cli")
    listed = set(re.findall(r"`(\.[a-z]+)`", readme))
    assert cli.ALLOWED_IMAGE_EXTENSIONS <= listed


def test_says_where_the_command_is_after_the_build(readme, project_root):
    assert "VENV      := .venv" in (project_root / "Makefile").read_text()
    assert ".venv/bin/ov-anpr" in readme


def test_reader_attributes_are_written_as_attributes(readme):
    reader = pytest.importorskip("orvane_anpr.orvane_anpr_r_v16").ov_anpr_ocr_v16_base
    for name in ("current_region", "available_regions"):
        assert isinstance(getattr(reader, name), property)
        assert f"ocr.{name}`" in readme and f"{name}(" not in readme
    assert "ocr.set_region(" in readme


def test_settings_table_names_the_pixel_limit(readme):
    assert re.search(r"^\| `ORVANE_MAX_IMAGE_PIXELS` \|.*\(default 50000000\)", readme, re.M)
