"""Driving the native renderer: lights, view rotations and one Context per job."""

from __future__ import annotations

import itertools
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from .errors import ModelError, first_line
from .model import Model

DITHER_MODES = {
    "none": q5.DITHER_NONE,
    "floyd-steinberg": q5.DITHER_FLOYD_STEINBERG,
    "bayer": q5.DITHER_BAYER,
    "blue-noise": q5.DITHER_BLUE_NOISE,
}

LIGHT_TYPES = {"hemi": q5.LIGHT_HEMI, "diffuse": q5.LIGHT_DIFFUSE, "specular": q5.LIGHT_SPECULAR}

MAX_SIZE = 16384
# The renderer's isometric projection at one model unit per tile (it divides by upt): image x
# and y in pixels of a scene point, y up. Used to foresee sizes and offsets of sprites.
ISOMETRIC = np.array([[32.0, 0.0, -32.0], [-16.0, -39.191833, -16.0]])
# The renderer adds a pixel of margin around the projected box and rounds it outwards; the
# limit is aimed at with room for that and for its single-precision arithmetic.
SIZE_SLACK = 16
# Offsets are stored in 16 bits (the module returns the low 16 bits of the true ones).
OFFSET_MIN, OFFSET_MAX = -32768, 32767
OFFSET_WRAP = 1 << 16
# How far the renderer's corner of a view may lie from the estimate, in pixels.
OFFSET_SLACK = 1024


@dataclass(frozen=True)
class Light:
    """A light as the renderer reads it (by attribute). `direction` points from the surface
    towards the light and is given relative to the view, so it stays put on screen while the
    model turns. With the identity view, +x is down-right on screen, +z down-left, +y up."""

    type: int
    direction: tuple[float, float, float]
    intensity: float = 1.0
    shadow: bool = False

    def __post_init__(self) -> None:
        # The renderer uses the direction as it is: a longer vector would scale the diffuse
        # term and blow up the specular power. Dividing by the largest component first keeps
        # the squares from overflowing (1e200) or vanishing (1e-200).
        largest = max(abs(c) for c in self.direction)
        if not 0 < largest < math.inf:
            raise ValueError("a light direction must be finite and not zero")
        scaled = [c / largest for c in self.direction]
        length = math.sqrt(sum(c * c for c in scaled))
        x, y, z = (c / length for c in scaled)
        object.__setattr__(self, "direction", (x, y, z))


# Sun from the upper left: tops brightest, left-facing sides half lit, right-facing sides in
# shade, shadows falling to the right. The hemisphere light fills what the sun misses.
SUN = (-1.0, 1.4, 0.5)
DEFAULT_LIGHTS = (
    Light(q5.LIGHT_HEMI, (0.0, 1.0, 0.0), 0.5),
    Light(q5.LIGHT_DIFFUSE, SUN, 0.8, shadow=True),
    Light(q5.LIGHT_SPECULAR, SUN, 0.6, shadow=True),
)


def box_corners(model: Model) -> npt.NDArray[np.float64] | None:
    """The eight corners of the box around the vertices the faces use (as the renderer's
    scene bounds are), or None for a model without faces."""
    if not len(model.faces):
        return None
    points = model.vertices[np.unique(model.faces)].astype(np.float64)
    return np.array(list(itertools.product(*zip(points.min(axis=0), points.max(axis=0)))))


def projected_box(corners: npt.NDArray[np.float64], degrees: float,
                  upt: float) -> npt.NDArray[np.float64]:
    """The box's projection in one view: [[left, top], [right, bottom]] in pixels."""
    with np.errstate(all="ignore"):  # extreme boxes overflow to inf, which callers handle
        camera = ISOMETRIC @ view_matrix(degrees).astype(np.float64) / upt
        points = corners @ camera.T
    return np.array([points.min(axis=0), points.max(axis=0)])


def sprite_size(corners: npt.NDArray[np.float64], degrees: float,
                upt: float) -> tuple[float, float]:
    """The renderer's view size in one view: the projected box rounded outwards, plus margins."""
    box = projected_box(corners, degrees, upt)
    with np.errstate(all="ignore"):
        width, height = np.ceil(box[1]) - np.floor(box[0]) + 3
    return float(width), float(height)


def smallest_upt(corners: npt.NDArray[np.float64], angles: Sequence[float]) -> float:
    """The least units per tile, rounded up to two significant digits, at which every view
    fits within the size limit."""
    extent = max(float(np.max(np.diff(projected_box(corners, a, 1.0), axis=0))) for a in angles)
    needed = extent / (MAX_SIZE - SIZE_SLACK)
    digits = max(0, 1 - math.floor(math.log10(needed)))
    return math.ceil(needed * 10 ** digits) / 10 ** digits


def true_offset(stored: int, estimate: float) -> int:
    """The offset whose low 16 bits the renderer returned. The sprite's corner lies within
    the view, which starts near the projected box's corner `estimate` and is at most
    MAX_SIZE wide: of all candidates, one falls in the window starting a little before it."""
    low = math.floor(estimate) - OFFSET_SLACK
    return low + (stored - low) % OFFSET_WRAP


def view_angles(count: int) -> list[float]:
    """Equally spaced turns about the vertical axis, in degrees, starting at 0."""
    return [360.0 * i / count for i in range(count)]


def view_matrix(degrees: float) -> npt.NDArray[np.float32]:
    """Rotation about +y (counter-clockwise seen from above) by the given angle."""
    a = math.radians(degrees)
    # Rounding makes the quarter turns exact, so axis-aligned models stay axis-aligned.
    c, s = round(math.cos(a), 12), round(math.sin(a), 12)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], dtype=np.float32)


@dataclass
class RenderSettings:
    upt: float = 1.0
    dither: str = "none"
    stability: float = 0.0
    silhouette: bool = False
    lights: Sequence[Light] = DEFAULT_LIGHTS


class Renderer:
    """One native Context for a run; models are rendered one after another on this thread
    (a Context must not be shared between threads). Whatever keeps a model from becoming
    sprites is raised as a ModelError with a one-line reason."""

    def __init__(self, settings: RenderSettings) -> None:
        self.settings = settings
        self.context = q5.Context(
            list(settings.lights), DITHER_MODES[settings.dither], float(settings.stability),
            float(settings.upt),
        )

    def render(self, model: Model, angles: Sequence[float],
               on_view: Callable[[], Any] | None = None) -> list[dict[str, Any]]:
        """One result dictionary of the module per angle, in order."""
        context = self.context
        corners = box_corners(model)
        context.begin_render()
        try:
            try:
                for mesh_flags, part in model.submeshes():
                    context.add_mesh(
                        part.vertices, part.normals, part.uvs, part.faces, part.face_materials,
                        [m.to_dict() for m in part.materials],
                        np.eye(3, dtype=np.float32), np.zeros(3, dtype=np.float32), mesh_flags,
                    )
                context.finalize_render()
            except RuntimeError as error:
                raise ModelError(f"cannot render: {first_line(error)}") from error
            method = context.render_silhouette if self.settings.silhouette else context.render_view
            results = []
            for angle in angles:
                results.append(self._view(method, corners, angles, angle))
                if on_view is not None:
                    on_view()
            return results
        finally:
            context.end_render()

    def _view(self, method: Callable[[npt.NDArray[np.float32]], Any],
              corners: npt.NDArray[np.float64] | None, angles: Sequence[float],
              angle: float) -> dict[str, Any]:
        box = None if corners is None else projected_box(corners, angle, self.settings.upt)
        if box is not None:
            _check_placement(angle, *box[0], *box[1])
        try:
            result = dict(method(view_matrix(angle)))
        except RuntimeError as error:
            raise ModelError(self._failure(corners, angles, angle, error)) from error
        if box is not None:
            x = true_offset(int(result["x_offset"]), box[0][0])
            y = true_offset(int(result["y_offset"]), box[0][1])
            _check_placement(angle, x, y, x, y)
        return result

    def _failure(self, corners: npt.NDArray[np.float64] | None, angles: Sequence[float],
                 angle: float, error: RuntimeError) -> str:
        """The reason a view failed: too large for the renderer, with the units per tile that
        would do, or else the renderer's own message."""
        upt = self.settings.upt
        size = sprite_size(corners, angle, upt) if corners is not None else (0.0, 0.0)
        if corners is None or not max(size) > MAX_SIZE - SIZE_SLACK:
            return f"cannot render the view at {angle:g} degrees: {first_line(error)}"
        width, height = size
        shown = (f"{_pixels(width)}x{_pixels(height)} px" if math.isfinite(width + height)
                 else f"far larger than {MAX_SIZE}x{MAX_SIZE} px")
        return (f"the sprite would be {shown}, over the {MAX_SIZE} px limit at --upt {upt:g}; "
                f"use a larger --upt (at least {smallest_upt(corners, angles):g})")


def _check_placement(angle: float, left: float, top: float, right: float, bottom: float) -> None:
    """Refuses a view whose sprite offsets cannot be stored: given the projected box before
    rendering (when all of it lies beyond the range) or the true offsets after it."""
    if left > OFFSET_MAX or right < OFFSET_MIN or top > OFFSET_MAX or bottom < OFFSET_MIN:
        raise ModelError(
            f"the view at {angle:g} degrees lies at ({_pixels(left)}, {_pixels(top)}) px from the "
            f"model's origin, beyond the {OFFSET_MIN}..{OFFSET_MAX} px that sprite offsets "
            "can hold; move the model nearer its origin or use a larger --upt")


def _pixels(value: float) -> str:
    return f"{value:.0f}" if abs(value) < 1e9 else f"{value:.3g}"
