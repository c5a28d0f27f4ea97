"""Writing sprites: palette PNGs, the manifest, the contact sheet, the staging folder that
makes a model's output appear whole or not at all, and the lock that keeps two runs out of
one output folder."""

from __future__ import annotations

import contextlib
import fcntl
import json
import math
import os
import shutil
import signal
import tempfile
import threading
from collections.abc import Iterator, Sequence
from pathlib import Path
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

import _q5_renderer as q5

from .errors import PROG, ModelError, UserError
from .footprint import composite, sheet_spread

MANIFEST = "sprites.json"
SHEET_BACKGROUND = (136, 136, 136)
SHEET_GAP = (112, 112, 112)
SHEET_PADDING = 4
SHEET_GAP_WIDTH = 2
# Small sheets are enlarged until their largest cell is about this many pixels.
SHEET_TARGET_CELL = 384
SHEET_MAX_SCALE = 8
# Characters that would make a model's name more than one path segment, here or on Windows.
NAME_SEPARATORS = ("/", "\\", "\0")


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


def contact_sheet(results: Sequence[dict[str, Any]], palette: bytes | None = None,
                  scale: int | None = None) -> Image.Image:
    """All views in an about square grid on a neutral background, in order row by row, each
    centred in its column and standing on its row's baseline, enlarged by nearest neighbour.
    The layout depends on the views' sizes only, so a model far from its origin gets no
    larger sheet."""
    raw = np.frombuffer(palette if palette is not None else palette_bytes(), np.uint8)
    rgb = raw.reshape(256, 3)
    widths = [int(r["width"]) + 2 * SHEET_PADDING for r in results]
    cell_h = max(int(r["height"]) for r in results) + 2 * SHEET_PADDING
    columns = sheet_columns(widths, cell_h)
    rows = math.ceil(len(results) / columns)
    column_widths = [max(widths[i::columns]) for i in range(columns)]
    if scale is None:
        scale = max(1, min(SHEET_MAX_SCALE, SHEET_TARGET_CELL // max(*column_widths, cell_h)))
    gap = SHEET_GAP_WIDTH
    lefts = np.cumsum([gap] + [w + gap for w in column_widths])
    sheet = np.empty((rows * (cell_h + gap) + gap, int(lefts[-1]), 3), np.uint8)
    sheet[...] = SHEET_GAP
    for index, result in enumerate(results):
        row, column = divmod(index, columns)
        top = gap + row * (cell_h + gap)
        left = int(lefts[column])
        sheet[top:top + cell_h, left:left + column_widths[column]] = SHEET_BACKGROUND
        pixels = np.asarray(result["pixels"])
        y = top + cell_h - SHEET_PADDING - pixels.shape[0]
        x = left + (column_widths[column] - pixels.shape[1]) // 2
        region = sheet[y:y + pixels.shape[0], x:x + pixels.shape[1]]
        covered = pixels != 0
        region[covered] = rgb[pixels[covered]]
    image = Image.fromarray(sheet, "RGB")
    return image.resize((image.width * scale, image.height * scale), Image.Resampling.NEAREST)


def sheet_cells(sprites: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """The contact sheet's cells: each sprite, or, for sprites of tiles, each view (at each
    zoom level) with its tiles drawn in order at their offsets, moved slightly apart."""
    if not sprites or "tile" not in sprites[0]:
        return list(sprites)
    groups: dict[tuple[Any, Any], list[dict[str, Any]]] = {}
    for sprite in sprites:
        groups.setdefault((sprite.get("zoom"), sprite["view"]), []).append(sprite)
    return [composite(tiles, [sheet_spread(tuple(t["tile"])) for t in tiles])
            for tiles in groups.values()]


def write_sprites(folder: Path, images: Sequence[npt.NDArray[np.uint8]],
                  manifest: dict[str, Any]) -> None:
    """One model's PNGs (named by the manifest's entries), contact sheet and manifest into
    `folder`."""
    palette = palette_bytes()
    views = [dict(entry, pixels=image) for entry, image in zip(manifest["sprites"], images,
                                                               strict=True)]
    for view in views:
        sprite_image(view, palette).save(folder / view["file"], transparency=0)
    contact_sheet(sheet_cells(views), palette).save(folder / manifest["contact_sheet"])
    (folder / MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")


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


def previous_output_problem(folder: Path, model: str) -> str | None:
    """Why `folder` is not what an earlier run wrote for `model`, or None when it is: a real
    folder whose manifest names that model and which holds nothing but the manifest's files.
    Only such a folder may be replaced; anything else may hold the user's own files."""
    if folder.is_symlink() or not folder.is_dir():
        return "exists and is not a folder"
    manifest = _manifest(folder)
    if manifest is None:
        return f"exists and has no {MANIFEST} of {PROG}"
    if manifest["model"] != model:
        return f"holds the sprites of {manifest['model']!r}, not of {model!r}"
    written = _written(manifest)
    for entry in folder.iterdir():
        if entry.name not in written or entry.is_symlink() or not entry.is_file():
            return f"holds {entry.name!r}, which {PROG} did not write"
    return None


def complete_output(folder: Path, model: str) -> dict[str, Any] | None:
    """The manifest of an earlier output of `model` in `folder` that has every file it lists,
    or None when there is none."""
    if previous_output_problem(folder, model) is not None:
        return None
    manifest = _manifest(folder)
    if manifest is None or not all((folder / name).is_file() for name in _written(manifest)):
        return None
    return manifest


def _manifest(folder: Path) -> dict[str, Any] | None:
    """A folder's manifest when it is one the tool wrote (its model and files named)."""
    try:
        manifest = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))
        _written(manifest)
        if not isinstance(manifest["model"], str):
            return None
    except (OSError, ValueError, TypeError, KeyError):
        return None
    return manifest if isinstance(manifest, dict) else None


def _written(manifest: dict[str, Any]) -> set[str]:
    atlas = manifest.get("atlas", {})
    return {MANIFEST, manifest["contact_sheet"], *(sprite["file"] for sprite in manifest["sprites"]),
            *(page["file"] for page in atlas.get("pages", [])), *atlas.get("files", [])}


def check_replaceable(target: Path, model: str) -> bool:
    """Whether something is at `target`; raises ModelError when it is anything but an earlier
    output of `model`, which alone may be replaced."""
    if not (target.exists() or target.is_symlink()):
        return False
    problem = previous_output_problem(target, model)
    if problem is not None:
        raise ModelError(f"{target}: {problem}; move it away or choose another output folder")
    return True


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
    the model: an existing `target` is replaced only when it is that model's earlier output."""

    def __init__(self, target: Path, model: str) -> None:
        self.target = target
        self.model = model
        target.parent.mkdir(parents=True, exist_ok=True)
        self.path = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".partial",
                                          dir=target.parent))
        # mkdtemp makes the folder private; the result should get the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        self.path.chmod(0o777 & ~umask)
        self._committed = False

    def commit(self) -> None:
        old = None
        if check_replaceable(self.target, self.model):
            old = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.", suffix=".old",
                                        dir=self.target.parent))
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
