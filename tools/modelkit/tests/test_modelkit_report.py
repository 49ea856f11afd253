"""The report's training section: build.sh's timed runs summed network by network."""

import json
import os
import sys

KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, KIT)
import evaluate  # noqa: E402


def _times(work, name, seconds, steps=None, threads=4, procs=None):
    rec = {"seconds": seconds, "threads": threads}
    if steps is not None:
        rec["steps"] = steps
    if procs is not None:
        rec["procs"] = procs
    (work / ("times_%s.json" % name)).write_text(json.dumps(rec))


def test_training_lines_sum_each_network_and_name_the_untimed_runs(tmp_path):
    _times(tmp_path, "data", 300, procs=8)
    _times(tmp_path, "datareal", 60, procs=8)
    _times(tmp_path, "readerwide", 2940, 5500)
    _times(tmp_path, "readerwidebr", 1320, 3000)
    _times(tmp_path, "readerwidebr3", 780, 1500)
    _times(tmp_path, "readerwidebr3b", 720, 1500)
    _times(tmp_path, "detectorwide", 2520, 3000)
    _times(tmp_path, "detectorhard", 1380, 1200)
    _times(tmp_path, "readerzero", 999, 1500)  # an experiment's run: not part of the build
    assert evaluate.training_lines(str(tmp_path)) == [
        "- data (8 generator processes): 6.0 min wall",
        "- detector, wide network (4 torch threads): 65.0 min wall, 3000 + 1200 steps",
        "- reader, wide network (4 torch threads): 96.0 min wall, 5500 + 3000 + 1500 + 1500 steps "
        "(not timed: readerwidebr2)",
    ]
    assert evaluate.training_lines(str(tmp_path / "nothing")) == []
