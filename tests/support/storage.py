"""Storage faults for the server's tests: a file this process cannot write,
and a small file system that fills up."""
import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def read_only(path):
    """The file made unwritable for this process (immutable for root, who
    ignores permissions), and writable again afterwards."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("chattr +i is not available here")
        try:
            yield
        finally:
            subprocess.run(["chattr", "-i", str(path)], check=True)
    else:
        path.chmod(0o444)
        try:
            yield
        finally:
            path.chmod(0o644)


@contextlib.contextmanager
def small_filesystem(path, size="4m"):
    """A tmpfs of `size` mounted at `path` for the test (root only; skipped
    where mounting is not allowed), unmounted afterwards."""
    path.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("mount is not allowed here: " + mounted.stderr.decode(errors="replace").strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def fill(folder):
    """Writes a file in `folder` until the file system is full; its path."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == 28, e
    return filler
