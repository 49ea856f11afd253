"""`make bench` runs every benchmark in turn and stops at the first that fails."""
import subprocess
import sys
from pathlib import Path

import pytest

BENCHES = sorted((Path(__file__).resolve().parents[2] / "benchmarks").glob("bench_*.py"))


def run(project_root, bench, *args):
    return subprocess.run([sys.executable, str(bench), *args], cwd=project_root,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("bench", BENCHES, ids=lambda p: p.stem)
def test_every_benchmark_starts(project_root, bench):
    proc = run(project_root, bench, "--help")
    assert proc.returncode == 0, proc.stderr


def test_earlier_detector_benchmark_builds_its_stand_in_engine(project_root):
    pytest.importorskip("orvane_anpr.orvane_anpr_d")
    proc = run(project_root, project_root / "benchmarks" / "bench_earlier_detector_preprocess.py",
               "--rounds", "1")
    assert proc.returncode == 0, proc.stderr
    assert "tensors bit-identical on every case" in proc.stdout
