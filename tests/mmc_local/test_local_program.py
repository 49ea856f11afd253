"""The llama-server program: its location, the --version probe, and the download
of a release archive (variants, tags, digests, hostile archives)."""
import hashlib
import os

import pytest

from tests.support.llama_standin import write_launcher
from tests.support.release_standin import Member, Releases, tar_gz, zip_bytes

TAG = "b6500"


def _script(path, body, mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(mode)
    return str(path)


@pytest.fixture
def working(tmp_path):
    return str(write_launcher(tmp_path / "elsewhere"))


# ---- location ---------------------------------------------------------------------

def test_location_order(local, places, working, monkeypatch, tmp_path):
    dev = _script(places["_DEV_BIN"], "exit 0")
    assert local.find_server_bin() == dev
    on_path = _script(places["search"] / "llama-server", "exit 0")
    assert local.find_server_bin() == on_path
    places["_BIN_DIR"].mkdir(parents=True)
    places["_BIN_MARKER"].write_text(f"  {working}\n")
    assert local.find_server_bin() == working
    other = _script(tmp_path / "other" / "llama-server", "exit 0")
    monkeypatch.setenv("ORVANE_LLAMA_SERVER", other)
    assert local.find_server_bin() == other
    assert local.find_server_bin("/given/not/checked") == "/given/not/checked"
    assert local.find_server_bin("") == other
    assert local._find_server_bin(None) == other


@pytest.mark.parametrize("marker", [b"", b"   \n", b"/deleted/llama-server", b"\xff\xfe bad"])
def test_unusable_marker_and_setting_are_passed_over(local, places, monkeypatch, marker):
    monkeypatch.setenv("ORVANE_LLAMA_SERVER", "/no/such/program")
    places["_BIN_DIR"].mkdir(parents=True)
    places["_BIN_MARKER"].write_bytes(marker)
    assert local.find_server_bin() == "llama-server"
    on_path = _script(places["search"] / "llama-server", "exit 0")
    assert local.find_server_bin() == on_path


@pytest.mark.parametrize("body, runs", [
    ("exit 0", True),
    ("echo 'llama-server version: 7 (abc)'; exit 0", True),
    ("echo 'VERSION 7' >&2; exit 1", False),     # the probe wants exit status 0
    ("echo version; exit 3", False),
])
def test_probe_wants_exit_status_zero(local, tmp_path, body, runs):
    assert local._server_bin_runs(_script(tmp_path / "prog", body)) is runs


def test_probe_failures(local, tmp_path, monkeypatch):
    assert local._server_bin_runs(str(tmp_path / "missing")) is False
    assert local._server_bin_runs(_script(tmp_path / "noexec", "exit 0", mode=0o644)) is False
    assert local._server_bin_runs(None) is False
    monkeypatch.setattr(local, "_PROBE_TIMEOUT", 0.5)
    pidfile = tmp_path / "pid"
    hang = _script(tmp_path / "hang", f"sleep 60 & echo $! > {pidfile}; wait")
    assert local._server_bin_runs(hang) is False
    from tests.mmc_local.conftest import wait_gone
    assert wait_gone(int(pidfile.read_text()))  # the whole group was stopped


def test_gpu_and_machine(local, places):
    assert local._gpu_present() is False
    _script(places["search"] / "nvidia-smi", "exit 1")
    assert local._gpu_present() is True
    system, arch = local._os_arch()
    assert system == os.uname().sysname.lower() and arch in ("x64", "arm64", os.uname().machine.lower())


@pytest.mark.parametrize("s, arch, variant, asset, note", [
    ("linux", "x64", "cpu", f"llama-{TAG}-bin-ubuntu-x64.tar.gz", ""),
    ("linux", "arm64", "vulkan", f"llama-{TAG}-bin-ubuntu-vulkan-arm64.tar.gz", ""),
    ("linux", "x64", "odd", f"llama-{TAG}-bin-ubuntu-x64.tar.gz", ""),
    ("linux", "x64", "cuda", None, "no prebuilt CUDA build for Linux — build llama.cpp from source for CUDA speed"),
    ("darwin", "arm64", "metal", f"llama-{TAG}-bin-macos-arm64.tar.gz", ""),
    ("windows", "x64", "cuda", f"llama-{TAG}-bin-win-cuda-13.3-x64.zip",
     "may also need cudart-llama-bin-win-cuda-*.zip on PATH"),
    ("windows", "arm64", "vulkan", f"llama-{TAG}-bin-win-cpu-arm64.zip", ""),
    ("plan9", "i686", "cpu", None, "unsupported platform plan9/i686"),
])
def test_asset_table(local, s, arch, variant, asset, note):
    assert local._llama_asset(TAG, s, arch, variant) == (asset, note)


def test_find_in_tree(local, tmp_path):
    root = tmp_path / "t"
    (root / "a" / "deep").mkdir(parents=True)
    (root / "b").mkdir()
    (root / "a" / "deep" / "llama-server").write_text("")
    (root / "b" / "llama-server.exe").write_text("")
    assert local._find_in_tree(str(root), "llama-server") in (
        str(root / "a" / "deep" / "llama-server"), str(root / "b" / "llama-server.exe"))
    (root / "llama-server.exe").write_text("")
    assert local._find_in_tree(str(root), "llama-server") == str(root / "llama-server.exe")
    (root / "llama-server").write_text("")
    assert local._find_in_tree(str(root), "llama-server") == str(root / "llama-server")
    other = tmp_path / "o"
    other.mkdir()
    (other / "link").symlink_to(root / "a")
    assert local._find_in_tree(str(other), "llama-server") is None
    assert local._find_in_tree(str(tmp_path / "none"), "llama-server") is None


# ---- download ---------------------------------------------------------------------

@pytest.fixture
def releases(local, file_server, monkeypatch):
    rel = Releases(file_server)
    monkeypatch.setattr(local, "_LLAMA_API_LATEST", rel.api)
    monkeypatch.setattr(local, "_LLAMA_DL_BASE", rel.base)
    rel.latest(TAG)
    return rel


@pytest.fixture
def program(tmp_path):
    """The working program as it lies in a release archive."""
    return write_launcher(tmp_path / "packed").read_bytes()


BROKEN = b"#!/bin/sh\necho 'version 1 but libvulkan.so.1 missing' >&2\nexit 127\n"


def linux_asset(variant=""):
    return f"llama-{TAG}-bin-ubuntu-{variant}x64.tar.gz"


def test_existing_program_is_reused(local, releases, working, monkeypatch):
    monkeypatch.setenv("ORVANE_LLAMA_SERVER", working)
    info = local.download_server_bin("vulkan", "b1")
    assert info == {"path": working, "variant": "existing", "tag": None, "note": "already available"}
    assert list(info) == ["path", "variant", "tag", "note"] and releases.asked() == []


def test_linux_cpu_download_registers_the_program(local, places, releases, program, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    releases.publish(TAG, {linux_asset(): tar_gz({"build/bin/llama-server": program,
                                                  "build/bin/libggml.so": Member("symlink", target="libggml.so.1"),
                                                  "build/bin/libggml.so.1": b"lib",
                                                  "build/lib": Member("symlink", target="bin")})})
    info = local.download_server_bin()
    exe = places["_BIN_DIR"] / f"llama-{TAG}-cpu" / "build" / "bin" / "llama-server"
    assert info == {"path": str(exe), "variant": "cpu", "tag": TAG, "note": ""}
    assert places["_BIN_MARKER"].read_bytes() == str(exe).encode()
    assert oct(exe.stat().st_mode & 0o777) == "0o755"
    assert sorted(os.listdir(places["_BIN_DIR"])) == [f"llama-{TAG}-cpu", "llama_server_path.txt"]
    assert releases.asked() == [releases.api.split("/", 3)[3], f"{releases.base.split('/', 3)[3]}/{TAG}/{linux_asset()}"]
    assert {h.get("User-Agent") for _, _, h in releases.server.requests} == {"orvane-anpr"}
    # Found again through the marker, without asking the release service.
    again = local.download_server_bin()
    assert (again["path"], again["variant"], len(releases.asked())) == (str(exe), "existing", 2)


def test_gpu_linux_falls_back_to_cpu(local, places, releases, program, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: True)
    releases.publish(TAG, {linux_asset("vulkan-"): tar_gz({"bin/llama-server": BROKEN}),
                           linux_asset(): tar_gz({"bin/llama-server": program})})
    info = local.download_server_bin("auto", "")
    assert (info["variant"], info["tag"]) == ("cpu", TAG)
    assert (places["_BIN_DIR"] / f"llama-{TAG}-vulkan" / "bin" / "llama-server").exists()


def test_windows_cuda_zip(local, places, releases, program, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("windows", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: True)
    releases.publish(TAG, {f"llama-{TAG}-bin-win-cuda-13.3-x64.zip": zip_bytes({"llama-server.exe": program})})
    info = local.download_server_bin(tag=TAG)
    assert info == {"path": str(places["_BIN_DIR"] / f"llama-{TAG}-cuda" / "llama-server.exe"), "variant": "cuda",
                    "tag": TAG, "note": "may also need cudart-llama-bin-win-cuda-*.zip on PATH"}


@pytest.mark.parametrize("system, variant, detail", [
    ("linux", "cuda", "cuda: no prebuilt CUDA build for Linux — build llama.cpp from source for CUDA speed"),
    ("plan9", "auto", "metal: unsupported platform plan9/x64"),
])
def test_no_asset(local, places, releases, monkeypatch, system, variant, detail):
    monkeypatch.setattr(local, "_os_arch", lambda: (system, "x64"))
    with pytest.raises(RuntimeError) as info:
        local.download_server_bin(variant)
    assert str(info.value) == (f"could not obtain llama-server ({system}/x64); build from source and set "
                               f"ORVANE_LLAMA_SERVER. Details: {detail}")
    assert len(releases.asked()) == 1  # the latest tag is still asked for


def test_failures_of_both_attempts_are_listed(local, places, releases, program, monkeypatch):
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    monkeypatch.setattr(local, "_gpu_present", lambda: True)
    with pytest.raises(RuntimeError, match=rf"Details: vulkan: {linux_asset('vulkan-')}: HTTP Error 404: Not Found; "
                       rf"cpu: {linux_asset()}: HTTP Error 404: Not Found$"):
        local.download_server_bin()
    assert os.listdir(places["_BIN_DIR"]) == []
    (places["_BIN_DIR"] / f"llama-{TAG}-cpu").mkdir()  # a folder without the program counts as unpacked
    releases.publish(TAG, {linux_asset(): tar_gz({"bin/llama-server": program})})
    with pytest.raises(RuntimeError, match="; cpu: llama-server not in archive$"):
        local.download_server_bin("vulkan")
    assert local.download_server_bin("cpu", force=True)["variant"] == "cpu"


@pytest.mark.parametrize("serve", ["truncated", "wrong digest"])
def test_broken_archive_download_leaves_no_folder(local, places, releases, program, monkeypatch, serve):
    monkeypatch.setattr(local, "_os_arch", lambda: ("linux", "x64"))
    data = tar_gz({"bin/llama-server": program, "bin/blob": os.urandom(50000)})
    releases.publish(TAG, {linux_asset(): data})
    if serve == "truncated":
        releases.server.cut_after = 20000
    else:
        monkeypatch.setenv("ORVANE_MMC_SHA256", f"{linux_asset()}={hashlib.sha256(b'x').hexdigest()}")
    with pytest.raises(RuntimeError, match="; build from source") as info:
        local.download_server_bin("cpu")
    assert ("SHA-256 mismatch" in str(info.value)) is (serve == "wrong digest")
    assert os.listdir(places["_BIN_DIR"]) == []
    releases.server.cut_after = None
    monkeypatch.setenv("ORVANE_MMC_SHA256", f"{linux_asset()}={hashlib.sha256(data).hexdigest()}")
    assert local.download_server_bin("cpu")["variant"] == "cpu"  # downloaded again, now checked


@pytest.mark.parametrize("tag", ["../b1", "b1/../../x", "-b1", ".b1", "b 1", 12])
def test_given_tag_must_be_plain(local, releases, tag):
    with pytest.raises(ValueError, match="^invalid llama.cpp release tag"):
        local.download_server_bin("cpu", tag)


@pytest.mark.parametrize("raw", [b'{"tag_name": "../../../tmp/x"}', b'{"tag_name": 7}', b'{"tag_name": ""}'])
def test_listed_tag_must_be_plain(local, places, releases, raw):
    releases.latest(raw=raw)
    with pytest.raises(RuntimeError, match="^the release listing gave an unusable tag"):
        local.download_server_bin("cpu")
    assert not places["_BIN_DIR"].exists()


@pytest.mark.parametrize("raw, error", [(b"not json", ValueError), (b'{"name": "x"}', KeyError)])
def test_latest_tag_failures_propagate(local, releases, raw, error):
    releases.latest(raw=raw)
    with pytest.raises(error):
        local._resolve_latest_llama_tag()
    releases.server.status = 503
    with pytest.raises(RuntimeError, match="^release listing: HTTP Error 503"):
        local._resolve_latest_llama_tag()


def test_variant_must_be_plain(local, releases):
    with pytest.raises(ValueError, match="^invalid llama.cpp variant"):
        local.download_server_bin("../../x", TAG)


HOSTILE = [
    ("tar", {"../evil": b"x"}, "path leaves the target folder"),
    ("tar", {"a/../../evil": b"x"}, "path leaves the target folder"),
    ("tar", {"/tmp/evil": b"x"}, "absolute path"),
    ("tar", {"link": Member("symlink", target="/etc")}, "link to an absolute path"),
    ("tar", {"bin/link": Member("symlink", target="../../outside")}, "link leads out of the target folder"),
    ("tar", {"self": Member("symlink", target="."), "esc": Member("symlink", target="self/..")},
     "link leads out of the target folder"),
    ("tar", {"hard": Member("hardlink", target="../x")}, "path leaves the target folder"),
    ("tar", {"dev": Member("chr")}, "device file"),
    ("tar", {"pipe": Member("fifo")}, "FIFO"),
    ("zip", {"../evil.txt": b"x"}, "path leaves the target folder"),
    ("zip", {"/abs.txt": b"x"}, "absolute path"),
    ("zip", {"lnk": Member("symlink", target="../../x")}, "link leads out of the target folder"),
]


@pytest.mark.parametrize("kind, members, reason", HOSTILE)
def test_hostile_archives_are_refused_whole(local, tmp_path, file_server, kind, members, reason):
    name = "a.tar.gz" if kind == "tar" else "a.zip"
    file_server.put(name, (tar_gz if kind == "tar" else zip_bytes)({"ok.txt": b"fine", **members}))
    dest = tmp_path / "deep" / "dest"
    with pytest.raises(RuntimeError, match=f"^refused archive member '.*': {reason}$"):
        local._download_extract(file_server.url + name, str(dest))
    assert os.listdir(dest) == [name]  # the archive only: nothing was unpacked


def test_archive_is_unpacked_and_deleted(local, tmp_path, file_server):
    file_server.put("x.zip", zip_bytes({"d/f.txt": b"zip", "d/run": Member("file", b"#!", mode=0o700)}))
    file_server.put("x.tar.gz", tar_gz({"d/g.txt": b"tar", "d/up": Member("symlink", target="../d/g.txt")}))
    file_server.put("x.bin", b"raw")
    for name in ("x.zip", "x.tar.gz", "x.bin"):
        local._download_extract(file_server.url + name, tmp_path / "out")
    out = tmp_path / "out"
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*")) == ["d", "d/f.txt", "d/g.txt", "d/run", "d/up"]
    assert (out / "d" / "up").read_bytes() == b"tar" and (out / "d" / "run").stat().st_mode & 0o777 == 0o700
