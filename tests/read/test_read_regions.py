"""Region codes, aliases, model mappings and switching of the plate readers."""
import threading
import warnings

import numpy as np
import pytest

from tests.read.support import (GENERATIONS, VOCAB, allowed_from_reading, config, factory,  # noqa: F401
                                fingerprint_scores, module, store)

CROP = np.zeros((8, 24, 3), np.uint8)


def _reader(store, gen, mappings, region="univ", **cfg):
    store.files(cfg=config(national_mappings=mappings, **cfg), scores=fingerprint_scores(len(VOCAB)))
    return factory(gen)(GENERATIONS[gen]["model"], region)


def _allowed(reader):
    return allowed_from_reading(reader.predict(CROP)[0])


# ------------------------------------------------------------ alias tables

def test_alias_tables():
    v16 = module("v16").REGION_MAPPING
    assert len(v16) == 215 and len(set(v16.values())) == 95
    for key, code in [("eup", "euplus"), ("sa", "asiasa"), ("sa_group", "southamerica"), ("uk", "ukuk"),
                      ("gb", "ukuk"), ("chinacn", "china"), ("ro", "euro"), ("romania", "euro"), ("pl", "eupl"),
                      ("krkr", "korea"), ("rus", "exussrru"), ("turkiye", "asiatr"), ("america", "northamericaus"),
                      ("su", "exussrsu"), ("hongkong", "chinahk"), ("world", "univ")]:
        assert v16[key] == code
    assert "eu" in v16 and not {"eude", "euro", "eupl", "ukuk"} & set(v16)
    v15 = module("v15").REGION_MAPPING
    assert v15 == module("v14").REGION_MAPPING
    assert len(v15) == 22 and set(v15.values()) == {"kor", "euplus", "na", "china", "univ"}
    assert v15["eu"] == "euplus" and v15["korea"] == "kor"


@pytest.mark.parametrize("request_, code", [
    ("EU+", "euplus"),
    (" South-Korea ", "korea"),
    ("Bosnia and Herzegovina", "euba"),
    ("DE", "eude"),
    ("eude", "eude"),
    ("sa", "asiasa"),
    ("UK", "ukuk"),
    ("north_america", "na"),
    ("\u00a0Deutschland\u3000", "eude"),   # non-ASCII blanks are stripped
    ("ÄGYPTEN", "ägypten"),              # non-ASCII letters are lowered and kept
    ("a.b\tc", "a.b\tc"),
])
def test_v16_resolution(store, request_, code):
    r = _reader(store, "v16", {})
    with pytest.warns(UserWarning) as rec:
        r.set_region(request_)
    text = str(rec[0].message)
    assert text == (f"[OCR-V16] Region '{request_}' (resolved: '{code}') not available in this model. "
                    f"Falling back to 'univ' (all {len(VOCAB)} chars). Available: ['univ']")
    assert r.current_region == "univ"


@pytest.mark.parametrize("request_", ["World", "ALL", " global ", "universal", None])
def test_univ_names(store, request_):
    r = _reader(store, "v16", {"world": [4], "kr": [5]}, region="kr")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r.set_region(request_)
    assert r.current_region == "univ"
    # univ admits every id, even when the model lists some for it
    assert _allowed(r) == list(range(4, len(VOCAB)))


@pytest.mark.parametrize("gen", ["v15", "v14"])
@pytest.mark.parametrize("request_, code", [("eu", "euplus"), ("korea", "kor"), ("KR", "kor"), ("EUP", "euplus")])
def test_older_resolution(store, gen, request_, code):
    r = _reader(store, gen, {"euplus": [4], "kor": [5, 6]})
    r.set_region(request_)
    assert r.current_region == code


@pytest.mark.parametrize("gen", ["v15", "v14"])
@pytest.mark.parametrize("request_", ["EU+", "japan", "de"])
def test_older_invalid_region_keeps_state(store, gen, request_):
    r = _reader(store, gen, {"euplus": [4], "kor": [5, 6]}, region="kr")
    before = _allowed(r)
    with pytest.raises(ValueError) as err:
        r.set_region(request_)
    assert str(err.value) == f"Invalid region: {request_}. Valid: ['euplus', 'kor', 'univ']"
    assert r.current_region == "kor" and _allowed(r) == before == [5, 6]


# ------------------------------------------------------------ model mappings

@pytest.mark.parametrize("mappings, region, allowed, available", [
    # keys that meet on one code are merged, sorted, without repeats; eu is made from its members
    ({"DE": [9, 5], "germany": [5, 11]}, "de", [5, 9, 11], ["eu", "eude", "univ"]),
    ({"DE": [9, 5], "germany": [5, 11]}, "eu", [5, 9, 11], ["eu", "eude", "univ"]),
    # a single key keeps its list as it is; the group gets the sorted set
    ({"eude": [8, 8, 6]}, "eu", [6, 8], ["eu", "eude", "univ"]),
    # a model's own eu is kept; euplus never joins eu; unknown keys join their prefix group
    ({"eu": [4], "eude": [6]}, "eu", [4], ["eu", "eude", "univ"]),
    ({"euplus": [4], "eurasia": [7]}, "eu", [7], ["eu", "euplus", "eurasia", "univ"]),
    ({"ukje": [5], "GB": [6]}, "gb", [6], ["uk", "ukje", "ukuk", "univ"]),
    ({"Russia": [5], "by": [9], "asiasa": [10]}, "exussr", [5, 9],
     ["asia", "asiasa", "exussr", "exussrby", "exussrru", "univ"]),
    ({"korea": [4, 5]}, "KR", [4, 5], ["korea", "univ"]),
])
def test_v16_mappings(store, mappings, region, allowed, available):
    r = _reader(store, "v16", mappings)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r.set_region(region)
    assert _allowed(r) == allowed
    assert r.available_regions == available


def test_v16_repeats_stay_in_the_log(store, capsys, monkeypatch):
    monkeypatch.setenv("ORVANE_VERBOSE", "1")
    r = _reader(store, "v16", {"eude": [8, 8, 6]})
    capsys.readouterr()
    r.set_region("eude")
    r.set_region("eude")  # switching to the code in force logs again
    r.set_region("eu")
    r.set_region("world")
    lines = [line[len("\x1b[96m[OCR-V16] "):-len("\x1b[0m")] for line in capsys.readouterr().out.splitlines()]
    assert lines == ["Region set to: eude (3 chars)", "Region set to: eude (3 chars)",
                     "Region set to: eu (2 chars)", f"Region set to: univ (all {len(VOCAB)} chars)"]


@pytest.mark.parametrize("gen", ["v15", "v14"])
def test_older_mappings_first_key_wins(store, gen):
    r = _reader(store, gen, {"kr": [5], "korea": [6], "eude": [7], "DE": [9]}, region="korea")
    assert _allowed(r) == [5]
    assert r.available_regions == ["de", "eude", "kor", "univ"]  # no groups, no country table


@pytest.mark.parametrize("gen", ["v15", "v14"])
@pytest.mark.parametrize("value", [None, "abc", 5, [4.0]])
def test_older_unusable_mapping_refuses_switch(store, gen, value):
    r = _reader(store, gen, {"kor": [5], "na": value})
    with pytest.raises(TypeError):
        r.set_region("na")
    assert r.current_region == "univ" and _allowed(r) == list(range(4, len(VOCAB)))


def test_available_regions_is_a_new_list(store):
    r = _reader(store, "v16", {"korea": [4], "eu": [5], "eude": [6]})
    got = r.available_regions
    assert got == ["eu", "eude", "korea", "univ"]
    got.append("x")
    assert r.available_regions == ["eu", "eude", "korea", "univ"]


# ------------------------------------------------------------ switching

def test_warning_as_error_keeps_state(store):
    r = _reader(store, "v16", {"korea": [4, 5]}, region="kr")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            r.set_region("jp")
    assert r.current_region == "korea" and _allowed(r) == [4, 5]


def test_set_region_arguments(store):
    r = _reader(store, "v16", {"korea": [4]})
    with pytest.raises(TypeError) as err:
        r.set_region(5)
    assert str(err.value) == "Argument 'region' has incorrect type (expected str, got int)"

    class Text(str):
        pass

    with pytest.raises(TypeError):
        r.set_region(Text("kr"))
    with pytest.raises(TypeError):
        r.set_region(region="kr")
    assert r.set_region("kr") is None and r.current_region == "korea"


def test_region_table_is_read_at_every_resolution(store, monkeypatch):
    m = module("v16")
    r = _reader(store, "v16", {"korea": [4], "eude": [6]})
    monkeypatch.setitem(m.REGION_MAPPING, "deutsch", "eude")
    r.set_region("Deutsch")
    assert r.current_region == "eude"
    monkeypatch.setitem(m.REGION_MAPPING, "bad", 5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        r.set_region("bad")


@pytest.mark.parametrize("gen", ["v16", "v15"])
def test_switching_while_reading(store, gen):
    """Readings under a switch in another thread show one region's mask, never a mix."""
    regions = {"v16": ("korea", "na"), "v15": ("kor", "na")}[gen]
    # every step favours a class outside both regions; A and B differ in
    # which of their two ids wins, so a mixed mask would read differently
    n = len(VOCAB)
    scores = np.zeros((6, n), np.float32)
    scores[:, 20] = 9.0
    scores[:, 5], scores[:, 6], scores[:, 7] = 3.0, 2.0, 1.0
    store.files(cfg=config(national_mappings={regions[0]: [5, 6], regions[1]: [7]}), scores=scores)
    r = factory(gen)(GENERATIONS[gen]["model"], regions[0])
    expected = {r.predict(CROP)}
    r.set_region(regions[1])
    expected.add(r.predict(CROP))
    assert len(expected) == 2

    stop = threading.Event()
    seen, errors = [], []

    def switcher():
        i = 0
        while not stop.is_set():
            r.set_region(regions[i % 2])
            i += 1

    def reader():
        try:
            for _ in range(150):
                seen.append(tuple(r.predict([CROP, CROP, CROP])))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=switcher)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert not errors
    # one region per call: all crops of a call read alike, under one of the two masks
    assert all(len(set(call)) == 1 and call[0] in expected for call in seen)
    assert r.current_region in regions


# ------------------------------------------------------------ no constructor

BARE_READER = """
import sys
import numpy as np
from tests.read.support import GENERATIONS, module
gen = sys.argv[1]
cls = getattr(module(gen), GENERATIONS[gen]["factory"] + "_base")
r = cls.__new__(cls)
print(repr(r.current_region))
for name, call in [("available_regions", lambda: r.available_regions),
                   ("set_region", lambda: r.set_region("kr")),
                   ("set_region-int", lambda: r.set_region(5)),
                   ("predict", lambda: r.predict(np.zeros((8, 24, 3), np.uint8))),
                   ("_pinned", lambda: r._pinned())]:
    try:
        call()
        print(name, "returned")
    except Exception as e:
        print(name, type(e).__name__, e)
"""


@pytest.mark.parametrize("gen", ["v16", "v15", "v14"])
def test_reader_made_without_its_constructor(gen, project_root):
    """An object of cls.__new__(cls) has no region and no mappings; nothing hangs."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", BARE_READER, gen], cwd=project_root,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "None",
        "available_regions AttributeError national_mappings",
        "set_region RuntimeError Not initialized",
        "set_region-int TypeError Argument 'region' has incorrect type (expected str, got int)",
        "predict RuntimeError Not initialized",
        "_pinned RuntimeError Not initialized",
    ]
