"""Checks on the files the tool reads (model files, the files they refer to, configurations)
before it opens them."""

from __future__ import annotations

import stat
from pathlib import Path

NOT_REGULAR = {stat.S_IFIFO: "a named pipe", stat.S_IFCHR: "a device", stat.S_IFBLK: "a device",
               stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder"}


def irregular_kind(path: Path) -> str | None:
    """What `path` is when it is not a regular file ("a named pipe", ...), else None. Reading
    a pipe or a device could wait forever or never end, so such files are never opened."""
    mode = path.stat().st_mode
    return None if stat.S_ISREG(mode) else NOT_REGULAR.get(stat.S_IFMT(mode), "not a file")
