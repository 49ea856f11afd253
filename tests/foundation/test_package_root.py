"""The package root: what `from orvane_anpr import *` brings."""
import importlib.util
import os
import subprocess
import sys

import orvane_anpr


def test_star_import_names_only_what_is_built():
    for name, (module, _) in orvane_anpr._EXPORTS.items():
        built = importlib.util.find_spec(f"orvane_anpr.{module}") is not None
        assert (name in orvane_anpr.__all__) == built, name
    # a fresh interpreter, so nothing is loaded yet
    code = ("from orvane_anpr import *\n"
            "import orvane_anpr\n"
            "names = [n for n in orvane_anpr.__all__ if n not in globals()]\n"
            "print(len(orvane_anpr.__all__), names)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{len(orvane_anpr.__all__)} []\n"
