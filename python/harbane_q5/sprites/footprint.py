"""Large models sliced per tile: the model cut at the borders of a W x L tile footprint
centred on its origin, one model per tile in which that tile's part is drawn and the rest of
the model is a ghost (still casting shadows and occlusion, invisible to the camera), and the
order in which an isometric engine draws a view's tiles.

The footprint spans x in [-W/2, W/2] and z in [-L/2, L/2] tiles of `upt` model units; the
outer tiles reach on to infinity, so that nothing of a model overhanging its footprint is
lost. A face lying in a cut plane belongs to the tile on the plane's far side (+x or +z).

Tiles are numbered [i, j] on the ground of each view, the model turned as in that view: i
along +x (down-right on screen), j along +z (down-left), from the corner farthest from the
camera, which stands above the +x/+z corner. Views must be quarter turns apart, so that a
turned footprint still lies on the tile grid (a W x L footprint is L x W in the views turned
a quarter)."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from ..model import Model
from ..render.camera import view

QUARTER_TURN = 90.0
# Footprints are for buildings and other large models a few tiles across. Each tile renders the
# whole model (the rest as a ghost) in every view, so the work grows with the tile count times
# the sprite's area (a 16 x 16 footprint of a small model takes over a minute); past these
# bounds a mistyped size would plan millions of renders.
MAX_FOOTPRINT_SIDE = 64
MAX_FOOTPRINT_TILES = 1024
# How far apart the contact sheet draws the tiles of a view, in pixels per tile step.
SHEET_SPREAD = 4


@dataclass(frozen=True)
class Footprint:
    """W x L tiles: `width` along the model's x axis, `length` along its z axis."""

    width: int
    length: int

    def __post_init__(self) -> None:
        if self.width < 1 or self.length < 1:
            raise ValueError(f"a footprint has at least one tile a side, got "
                             f"{self.width}x{self.length}")

    def borders(self, count: int, upt: float) -> list[float]:
        """The cut coordinates along an axis of `count` tiles: -inf, the inner borders, +inf."""
        return [-math.inf, *((k - count / 2) * upt for k in range(1, count)), math.inf]


def parse_footprint(text: str) -> Footprint:
    """'WxL' (such as '3x2') as a Footprint; ValueError for anything else."""
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
        raise ValueError(f"expected WxL (such as 3x2), got {text!r}")
    return Footprint(int(parts[0]), int(parts[1]))


def footprint_size_problem(footprint: Footprint) -> str | None:
    """Why a footprint has too many tiles to render, or None when it has not."""
    width, length = footprint.width, footprint.length
    if max(width, length) > MAX_FOOTPRINT_SIDE or width * length > MAX_FOOTPRINT_TILES:
        return (f"a footprint has at most {MAX_FOOTPRINT_SIDE} tiles a side and "
                f"{MAX_FOOTPRINT_TILES:,} in all, got {width}x{length}")
    return None


def check_quarter_turns(angles: Sequence[float]) -> None:
    """Raises ValueError unless every view is a whole number of quarter turns."""
    for angle in angles:
        if angle % QUARTER_TURN:
            raise ValueError(f"a footprint needs views a quarter turn apart (--views 1, 2 or "
                             f"4), not one at {angle:g} degrees")


# Clipping. Triangles are clipped unindexed, as (n, 3, k) arrays of their corners' attributes:
# position (3), normal (3), uv (2). Every attribute is interpolated linearly along the cut
# edges, as the renderer interpolates it across the triangle, so a piece shades as the same
# spot of the whole triangle would.
POSITION = slice(0, 3)


def _clip(corners: npt.NDArray[np.float64], axis: int, bound: float,
          keep_above: bool) -> npt.NDArray[np.float64]:
    """The parts of the triangles on one side of the plane coordinate[axis] = bound (above:
    >= bound, else <= bound). A triangle lying in the plane is kept only above it. Winding
    is kept: each triangle is turned to start at its odd corner before it is cut."""
    if not math.isfinite(bound):
        return corners
    distance = corners[:, :, axis] - bound
    if not keep_above:
        distance = -distance
    inside = distance >= 0
    count = inside.sum(axis=1)
    whole = count == 3
    if not keep_above:
        whole &= ~(distance == 0).all(axis=1)
    pieces = [corners[whole]]
    for inside_count in (1, 2):
        selected = count == inside_count
        if not selected.any():
            continue
        tris, dist, side = corners[selected], distance[selected], inside[selected]
        # The corner that is alone on its side: inside for one corner in, outside for two.
        odd = np.argmax(side if inside_count == 1 else ~side, axis=1)
        roll = (odd[:, None] + np.arange(3)) % 3
        tris = np.take_along_axis(tris, roll[:, :, None], axis=1)
        dist = np.take_along_axis(dist, roll, axis=1)
        a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
        ab = _cut(a, b, dist[:, 0], dist[:, 1], axis, bound)
        ca = _cut(c, a, dist[:, 2], dist[:, 0], axis, bound)
        if inside_count == 1:
            pieces.append(np.stack([a, ab, ca], axis=1))
        else:
            pieces += [np.stack([ab, b, c], axis=1), np.stack([ab, c, ca], axis=1)]
    return np.concatenate(pieces)


def _cut(p: npt.NDArray[np.float64], q: npt.NDArray[np.float64], dp: npt.NDArray[np.float64],
         dq: npt.NDArray[np.float64], axis: int, bound: float) -> npt.NDArray[np.float64]:
    """Where the edges p -> q cross the plane (their ends lie on opposite sides), every
    attribute interpolated; the cut coordinate is set to the plane's exactly, so that the
    pieces on both sides meet without a crack."""
    t = (dp / (dp - dq))[:, None]
    point = p + t * (q - p)
    point[:, axis] = bound
    return point


def _corners(model: Model) -> npt.NDArray[np.float64]:
    attributes = np.concatenate([model.vertices, model.normals, model.uvs], axis=1)
    return attributes[model.faces].astype(np.float64)


def _tile_pieces(corners: npt.NDArray[np.float64], materials: npt.NDArray[np.float64],
                 x_range: tuple[float, float],
                 z_range: tuple[float, float]) -> npt.NDArray[np.float64]:
    """The triangles' parts inside one tile's slab, each with its material number as a last
    column that the clipper carries along (constant over a triangle, it stays exact)."""
    tagged = np.concatenate([corners, np.repeat(materials[:, None, None], 3, axis=1)], axis=2)
    for axis, (low, high) in ((0, x_range), (2, z_range)):
        tagged = _clip(tagged, axis, low, keep_above=True)
        tagged = _clip(tagged, axis, high, keep_above=False)
    return tagged


def _area_positive(pieces: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]:
    """Which pieces keep an area once their corners are single precision, as the renderer
    gets them: slivers at a triangle's corner on a cut plane have none."""
    p = pieces[:, :, POSITION].astype(np.float32).astype(np.float64)
    return np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1) > 0


def _model_of(name: str, visible: npt.NDArray[np.float64], ghost: npt.NDArray[np.float64],
              model: Model, ghost_materials: list[Any]) -> Model:
    """Unindexed pieces as a model: the visible pieces with the model's materials, the ghost
    pieces with their ghost copies (numbered after them)."""
    offset = len(model.materials)
    pieces = np.concatenate([visible, ghost])
    material = np.concatenate([visible[:, 0, -1], ghost[:, 0, -1] + offset]).astype(np.uint32)
    flat = pieces[:, :, :-1].reshape(-1, 8)
    return Model(
        name,
        np.ascontiguousarray(flat[:, 0:3], dtype=np.float32),
        np.ascontiguousarray(flat[:, 3:6], dtype=np.float32),
        np.ascontiguousarray(flat[:, 6:8], dtype=np.float32),
        np.arange(len(flat), dtype=np.uint32).reshape(-1, 3),
        material,
        [*model.materials, *ghost_materials],
        list(model.warnings),
    )


def tile_models(model: Model, footprint: Footprint,
                upt: float) -> Iterator[tuple[tuple[int, int], Model]]:
    """One model per tile of the footprint, with the tile's [a, b] in the model's own axes (a
    along x, b along z, from -x/-z): that tile's part as it is, the rest as a ghost. Made one
    at a time, as each holds the whole model."""
    corners = _corners(model)
    materials = model.face_materials.astype(np.float64)
    xs = footprint.borders(footprint.width, upt)
    zs = footprint.borders(footprint.length, upt)
    pieces = {}
    for a in range(footprint.width):
        for b in range(footprint.length):
            part = _tile_pieces(corners, materials, (xs[a], xs[a + 1]), (zs[b], zs[b + 1]))
            pieces[a, b] = part[_area_positive(part)]
    ghosts = [dataclasses.replace(m, mesh_flags=m.mesh_flags | q5.MESH_GHOST)
              for m in model.materials]
    empty = np.zeros((0, 3, 9))
    for tile, part in pieces.items():
        rest = np.concatenate([empty, *(p for t, p in pieces.items() if t != tile)])
        yield tile, _model_of(model.name, part, rest, model, ghosts)


def view_tile(tile: tuple[int, int], footprint: Footprint, angle: float) -> tuple[int, int]:
    """The [i, j] on the ground of the view at `angle` of the model's tile [a, b]."""
    x, z = _turned(tile[0] + 0.5 - footprint.width / 2, tile[1] + 0.5 - footprint.length / 2,
                   angle)
    width, length = _ground_size(footprint, angle)
    return round(x + width / 2 - 0.5), round(z + length / 2 - 0.5)


def _turned(x: float, z: float, angle: float) -> tuple[float, float]:
    """A point of the ground turned a whole number of quarter turns by `angle` degrees,
    counter-clockwise seen from above, as the view at that angle turns the model."""
    quarters = round(angle / QUARTER_TURN) % 4
    c, s = ((1, 0), (0, 1), (-1, 0), (0, -1))[quarters]
    return c * x + s * z, c * z - s * x


def _ground_size(footprint: Footprint, angle: float) -> tuple[int, int]:
    """The footprint's extent along x and z on the ground of the view at `angle`."""
    if round(angle / QUARTER_TURN) % 2:
        return footprint.length, footprint.width
    return footprint.width, footprint.length


def tile_centre(tile: tuple[int, int], footprint: Footprint, angle: float,
                zoom: float = 1.0) -> tuple[int, int]:
    """Where the centre of the view's tile [i, j] lies, in pixels from the model's origin in
    that view's sprites at a zoom level: the origin of the tile for an engine that places
    sprites per tile."""
    width, length = _ground_size(footprint, angle)
    # On the turned model's ground, in tiles: seen unturned, at one unit per tile.
    ground = np.array([tile[0] + 0.5 - width / 2, 0.0, tile[1] + 0.5 - length / 2])
    x, y, _ = view(0.0).camera @ ground * zoom
    return round(x), round(y)


def draw_order(tiles: Sequence[tuple[int, int]]) -> list[int]:
    """The indices of a view's tiles back to front: a tile nearer the camera (greater i + j)
    may hide one behind it, never the other way round; tiles with the same i + j stand side
    by side on screen."""
    return sorted(range(len(tiles)), key=lambda k: (tiles[k][0] + tiles[k][1], tiles[k][0]))


def composite(sprites: Sequence[dict[str, Any]], spread: Sequence[tuple[int, int]] | None = None
              ) -> dict[str, Any]:
    """Sprites (result dictionaries: pixels, x_offset, y_offset) drawn in the given order at
    their offsets, each moved by its `spread` if given, as one sprite; transparent pixels (0)
    leave what lies below."""
    moves = spread or [(0, 0)] * len(sprites)
    lefts = [s["x_offset"] + dx for s, (dx, _) in zip(sprites, moves, strict=True)]
    tops = [s["y_offset"] + dy for s, (_, dy) in zip(sprites, moves, strict=True)]
    left, top = min(lefts), min(tops)
    right = max(x + np.asarray(s["pixels"]).shape[1] for x, s in zip(lefts, sprites, strict=True))
    bottom = max(y + np.asarray(s["pixels"]).shape[0] for y, s in zip(tops, sprites, strict=True))
    canvas = np.zeros((bottom - top, right - left), np.uint8)
    for x, y, sprite in zip(lefts, tops, sprites, strict=True):
        pixels = np.asarray(sprite["pixels"])
        region = canvas[y - top:y - top + pixels.shape[0], x - left:x - left + pixels.shape[1]]
        np.copyto(region, pixels, where=pixels != 0)
    return dict(width=canvas.shape[1], height=canvas.shape[0], x_offset=left, y_offset=top,
                pixels=canvas)


def sheet_spread(tile: tuple[int, int]) -> tuple[int, int]:
    """How far the contact sheet moves a tile from its place: along the tile grid on screen,
    so that the cut lines show as thin gaps."""
    i, j = tile
    return SHEET_SPREAD * (i - j), SHEET_SPREAD * (i + j) // 2
