"""Results that come back from wherever a batch renders, checked as data before anything is
written: the client rebuilds each sprite set from plain values that match what it asked for,
so that a worker (broken, of another version, or hostile) cannot choose where files go.

A result arrives unpickled, and unpickling can run code: a cluster must be trusted for that
reason alone (see docs/cluster.md); this check is about results that are merely wrong."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..files import ModelFiles
from ..formats.frames import FileSequence
from ..palette import MAX_GAPS
from ..render.sizing import MODULE_LIMIT
from ..sprites.making import SpriteSet
from ..sprites.manifest import Placement, sprite_manifest

if TYPE_CHECKING:  # batches import this module
    from .jobs import Task

# What a result may hold, well beyond anything a real model gives; a result beyond these is
# refused rather than written or printed.
SPRITE_SIDES = range(1, MODULE_LIMIT + 1)
OFFSETS = range(-(1 << 15), 1 << 15)  # the module's offsets are signed 16-bit numbers
MAX_WARNINGS = 1000
MAX_MATERIALS = 1 << 16
MAX_TEXT = 4096  # characters of a warning or a material name
LEVELS = range(256)  # of an sRGB channel
PALETTE_INDICES = range(256)
GAP_FIELDS = ("color", "share", "becomes", "index", "delta_e")
# Characters of a worker's value that a message shows.
SHOWN = 60


def checked_sprite_set(sprites: object, task: Task) -> SpriteSet:
    """The sprite set an executor returned for `task`, rebuilt here from plain values that
    match what the task asked for. The model's name, the file names and all else the task
    decides come from the task, never from the result, so a worker (broken, of another
    version, or hostile) cannot choose where files are written. Raises the model's one-line
    ModelError when the result does not match."""
    try:
        return _rebuilt(sprites, task)
    except _Invalid as problem:
        raise ModelError(f"{task.label}: the worker's result is not valid: {problem}") from None


class _Invalid(Exception):
    """What is wrong with a result."""


def _rebuilt(sprites: object, task: Task) -> SpriteSet:
    # The exact class only: a subclass could run code of its own on every attribute read.
    parts = vars(_exact(sprites, SpriteSet, "the result"))
    manifest = _exact(parts.get("manifest"), dict, "manifest")
    if not all(type(key) is str for key in manifest):
        raise _Invalid("manifest has a field whose name is not a string")
    settings = task.settings
    placements = _placements(manifest.get("sprites"), task.sprites)
    materials = _materials(manifest.get("materials"))
    upt = settings.upt if settings.size is None else _upt(manifest.get("upt"))
    input_hash = (task.source.digest if isinstance(task.source, ModelFiles | FileSequence)
                  else None)
    warnings = _warnings(parts.get("warnings"))
    gaps = _palette_gaps(manifest.get("palette_gaps"))
    try:
        expected = sprite_manifest(task.name, settings, upt, materials, input_hash, placements,
                                   task.model_path, warnings, task.plan,
                                   None if task.plan is None or task.share == (0, 1)
                                   else task.plan.share(*task.share), gaps)
    except ModelError as error:  # sprites larger than an atlas page, which rendering refuses
        raise _Invalid(str(error)) from None
    difference = _difference(manifest, expected, "manifest")
    if difference is not None:
        raise _Invalid(difference)
    return SpriteSet(_images(parts.get("images"), placements), expected, warnings,
                     _warnings(parts.get("notes"), "note"))


def _exact(value: Any, kind: type, where: str) -> Any:
    if type(value) is not kind:
        raise _Invalid(f"{where} is of type {type(value).__name__}, not {kind.__name__}")
    return value


def _whole(value: Any, bounds: range, where: str) -> int:
    if type(value) is not int or value not in bounds:
        shown = _shown(value) if type(value) is int else f"of type {type(value).__name__}"
        raise _Invalid(f"{where} is {shown}, not a whole number from {bounds.start} to "
                       f"{bounds.stop - 1}")
    return value


def _text(value: Any, where: str) -> str:
    if type(value) is not str or len(value) > MAX_TEXT:
        raise _Invalid(f"{where} is not a string of at most {MAX_TEXT} characters")
    return value


def _placements(entries: Any, count: int) -> list[Placement]:
    """Each sprite's size and offsets from the manifest's entries, one per sprite asked for
    (a view, at each zoom level, of each tile)."""
    where = "manifest['sprites']"
    entries = _exact(entries, list, where)
    if len(entries) != count:
        raise _Invalid(f"{where} has a length of {len(entries)}, not {count}")
    placements = []
    for view, entry in enumerate(entries):
        entry = _exact(entry, dict, f"{where}[{view}]")
        width, height = (_whole(entry.get(key), SPRITE_SIDES, f"{where}[{view}][{key!r}]")
                         for key in ("width", "height"))
        x_offset, y_offset = (_whole(entry.get(key), OFFSETS, f"{where}[{view}][{key!r}]")
                              for key in ("x_offset", "y_offset"))
        placements.append(Placement(width, height, x_offset, y_offset))
    return placements


def _materials(names: Any) -> list[str]:
    names = _exact(names, list, "manifest['materials']")
    if len(names) > MAX_MATERIALS:
        raise _Invalid(f"manifest['materials'] has more than {MAX_MATERIALS} names")
    for index, name in enumerate(names):
        _text(name, f"manifest['materials'][{index}]")
    if names != sorted(set(names)):
        raise _Invalid("manifest['materials'] is not a sorted list of distinct names")
    return list(names)


def _palette_gaps(gaps: Any) -> list[dict[str, Any]]:
    """The colours the palette cannot show, each a colour, its share of the surface, the
    palette colour and index it becomes and how far that is (ΔE)."""
    where = "manifest['palette_gaps']"
    gaps = _exact(gaps, list, where)
    if len(gaps) > MAX_GAPS:
        raise _Invalid(f"{where} has more than {MAX_GAPS} entries")
    checked = []
    for number, gap in enumerate(gaps):
        here = f"{where}[{number}]"
        gap = _exact(gap, dict, here)
        if sorted(gap) != sorted(GAP_FIELDS):
            raise _Invalid(f"{here} does not hold exactly {', '.join(GAP_FIELDS)}")
        checked.append(dict(
            color=_levels(gap["color"], f"{here}['color']"),
            share=_fraction(gap["share"], f"{here}['share']"),
            becomes=_levels(gap["becomes"], f"{here}['becomes']"),
            index=_whole(gap["index"], PALETTE_INDICES, f"{here}['index']"),
            delta_e=_distance(gap["delta_e"], f"{here}['delta_e']")))
    return checked


def _levels(value: Any, where: str) -> list[int]:
    value = _exact(value, list, where)
    if len(value) != 3:
        raise _Invalid(f"{where} has a length of {len(value)}, not 3")
    return [_whole(level, LEVELS, f"{where}[{channel}]") for channel, level in enumerate(value)]


def _fraction(value: Any, where: str) -> float:
    share: float = _exact(value, float, where)
    if not 0 <= share <= 1:
        raise _Invalid(f"{where} is {share!r}, not a number from 0 to 1")
    return share


def _distance(value: Any, where: str) -> float:
    distance: float = _exact(value, float, where)
    if not (math.isfinite(distance) and distance >= 0):
        raise _Invalid(f"{where} is {distance!r}, not a number of at least 0")
    return distance


def _upt(value: Any) -> float:
    upt: float = _exact(value, float, "manifest['upt']")
    if not (math.isfinite(upt) and upt > 0):
        raise _Invalid(f"manifest['upt'] is {upt!r}, not a number greater than 0")
    return upt


def _images(images: Any, placements: list[Placement]) -> list[npt.NDArray[np.uint8]]:
    """New arrays of the images, each checked against its view's size."""
    images = _exact(images, list, "images")
    if len(images) != len(placements):
        raise _Invalid(f"there are {len(images)} images for {len(placements)} views")
    copies = []
    for view, (image, placement) in enumerate(zip(images, placements, strict=True)):
        image = _exact(image, np.ndarray, f"image {view}")
        shape = (placement.height, placement.width)
        if image.dtype != np.uint8 or image.shape != shape:
            raise _Invalid(f"image {view} holds {image.dtype} of shape {image.shape}, not "
                           f"uint8 of shape {shape}")
        copies.append(np.array(image, dtype=np.uint8, order="C"))
    return copies


def _warnings(lines: Any, kind: str = "warning") -> list[str]:
    """A result's warnings (or notes: `kind`), each a line of text."""
    lines = _exact(lines, list, f"{kind}s")
    if len(lines) > MAX_WARNINGS:
        raise _Invalid(f"there are more than {MAX_WARNINGS} {kind}s")
    return [_text(line, f"{kind} {index}") for index, line in enumerate(lines)]


def _difference(got: Any, want: Any, where: str) -> str | None:
    """Where a value from a result first differs from the one expected, or None when they
    are the same; the types are compared first, so only plain values are ever compared."""
    if type(got) is not type(want):
        return f"{where} is of type {type(got).__name__}, not {type(want).__name__}"
    if isinstance(want, dict):
        unexpected = [key for key in got if type(key) is not str or key not in want]
        if unexpected:
            return f"{where} has the unexpected field {_shown(unexpected[0])}"
        missing = [key for key in want if key not in got]
        if missing:
            return f"{where} has no field {missing[0]!r}"
        pairs = [(got[key], want[key], f"{where}[{key!r}]") for key in want]
    elif isinstance(want, list):
        if len(got) != len(want):
            return f"{where} has a length of {len(got)}, not {len(want)}"
        pairs = [(g, w, f"{where}[{index}]")
                 for index, (g, w) in enumerate(zip(got, want, strict=True))]
    else:
        return None if got == want else f"{where} is {_shown(got)}, not {_shown(want)}"
    for pair in pairs:
        difference = _difference(*pair)
        if difference is not None:
            return difference
    return None


def _shown(value: Any) -> str:
    """A plain value as a message shows it: long strings and numbers cut short."""
    if type(value) is str and len(value) > SHOWN:
        return f"{value[:SHOWN]!r}..."
    if type(value) is int and abs(value) >= 10 ** SHOWN:
        return f"a number of more than {SHOWN} digits"
    if type(value) in (str, int, float, bool):
        return repr(value)
    return f"something of type {type(value).__name__}"
