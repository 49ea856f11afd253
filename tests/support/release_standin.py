"""A stand-in of llama.cpp's release listing and downloads, over a FileServer on
127.0.0.1, and builders of the archives it serves.

  rel = Releases(file_server)
  rel.latest("b1234")                          # the latest-release answer
  rel.publish("b1234", {"llama-b1234-bin-ubuntu-x64.tar.gz": tar_gz({...})})
  local._LLAMA_API_LATEST, local._LLAMA_DL_BASE = rel.api, rel.base

Archive members are given as {name: content}; content is bytes (a file, mode
0755), or a Member for links, devices, FIFOs and other modes.
"""
import io
import json
import stat
import tarfile
import time
import zipfile
from dataclasses import dataclass

API_PATH = "repos/ggml-org/llama.cpp/releases/latest"
DL_PATH = "ggml-org/llama.cpp/releases/download"


@dataclass
class Member:
    kind: str            # "file", "dir", "symlink", "hardlink", "chr", "fifo"
    data: bytes = b""
    target: str = ""     # of a link
    mode: int = 0o755


class Releases:
    def __init__(self, server):
        self.server = server

    @property
    def api(self):
        return self.server.url + API_PATH

    @property
    def base(self):
        return self.server.url + DL_PATH

    def latest(self, tag=None, raw=None):
        body = raw if raw is not None else json.dumps({"tag_name": tag, "assets": []}).encode()
        self.server.put(API_PATH, body)

    def publish(self, tag, assets):
        for name, data in assets.items():
            self.server.put(f"{DL_PATH}/{tag}/{name}", data)

    def asked(self):
        """Paths requested, without the leading slash."""
        return [p.lstrip("/") for _, p, _ in self.server.requests]


def _member(content):
    return content if isinstance(content, Member) else Member("file", content)


def tar_gz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, content in members.items():
            m = _member(content)
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            info.mode = m.mode
            kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                     "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}
            info.type = kinds[m.kind]
            info.linkname = m.target
            if m.kind == "file":
                info.size = len(m.data)
                tar.addfile(info, io.BytesIO(m.data))
            else:
                tar.addfile(info)
    return buf.getvalue()


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, content in members.items():
            m = _member(content)
            info = zipfile.ZipInfo(name)
            info.create_system = 3  # unix: the mode below is read
            if m.kind == "symlink":
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, m.target)
            elif m.kind == "dir":
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | m.mode) << 16
                z.writestr(info, m.data)
    return buf.getvalue()
