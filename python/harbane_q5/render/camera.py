"""The tool's camera: the side sprites are seen from, the direction views turn in, each view's
geometry, and the coordinates handed to the module so that sprites are no mirror images.

The camera stands above the model's +x/+z corner and looks down at 30 degrees: +x runs down
to the right on screen, +z down to the left, +y up. The view at angle a shows the model turned
a degrees counter-clockwise seen from above.

The module's isometric projection is a rotation combined with a mirroring (its determinant is
negative). The tool hands it every model mirrored by MIRROR (positions, normals and light
directions; the winding reversed so that faces keep facing outwards), and the projection's
mirroring undoes ours. MIRROR swaps x and z and negates both, a reflection in the vertical
plane x = -z; with it the module's projection becomes the camera described above. A reflection
in a vertical plane turns a rotation about y into the opposite one, so the view matrix handed
over for angle a is the rotation by -a. All of this mirroring happens in this module.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from ..checks import FINITE, check_value
from ..lights import Light
from ..model import Model

MIRROR = np.array([[0.0, 0.0, -1.0], [0.0, 1.0, 0.0], [-1.0, 0.0, 0.0]])

# The module's isometric projection at one model unit per tile (it divides by upt): image x
# and y in pixels (y down) and depth (away from the camera) of a point of the mirrored model.
PROJECTION = np.array([[32.0, 0.0, -32.0], [-16.0, -39.191833, -16.0],
                       [27.712812, -22.627417, 27.712812]])

# The geometry of this many sets of view angles is kept (a run uses one, or a few).
VIEW_SETS_KEPT = 16


def _rotation(degrees: float) -> npt.NDArray[np.float32]:
    """Rotation about +y by the given angle, counter-clockwise seen from above."""
    a = math.radians(degrees)
    # Rounding makes the quarter turns exact, so axis-aligned models stay axis-aligned.
    c, s = round(math.cos(a), 12), round(math.sin(a), 12)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], dtype=np.float32)


def view_matrix(degrees: float) -> npt.NDArray[np.float32]:
    """The view matrix the module receives for the view at `degrees`, for a model and lights
    mirrored as `module_model` and `module_lights` do."""
    check_value("degrees", degrees, FINITE)
    return _rotation(-degrees)


@dataclass(frozen=True, eq=False)
class View:
    """The geometry of one view, computed once and shared by the size checks, the preparation
    of double-sided faces and the renderer. The arrays are read-only."""

    angle: float  # degrees
    matrix: npt.NDArray[np.float32]  # the view matrix the module receives
    # A model point to image x and y (pixels, y down, the model's origin at 0) and depth
    # (growing away from the camera), at one model unit per tile.
    camera: npt.NDArray[np.float64]
    ray: npt.NDArray[np.float64]  # the unit direction camera rays travel through the model in

    def camera_at(self, upt: float) -> npt.NDArray[np.float64]:
        """The camera at `upt` model units per tile."""
        with np.errstate(all="ignore"):  # a tiny upt overflows to inf, which callers handle
            result: npt.NDArray[np.float64] = self.camera / upt
        return result


def view(degrees: float) -> View:
    """The geometry of the view at `degrees`."""
    matrix = view_matrix(degrees)
    camera: npt.NDArray[np.float64] = PROJECTION @ (matrix.astype(np.float64) @ MIRROR)
    ray: npt.NDArray[np.float64] = camera[2] / np.linalg.norm(camera[2])
    for array in (matrix, camera, ray):
        array.setflags(write=False)
    return View(degrees, matrix, camera, ray)


def views_at(angles: Sequence[float]) -> tuple[View, ...]:
    """The views at the given angles (degrees), computed once for every model of a run."""
    # 0.0 and -0.0 are equal keys, but the signs of their matrices' zeros differ: the signs
    # keep them apart.
    return _views(tuple(angles), tuple(math.copysign(1.0, angle) for angle in angles))


@functools.lru_cache(maxsize=VIEW_SETS_KEPT)
def _views(angles: tuple[float, ...], signs: tuple[float, ...]) -> tuple[View, ...]:
    return tuple(view(angle) for angle in angles)


def mirrored(rows: npt.ArrayLike, dtype: type = np.float32) -> npt.NDArray[Any]:
    """Points or directions (rows) mirrored by MIRROR, exactly: only swapped and negated."""
    rows = np.asarray(rows, dtype=dtype).reshape(-1, 3)
    return np.ascontiguousarray(np.stack([-rows[:, 2], rows[:, 1], -rows[:, 0]], axis=1))


def module_model(model: Model) -> Model:
    """The model in the module's coordinates: positions and normals mirrored, the winding
    reversed, so that every face keeps facing outwards after the mirroring."""
    return Model(model.name, mirrored(model.vertices), mirrored(model.normals), model.uvs,
                 np.ascontiguousarray(model.faces[:, ::-1]), model.face_materials,
                 model.materials)


def module_lights(lights: Sequence[Light]) -> list[q5._Light]:
    """The lights in the module's coordinates: their directions mirrored like the models."""
    return [dataclasses.replace(light, direction=_mirrored_direction(light.direction))
            for light in lights]


def _mirrored_direction(direction: tuple[float, float, float]) -> tuple[float, float, float]:
    x, y, z = (float(c) for c in mirrored([direction], np.float64)[0])
    return x, y, z
