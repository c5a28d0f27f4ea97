"""Results that come back from wherever a batch renders, checked as data before anything is
written. A worker sends plain values that name no file (`Rendered`); the client checks them
against what it asked for and alone names the files and makes the manifest, so that a worker
(broken, of another version, or hostile) cannot choose where files go.

A result arrives unpickled, and unpickling can run code: a cluster must be trusted for that
reason alone (see docs/cluster.md); this check is about results that are merely wrong."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..files import ModelFiles
from ..formats.frames import FileSequence
from ..palette import MAX_GAPS
from ..render.sizing import MODULE_LIMIT
from ..sprites.making import Rendered, SpriteSet, sprite_set
from ..sprites.manifest import Placement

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


def checked_sprite_set(rendered: object, task: Task) -> SpriteSet:
    """The sprite set of what an executor returned for `task`: its plain values checked
    (see `checked_rendered`), and the file names and the manifest made here from the task."""
    checked = checked_rendered(rendered, task)
    source = task.source
    input_hash = source.digest if isinstance(source, ModelFiles | FileSequence) else None
    try:
        return sprite_set(checked, task.settings, task.name, input_hash=input_hash,
                          model_path=task.model_path, plan=task.plan)
    except ModelError as error:  # sprites larger than an atlas page, which rendering refuses
        raise ModelError(f"{task.label}: the worker's result is not valid: {error}") from None


def checked_rendered(rendered: object, task: Task) -> Rendered:
    """What an executor returned for `task` (or its share of the frames), rebuilt here from
    plain values that match what the task asked for. Raises the model's one-line ModelError
    when it does not match."""
    try:
        return _rebuilt(rendered, task)
    except _Invalid as problem:
        raise ModelError(f"{task.label}: the worker's result is not valid: {problem}") from None


class _Invalid(Exception):
    """What is wrong with a result."""


RENDERED_FIELDS = tuple(field.name for field in dataclasses.fields(Rendered))


def _rebuilt(rendered: object, task: Task) -> Rendered:
    # The exact class only: a subclass could run code of its own on every attribute read.
    parts = vars(_exact(rendered, Rendered, "the result"))
    unexpected = [name for name in parts if name not in RENDERED_FIELDS]
    if unexpected:
        raise _Invalid(f"the result has the unexpected field {_shown(unexpected[0])}")
    settings = task.settings
    placements = _placements(parts.get("placements"), task.sprites)
    return Rendered(_images(parts.get("images"), placements), placements,
                    settings.upt if settings.size is None else _upt(parts.get("upt")),
                    _materials(parts.get("materials")), _warnings(parts.get("warnings")),
                    _warnings(parts.get("notes"), "note"),
                    _palette_gaps(parts.get("palette_gaps")))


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


def _placements(placements: Any, count: int) -> list[Placement]:
    """Each sprite's size and offsets, one per sprite asked for (a view, at each zoom level,
    of each tile, of each frame)."""
    placements = _exact(placements, list, "placements")
    if len(placements) != count:
        raise _Invalid(f"placements has a length of {len(placements)}, not {count}")
    checked = []
    for number, placement in enumerate(placements):
        where = f"placements[{number}]"
        fields = vars(_exact(placement, Placement, where))
        width, height = (_whole(fields.get(key), SPRITE_SIDES, f"{where}.{key}")
                         for key in ("width", "height"))
        x_offset, y_offset = (_whole(fields.get(key), OFFSETS, f"{where}.{key}")
                              for key in ("x_offset", "y_offset"))
        checked.append(Placement(width, height, x_offset, y_offset))
    return checked


def _materials(names: Any) -> list[str]:
    names = _exact(names, list, "materials")
    if len(names) > MAX_MATERIALS:
        raise _Invalid(f"materials has more than {MAX_MATERIALS} names")
    for index, name in enumerate(names):
        _text(name, f"materials[{index}]")
    if names != sorted(set(names)):
        raise _Invalid("materials is not a sorted list of distinct names")
    return list(names)


def _palette_gaps(gaps: Any) -> list[dict[str, Any]]:
    """The colours the palette cannot show, each a colour, its share of the surface, the
    palette colour and index it becomes and how far that is (ΔE)."""
    where = "palette_gaps"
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
    upt: float = _exact(value, float, "upt")
    if not (math.isfinite(upt) and upt > 0):
        raise _Invalid(f"upt is {upt!r}, not a number greater than 0")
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


def _shown(value: Any) -> str:
    """A plain value as a message shows it: long strings and numbers cut short."""
    if type(value) is str and len(value) > SHOWN:
        return f"{value[:SHOWN]!r}..."
    if type(value) is int and abs(value) >= 10 ** SHOWN:
        return f"a number of more than {SHOWN} digits"
    if type(value) in (str, int, float, bool):
        return repr(value)
    return f"something of type {type(value).__name__}"
