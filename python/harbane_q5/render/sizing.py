"""Sprite sizes foreseen from a model's bounds before anything is rendered: the module's limit
on a view's size, the tool's bound on sprites (lifted by --allow-large), the units per tile
that --size asks for, the scales the module draws right, and the warning about sprites too
small to show anything."""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..model import Model
from .camera import View, views_at

# The module refuses views larger than this on a side.
MODULE_LIMIT = 16384
# The module adds a pixel of margin around the projected box and rounds it outwards; its
# limit is aimed at with room for that and for its single-precision arithmetic.
SIZE_SLACK = 16
# Larger sprites take minutes and gigabytes: a model in millimetres at the default --upt.
SPRITE_LIMIT = 2048
# Below this a sprite shows nothing recognisable.
TINY_SPRITE = 4
# What a suggested --upt aims at: a sprite this many pixels on its longer side.
TYPICAL_SPRITE = 256
# The units per tile the module draws right, with a margin of 8 to 20 times: its sprites
# were seen to go wrong above 2e12 (its single-precision camera loses the shading, then the
# shapes) and below 1.3e-4 (its fixed shadow-ray offset of 1e-5 units detaches shadows by
# pixels; below 4e-7 textures are lost, below 4e-11 the shapes).
MIN_UPT = 1e-3
MAX_UPT = 1e11
# The projections are computed for this many views and points at a time, which bounds the
# temporary arrays (16 MB) for models of millions of vertices and hundreds of views.
VIEWS_PER_BATCH = 16
POINTS_PER_BATCH = 1 << 16


def used_points(model: Model) -> npt.NDArray[np.float64]:
    """The vertices the faces use (the module's bounds count every vertex it is given, and
    the tool gives it only these), in the order of the vertices."""
    used = np.zeros(len(model.vertices), bool)
    used[model.faces.reshape(-1)] = True
    return model.vertices[used].astype(np.float64)


def column_min(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The least value of each column (NaN where one is NaN). Column by column: NumPy's
    reduction over the rows of a few columns takes three to twenty times as long."""
    return np.array([values[:, k].min() for k in range(values.shape[1])])


def column_max(values: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The greatest value of each column (NaN where one is NaN), as `column_min`."""
    return np.array([values[:, k].max() for k in range(values.shape[1])])


def box_corners(points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The eight corners of the axis-aligned box around the points."""
    bounds = zip(column_min(points), column_max(points), strict=True)
    return np.array(list(itertools.product(*bounds)))


def projected_boxes(points: npt.NDArray[np.float64], views: Sequence[View],
                    upt: float) -> npt.NDArray[np.float64]:
    """For each view, the points' projection as [[left, top], [right, bottom]] in pixels."""
    boxes = np.empty((len(views), 2, 2))
    for first in range(0, len(views), VIEWS_PER_BATCH):
        batch = views[first:first + VIEWS_PER_BATCH]
        cameras = np.concatenate([view.camera_at(upt)[:2] for view in batch]).T
        low = np.full(2 * len(batch), np.inf)
        high = np.full(2 * len(batch), -np.inf)
        for start in range(0, len(points), POINTS_PER_BATCH):
            with np.errstate(all="ignore"):  # extreme boxes overflow to inf; callers see it
                projected = points[start:start + POINTS_PER_BATCH] @ cameras
            low = np.minimum(low, column_min(projected))
            high = np.maximum(high, column_max(projected))
        boxes[first:first + len(batch)] = np.stack(
            [low.reshape(-1, 2), high.reshape(-1, 2)], axis=1)
    return boxes


def view_sizes(corners: npt.NDArray[np.float64], views: Sequence[View],
               upt: float) -> npt.NDArray[np.float64]:
    """(width, height) of each view as the module makes it: the projected scene box rounded
    outwards, plus its margins."""
    boxes = projected_boxes(corners, views, upt)
    with np.errstate(all="ignore"):
        sizes: npt.NDArray[np.float64] = np.ceil(boxes[:, 1]) - np.floor(boxes[:, 0]) + 3
    return sizes


def longest_extent(points: npt.NDArray[np.float64], views: Sequence[View]) -> float:
    """The longest side, over all views, of the points' projection at one unit per tile
    (measured from a corner of their box, so that a model far from its origin keeps its
    size)."""
    boxes = projected_boxes(points - column_min(points), views, 1.0)
    return float(np.max(boxes[:, 1] - boxes[:, 0]))


def upt_for(extent: float, pixels: float, up: bool = False) -> float:
    """The units per tile at which `extent` (pixels at one unit per tile) spans `pixels`,
    to two significant digits (rounded up when a smaller value would not do)."""
    value = extent / pixels
    if not (math.isfinite(value) and value > 0):
        return value
    scale = 10.0 ** (1 - math.floor(math.log10(value)))
    return (math.ceil(value * scale) if up else round(value * scale)) / scale


@dataclass(frozen=True)
class SizeCheck:
    """What the bounds foretell about a model's sprites at one units-per-tile value."""

    largest_view: tuple[float, float]  # (width, height) in pixels, margins included
    sprite: float  # the longest side of the largest sprite's content, in pixels
    warnings: tuple[str, ...]


def check_sizes(model: Model, angles: Sequence[float], upt: float,
                allow_large: bool = False, zoom: float = 1.0) -> SizeCheck:
    """Refuses, with a one-line ModelError, a model whose views at zoom level `zoom` (`zoom`
    times as large as at `upt`) would be larger than SPRITE_LIMIT (the module's limit with
    `allow_large`); warns about sprites too small to show anything. The values it suggests
    are those of --upt and --size that fit at that zoom level."""
    if not len(model.faces):
        return SizeCheck((0.0, 0.0), 0.0, ())
    points = used_points(model)
    corners = box_corners(points)
    model_views = views_at(angles)
    sizes = view_sizes(corners, model_views, upt / zoom)
    width, height = (float(v) for v in sizes[np.argmax(sizes.max(axis=1))])
    shown = (f"{shown_pixels(width)}x{shown_pixels(height)} px" if math.isfinite(width + height)
             else f"far larger than {MODULE_LIMIT}x{MODULE_LIMIT} px")
    at = f"--upt {upt:g}" + (f" and zoom {zoom:g}" if zoom != 1 else "")
    # The sprites' extents as the zoom level draws them, so that hints are values of --upt.
    extent = longest_extent(points, model_views) * zoom
    typical = upt_for(extent, TYPICAL_SPRITE)
    over_limit = not max(width, height) <= MODULE_LIMIT - SIZE_SLACK
    if over_limit or (not allow_large and max(width, height) > SPRITE_LIMIT):
        hint = within_bound(extent, longest_extent(corners, model_views) * zoom,
                            MODULE_LIMIT if allow_large else SPRITE_LIMIT)
        # --size gives the sprites at zoom 1 their size: the zoom level makes them larger.
        size_px = math.floor(hint.size / zoom)
        size = f"--size {size_px}" if size_px else ""
        if over_limit:
            bound = "" if allow_large else f" for the {SPRITE_LIMIT} px bound"
            raise ModelError(f"the sprite would be {shown}, over the {MODULE_LIMIT} px limit "
                             f"at {at}; use a larger --upt (at least {hint.least:g}"
                             f"{bound}; {hint.upt:g} gives about {hint.pixels} px)"
                             + (f" or {size}" if size else ""))
        others = ", or ".join(filter(None, [size, "--allow-large"]))
        raise ModelError(f"the sprite would be {shown} at {at}, over the "
                         f"{SPRITE_LIMIT} px bound; --upt {hint.upt:g} gives about "
                         f"{hint.pixels} px (or use {others})")
    check_scale(upt / zoom)
    sprite = extent / upt
    warnings: tuple[str, ...] = ()
    # A model without extent (all its points in one) has no size to suggest.
    if 0 < sprite < TINY_SPRITE:
        warnings = (f"the sprite would be only {sprite:.2g} px across at {at}; "
                    f"--upt {typical:g} gives about {TYPICAL_SPRITE} px",)
    return SizeCheck((width, height), sprite, warnings)


@dataclass(frozen=True)
class BoundHint:
    """Values to suggest for a model too large: the least --upt within the bound, the --upt
    to propose and the pixels its largest sprite then spans, and a --size within the bound
    (0 when none is)."""

    least: float
    upt: float
    pixels: int
    size: int


def within_bound(extent: float, box_extent: float, limit: int) -> BoundHint:
    """What keeps a model's views within `limit` px, from the longest side of its sprites
    (`extent`) and of its box (`box_extent`, which the views span) at one unit per tile. A
    typical size when the box allows it, else the least --upt (a thin model across its box)."""
    least = upt_for(box_extent, limit - SIZE_SLACK, up=True)
    typical = upt_for(extent, TYPICAL_SPRITE)
    # --size PX takes extent / PX units per tile, which must not be below `least`.
    size = min(TYPICAL_SPRITE, math.floor(extent / least))
    if typical >= least:
        return BoundHint(least, typical, TYPICAL_SPRITE, size)
    return BoundHint(least, least, max(size, 1), size)


def check_scale(upt: float) -> None:
    """Refuses, with a one-line ModelError, units per tile at which the module's sprites come
    out wrong, saying by how much to scale the model."""
    if MIN_UPT <= upt <= MAX_UPT:
        return
    if not 0 < upt < math.inf:
        raise ModelError(f"units per tile must be a finite number above 0, got {upt:g}")
    if upt > MAX_UPT:
        raise ModelError(f"at {upt:.3g} units per tile the sprites would be wrong: the "
                         f"renderer's single precision draws them right up to {MAX_UPT:g}; "
                         f"scale the model down by {_power_of_ten(upt / MAX_UPT):g} or more, "
                         "or use a smaller --upt")
    raise ModelError(f"at {upt:.3g} units per tile the sprites would be wrong: the renderer's "
                     f"shadows and textures stay right down to {MIN_UPT:g}; scale the model up "
                     f"by {_power_of_ten(MIN_UPT / upt):g} or more, or use a larger --upt")


def _power_of_ten(factor: float) -> float:
    """The power of ten at or above a factor (above 1)."""
    return 10.0 ** math.ceil(math.log10(factor))


def upt_for_size(model: Model, angles: Sequence[float], pixels: int) -> float:
    """The units per tile at which the model's largest sprite over the views is `pixels` on
    its longer side (to a pixel: a pixel is drawn when the surface covers its centre)."""
    if not len(model.faces):
        return 1.0
    extent = longest_extent(used_points(model), views_at(angles))
    return extent / pixels if extent > 0 else 1.0


def shown_pixels(value: float) -> str:
    """A position or size in pixels for a message: whole pixels, or three significant
    digits from a billion on."""
    return f"{value:.0f}" if abs(value) < 1e9 else f"{value:.3g}"
