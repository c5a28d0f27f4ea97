"""The output folder: a model's output written through a staging folder so that it appears
whole or not at all, what killed runs left tidied, earlier outputs read and checked, and the
lock that keeps two runs out of one output folder."""

from __future__ import annotations

import contextlib
import errno
import functools
import json
import os
import re
import shutil
import signal
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from types import TracebackType
from typing import Any

from ..errors import PROG, ModelError, UserError
from ..files import output_name_problem
from ..sprites.export import write_atlas
from ..sprites.images import SHEET_PAGES, write_sprites
from ..sprites.making import SpriteSet
from ..sprites.manifest import all_strings
from ..sprites.names import MANIFEST, MANIFEST_LIMIT
from ..sprites.settings import SpriteSettings


class NotOwnOutput(Exception):
    """A folder is not an earlier output of the model, which alone the tool may replace or
    remove; the message says why, as the predicate of a sentence about the folder."""


def earlier_output(folder: Path, model: str, model_path: str | None) -> dict[str, Any]:
    """The manifest of `folder` when it is what an earlier run wrote for `model` (from the
    model file at `model_path`, as seen from the output folder; a manifest that does not record
    it matches any): a real folder whose manifest names that model and which holds nothing but
    the manifest's files. Raises NotOwnOutput otherwise: anything else may hold the user's
    own files."""
    if folder.is_symlink() or not folder.is_dir():
        raise NotOwnOutput("exists and is not a folder")
    manifest = _manifest(folder)
    if manifest["model"] != model:
        raise NotOwnOutput(f"holds the sprites of {manifest['model']!r}, not of {model!r}")
    recorded = manifest.get("model_path")
    if recorded is not None and recorded != model_path:
        raise NotOwnOutput(f"holds the sprites of another {model}: {recorded!r} as seen from "
                           "the output folder")
    written = _written(manifest)
    for entry in folder.iterdir():
        if entry.name not in written or entry.is_symlink() or not entry.is_file():
            raise NotOwnOutput(f"holds {entry.name!r}, which {PROG} did not write")
    return manifest


def complete_output(folder: Path, model: str,
                    model_path: str | None = None) -> dict[str, Any] | None:
    """The manifest of an earlier output of `model` in `folder` that has every file it lists,
    or None when there is none."""
    try:
        manifest = earlier_output(folder, model, model_path)
    except NotOwnOutput:
        return None
    if not all((folder / name).is_file() for name in _written(manifest)):
        return None
    return manifest


def read_regular(path: Path, limit: int, whole: bool = True) -> bytes:
    """The bytes of a file the tool wrote, or may have: opened without following a symbolic
    link and without waiting, and read only when it is a regular file: a named pipe would
    block the run and a device never end. With `whole`, the file must hold at most `limit`
    bytes; otherwise its first `limit` bytes are read. Raises NotOwnOutput (saying what the
    file is) for anything else, OSError when it cannot be read."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise NotOwnOutput("is a symbolic link") from None
        raise
    with os.fdopen(descriptor, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise NotOwnOutput("is not a regular file")
        if not whole:
            return file.read(limit)
        # A file that grows after fstat is still read no further than one byte past `limit`.
        data = file.read(limit + 1) if info.st_size <= limit else b""
    if info.st_size > limit or len(data) > limit:
        raise NotOwnOutput(f"is larger than {limit // 2**20} MiB, more than {PROG} writes")
    return data


def read_own_file(path: Path, limit: int) -> bytes:
    """The bytes of a file that an earlier run wrote into the output folder (see
    `read_regular`); what is wrong with it is said of the folder that holds it."""
    try:
        return read_regular(path, limit)
    except NotOwnOutput as problem:
        raise NotOwnOutput(f"has a {path.name} that {problem}") from None


def _manifest(folder: Path) -> dict[str, Any]:
    """A folder's manifest when it is one the tool wrote (its model and files named)."""
    try:
        manifest = json.loads(read_own_file(folder / MANIFEST, MANIFEST_LIMIT).decode("utf-8"))
        if not isinstance(manifest, dict) or not isinstance(manifest["model"], str):
            raise TypeError
        _written(manifest)
    except (OSError, ValueError, TypeError, KeyError):
        raise NotOwnOutput(f"exists and has no {MANIFEST} of {PROG}") from None
    return manifest


def _written(manifest: dict[str, Any]) -> set[str]:
    atlas = manifest.get("atlas", {})
    if not isinstance(atlas, dict):
        raise TypeError("the atlas is not an object")
    pages = manifest.get(SHEET_PAGES, [])
    if not isinstance(pages, list) or not all(isinstance(page, str) for page in pages):
        raise TypeError("the contact sheet's pages are not a list of names")
    return {MANIFEST, manifest["contact_sheet"], *pages,
            *(sprite["file"] for sprite in manifest["sprites"]),
            *(page["file"] for page in atlas.get("pages", [])), *atlas.get("files", [])}


def check_replaceable(target: Path, model: str, model_path: str | None = None) -> bool:
    """Whether something is at `target`; raises ModelError when it is anything but an earlier
    output of `model` (see `earlier_output`), which alone may be replaced."""
    if not (target.exists() or target.is_symlink()):
        return False
    try:
        earlier_output(target, model, model_path)
    except NotOwnOutput as problem:
        raise ModelError(f"{target}: {problem}; move it away or choose another output "
                         "folder") from None
    return True


# Staging keeps its folders beside the target, named .<target>.<8 random characters>.<kind>:
# the new output while it is written (partial) and the earlier one during a commit (old).
PARTIAL, OLD = "partial", "old"
# tempfile's random part is 8 of lower-case letters, digits and '_'.
LEFTOVER_NAME = re.compile(rf"\.(?P<target>.+)\.[a-z0-9_]{{8}}\.(?P<kind>{PARTIAL}|{OLD})")


def _beside(target: Path, kind: str) -> Path:
    return Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=f".{kind}",
                                 dir=target.parent))


@dataclass
class Leftovers:
    """The folders that Staging left in an output folder when a run was killed, by the name
    of the folder they belong to, the newest first."""

    old: dict[str, list[Path]] = field(default_factory=dict)
    partial: dict[str, list[Path]] = field(default_factory=dict)

    @classmethod
    def of(cls, output: Path) -> Leftovers:
        found = cls()
        for entry in output.iterdir():
            match = LEFTOVER_NAME.fullmatch(entry.name)
            if match is not None:
                by_target = found.old if match["kind"] == OLD else found.partial
                by_target.setdefault(match["target"], []).append(entry)
        for folders in [*found.old.values(), *found.partial.values()]:
            folders.sort(key=lambda folder: folder.lstat().st_mtime_ns, reverse=True)
        return found


def recover_leftovers(target: Path, model: str, model_path: str | None = None,
                      leftovers: Leftovers | None = None) -> list[str]:
    """Tidies what a killed run left beside `target` of the output of `model` (found anew
    unless `leftovers` of the output folder are given) and returns a note on each leftover.
    An earlier output moved aside by a commit is put back when `target` is missing, or removed
    when `target` is a complete output of the model; an unfinished output is removed. A
    leftover that is not recognisably the model's is left alone."""
    if leftovers is None:
        leftovers = Leftovers.of(target.parent)
    notes = []
    for old in leftovers.old.get(target.name, []):
        problem = _leftover_problem(old, model, model_path)
        if problem is not None:
            notes.append(f"left {old} alone: it {problem}")
        elif complete_output(old, model, model_path) is None:
            # Only a commit's clean-up, which the new output had already replaced, cuts one short.
            notes.append(_tidied(old, functools.partial(shutil.rmtree, old),
                                 f"removed {old}, the rest of an earlier output a killed run "
                                 "was removing"))
        elif not (target.exists() or target.is_symlink()):
            notes.append(_tidied(old, functools.partial(old.rename, target),
                                 f"put back its earlier output from {old}, where a killed run "
                                 "left it"))
        elif complete_output(target, model, model_path) is not None:
            notes.append(_tidied(old, functools.partial(shutil.rmtree, old),
                                 f"removed {old}, an earlier output a killed run left"))
        else:
            notes.append(f"left {old} alone: {target} is not a complete output of {model}")
    for partial in leftovers.partial.get(target.name, []):
        problem = _leftover_problem(partial, model, model_path)
        if problem is not None:
            notes.append(f"left {partial} alone: it {problem}")
        else:
            notes.append(_tidied(partial, functools.partial(shutil.rmtree, partial),
                                 f"removed {partial}, an output a killed run left before "
                                 "putting it in place"))
    return notes


def _leftover_problem(folder: Path, model: str, model_path: str | None) -> str | None:
    """Why `folder` is not a leftover of the model's output, or None when it is: an output
    of the model, or one cut short while it was written or removed (no manifest, nothing but
    files named as the model's sprites)."""
    try:
        earlier_output(folder, model, model_path)
        return None
    except NotOwnOutput as problem:
        if folder.is_symlink() or not folder.is_dir() or os.path.lexists(folder / MANIFEST):
            return str(problem)
    sprite = re.compile(rf"{re.escape(PurePath(model).stem)}_(\d+|sheet(_\d+)?)\.png")
    for entry in folder.iterdir():
        if not sprite.fullmatch(entry.name) or entry.is_symlink() or not entry.is_file():
            return f"holds {entry.name!r}, which {PROG} did not write"
    return None


def _tidied(leftover: Path, action: Callable[[], object], done: str) -> str:
    try:
        with interrupts_deferred():
            action()
    except OSError as error:
        return f"cannot tidy {leftover}, which a killed run left: {error.strerror or error}"
    return done


@contextlib.contextmanager
def interrupts_deferred() -> Iterator[None]:
    """Holds back Ctrl-C until the block is done, so that a rename pair or a clean-up is never
    cut in half. Only the main thread receives Python's signals; elsewhere nothing is needed."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield
        return
    caught: list[int] = []
    signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            signal.raise_signal(signal.SIGINT)


class Staging:
    """A temporary folder beside `target` that replaces it on commit and vanishes otherwise,
    so a failed model never leaves half its files behind. `model` is what the manifest calls
    the model and `model_path` where its file is: an existing `target` is replaced only when it
    is that model's earlier output. A run killed meanwhile leaves folders that
    `recover_leftovers` recognises."""

    def __init__(self, target: Path, model: str, model_path: str | None = None) -> None:
        self.target = target
        self.model = model
        self.model_path = model_path
        target.parent.mkdir(parents=True, exist_ok=True)
        self.path = _beside(target, PARTIAL)
        # mkdtemp makes the folder private; the result should get the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        self.path.chmod(0o777 & ~umask)
        self._committed = False

    def commit(self) -> None:
        old = None
        if check_replaceable(self.target, self.model, self.model_path):
            old = _beside(self.target, OLD)
            old.rmdir()
        with interrupts_deferred():
            if old is not None:
                self.target.rename(old)
            self.path.rename(self.target)
            self._committed = True
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)

    def discard(self) -> None:
        if not self._committed:
            with interrupts_deferred():
                shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self) -> Staging:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.discard()


def check_writable(folder: Path) -> None:
    """Raises OSError when no model's output could be written into `folder`; found out by
    making and removing a folder there, as staging does."""
    Path(tempfile.mkdtemp(prefix=".probe.", suffix=".partial", dir=folder)).rmdir()


# Output folders whose lock this process holds, by device and inode: the descriptor holding
# it and how many holders share it. A process that holds the lock already, over a whole batch
# say, takes it again at once; the last holder to leave releases it.
_held: dict[tuple[int, int], list[int]] = {}
_held_guard = threading.Lock()


@contextlib.contextmanager
def output_lock(folder: Path) -> Iterator[None]:
    """Holds an exclusive lock on the output folder itself (no lock file is left behind), so
    that a second run writing to the same folder stops at once with a clear message."""
    try:
        import fcntl  # POSIX only: imported here, so that the package imports without it
    except ImportError:
        raise UserError(f"{folder}: this system cannot lock the output folder (Python has no "
                        "fcntl here)") from None
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    info = os.fstat(descriptor)
    key = (info.st_dev, info.st_ino)
    with _held_guard:
        if key in _held:
            _held[key][1] += 1
            os.close(descriptor)
        else:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(descriptor)
                raise UserError(f"{folder}: another {PROG} run is writing to this folder; "
                                "wait for it to finish or choose another output folder") from None
            except OSError:
                pass  # a file system without locks (some network mounts): run unlocked
            _held[key] = [descriptor, 1]
    try:
        yield
    finally:
        with _held_guard:
            _held[key][1] -= 1
            if not _held[key][1]:
                os.close(_held.pop(key)[0])  # which releases the lock


def write_sprite_set(sprites: SpriteSet, target: Path) -> Path:
    """Writes the sprite set into the folder `target` (made inside its parent, the output
    folder), which appears only when it is complete and replaces only an earlier output of
    the same model; returns the contact sheet's path. Holds the output folder's lock while it
    writes. Raises ModelError when `target` cannot take the model's sprites, OSError when
    writing fails; either way nothing is left behind."""
    problem = output_name_problem(target.name)
    if problem is not None:
        raise ModelError(f"{target.name!r} cannot name an output folder ({problem})")
    target.parent.mkdir(parents=True, exist_ok=True)
    with output_lock(target.parent), Staging(target, sprites.model,
                                             sprites.model_path) as staging:
        write_sprites(staging.path, sprites.images, sprites.manifest)
        if "atlas" in sprites.manifest:
            write_atlas(staging.path, sprites.images, sprites.manifest)
        staging.commit()
    sheet: str = sprites.manifest["contact_sheet"]
    return target / sheet


def up_to_date(target: Path, model: str, input_hash: str, settings: SpriteSettings,
               model_path: str | None = None) -> dict[str, Any] | None:
    """The manifest of a complete earlier output of the model in `target` that was made from
    the same input (`input_hash`), from the model file at the same `model_path` (as seen
    from the output folder) and with the same settings, or None when the model must be
    rendered. An output whose manifest records no path (older versions wrote none) is
    rendered again when the model has one."""
    manifest = complete_output(target, model, model_path)
    if (manifest is None or manifest.get("input_hash") != input_hash
            or manifest.get("model_path") != model_path):
        return None
    if not all_strings(manifest.get("materials")) or not all_strings(manifest.get("warnings", [])):
        return None
    return (manifest if manifest.get("settings_hash") == settings.digest(manifest["materials"])
            else None)
