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
