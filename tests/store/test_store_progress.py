"""The console progress line of a transfer."""
import pytest

MIB = 1048576


@pytest.fixture
def bar_class(capsys, monkeypatch):
    """The bar, writing to a captured standard output that claims to be a terminal."""
    from _pytest.capture import CaptureIO

    from orvane_anpr.orvane_anpr_p import _ProgressBar

    monkeypatch.setattr(CaptureIO, "isatty", lambda self: True)
    return _ProgressBar


@pytest.mark.parametrize(
    "total, updates, expected",
    [
        (3 * MIB, [MIB + MIB // 2], "\rm.dat: 1.5/3.0 MB (50%)"),
        (3 * MIB, [MIB, MIB // 2], "\rm.dat: 1.0/3.0 MB (33%)\rm.dat: 1.5/3.0 MB (50%)"),
        # no announced size
        (0, [MIB + MIB // 2], "\rm.dat: 1.5 MB"),
        (-5, [MIB], "\rm.dat: 1.0 MB"),
        # more than announced: nothing clamped
        (100, [105], "\rm.dat: 0.0/0.0 MB (105%)"),
        # n = 0 redraws the same line
        (200, [0, 0], "\rm.dat: 0.0/0.0 MB (0%)\rm.dat: 0.0/0.0 MB (0%)"),
        # rounding to one decimal, percentage rounded down
        (10 * MIB, [int(0.96 * MIB)], "\rm.dat: 1.0/10.0 MB (9%)"),
    ],
)
def test_update_draws_the_line(bar_class, capsys, total, updates, expected):
    bar = bar_class(total=total, desc="m.dat")
    for n in updates:
        bar.update(n)
    assert capsys.readouterr().out == expected
    assert bar.current == sum(updates)


def test_defaults_and_positional_arguments(bar_class, capsys):
    bar = bar_class()
    assert (bar.total, bar.current, bar.desc) == (0, 0, "")
    bar = bar_class(2 * MIB, "KB", False, "v16/x.dat")
    assert (bar.total, bar.desc) == (2 * MIB, "v16/x.dat")
    assert capsys.readouterr().out == ""  # the constructor prints nothing
    bar.update(MIB)
    bar.close()
    assert capsys.readouterr().out == "\rv16/x.dat: 1.0/2.0 MB (50%)\n"
    assert bar.current == MIB  # close leaves the fields


def test_close_without_update_writes_only_a_line_feed(bar_class, capsys):
    bar_class(total=10, desc="a").close()
    assert capsys.readouterr().out == "\n"


def test_each_update_flushes(bar_class, monkeypatch):
    events = []

    class Out:
        def write(self, text):
            events.append(("write", text))

        def flush(self):
            events.append(("flush",))

        def isatty(self):
            return True

    monkeypatch.setattr("sys.stdout", Out())
    bar = bar_class(total=0, desc="d")
    bar.update(1)
    bar.close()
    assert events == [("write", "\rd: 0.0 MB"), ("flush",), ("write", "\n"), ("flush",)]


@pytest.mark.parametrize("total, start", [(3 * MIB, "m.dat: downloading 3.0 MB"),
                                          (0, "m.dat: downloading")])
def test_off_a_terminal_one_line_at_start_and_one_at_end(capsys, total, start):
    from orvane_anpr.orvane_anpr_p import _ProgressBar

    bar = _ProgressBar(total=total, desc="m.dat")
    for _ in range(300):
        bar.update(total // 300 if total else 1000)
    bar.update(total - bar.current if total else 0)
    bar.close()
    size = "3.0" if total else "0.3"
    assert capsys.readouterr().out == f"{start}\nm.dat: done, {size} MB\n"
