"""The user's files read safely: only regular files (a pipe or a device could block or never
end), and none larger than a bound for its kind, checked before a byte is read; and a model
file with the files it refers to, read into memory (`ModelFiles`)."""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import os
import re
import stat
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any

from .errors import ModelError

NOT_REGULAR = {stat.S_IFIFO: "a named pipe", stat.S_IFCHR: "a device", stat.S_IFBLK: "a device",
               stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder"}

MIB = 1 << 20
# The largest file of each kind that is read: far beyond real assets, small enough that
# reading one cannot exhaust the machine.
SIZE_LIMITS = {
    "model": 1024 * MIB,
    "buffer": 1024 * MIB,
    "texture": 256 * MIB,
    "material library": 64 * MIB,
}
# Names in messages are cut to this many characters: a file may name a file at any length.
SHOWN_NAME = 80


def irregular_kind(path: Path) -> str | None:
    """What `path` is when it is not a regular file ("a named pipe", ...), else None. Reading
    a pipe or a device could wait forever or never end, so such files are never opened."""
    mode = path.stat().st_mode
    return None if stat.S_ISREG(mode) else NOT_REGULAR.get(stat.S_IFMT(mode), "not a file")


def shown_name(name: str, quoted: bool = True) -> str:
    """A file name as messages show it: control characters escaped and long names cut, so
    that a message stays one short line; quoted unless `quoted` is off and the name is plain."""
    if not quoted and name.isprintable() and len(name) <= SHOWN_NAME:
        return name
    text = repr(name)
    return text if len(text) <= SHOWN_NAME else text[:SHOWN_NAME - 4] + "...'"


def size_text(size: int) -> str:
    for unit, factor in (("GB", 1 << 30), ("MB", MIB), ("KB", 1 << 10)):
        if size >= factor:
            return f"{size / factor:.1f} {unit}"
    return f"{size} bytes"


def read_bounded(path: Path, kind: str, name: str) -> bytes:
    """The bytes of a regular file no larger than the bound for its `kind`; `name` is how the
    message calls it. Raises ModelError otherwise, and OSError when it cannot be read."""
    limit = SIZE_LIMITS[kind]
    with open(path, "rb", opener=lambda p, flags: os.open(p, flags | os.O_NONBLOCK)) as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode):
            found = NOT_REGULAR.get(stat.S_IFMT(info.st_mode), "not a file")
            raise ModelError(f"{name} is {found}, not a regular file")
        if info.st_size > limit:
            raise ModelError(f"{name} is {size_text(info.st_size)}, more than the "
                             f"{size_text(limit)} a {kind} file may be")
        # A file that grows while it is read stops at the bound all the same.
        data = file.read(limit + 1)
    if len(data) > limit:
        raise ModelError(f"{name} grew past the {size_text(limit)} a {kind} file may be")
    return data


@dataclass(frozen=True)
class ModelFiles:
    """A model file and the files it refers to, read into memory: all that loading it needs,
    so that it loads alike in this process and on another machine."""

    path: str  # as the user gave it: messages name the model by it
    data: bytes
    # Each referenced file by the name the model file gives it; None when it was not found.
    references: dict[str, bytes | None] = field(default_factory=dict)
    # What reading found the references in (a glTF file's parse, an OBJ's scan), so that
    # loading need not parse it again; each reader knows its own kind.
    parsed: object = field(default=None, compare=False, repr=False)
    # Warnings about how referenced files were found.
    notes: tuple[str, ...] = ()

    @property
    def name(self) -> str:
        return PurePath(self.path).name

    @functools.cached_property
    def digest(self) -> str:
        """A hash of every byte loading reads and of the names it reads them by."""
        digest = hashlib.sha256()

        def add(part: bytes) -> None:
            digest.update(len(part).to_bytes(8, "little") + part)

        add(self.name.encode())
        add(self.data)
        for name, data in sorted(self.references.items()):
            add(name.encode())
            add(b"-" if data is None else b"+" + data)
        return digest.hexdigest()

    @functools.cached_property
    def memo(self) -> dict[Any, Any]:
        """What loading made of the files and may need again in this process (a glTF file's
        document and rig), kept with them; a copy sent elsewhere makes its own."""
        return {}

    def __reduce__(self) -> tuple[Any, ...]:
        # What reading parsed comes from the bytes and may hold views of them, which pickle
        # refuses (a GLB's binary chunk): a copy sent elsewhere parses again.
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        return _unpickled, (type(self), {**fields, "parsed": None})


def _unpickled(kind: type[ModelFiles], fields: dict[str, Any]) -> ModelFiles:
    return kind(**fields)


# Characters that would make a model's name more than one path segment, here or on Windows.
NAME_SEPARATORS = ("/", "\\", "\0")


def output_name_problem(name: str) -> str | None:
    """Why `name` cannot be the folder of a model's sprites, or None when it can: it must be
    one plain path segment, and names starting with '.' are the tool's working files."""
    if not name:
        return "it is empty"
    if name.startswith("."):
        return "it starts with '.'"
    for separator in NAME_SEPARATORS:
        if separator in name:
            return f"it contains {separator!r}"
    return None


def natural_key(text: str) -> list[tuple[int, int | str]]:
    """Sorts names with numbers in them by the numbers' values: walk_2 before walk_10."""
    return [(0, int(part)) if part.isdigit() else (1, part.lower())
            for part in re.split(r"(\d+)", text) if part]
