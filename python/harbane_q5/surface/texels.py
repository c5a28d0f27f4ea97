"""Cutting textured triangles along texel boundaries, where what a texture says about its
surface changes from texel to texel: holes (transparent texels of a cut-out) and colour
classes (grey texels and coloured ones, drawn from different colour regions).

The renderer samples the nearest texel, so a texel is a square cell in texture space and the
cut follows the cells' edges exactly: each triangle is cut, in texture space, into the
convex pieces where it crosses runs of equal labels along a row of cells, and each piece is
mapped back onto the triangle by its barycentric coordinates. A triangle that lies on one
label alone stays as it is.

All faces are cut at once, as flat arrays of polygons, with the same float operations in the
same order as a cut of one face would take (areas by `np.dot`, here through `np.matmul`,
which calls the same dot product): the pieces come out bit for bit alike whichever way they
are cut. The work is bounded before it is done: a cut that would cross too many rows of
cells or label changes gives up, like one that makes too many pieces, and the caller takes
the texels at a coarser resolution.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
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
# A face is cut row of cells by row: more rows than this per face (beyond a base allowance)
# is texture coordinates repeating far more often than a sprite can show.
STRIPS_PER_FACE = 64
BASE_STRIPS = 1 << 20
# Each label change a row crosses starts a piece: a cut crossing this many times more
# changes than it may make pieces would exceed its bound anyway.
CHANGES_PER_PIECE = 4
BASE_CHANGES = 4096
# Texel positions this far out would overflow the cell arithmetic; no texture repeats so
# often on a face a sprite shows.
LARGEST_TEXEL = float(1 << 40)
# Rows and runs are clipped this many at a time, which bounds the temporary arrays.
CHUNK = 1 << 15


@dataclass(frozen=True)
class Pieces:
    """Triangles cut from a mesh's faces: for each, the face it comes from, its label and the
    barycentric coordinates of its corners on that face (rows of three weights)."""

    faces: npt.NDArray[np.int64]
    labels: npt.NDArray[np.int64]
    barycentric: npt.NDArray[np.float64]  # (n, 3 corners, 3 weights)


@dataclass(frozen=True)
class _Polygons:
    """Convex polygons in texel space, stored one after another: `counts` corners each."""

    points: npt.NDArray[np.float64]  # (corners, 2)
    counts: npt.NDArray[np.int64]

    @property
    def starts(self) -> npt.NDArray[np.int64]:
        starts: npt.NDArray[np.int64] = np.cumsum(self.counts) - self.counts
        return starts

    def owners(self) -> npt.NDArray[np.int64]:
        """The polygon each corner belongs to."""
        return np.repeat(np.arange(len(self.counts)), self.counts)

    def taken(self, which: npt.NDArray[np.int64]) -> _Polygons:
        """The polygons `which` (indices, repeats allowed), in that order."""
        counts = self.counts[which]
        offsets = np.repeat(self.starts[which] - (np.cumsum(counts) - counts), counts)
        return _Polygons(np.take(self.points, np.arange(int(counts.sum())) + offsets, axis=0),
                         counts)


@dataclass
class _Made:
    """Triangles cut so far, in the order a face-by-face cut makes them."""

    faces: list[npt.NDArray[np.int64]]
    labels: list[npt.NDArray[np.int64]]
    triangles: list[npt.NDArray[np.float64]]
    areas: list[npt.NDArray[np.float64]]

    def add(self, faces: npt.NDArray[np.int64], labels: npt.NDArray[np.int64],
            triangles: npt.NDArray[np.float64], areas: npt.NDArray[np.float64]) -> None:
        self.faces.append(faces)
        self.labels.append(labels)
        self.triangles.append(triangles)
        self.areas.append(areas)

    def size(self) -> int:
        return sum(len(faces) for faces in self.faces)

    def split(self, before: int) -> _Made:
        """Takes out (and returns) the triangles of faces numbered below `before`."""
        faces, labels = _joined(self.faces, _NO_INTS), _joined(self.labels, _NO_INTS)
        triangles, areas = _joined(self.triangles, _NO_TRIANGLES), _joined(self.areas, _NO_FLOATS)
        done = faces < before
        self.faces, self.labels = [faces[~done]], [labels[~done]]
        self.triangles, self.areas = [triangles[~done]], [areas[~done]]
        return _Made([faces[done]], [labels[done]], [triangles[done]], [areas[done]])


def _joined(arrays: list[npt.NDArray[Any]], empty: npt.NDArray[Any]) -> npt.NDArray[Any]:
    return np.concatenate(arrays) if arrays else empty


_NO_INTS = np.zeros(0, np.int64)
_NO_FLOATS = np.zeros(0)
_NO_TRIANGLES = np.zeros((0, 3, 2))


def cut(uvs: npt.NDArray[Any], labels: npt.NDArray[np.integer],
        limit: int) -> tuple[npt.NDArray[np.int64], Pieces] | None:
    """The label of each face that lies on one label (HOLE for one wholly in a hole) and
    the pieces of the others, whose labels are then -2. `uvs` are the faces' texture
    coordinates (F, 3, 2) as the renderer reads them (rows up from v = 0), `labels` one per
    texel (row 0 at v = 0). None when the pieces would number more than `limit`, or the cut
    would cross more rows of cells or label changes than such pieces could."""
    height, width = labels.shape
    points = np.asarray(uvs, dtype=np.float64) * (width, height)
    face_labels = np.full(len(points), -2, dtype=np.int64)
    finite = np.isfinite(points).all(axis=(1, 2))
    # Faces without usable coordinates sample one texel wherever they are hit.
    face_labels[~finite] = labels[0, 0]
    if (labels == labels[0, 0]).all():
        # One label everywhere (texels coarsened to it): every face lies on it.
        face_labels[:] = labels[0, 0]
        return face_labels, _pieces(points, [], [], [])
    uniform = _uniform_labels(points, labels, finite)
    face_labels[uniform >= HOLE] = uniform[uniform >= HOLE]
    todo = np.flatnonzero(face_labels == -2)
    flat = np.abs(_areas(points[todo])) <= EMPTY_AREA
    # No extent in texture space: every sample reads the texels along a line or a point.
    centres = np.floor(points[todo[flat]].mean(axis=1)).astype(np.int64)
    face_labels[todo[flat]] = labels[centres[:, 1] % height, centres[:, 0] % width]
    # Faces with no piece at all are wholly in holes (or too thin to be hit).
    todo = todo[~flat]
    face_labels[todo] = HOLE
    return _cut_faces(points, todo, labels, limit, face_labels)


def _cut_faces(points: npt.NDArray[np.float64], todo: npt.NDArray[np.int64],
               labels: npt.NDArray[np.integer], limit: int,
               face_labels: npt.NDArray[np.int64]
               ) -> tuple[npt.NDArray[np.int64], Pieces] | None:
    """Cuts the faces `todo` row by row into pieces, checking the bounds as it goes."""
    if len(todo) and not (np.abs(points[todo]) < LARGEST_TEXEL).all():
        return None
    low = np.floor(points[todo, :, 1].min(axis=1)).astype(np.int64)
    rows = np.ceil(points[todo, :, 1].max(axis=1)).astype(np.int64) - low
    if rows.sum() > BASE_STRIPS + STRIPS_PER_FACE * len(todo):
        return None
    changes = _LabelChanges.of(labels)
    values = np.unique(labels)
    allowed = BASE_CHANGES + CHANGES_PER_PIECE * limit
    pending = _Made([], [], [], [])
    kept: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                     npt.NDArray[np.float64]]] = []
    count = crossed = 0

    def over(count: int) -> bool:
        """Whether the pieces made are sure to exceed the bound."""
        return count + pending.size() > limit and \
            count + _surely_counted(pending, values) > limit

    ends = np.cumsum(rows)
    for first in range(0, int(ends[-1]) if len(ends) else 0, CHUNK):
        strips = np.arange(first, min(first + CHUNK, int(ends[-1])))
        faces = np.searchsorted(ends, strips, side="right")
        row_numbers = low[faces] + strips - (ends[faces] - rows[faces])
        crossed += _cut_strips(points[todo[faces]], faces, row_numbers, changes, pending,
                               allowed - crossed, functools.partial(over, count))
        if crossed > allowed or over(count):
            return None
        following = first + CHUNK
        before = (int(np.searchsorted(ends, following, side="right"))
                  if following < ends[-1] else len(todo))
        finished = _finished(pending.split(before), values, face_labels, todo)
        if finished is not None:
            count += len(finished[0])
            kept.append(finished)
        if over(count):
            return None
    faces_of = [todo[k[0]] for k in kept]
    return face_labels, _pieces(points, faces_of, [k[1] for k in kept], [k[2] for k in kept])


@dataclass(frozen=True)
class _LabelChanges:
    """Where labels change along each row of texels (from the texel before, wrapping)."""

    labels: npt.NDArray[np.integer]
    change: npt.NDArray[np.bool_]  # whether a texel's label differs from the one before
    before: npt.NDArray[np.int32]  # (rows, width + 1): changes at columns below each
    offsets: npt.NDArray[np.int64]  # where each row's changes begin among all

    @functools.cached_property
    def columns(self) -> npt.NDArray[np.int32]:
        """The columns of the changes, row after row; made only when runs are cut (noise
        has millions)."""
        columns: npt.NDArray[np.int32] = (np.flatnonzero(self.change)
                                          % self.labels.shape[1]).astype(np.int32)
        return columns

    @classmethod
    def of(cls, labels: npt.NDArray[np.integer]) -> _LabelChanges:
        change = np.empty(labels.shape, bool)  # compared in place: no copy of the labels
        change[:, 1:] = labels[:, 1:] != labels[:, :-1]
        change[:, 0] = labels[:, 0] != labels[:, -1]
        before = np.zeros((labels.shape[0], labels.shape[1] + 1), np.int32)
        np.cumsum(change, axis=1, dtype=np.int32, out=before[:, 1:])
        totals = before[:, -1].astype(np.int64)
        return cls(labels, change, before, np.cumsum(totals) - totals)

    def below(self, rows: npt.NDArray[np.int64], cells: npt.NDArray[np.int64]
              ) -> npt.NDArray[np.int64]:
        """How many changes of each row lie at cells below `cells` (counted from cell 0,
        negative below it)."""
        width = self.labels.shape[1]
        result: npt.NDArray[np.int64] = (
            np.floor_divide(cells, width) * self.before[rows, -1].astype(np.int64)
            + self.before[rows, cells % width])
        return result

    def cell(self, rows: npt.NDArray[np.int64], numbers: npt.NDArray[np.int64]
             ) -> npt.NDArray[np.int64]:
        """The cell of each row's change by its number (as `below` counts them)."""
        width = self.labels.shape[1]
        totals = self.before[rows, -1].astype(np.int64)
        turns, within = np.divmod(numbers, totals)
        result: npt.NDArray[np.int64] = turns * width + self.columns[self.offsets[rows] + within]
        return result


def _cut_strips(corners: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                rows: npt.NDArray[np.int64], changes: _LabelChanges, made: _Made,
                allowed: int, over: Callable[[], bool]) -> int:
    """Cuts faces (their corners, one copy per row) along the cells of those rows, adding
    the pieces to `made` until `over` says they are too many; returns how many label
    changes the rows crossed (and cuts nothing when that is more than `allowed`)."""
    height, width = changes.labels.shape
    polygons = _Polygons(corners.reshape(-1, 2), np.full(len(corners), 3, np.int64))
    strips = _clip(_clip(polygons, 1, rows, True), 1, rows + 1, False)
    full = np.flatnonzero(strips.counts >= 3)
    strips = strips.taken(full)
    faces, texel_rows = faces[full], rows[full] % height
    if not len(full):
        return 0
    starts = strips.starts
    low = np.floor(np.minimum.reduceat(strips.points[:, 0], starts)).astype(np.int64)
    high = np.ceil(np.maximum.reduceat(strips.points[:, 0], starts)).astype(np.int64)
    wide = high > low
    first_change = changes.below(texel_rows, low + 1)
    crossings = np.where(wide, changes.below(texel_rows, high) - first_change, 0)
    runs = np.where(wide, crossings + 1, 0)
    if crossings.sum() > allowed:
        return int(crossings.sum())
    total = int(runs.sum())
    owner = np.repeat(np.arange(len(runs)), runs)
    number = np.arange(total) - np.repeat(np.cumsum(runs) - runs, runs)
    changed = number > 0
    run_starts = low[owner]
    run_starts[changed] = changes.cell(texel_rows[owner[changed]],
                                       first_change[owner[changed]] + number[changed] - 1)
    # A run stops where the next one starts, the last of a row at the row's end.
    run_stops = np.r_[run_starts[1:], 0]
    last = number == runs[owner] - 1
    run_stops[last] = high[owner[last]]
    run_labels = changes.labels[texel_rows[owner], run_starts % width].astype(np.int64)
    for first in range(0, total, CHUNK):
        part = slice(first, first + CHUNK)
        _cut_runs(strips.taken(owner[part]), run_starts[part], run_stops[part],
                  faces[owner[part]], run_labels[part], made)
        if over():
            break
    return int(crossings.sum())


def _cut_runs(strips: _Polygons, starts: npt.NDArray[np.int64], stops: npt.NDArray[np.int64],
              faces: npt.NDArray[np.int64], labels: npt.NDArray[np.int64], made: _Made) -> None:
    """The pieces of strips between the cells `starts` and `stops`, fanned into triangles."""
    pieces = _clip(_clip(strips, 0, starts, True), 0, stops, False)
    shown = np.flatnonzero(pieces.counts >= 3)
    shown = shown[np.abs(_areas_of(pieces.taken(shown))) > EMPTY_AREA]
    pieces = pieces.taken(shown)
    fans = pieces.counts - 2
    owner = np.repeat(np.arange(len(fans)), fans)
    step = np.arange(len(owner)) - np.repeat(np.cumsum(fans) - fans, fans) + 1
    base = pieces.starts[owner]
    triangles = np.take(pieces.points, np.stack([base, base + step, base + step + 1], axis=1),
                        axis=0)
    areas = np.abs(_areas(triangles))
    thick = areas > EMPTY_AREA
    made.add(faces[shown][owner][thick], labels[shown][owner][thick], triangles[thick],
             areas[thick])


def _surely_counted(made: _Made, values: npt.NDArray[np.integer]) -> int:
    """How many of the pieces made so far will count towards the bound for certain: those
    of faces that hold a hole and a shown label, or two shown labels too large to join
    another (areas only grow as a face's pieces are added). `values`: every label."""
    faces, labels = _joined(made.faces, _NO_INTS), _joined(made.labels, _NO_INTS)
    keys, slots = np.unique(faces * len(values) + np.searchsorted(values, labels),
                            return_inverse=True)
    sums = np.bincount(slots, weights=_joined(made.areas, _NO_FLOATS))
    holes = values[keys % len(values)] == HOLE
    large = ~holes & (sums >= MIN_PIECE_TEXELS)
    shown = ~holes
    face_numbers, first = np.unique(keys // len(values), return_inverse=True)
    several = ((np.bincount(first, holes) > 0) & (np.bincount(first, shown) > 0)) \
        | (np.bincount(first, large) > 1)
    return int(np.isin(faces, face_numbers[several]).sum())


def _finished(made: _Made, values: npt.NDArray[np.integer],
              face_labels: npt.NDArray[np.int64],
              todo: npt.NDArray[np.int64]
              ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                         npt.NDArray[np.float64]] | None:
    """For faces whose every piece is made (`values`: every label there is): labels covering
    too little of a face join its main label; faces left on one label take it (in
    `face_labels`). Returns the pieces of the others (face numbers in `todo`, labels,
    triangles), or None without any."""
    faces, piece_labels = made.faces[0], made.labels[0]
    if not len(faces):
        return None
    keys = faces * len(values) + np.searchsorted(values, piece_labels)
    unique_keys, first_seen, slots = np.unique(keys, return_index=True, return_inverse=True)
    # Summed piece by piece, in order, as a face's own loop adds them.
    areas = np.bincount(slots, weights=made.areas[0])
    key_faces, key_labels = unique_keys // len(values), values[unique_keys % len(values)]
    shown = np.flatnonzero(key_labels != HOLE)
    # The main label: the largest area, the first met among equals.
    order = shown[np.lexsort((first_seen[shown], -areas[shown], key_faces[shown]))]
    heads = order[np.r_[True, np.diff(key_faces[order]) != 0]] if len(order) else order
    main = np.full(len(todo), HOLE, np.int64)
    main[key_faces[heads]] = key_labels[heads]
    noise = np.zeros(len(unique_keys), bool)
    noise[shown] = areas[shown] < MIN_PIECE_TEXELS
    joined = np.where(noise[slots], main[faces], piece_labels)
    pairs = np.unique(faces * len(values) + np.searchsorted(values, joined))
    per_face = np.bincount(pairs // len(values), minlength=len(todo))
    single = np.flatnonzero(per_face == 1)
    face_labels[todo[single]] = values[pairs[np.isin(pairs // len(values), single)]
                                       % len(values)]
    face_labels[todo[per_face > 1]] = -2
    several = per_face[faces] > 1
    return faces[several], joined[several], made.triangles[0][several]


def _pieces(points: npt.NDArray[np.float64], faces: list[npt.NDArray[np.int64]],
            labels: list[npt.NDArray[np.int64]], triangles: list[npt.NDArray[np.float64]]
            ) -> Pieces:
    made_faces = _joined(faces, _NO_INTS).astype(np.int64)
    return Pieces(made_faces, _joined(labels, _NO_INTS).astype(np.int64),
                  _barycentric(points[made_faces], _joined(triangles, _NO_TRIANGLES)))


def coarser(labels: npt.NDArray[np.integer]) -> npt.NDArray[np.integer]:
    """Labels at half the resolution (each 2 x 2 block takes its most frequent label, the
    first of the block's corners among equals), for textures whose cut would make too many
    pieces."""
    height, width = labels.shape
    padded = np.pad(labels, ((0, height % 2), (0, width % 2)), mode="edge") \
        if height % 2 or width % 2 else labels
    corners = [padded[row::2, column::2] for row in (0, 1) for column in (0, 1)]
    result = corners[0]
    most = np.zeros(result.shape, np.uint8)
    for corner in corners:
        count = sum(((corner == other).view(np.uint8) for other in corners),
                    np.zeros(result.shape, np.uint8))
        result = np.where(count > most, corner, result)
        most = np.maximum(most, count)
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
    found = np.full(finite.sum(), -2, dtype=np.int64)
    # One table of counts for each value in turn, in 32 bits (textures are at most 4096 a
    # side): a 4096 x 4096 texture's takes 64 MB.
    table = np.zeros((height + 1, width + 1), np.int32)
    for value in np.unique(labels) if inside.any() else ():
        np.cumsum(labels == value, axis=0, dtype=np.int32, out=table[1:, 1:])
        np.cumsum(table[1:, 1:], axis=1, dtype=np.int32, out=table[1:, 1:])
        x0, y0 = low[inside, 0], low[inside, 1]
        x1, y1 = high[inside, 0] + 1, high[inside, 1] + 1
        hits = table[y1, x1].astype(np.int64) - table[y0, x1] - table[y1, x0] + table[y0, x0]
        cells = (x1 - x0) * (y1 - y0)
        chosen = np.flatnonzero(inside)[hits == cells]
        found[chosen] = value
    result[finite] = found
    return result


def _clip(polygons: _Polygons, axis: int, bounds: npt.NDArray[np.int64],
          keep_above: bool) -> _Polygons:
    """The part of each convex polygon on one side of its line `coordinate[axis] = bound`:
    the corners on that side and, in their order, the points where edges cross the line."""
    points, counts = polygons.points, polygons.counts
    owners = polygons.owners()
    side = points[:, axis] - bounds[owners]
    if not keep_above:
        side = -side
    # A polygon with no corner beyond the line but one on it is gone, not a point.
    beyond = np.bincount(owners, side < 0, len(counts)) > 0
    within = np.bincount(owners, side > 0, len(counts)) > 0
    live = ~(beyond & ~within)[owners]
    following = np.arange(1, len(points) + 1)
    ends = polygons.starts + counts - 1
    following[ends[counts > 0]] = polygons.starts[counts > 0]
    ahead = side[following]
    kept = live & (side >= 0)
    crossing = live & (((side > 0) & (ahead < 0)) | ((side < 0) & (ahead > 0)))
    # Gathered by index with np.take, several times as fast as by mask; the same values.
    crossed = np.flatnonzero(crossing)
    a = np.take(points, crossed, axis=0)
    b = np.take(points, following[crossed], axis=0)
    crossed_side = side[crossed]
    t = crossed_side / (crossed_side - ahead[crossed])
    made = a + t[:, None] * (b - a)
    made[:, axis] = bounds[owners[crossed]]  # exactly on the cell's edge
    # Each corner kept, then the point where its edge crosses, in the corners' order.
    slots = np.zeros((len(points), 2, 2))
    slots[:, 0] = points
    slots[crossed, 1] = made
    chosen = np.empty((len(points), 2), bool)
    chosen[:, 0], chosen[:, 1] = kept, crossing
    return _Polygons(np.take(slots.reshape(-1, 2), np.flatnonzero(chosen), axis=0),
                     np.bincount(owners, kept.astype(np.int64) + crossing,
                                 len(counts)).astype(np.int64))


def _areas_of(polygons: _Polygons) -> npt.NDArray[np.float64]:
    """The signed area of each polygon (of 3 corners or more)."""
    result = np.empty(len(polygons.counts))
    for corners in np.unique(polygons.counts):
        which = np.flatnonzero(polygons.counts == corners)
        index = polygons.starts[which][:, None] + np.arange(corners)
        result[which] = _areas(polygons.points[index])
    return result


def _areas(polygons: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The signed areas of polygons of as many corners each (P, corners, 2), by the shoelace
    sums `np.dot` makes: `np.matmul` of single rows and columns calls that same product."""
    x, y = polygons[..., 0], polygons[..., 1]
    forward = np.matmul(x[:, None, :], np.roll(y, -1, axis=1)[:, :, None])[:, 0, 0]
    backward = np.matmul(np.roll(x, -1, axis=1)[:, None, :], y[:, :, None])[:, 0, 0]
    result: npt.NDArray[np.float64] = 0.5 * (forward - backward)
    return result


def _barycentric(corners: npt.NDArray[np.float64],
                 points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The weights of each triangle's `points` on its triangle `corners` (both (n, 3, 2), in
    texel space)."""
    if not len(points):
        return np.zeros((0, 3, 3))
    basis = np.stack([corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]],
                     axis=1).transpose(0, 2, 1)
    uv = np.linalg.solve(basis, (points - corners[:, :1]).transpose(0, 2, 1)).transpose(0, 2, 1)
    result: npt.NDArray[np.float64] = np.concatenate([1.0 - uv.sum(axis=2, keepdims=True), uv],
                                                     axis=2)
    return result
