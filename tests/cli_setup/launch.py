"""Runs ov-anpr as `python -m orvane_anpr` does, after pointing the on-device
engine at loopback stand-ins:

  ENGINE_OVERRIDES  JSON object of engine module attributes to set first
                    (addresses of the release listing, the mirror, the store)
  HUB_STANDIN       default endpoint of a stand-in hub client module; without
                    it the hub client cannot be imported
  HIDE_ENGINE       set: the engine module cannot be imported
"""
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from orvane_anpr import orvane_anpr_mmc_local as engine  # noqa: E402

for name, value in json.loads(os.environ.get("ENGINE_OVERRIDES", "{}")).items():
    setattr(engine, name, value)

if os.environ.get("HUB_STANDIN"):
    from tests.support.hub_standin import hub_module

    sys.modules["huggingface_hub"] = hub_module(os.environ["HUB_STANDIN"])
else:
    sys.modules["huggingface_hub"] = None

if os.environ.get("HIDE_ENGINE"):
    sys.modules["orvane_anpr.orvane_anpr_mmc_local"] = None

from orvane_anpr.orvane_anpr_cli import main  # noqa: E402

sys.exit(main())
