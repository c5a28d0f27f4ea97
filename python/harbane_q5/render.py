"""Driving the native renderer: lights, view rotations and one Context per job."""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from .model import Model

DITHER_MODES = {
    "none": q5.DITHER_NONE,
    "floyd-steinberg": q5.DITHER_FLOYD_STEINBERG,
    "bayer": q5.DITHER_BAYER,
    "blue-noise": q5.DITHER_BLUE_NOISE,
}

LIGHT_TYPES = {"hemi": q5.LIGHT_HEMI, "diffuse": q5.LIGHT_DIFFUSE, "specular": q5.LIGHT_SPECULAR}

MAX_SIZE = 16384
_TOO_LARGE = re.compile(r"Scene bounds too large to render \((\d+)x(\d+) pixels")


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
        # term and blow up the specular power.
        length = math.sqrt(sum(c * c for c in self.direction))
        if not length > 0:
            raise ValueError("a light direction must not be zero")
        x, y, z = (c / length for c in self.direction)
        object.__setattr__(self, "direction", (x, y, z))


# Sun from the upper left: tops brightest, left-facing sides half lit, right-facing sides in
# shade, shadows falling to the right. The hemisphere light fills what the sun misses.
SUN = (-1.0, 1.4, 0.5)
DEFAULT_LIGHTS = (
    Light(q5.LIGHT_HEMI, (0.0, 1.0, 0.0), 0.5),
    Light(q5.LIGHT_DIFFUSE, SUN, 0.8, shadow=True),
    Light(q5.LIGHT_SPECULAR, SUN, 0.6, shadow=True),
)


class SpriteTooLarge(Exception):
    def __init__(self, width: int, height: int) -> None:
        super().__init__(f"{width}x{height}")
        self.width = width
        self.height = height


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
    (a Context must not be shared between threads)."""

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
        context.begin_render()
        try:
            for mesh_flags, part in model.submeshes():
                context.add_mesh(
                    part.vertices, part.normals, part.uvs, part.faces, part.face_materials,
                    [m.to_dict() for m in part.materials],
                    np.eye(3, dtype=np.float32), np.zeros(3, dtype=np.float32), mesh_flags,
                )
            context.finalize_render()
            method = context.render_silhouette if self.settings.silhouette else context.render_view
            results = []
            for angle in angles:
                try:
                    results.append(dict(method(view_matrix(angle))))
                except RuntimeError as error:
                    match = _TOO_LARGE.match(str(error))
                    if match:
                        raise SpriteTooLarge(int(match[1]), int(match[2])) from error
                    raise
                if on_view is not None:
                    on_view()
            return results
        finally:
            context.end_render()
