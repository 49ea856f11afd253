"""A stand-in of the cloud vehicle-attribute service on 127.0.0.1.

Two routes, each answered from its own script:
  POST  <prefix>/v1/mmc/anpr    recognition (script `anpr`)
  GET   <prefix>/v1/mmc/usage   usage query (script `usage`)
Any other path is answered 404 with an empty body.

Scripts and answers are those of tests.support.scripted_http.
Helpers build the usual answers: ok(...), error(...), redirect(...).

Every request is recorded in `requests` as a Request (method, path, query,
raw query text, headers with lower-case names, body bytes). `max_in_flight`
is the largest number of requests that were being answered at one time.
"""
from tests.support.scripted_http import (  # noqa: F401  (names of this module before)
    Request, ScriptedServer, closed_port, error, ok, redirect)

ANPR_PATH = "/v1/mmc/anpr"
USAGE_PATH = "/v1/mmc/usage"


def fields(**over):
    """One plate's vehicle attributes as the service sends them."""
    out = {}
    for key in ("make", "model", "color", "type", "plate", "plate_nation", "vehicle_side"):
        out[f"mmc_{key}"] = over.pop(key, "" if key == "plate" else "unknown")
        out[f"mmc_{key}_conf"] = over.pop(f"{key}_conf", 0.0)
    out.update(over)
    return out


def answer_for(plates, **extra):
    """A successful recognition answer with one MmcFields per plate."""
    data = {
        "results": [fields(plate=p.get("ocr", "")) for p in plates],
        "mmc_request_id": "req-1",
        "mmc_model_sec": 0.05,
        "mmc_request_sec": 0.07,
        "mmc_daily_limit": 1000,
        "mmc_calls_today": 3,
    }
    data.update(extra)
    return data


class MmcService(ScriptedServer):
    def __init__(self, prefix=""):
        super().__init__()
        self.prefix = prefix.rstrip("/")
        self.anpr = [ok({"results": []})]
        self.usage = [ok({"mmc_daily_limit": 1000, "mmc_calls_today": 3, "mmc_remaining": 997})]

    # addresses
    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}{self.prefix}"

    @property
    def endpoint(self):
        return self.base + ANPR_PATH

    def script_for(self, request):
        if not request.path.startswith(self.prefix):
            return [{"status": 404}]
        path = request.path[len(self.prefix):]
        return {ANPR_PATH: self.anpr, USAGE_PATH: self.usage}.get(path, [{"status": 404}])
