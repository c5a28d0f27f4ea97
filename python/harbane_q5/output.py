"""Writing sprites: palette PNGs, the manifest, the contact sheet, the staging folder that
makes a model's output appear whole or not at all, and the lock that keeps two runs out of
one output folder."""

from __future__ import annotations

import contextlib
import errno
import functools
import json
import math
import os
import re
import shutil
import signal
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from types import TracebackType
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
from PIL import Image

import _q5_renderer as q5

from .errors import PROG, ModelError, UserError
from .footprint import composite, sheet_spread

MANIFEST = "sprites.json"
# A manifest of 360 views is some 80 kB: a larger one is not the tool's, and is not read.
MANIFEST_LIMIT = 16 * 2**20
SHEET_BACKGROUND = (136, 136, 136)
SHEET_GAP = (112, 112, 112)
SHEET_PADDING = 4
SHEET_GAP_WIDTH = 2
# Small sheets are enlarged until their largest cell is about this many pixels.
SHEET_TARGET_CELL = 384
SHEET_MAX_SCALE = 8
# A contact sheet, or each page of one, is at most this large (16 Mpx, 48 MiB as RGB), so that
# its memory stays small beside the sprites it shows: one that would be larger is enlarged
# less, and one larger even at 1x is split into pages.
SHEET_MAX_SIDE = 16384
SHEET_MAX_PIXELS = 2**24
# The manifest's list of a paged sheet's files, the first being its "contact_sheet".
SHEET_PAGES = "contact_sheet_pages"
# Characters that would make a model's name more than one path segment, here or on Windows.
NAME_SEPARATORS = ("/", "\\", "\0")

_T = TypeVar("_T")


def palette_bytes() -> bytes:
    """All 768 palette values: with fewer, Pillow would lower the PNG's bit depth."""
    return np.asarray(q5.palette_rgb(), dtype=np.uint8).tobytes()


def sprite_image(result: dict[str, Any], palette: bytes | None = None) -> Image.Image:
    """The module's result as a palette image ('P'); index 0 is the transparent one."""
    pixels = np.ascontiguousarray(result["pixels"], dtype=np.uint8)
    image = Image.frombytes("P", (int(result["width"]), int(result["height"])), pixels.tobytes())
    image.putpalette(palette if palette is not None else palette_bytes())
    return image


def sheet_columns(widths: Sequence[int], height: int) -> int:
    """How many cells a row of the contact sheet holds: the count whose grid comes out
    closest to square, for cells of the given widths and one height."""
    count = len(widths)
    mean = sum(widths) / count

    def squareness(columns: int) -> float:
        return abs(math.log(columns * mean / (math.ceil(count / columns) * height)))

    return min(range(1, count + 1), key=squareness)


@dataclass(frozen=True)
class SheetLayout:
    """Where a contact sheet, or a page of it, puts its cells before it is enlarged: `rows` of
    indices into the cells, each column as wide as its widest cell and every row as high as
    the highest cell of the sheet (padding included)."""

    rows: Sequence[Sequence[int]]
    column_widths: list[int]
    cell_height: int

    @property
    def width(self) -> int:
        return sum(self.column_widths) + SHEET_GAP_WIDTH * (len(self.column_widths) + 1)

    @property
    def height(self) -> int:
        return len(self.rows) * (self.cell_height + SHEET_GAP_WIDTH) + SHEET_GAP_WIDTH


def _layout(widths: Sequence[int], cell_height: int,
            rows: Sequence[Sequence[int]]) -> SheetLayout:
    columns = max(len(row) for row in rows)
    column_widths = [max(widths[row[column]] for row in rows if column < len(row))
                     for column in range(columns)]
    return SheetLayout(rows, column_widths, cell_height)


def _fitting_scale(width: int, height: int) -> int:
    """The largest enlargement that keeps a sheet within the bounds; 0 when even 1x does not."""
    return min(SHEET_MAX_SIDE // max(width, height),
               math.isqrt(SHEET_MAX_PIXELS // (width * height)))


def sheet_pages(results: Sequence[dict[str, Any]],
                rows: Sequence[Sequence[int]] | None = None) -> tuple[list[SheetLayout], int]:
    """The contact sheet's layout and enlargement: all views in an about square grid, in order
    row by row (or in the given `rows` of indices into `results`), enlarged until the largest
    cell is about SHEET_TARGET_CELL pixels, less when the sheet would outgrow its bounds. A
    sheet past them even at 1x is split into pages at 1x: its rows cut into lines that fit
    the width and the lines into pages, each alike in length (a page holds one cell at
    least). The layout depends on the views' sizes only, so a model far from its origin gets
    no larger sheet."""
    widths = [int(r["width"]) + 2 * SHEET_PADDING for r in results]
    cell_height = max(int(r["height"]) for r in results) + 2 * SHEET_PADDING
    if rows is None:
        columns = sheet_columns(widths, cell_height)
        rows = [range(first, min(first + columns, len(results)))
                for first in range(0, len(results), columns)]
    whole = _layout(widths, cell_height, rows)
    fitting = _fitting_scale(whole.width, whole.height)
    if fitting:
        wanted = SHEET_TARGET_CELL // max(*whole.column_widths, cell_height)
        return [whole], max(1, min(SHEET_MAX_SCALE, wanted, fitting))
    return _paged(widths, cell_height, rows), 1


def _paged(widths: Sequence[int], cell_height: int,
           rows: Sequence[Sequence[int]]) -> list[SheetLayout]:
    """Pages at 1x within the bounds, found as if every cell were as wide as the widest."""
    gap = SHEET_GAP_WIDTH
    cell_step, line_step = max(widths) + gap, cell_height + gap
    per_line = min((SHEET_MAX_SIDE - gap) // cell_step,
                   (SHEET_MAX_PIXELS // (line_step + gap) - gap) // cell_step)
    lines = [line for row in rows for line in _even_parts(row, per_line)]
    page_width = max(len(line) for line in lines) * cell_step + gap
    per_page = min((SHEET_MAX_SIDE - gap) // line_step,
                   (SHEET_MAX_PIXELS // page_width - gap) // line_step)
    return [_layout(widths, cell_height, page) for page in _even_parts(lines, per_page)]


def _even_parts(items: Sequence[_T], most: int) -> list[Sequence[_T]]:
    """`items` in as few parts of at most `most` (at least one) as can be, alike in length."""
    size = math.ceil(len(items) / math.ceil(len(items) / max(1, most)))
    return [items[first:first + size] for first in range(0, len(items), size)]


def draw_sheet(results: Sequence[dict[str, Any]], layout: SheetLayout, scale: int,
               palette: bytes | None = None) -> Image.Image:
    """The cells of `layout` on a neutral background, each centred in its column and standing
    on its row's baseline, enlarged `scale` times by nearest neighbour."""
    raw = np.frombuffer(palette if palette is not None else palette_bytes(), np.uint8)
    rgb = raw.reshape(256, 3)
    gap, cell_h, column_widths = SHEET_GAP_WIDTH, layout.cell_height, layout.column_widths
    lefts = np.cumsum([gap] + [w + gap for w in column_widths])
    sheet = np.empty((layout.height, layout.width, 3), np.uint8)
    sheet[...] = SHEET_GAP
    for row, indices in enumerate(layout.rows):
        for column, index in enumerate(indices):
            top = gap + row * (cell_h + gap)
            left = int(lefts[column])
            sheet[top:top + cell_h, left:left + column_widths[column]] = SHEET_BACKGROUND
            pixels = np.asarray(results[index]["pixels"])
            y = top + cell_h - SHEET_PADDING - pixels.shape[0]
            x = left + (column_widths[column] - pixels.shape[1]) // 2
            region = sheet[y:y + pixels.shape[0], x:x + pixels.shape[1]]
            covered = pixels != 0
            region[covered] = rgb[pixels[covered]]
    image = Image.fromarray(sheet, "RGB")
    del sheet  # Pillow holds a copy: one fewer while it is enlarged
    if scale == 1:  # resizing would only copy it
        return image
    return image.resize((image.width * scale, image.height * scale), Image.Resampling.NEAREST)


def sheet_page_names(sheet: str, count: int) -> list[str]:
    """The files of a contact sheet of `count` pages: the sheet's own name, then <name>_2 ..."""
    path = PurePath(sheet)
    return [sheet, *(f"{path.stem}_{page}{path.suffix}" for page in range(2, count + 1))]


def sheet_cells(sprites: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """The contact sheet's cells: each sprite, or, for sprites of tiles, each view (at each
    zoom level, of each frame) with its tiles drawn in order at their offsets, moved slightly
    apart. A cell keeps its sprites' animation, frame, zoom level and view."""
    if not sprites or "tile" not in sprites[0]:
        return list(sprites)
    groups: dict[tuple[Any, ...], list[dict[str, Any]]] = {}
    for sprite in sprites:
        groups.setdefault(tuple(sprite.get(key) for key in _CELL_KEYS), []).append(sprite)
    return [dict(composite(tiles, [sheet_spread(tuple(t["tile"])) for t in tiles]),
                 **{key: tiles[0][key] for key in _CELL_KEYS if key in tiles[0]})
            for tiles in groups.values()]


# What tells the contact sheet's cells apart.
_CELL_KEYS = ("animation", "frame", "zoom", "view")


def sheet_rows(cells: Sequence[dict[str, Any]]) -> list[list[int]] | None:
    """The contact sheet's rows for sprites of animation frames: each animation's frames of
    one view (at one zoom level), in order (None for sprites of no animation: the sheet lays
    them out)."""
    if not cells or "animation" not in cells[0]:
        return None
    rows: dict[tuple[Any, ...], list[int]] = {}
    for index, cell in enumerate(cells):
        rows.setdefault((cell["animation"], cell.get("zoom"), cell["view"]), []).append(index)
    return list(rows.values())


def write_sprites(folder: Path, images: Sequence[npt.NDArray[np.uint8]],
                  manifest: dict[str, Any]) -> None:
    """One model's PNGs (named by the manifest's entries), contact sheet and manifest into
    `folder`; the manifest written lists the pages of a sheet split into pages. Raises
    ValueError for a file name that is not one plain path segment: whatever the manifest
    holds, nothing is written outside `folder`."""
    for name in [*(entry["file"] for entry in manifest["sprites"]), manifest["contact_sheet"]]:
        problem = output_name_problem(name) if isinstance(name, str) else "it is not a string"
        if problem is not None:
            raise ValueError(f"{name!r} cannot name a sprite file ({problem})")
    palette = palette_bytes()
    views = [dict(entry, pixels=image) for entry, image in zip(manifest["sprites"], images,
                                                               strict=True)]
    for view in views:
        sprite_image(view, palette).save(folder / view["file"], transparency=0)
    cells = sheet_cells(views)
    pages = write_contact_sheet(folder, manifest["contact_sheet"], cells, palette)
    if len(pages) > 1:
        manifest = _with_sheet_pages(manifest, pages)
    # A number that is no JSON number (an infinite time) is an error here, not a broken file.
    (folder / MANIFEST).write_text(json.dumps(manifest, indent=2, allow_nan=False) + "\n",
                                   encoding="utf-8")


def write_contact_sheet(folder: Path, sheet: str, cells: Sequence[dict[str, Any]],
                        palette: bytes) -> list[str]:
    """Writes the contact sheet of `cells` as `sheet` in `folder`, or its pages as `sheet` and
    the names after it, one page at a time; returns the names written."""
    layouts, scale = sheet_pages(cells, sheet_rows(cells))
    names = sheet_page_names(sheet, len(layouts))
    for name, layout in zip(names, layouts, strict=True):
        draw_sheet(cells, layout, scale, palette).save(folder / name)
    return names


def _with_sheet_pages(manifest: dict[str, Any], pages: list[str]) -> dict[str, Any]:
    """The manifest with the sheet's pages listed right after its first."""
    placed: dict[str, Any] = {}
    for key, value in manifest.items():
        placed[key] = value
        if key == "contact_sheet":
            placed[SHEET_PAGES] = pages
    return placed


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
