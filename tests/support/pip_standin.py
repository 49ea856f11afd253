"""A scripted stand-in of the package installer, for the failure roads.

`write_pip_standin(folder)` makes `folder/pip`, a package that `python -m pip`
runs instead of the real installer when `folder` comes first on the path
(PYTHONPATH). It changes nothing; it answers from the JSON file named by
PIP_STANDIN_SCRIPT and appends one JSON line per run to PIP_STANDIN_LOG.

The script is a list of rules, the first whose `args` starts the run's
arguments wins (no rule: status 0, no output):

    {"args": ["install"], "exit": 1, "stdout": "...", "stderr": "...", "sleep": 0}

`sleep` waits that many seconds after logging the run, before answering.

Output texts are written as UTF-8 with surrogate escapes, so "\\udcff" is the
byte 0xff. A log line holds `args`, `stdin` (what reading standard input gave),
`stdin_null` (standard input is the null device) and `pid`.
"""
import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()


def write_pip_standin(folder):
    pkg = Path(folder) / "pip"
    pkg.mkdir(parents=True, exist_ok=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "__main__.py").write_text(
        "import runpy, sys\n"
        f"sys.exit(runpy.run_path({str(HERE)!r})['main'](sys.argv[1:]))\n")
    return Path(folder)


def _stdin_facts():
    try:
        null = os.stat(os.devnull)
        st = os.fstat(0)
        is_null = (st.st_rdev, st.st_ino) == (null.st_rdev, null.st_ino)
        data = sys.stdin.read()
    except (OSError, ValueError):
        return None, False
    return data, is_null


def main(args):
    data, is_null = _stdin_facts()
    log = os.environ.get("PIP_STANDIN_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"args": args, "stdin": data, "stdin_null": is_null,
                                "pid": os.getpid()}) + "\n")
    script = os.environ.get("PIP_STANDIN_SCRIPT")
    rules = json.loads(Path(script).read_text()) if script else []
    for rule in rules:
        want = rule.get("args", [])
        if args[:len(want)] == want:
            time.sleep(rule.get("sleep", 0))
            for name, stream in (("stdout", sys.stdout), ("stderr", sys.stderr)):
                stream.flush()
                stream.buffer.write(rule.get(name, "").encode("utf-8", "surrogateescape"))
                stream.flush()
            return rule.get("exit", 0)
    return 0
