"""Removal of the model folder and the program folder, with their reports."""
import os

import pytest


def _fill(folder, files):
    for rel, size in files.items():
        p = folder / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"x" * size)


@pytest.mark.parametrize("remove, constant", [("remove_models", "_MODEL_DIR"), ("remove_server_bin", "_BIN_DIR")])
def test_absent_target(local, remove, constant):
    assert getattr(local, remove)() == {"removed": [], "freed_bytes": 0, "dir": getattr(local, constant)}


def test_models_removed_with_their_size(local, places):
    _fill(places["_MODEL_DIR"], {"a.gguf": 1000, "b.gguf": 24, ".hub-download/c": 5})
    _fill(places["_DEV_DIR"], {"a.gguf": 7})
    report = local.remove_models()
    assert report == {"removed": [local._MODEL_DIR], "freed_bytes": 1029, "dir": local._MODEL_DIR}
    assert list(report) == ["removed", "freed_bytes", "dir"]
    assert not places["_MODEL_DIR"].exists() and (places["_DEV_DIR"] / "a.gguf").exists()


def test_program_folder_removed_but_not_programs_elsewhere(local, places):
    bin_dir = places["_BIN_DIR"]
    _fill(bin_dir, {"llama-b1-cpu/bin/llama-server": 300, "llama-b2-vulkan/bin/llama-server": 200})
    places["_BIN_MARKER"].write_text(str(bin_dir / "llama-b2-vulkan/bin/llama-server"))
    on_path = places["search"] / "llama-server"
    on_path.write_text("#!/bin/sh\n")
    marker_size = places["_BIN_MARKER"].stat().st_size
    assert local.remove_server_bin()["freed_bytes"] == 500 + marker_size
    assert not bin_dir.exists() and on_path.exists()


def test_dir_size_walk(local, tmp_path):
    root = tmp_path / "r"
    _fill(root, {"a": 10, "sub/b": 20})
    outside = tmp_path / "outside"
    _fill(outside, {"big": 1000, "f": 3})
    (root / "to_file").symlink_to(outside / "f")          # a link to a file counts its target
    (root / "to_dir").symlink_to(outside)                 # a link to a folder is not entered
    (root / "broken").symlink_to(tmp_path / "gone")       # skipped
    assert local._dir_size(str(root)) == 33
    assert local._dir_size(root / "a") == 0 and local._dir_size(str(tmp_path / "none")) == 0
    with pytest.raises(TypeError):
        local._dir_size(path=str(root))


def test_rm_path(local, tmp_path):
    target = tmp_path / "kept"
    _fill(target, {"f": 1})
    link = tmp_path / "link"
    link.symlink_to(target)
    assert local._rm_path(str(link)) is True and not os.path.lexists(link) and (target / "f").exists()
    broken = tmp_path / "broken"
    broken.symlink_to(tmp_path / "gone")
    assert local._rm_path(str(broken)) is True and not os.path.lexists(broken)
    tree = tmp_path / "tree"
    _fill(tree, {"a/b/c": 1, "d": 2})
    (tree / "a" / "out").symlink_to(target)
    assert local._rm_path(str(tree)) is True and not tree.exists() and (target / "f").exists()
    assert local._rm_path(str(tmp_path / "nothing")) is False

