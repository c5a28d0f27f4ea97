"""Cutting textured triangles along texel boundaries, where what a texture says about its
surface changes from texel to texel: holes (transparent texels of a cut-out) and colour
classes (grey texels and coloured ones, drawn from different colour regions).

The renderer samples the nearest texel, so a texel is a square cell in texture space and the
cut follows the cells' edges exactly: each triangle is cut, in texture space, into the
convex pieces where it crosses runs of equal labels along a row of cells, and each piece is
mapped back onto the triangle by its barycentric coordinates. A triangle that lies on one
label alone stays as it is.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

HOLE = -1
# A label covering less of a triangle than this many texels is taken for noise (JPEG
# artefacts, a stray texel at a seam) and joins the triangle's main label; holes are exact.
MIN_PIECE_TEXELS = 4.0
# Pieces thinner than this (in texels squared) carry no sample.
EMPTY_AREA = 1e-9


@dataclass(frozen=True)
class Pieces:
    """Triangles cut from a mesh's faces: for each, the face it comes from, its label and the
    barycentric coordinates of its corners on that face (rows of three weights)."""

    faces: npt.NDArray[np.int64]
    labels: npt.NDArray[np.int64]
    barycentric: npt.NDArray[np.float64]  # (n, 3 corners, 3 weights)


def cut(uvs: npt.NDArray[Any], labels: npt.NDArray[np.integer],
        limit: int) -> tuple[npt.NDArray[np.int64], Pieces] | None:
    """The label of each face that lies on one label (HOLE for one wholly in a hole) and
    the pieces of the others, whose labels are then -2. `uvs` are the faces' texture
    coordinates (F, 3, 2) as the renderer reads them (rows up from v = 0), `labels` one per
    texel (row 0 at v = 0). None when the pieces would number more than `limit`."""
    height, width = labels.shape
    points = np.asarray(uvs, dtype=np.float64) * (width, height)
    face_labels = np.full(len(points), -2, dtype=np.int64)
    finite = np.isfinite(points).all(axis=(1, 2))
    # Faces without usable coordinates sample one texel wherever they are hit.
    face_labels[~finite] = labels[0, 0]
    uniform = _uniform_labels(points, labels, finite)
    face_labels[uniform >= HOLE] = uniform[uniform >= HOLE]
    made_faces, made_labels, made_weights = [], [], []
    count = 0
    for face in np.flatnonzero(face_labels == -2):
        pieces = _face_pieces(points[face], labels)
        single = _single_label(pieces)
        if single is not None:
            face_labels[face] = single
            continue
        for label, triangle in pieces:
            made_faces.append(face)
            made_labels.append(label)
            made_weights.append(_barycentric(points[face], triangle))
            count += 1
            if count > limit:
                return None
    barycentric = (np.array(made_weights).reshape(-1, 3, 3) if made_weights
                   else np.zeros((0, 3, 3)))
    return face_labels, Pieces(np.array(made_faces, dtype=np.int64),
                               np.array(made_labels, dtype=np.int64), barycentric)


def coarser(labels: npt.NDArray[np.integer]) -> npt.NDArray[np.int64]:
    """Labels at half the resolution (each 2 x 2 block takes its most frequent label), for
    textures whose cut would make too many pieces."""
    height, width = labels.shape
    padded = np.pad(labels, ((0, height % 2), (0, width % 2)), mode="edge").astype(np.int64)
    quads = padded.reshape(padded.shape[0] // 2, 2, padded.shape[1] // 2, 2)
    blocks = quads.transpose(0, 2, 1, 3).reshape(quads.shape[0], quads.shape[2], 4)
    counts = (blocks[..., :, None] == blocks[..., None, :]).sum(axis=-1)
    choice = counts.argmax(axis=-1)
    result: npt.NDArray[np.int64] = np.take_along_axis(blocks, choice[..., None], -1)[..., 0]
    return result


def _uniform_labels(points: npt.NDArray[np.float64], labels: npt.NDArray[np.integer],
                    finite: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
    """For each face, the label of every texel cell its bounding box touches when they are
    all the same, else -2 (a face whose box spans more than a tile is checked later)."""
    height, width = labels.shape
    result = np.full(len(points), -2, dtype=np.int64)
    if not finite.any():
        return result
    low = np.floor(points[finite].min(axis=1)).astype(np.int64)
    high = np.ceil(points[finite].max(axis=1)).astype(np.int64) - 1
    high = np.maximum(high, low)
    shift = np.floor_divide(low, (width, height))
    low -= shift * (width, height)
    high -= shift * (width, height)
    inside = (high[:, 0] < width) & (high[:, 1] < height)
    values = np.unique(labels)
    found = np.full(finite.sum(), -2, dtype=np.int64)
    for value in values:
        table = np.pad((labels == value).astype(np.int64).cumsum(0).cumsum(1), ((1, 0), (1, 0)))
        x0, y0 = low[inside, 0], low[inside, 1]
        x1, y1 = high[inside, 0] + 1, high[inside, 1] + 1
        hits = table[y1, x1] - table[y0, x1] - table[y1, x0] + table[y0, x0]
        cells = (x1 - x0) * (y1 - y0)
        chosen = np.flatnonzero(inside)[hits == cells]
        found[chosen] = value
    result[finite] = found
    return result


def _face_pieces(corners: npt.NDArray[np.float64], labels: npt.NDArray[np.integer]
                 ) -> list[tuple[int, npt.NDArray[np.float64]]]:
    """The triangles (in texel space) into which the cells' labels cut one face, with their
    labels; labels covering too little of the face join its main label."""
    height, width = labels.shape
    pieces: list[tuple[int, npt.NDArray[np.float64]]] = []
    if abs(_area(corners)) <= EMPTY_AREA:
        # No extent in texture space: every sample reads the texels along a line or a point.
        centre = np.floor(corners.mean(axis=0)).astype(np.int64)
        return [(int(labels[centre[1] % height, centre[0] % width]), corners)]
    for row in range(math.floor(corners[:, 1].min()), math.ceil(corners[:, 1].max())):
        strip = _clip(_clip(corners, 1, row, True), 1, row + 1, False)
        if len(strip) < 3:
            continue
        first = math.floor(strip[:, 0].min())
        cells = np.arange(first, math.ceil(strip[:, 0].max()))
        row_labels = labels[row % height, cells % width]
        for start, stop, label in _runs(row_labels):
            piece = _clip(_clip(strip, 0, first + start, True), 0, first + stop, False)
            if len(piece) >= 3 and abs(_area(piece)) > EMPTY_AREA:
                pieces.extend((int(label), t) for t in _fan(piece))
    return _noise_joined(pieces)


def _noise_joined(pieces: list[tuple[int, npt.NDArray[np.float64]]]
                  ) -> list[tuple[int, npt.NDArray[np.float64]]]:
    areas: dict[int, float] = {}
    for label, triangle in pieces:
        areas[label] = areas.get(label, 0.0) + abs(_area(triangle))
    shown = {label: area for label, area in areas.items() if label != HOLE}
    if not shown:
        return pieces
    main = max(shown, key=lambda label: shown[label])
    noise = {label for label, area in shown.items() if area < MIN_PIECE_TEXELS}
    return [(main if label in noise else label, triangle) for label, triangle in pieces]


def _single_label(pieces: list[tuple[int, npt.NDArray[np.float64]]]) -> int | None:
    labels = {label for label, _ in pieces}
    if not labels:
        return HOLE
    return labels.pop() if len(labels) == 1 else None


def _runs(values: npt.NDArray[np.integer]) -> Iterator[tuple[int, int, int]]:
    """(start, stop, value) of each run of equal values."""
    edges = np.flatnonzero(values[1:] != values[:-1]) + 1
    starts = np.r_[0, edges]
    stops = np.r_[edges, len(values)]
    for start, stop in zip(starts, stops, strict=True):
        yield int(start), int(stop), int(values[start])


def _clip(polygon: npt.NDArray[np.float64], axis: int, bound: float,
          keep_above: bool) -> npt.NDArray[np.float64]:
    """The part of a convex polygon on one side of the line `coordinate[axis] = bound`."""
    if len(polygon) == 0:
        return polygon
    side = polygon[:, axis] - bound
    if not keep_above:
        side = -side
    if (side >= 0).all():
        return polygon
    if (side <= 0).all():
        return polygon[:0]
    out = []
    count = len(polygon)
    for i in range(count):
        a, b = polygon[i], polygon[(i + 1) % count]
        sa, sb = side[i], side[(i + 1) % count]
        if sa >= 0:
            out.append(a)
        if (sa > 0 > sb) or (sa < 0 < sb):
            t = sa / (sa - sb)
            point = a + t * (b - a)
            point[axis] = bound  # exactly on the cell's edge
            out.append(point)
    return np.array(out) if out else polygon[:0]


def _fan(polygon: npt.NDArray[np.float64]) -> Iterator[npt.NDArray[np.float64]]:
    for i in range(1, len(polygon) - 1):
        triangle = np.stack([polygon[0], polygon[i], polygon[i + 1]])
        if abs(_area(triangle)) > EMPTY_AREA:
            yield triangle


def _area(polygon: npt.NDArray[np.float64]) -> float:
    x, y = polygon[:, 0], polygon[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


def _barycentric(corners: npt.NDArray[np.float64],
                 points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The weights of `points` on the triangle `corners` (both in texel space)."""
    basis = np.array([corners[1] - corners[0], corners[2] - corners[0]]).T
    uv = np.linalg.solve(basis, (points - corners[0]).T).T
    return np.column_stack([1.0 - uv.sum(axis=1), uv])
