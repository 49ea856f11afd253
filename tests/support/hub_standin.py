"""A stand-in of the hub client package `huggingface_hub` for tests that must not
reach any hub: `hub_module(default_endpoint)` returns a module whose
`hf_hub_download(repo_id, filename, revision, local_dir, endpoint=None)` GETs
{endpoint}/{repo_id}/resolve/{revision}/{filename} (the module's ENDPOINT when
no endpoint is given) from a loopback server and writes local_dir/filename,
raising on an HTTP error as the real client does. Each call is recorded in
`calls` with its arguments and the HF_ENDPOINT variable seen during the call.
"""
import os
import types
import urllib.request
from pathlib import Path


def hub_module(default_endpoint):
    mod = types.ModuleType("huggingface_hub")
    mod.ENDPOINT = default_endpoint
    mod.calls = []

    def hf_hub_download(repo_id, filename, revision=None, local_dir=None, endpoint=None, **kw):
        mod.calls.append({"repo_id": repo_id, "filename": filename, "revision": revision,
                          "local_dir": local_dir, "endpoint": endpoint, "extra": kw,
                          "env": os.environ.get("HF_ENDPOINT")})
        url = f"{endpoint or mod.ENDPOINT}/{repo_id}/resolve/{revision}/{filename}"
        with urllib.request.urlopen(url, timeout=10) as r:
            data = r.read()
        out = Path(local_dir) / filename
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(data)
        return str(out)

    mod.hf_hub_download = hf_hub_download
    return mod
