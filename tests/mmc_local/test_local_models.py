"""Model files: found on disk, or fetched from each source in turn; downloads are
checked for length and digest and reach the model folder only when complete."""
import hashlib
import os
import sys

import pytest

from tests.mmc_local.conftest import LLM, MMPROJ
from tests.support.hub_standin import hub_module

REPO = "Qwen/Qwen3-VL-2B-Instruct-GGUF"
GOOD = {LLM: b"L" * 50000, MMPROJ: b"P" * 3000}
SOURCES = ("hub", "mirror", "extra", "store")


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def sources(local, places, file_server, monkeypatch):
    """One loopback file server behind all four sources, each under its own prefix."""
    base = file_server.url.rstrip("/")
    hub = hub_module(base + "/hub")
    monkeypatch.setitem(sys.modules, "huggingface_hub", hub)
    monkeypatch.setattr(local, "_HF_MIRROR", base + "/mirror")
    monkeypatch.setattr(local, "_S3_BASE", base + "/store/")

    class Sources:
        server = file_server
        extra = base + "/extra"
        module = hub

        def put(self, source, name, data):
            path = f"store/{name}" if source == "store" else f"{source}/{REPO}/resolve/main/{name}"
            file_server.put(path, data)

        def order(self):
            """Sources asked, in order (first path part of each request)."""
            return [p.split("/")[1] for _, p, _ in file_server.requests]

    return Sources()


def _model_dir_entries(places):
    d = places["_MODEL_DIR"]
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


def test_files_present_need_no_network(local, model_files, sources):
    out = local.ensure_models(allow_download=False)
    assert out == {"llm": model_files[0], "mmproj": model_files[1], "dir": local._MODEL_DIR,
                   "llm_file": LLM, "mmproj_file": MMPROJ}
    assert list(out) == ["llm", "mmproj", "dir", "llm_file", "mmproj_file"]
    assert sources.server.requests == []


def test_dev_folder_and_empty_files(local, places):
    places["_MODEL_DIR"].mkdir(parents=True)
    (places["_MODEL_DIR"] / LLM).write_bytes(b"")  # empty counts as missing
    places["_DEV_DIR"].mkdir(parents=True)
    (places["_DEV_DIR"] / LLM).write_bytes(b"x")
    (places["_DEV_DIR"] / MMPROJ).write_bytes(b"y")
    out = local.ensure_models(None, False)
    assert (out["llm"], out["dir"]) == (str(places["_DEV_DIR"] / LLM), local._MODEL_DIR)
    (places["_DEV_DIR"] / MMPROJ).unlink()
    with pytest.raises(FileNotFoundError, match=f"^{MMPROJ} not found and downloads disabled$"):
        local.ensure_models(allow_download=False)


@pytest.mark.parametrize("expected, accepted", [
    (sha(b"llm"), True),
    (sha(b"llm").upper(), False),   # upper-case hexadecimal never matches
    (sha(b"other"), False),
    ("", True),
    (None, True),
])
def test_present_file_and_caller_digest(local, model_files, expected, accepted):
    assert local._file_ok(model_files[0], expected) is accepted
    if accepted:
        assert local._resolve_file(LLM, expected, None, False) == model_files[0]
    else:
        with pytest.raises(FileNotFoundError):
            local._resolve_file(LLM, expected, None, False)


@pytest.mark.parametrize("have, extra, used, asked", [
    (SOURCES, True, "hub", ["hub"]),
    (("mirror", "extra", "store"), True, "mirror", ["hub", "mirror"]),
    (("extra", "store"), True, "extra", ["hub", "mirror", "extra"]),
    (("extra", "store"), False, "store", ["hub", "mirror", "store"]),
    (("store",), True, "store", ["hub", "mirror", "extra", "store"]),
])
def test_sources_in_order(local, places, sources, have, extra, used, asked):
    for source in have:
        sources.put(source, LLM, source.encode() * 100)
    path = local._resolve_file(LLM, None, sources.extra if extra else None, True)
    assert path == str(places["_MODEL_DIR"] / LLM)
    assert open(path, "rb").read() == used.encode() * 100
    assert sources.order() == asked
    assert _model_dir_entries(places) == [".hub-download", LLM]


def test_hub_gets_the_endpoint_as_argument_and_environment_stays(local, sources, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", "http://keep.example")
    before = dict(os.environ)
    sources.put("extra", LLM, b"x")
    local._resolve_file(LLM, None, sources.extra, True)
    assert [c["endpoint"] for c in sources.module.calls] == [None, local._HF_MIRROR, sources.extra]
    assert {c["env"] for c in sources.module.calls} == {"http://keep.example"}
    assert {(c["repo_id"], c["revision"], c["filename"]) for c in sources.module.calls} == {(REPO, "main", LLM)}
    assert dict(os.environ) == before


@pytest.mark.parametrize("pin", ["caller", "table", "setting"])
def test_download_with_wrong_digest_is_dropped(local, places, sources, monkeypatch, pin):
    """A source whose file has the wrong digest counts as failed and leaves no
    file behind; the next source's good file is taken."""
    bad, good = b"tampered" * 10, GOOD[LLM]
    sources.put("hub", LLM, bad)
    sources.put("mirror", LLM, bad)
    sources.put("store", LLM, good)
    caller = sha(good) if pin == "caller" else None
    if pin == "table":
        monkeypatch.setattr(local, "_SHA256", {LLM: sha(good)})
    if pin == "setting":
        monkeypatch.setattr(local, "_SHA256", {LLM: sha(b"an older version")})
        monkeypatch.setenv("ORVANE_MMC_SHA256", f"other.gguf={sha(b'o')}, {LLM}={sha(good).upper()}")
    path = local._resolve_file(LLM, caller, None, True)
    assert open(path, "rb").read() == good
    assert sources.order() == ["hub", "mirror", "store"]
    assert os.listdir(places["_MODEL_DIR"] / ".hub-download") == []


def test_every_source_failing_is_reported(local, places, sources, monkeypatch):
    monkeypatch.setattr(local, "_SHA256", {LLM: sha(GOOD[LLM])})
    sources.put("hub", LLM, b"tampered")
    sources.put("extra", LLM, b"")
    sources.put("store", LLM, GOOD[LLM])
    sources.server.cut_after = 1000
    with pytest.raises(RuntimeError) as info:
        local._resolve_file(LLM, None, sources.extra, True)
    msg = str(info.value)
    assert msg.startswith(f"could not obtain {LLM}; place it in {places['_MODEL_DIR']}. Details: hub: SHA-256 mismatch")
    assert "; mirror: HTTPError: HTTP Error 404" in msg and "; endpoint: empty file" in msg
    assert "; file store: " in msg
    assert _model_dir_entries(places) == [".hub-download"]
    assert os.listdir(places["_MODEL_DIR"] / ".hub-download") == []


@pytest.mark.parametrize("serve", ["404", "truncated", "empty", "wrong digest"])
def test_broken_store_transfer_leaves_the_old_file(local, places, sources, serve):
    """Only a complete, checked transfer replaces the target; nothing partial is
    left that a later call would accept."""
    target = places["_MODEL_DIR"] / LLM
    places["_MODEL_DIR"].mkdir(parents=True)
    target.write_bytes(b"old copy")
    if serve != "404":
        sources.put("store", LLM, b"" if serve == "empty" else GOOD[LLM])
    sources.server.cut_after = 1000 if serve == "truncated" else None
    expected = sha(b"new") if serve == "wrong digest" else sha(GOOD[LLM])
    assert local._dl_s3(LLM, str(target), expected) is False
    assert target.read_bytes() == b"old copy"
    assert _model_dir_entries(places) == [LLM]


def test_store_transfer_checked_and_moved_into_place(local, places, sources):
    target = places["_MODEL_DIR"] / MMPROJ
    places["_MODEL_DIR"].mkdir(parents=True)
    sources.put("store", MMPROJ, GOOD[MMPROJ])
    assert local._dl_s3(MMPROJ, str(target), sha(GOOD[MMPROJ])) is True
    assert target.read_bytes() == GOOD[MMPROJ] and _model_dir_entries(places) == [MMPROJ]


def test_without_hub_client_the_store_serves(local, places, sources, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    for name, data in GOOD.items():
        sources.put("store", name, data)
    out = local.ensure_models("", True)
    assert open(out["llm"], "rb").read() == GOOD[LLM] and open(out["mmproj"], "rb").read() == GOOD[MMPROJ]
    assert sources.order() == ["store", "store"]


def test_malformed_digest_setting(local, sources, monkeypatch):
    monkeypatch.setenv("ORVANE_MMC_SHA256", f"{LLM}=1234")
    with pytest.raises(ValueError, match="^ORVANE_MMC_SHA256: expected name="):
        local._resolve_file(LLM, None, None, True)


def test_sha256_reads_the_whole_file(local, tmp_path):
    data = os.urandom(3 * 1048576 + 17)
    (tmp_path / "f").write_bytes(data)
    assert local._sha256(str(tmp_path / "f")) == sha(data)
    with pytest.raises(FileNotFoundError):
        local._sha256(str(tmp_path / "missing"))
