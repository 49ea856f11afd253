"""The dashboard file itself: one self-contained page that loads nothing from
elsewhere and never turns text into markup."""
import re
from html.parser import HTMLParser

import pytest

from tests.support.samples import ROOT

PAGE = ROOT / "orvane_anpr" / "server" / "templates" / "dashboard.html"


class Tags(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


@pytest.fixture(scope="module")
def page():
    return PAGE.read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def tags(page):
    parser = Tags()
    parser.feed(page)
    return parser.tags


def test_nothing_is_loaded_from_elsewhere(tags):
    scripts = [a for t, a in tags if t == "script"]
    assert scripts == [{}], "one inline script, no script file"
    assert not [a for t, a in tags if t == "link" and a.get("rel") != "icon"]
    for tag, attrs in tags:
        for name in ("src", "href", "action"):
            if name in attrs:
                assert re.match(r"(/(?!/)|#|data:)", attrs[name]), (tag, name, attrs[name])
    policy = next(a["content"] for t, a in tags
                  if t == "meta" and a.get("http-equiv") == "Content-Security-Policy")
    directives = dict(d.strip().split(" ", 1) for d in policy.split(";"))
    assert directives["default-src"] == "'none'"
    assert directives["connect-src"] == "'self'"
    assert directives["img-src"] == "'self' blob: data:"
    assert "http" not in policy


@pytest.mark.parametrize("sink", ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                  "eval(", "new Function", "srcdoc", "DOMParser"])
def test_script_never_parses_text_as_markup(page, sink):
    script = page[page.index("<script>"):page.index("</script>")]
    assert sink not in script
