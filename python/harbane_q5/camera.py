"""The tool's camera: the side sprites are seen from, the direction views turn in, and the
coordinates handed to the module so that sprites are no mirror images.

The camera stands above the model's +x/+z corner and looks down at 30 degrees: +x runs down
to the right on screen, +z down to the left, +y up. The view at angle a shows the model turned
a degrees counter-clockwise seen from above.

The module's isometric projection is a rotation combined with a mirroring (its determinant is
negative). The tool hands it every model mirrored by MIRROR (positions, normals and light
directions; the winding reversed so that faces keep facing outwards), and the projection's
mirroring undoes ours. MIRROR swaps x and z and negates both, a reflection in the vertical
plane x = -z; with it the module's projection becomes the camera described above. A reflection
in a vertical plane turns a rotation about y into the opposite one, so the view matrix handed
over for angle a is the rotation by -a.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

MIRROR = np.array([[0.0, 0.0, -1.0], [0.0, 1.0, 0.0], [-1.0, 0.0, 0.0]])

# The module's isometric projection at one model unit per tile (it divides by upt): image x
# and y in pixels (y down) and depth (away from the camera) of a point of the mirrored model.
PROJECTION = np.array([[32.0, 0.0, -32.0], [-16.0, -39.191833, -16.0],
                       [27.712812, -22.627417, 27.712812]])


def view_matrix(degrees: float) -> npt.NDArray[np.float32]:
    """Rotation about +y by the given angle, counter-clockwise seen from above."""
    a = math.radians(degrees)
    # Rounding makes the quarter turns exact, so axis-aligned models stay axis-aligned.
    c, s = round(math.cos(a), 12), round(math.sin(a), 12)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], dtype=np.float32)


def module_view_matrix(degrees: float) -> npt.NDArray[np.float32]:
    """The view matrix handed to the module for the view at `degrees`."""
    return view_matrix(-degrees)


def mirrored(rows: npt.ArrayLike, dtype: type = np.float32) -> npt.NDArray[Any]:
    """Points or directions (rows) mirrored by MIRROR, exactly: only swapped and negated."""
    rows = np.asarray(rows, dtype=dtype).reshape(-1, 3)
    return np.ascontiguousarray(np.stack([-rows[:, 2], rows[:, 1], -rows[:, 0]], axis=1))


def camera(degrees: float, upt: float) -> npt.NDArray[np.float64]:
    """The camera of one view as a matrix applied to a model point: image x and y (pixels, y
    down, the model's origin at 0) and depth (growing away from the camera)."""
    turned = module_view_matrix(degrees).astype(np.float64) @ MIRROR
    with np.errstate(all="ignore"):  # a tiny upt overflows to inf, which callers handle
        result: npt.NDArray[np.float64] = PROJECTION @ turned / upt
    return result


def ray_direction(degrees: float) -> npt.NDArray[np.float64]:
    """The unit direction in which camera rays travel through the model in one view."""
    depth = camera(degrees, 1.0)[2]
    result: npt.NDArray[np.float64] = depth / np.linalg.norm(depth)
    return result


def light_direction(direction: npt.ArrayLike, degrees: float) -> npt.NDArray[np.float64]:
    """A light direction given relative to the view, in model coordinates for one view."""
    result: npt.NDArray[np.float64] = (view_matrix(degrees).astype(np.float64).T
                                       @ np.asarray(direction, dtype=np.float64))
    return result
