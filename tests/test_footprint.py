"""Models sliced per tile: the clipper keeps every piece of surface exactly once, in its
tile's slab, with its attributes and winding; a view's tiles come back to front; and the
tiles rendered with the rest of the model as a ghost, drawn in that order at their offsets,
give the whole model's sprite apart from pixels along the cuts."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

import _q5_renderer as q5
from harbane_q5.front.demo import DEMO_UPT, box, demo_config, demo_model, sphere
from harbane_q5.model import Material, Model, merge
from harbane_q5.render.renderer import Renderer, RenderSettings, view_angles
from harbane_q5.sprites.footprint import (
    Footprint,
    composite,
    draw_order,
    parse_footprint,
    tile_centre,
    tile_models,
    view_tile,
)


def uv_of(points):
    """A linear function of position, given as the uvs: clipped corners must keep it."""
    return np.stack([0.3 * points[:, 0] + 0.1 * points[:, 1],
                     0.7 * points[:, 2] - 0.2 * points[:, 0]], axis=1)


def sliced_model():
    """A ball and a box crossing the cuts of a 3 x 2 footprint at one unit per tile, and a
    square lying exactly in the cut plane x = -0.5."""
    parts = [sphere((0.2, 0.6, -0.1), 0.9, 0, rings=10, segments=20),
             box((-1.4, 0.0, -0.9), (1.3, 0.4, 0.7), 1)]
    model = merge("test", parts, [Material("ball"), Material("box")])
    square = np.array([[-0.5, 0.1, -0.3], [-0.5, 0.1, 0.2], [-0.5, 0.5, 0.2], [-0.5, 0.5, -0.3]])
    model = merge("test", [model, Model(
        "square", square.astype(np.float32), np.tile([[-1, 0, 0]], (4, 1)).astype(np.float32),
        np.zeros((4, 2), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.uint32),
        np.array([1, 1], np.uint32), [])], model.materials)
    model.uvs = uv_of(model.vertices).astype(np.float32)
    return model


def area(model, which=None):
    p = model.vertices[model.faces].astype(np.float64)
    areas = np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1) / 2
    return areas if which is None else areas[which]


def visible(model):
    """Which faces of a tile model are drawn (not ghost)."""
    flags = np.array([m.mesh_flags for m in model.materials])
    return (flags[model.face_materials] & q5.MESH_GHOST) == 0


@pytest.fixture(scope="module")
def tiles():
    return sliced_model(), dict(tile_models(sliced_model(), Footprint(3, 2), 1.0))


class TestClipping:
    def test_each_piece_of_surface_is_drawn_in_exactly_one_tile(self, tiles):
        model, pieces = tiles
        assert sorted(pieces) == [(a, b) for a in range(3) for b in range(2)]
        drawn = sum(area(m, visible(m)).sum() for m in pieces.values())
        assert drawn == pytest.approx(area(model).sum(), rel=1e-6)
        for tile_model in pieces.values():
            # The rest of the model is the ghost: drawn and ghost make the whole surface.
            assert area(tile_model).sum() == pytest.approx(area(model).sum(), rel=1e-6)
            assert len(tile_model.materials) == 2 * len(model.materials)

    @pytest.mark.parametrize("tile", [(0, 0), (1, 0), (2, 1)])
    def test_drawn_pieces_lie_in_their_slab_with_their_attributes(self, tiles, tile):
        model, pieces = tiles
        part = pieces[tile]
        corners = part.vertices[part.faces[visible(part)]].reshape(-1, 3)
        # Cuts at x = -0.5, 0.5 and z = 0; the outer tiles reach on beyond the footprint.
        x_low, x_high = [(-np.inf, -0.5), (-0.5, 0.5), (0.5, np.inf)][tile[0]]
        z_low, z_high = [(-np.inf, 0.0), (0.0, np.inf)][tile[1]]
        assert len(corners)
        assert (corners[:, 0] >= x_low).all() and (corners[:, 0] <= x_high).all()
        assert (corners[:, 2] >= z_low).all() and (corners[:, 2] <= z_high).all()
        uvs = part.uvs[part.faces[visible(part)]].reshape(-1, 2)
        np.testing.assert_allclose(uvs, uv_of(corners.astype(np.float64)), atol=2e-6)
        assert np.isin(part.face_materials[visible(part)], [0, 1]).all()

    def test_pieces_face_the_way_their_triangles_faced(self, tiles):
        model, pieces = tiles
        for part in pieces.values():
            p = part.vertices[part.faces].astype(np.float64)
            face_normals = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
            # Interpolated vertex normals of the pieces agree with the geometric normal, as
            # the model's flat box and smooth ball do for their whole triangles.
            shading = part.normals[part.faces].astype(np.float64).mean(axis=1)
            assert (np.einsum("ij,ij->i", face_normals, shading) > 0).all()

    def test_a_face_in_a_cut_plane_belongs_to_the_tile_beyond_it(self, tiles):
        # The square at x = -0.5 spans z from -0.3 to 0.2 and y from 0.1 to 0.5: it is drawn
        # in the middle column (x >= -0.5), cut at z = 0, and nowhere else.
        _, pieces = tiles
        for tile, part in pieces.items():
            drawn = part.faces[visible(part)]
            corners = part.vertices[drawn]
            in_plane = (corners[:, :, 0] == -0.5).all(axis=1)
            expected = {(1, 0): 0.3 * 0.4, (1, 1): 0.2 * 0.4}.get(tile, 0.0)
            assert area(part, visible(part))[in_plane].sum() == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("text, expected", [("3x2", Footprint(3, 2)), ("1X1", Footprint(1, 1))])
def test_footprints_parse(text, expected):
    assert parse_footprint(text) == expected


@pytest.mark.parametrize("text", ["3", "3x", "x2", "3x2x1", "0x2", "-1x2", "ax2", "2.5x2"])
def test_bad_footprints_are_refused(text):
    with pytest.raises(ValueError):
        parse_footprint(text)


@pytest.mark.parametrize("angle, expected", [
    # The model's tiles (a, b) of a 2 x 1 footprint, and where each view puts them: turned a
    # quarter counter-clockwise seen from above, +x goes to -z.
    (0.0, {(0, 0): (0, 0), (1, 0): (1, 0)}),
    (90.0, {(0, 0): (0, 1), (1, 0): (0, 0)}),
    (180.0, {(0, 0): (1, 0), (1, 0): (0, 0)}),
    (270.0, {(0, 0): (0, 0), (1, 0): (0, 1)}),
])
def test_tiles_are_numbered_on_the_ground_of_each_view(angle, expected):
    footprint = Footprint(2, 1)
    assert {tile: view_tile(tile, footprint, angle) for tile in expected} == expected


def test_tiles_are_drawn_back_to_front():
    tiles = [(1, 1), (0, 1), (2, 0), (0, 0), (1, 0)]
    ordered = [tiles[k] for k in draw_order(tiles)]
    assert ordered == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)]


@pytest.mark.parametrize("tile, centre", [((0, 0), (0, -16)), ((1, 0), (32, 0)),
                                          ((0, 1), (-32, 0)), ((1, 1), (0, 16))])
@pytest.mark.parametrize("zoom", [1, 3])
def test_tile_centres_lie_half_a_tile_step_from_the_origin(tile, centre, zoom):
    # A 2 x 2 footprint: a tile step is 32 px across and 16 px down at zoom 1.
    assert tile_centre(tile, Footprint(2, 2), 0.0, zoom) == (centre[0] * zoom,
                                                             centre[1] * zoom)


def demo_scene():
    model = demo_model()
    demo_config().apply(model)
    return model


@pytest.fixture(scope="module")
def demo_renders():
    """The demo scene (2 x 2 tiles at its units per tile) in four views: whole, cut at the
    tiles' borders but drawn whole, and per tile."""
    model = demo_scene()
    angles = view_angles(4)
    renderer = Renderer(RenderSettings(upt=DEMO_UPT))
    footprint = Footprint(2, 2)
    parts = dict(tile_models(model, footprint, DEMO_UPT))
    # Any tile's model holds every piece; without its ghost flags it is the cut model whole.
    cut = dataclasses.replace(parts[0, 0], materials=model.materials * 2)
    tiles = {tile: renderer.render(part, angles) for tile, part in parts.items()}
    return (angles, footprint, renderer.render(model, angles), renderer.render(cut, angles),
            tiles)


def aligned(a, b):
    """Two sprites on one canvas: their pixels, each 0 where it has none."""
    both = composite([a, b])
    left, top = both["x_offset"], both["y_offset"]
    out = []
    for sprite in (a, b):
        canvas = np.zeros_like(both["pixels"])
        y, x = sprite["y_offset"] - top, sprite["x_offset"] - left
        pixels = np.asarray(sprite["pixels"])
        canvas[y:y + pixels.shape[0], x:x + pixels.shape[1]] = pixels
        out.append(canvas)
    return out


def near_cuts(canvases, reach=2):
    """Pixels within `reach` of a pixel drawn by another tile (tiles given as aligned
    canvases in drawing order): the cut lines on screen."""
    owner = np.full(canvases[0].shape, -1)
    for number, canvas in enumerate(canvases):
        owner[canvas != 0] = number
    near = np.zeros(owner.shape, bool)
    padded = np.pad(owner, reach, constant_values=-1)
    height, width = owner.shape
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            other = padded[reach + dy:reach + dy + height, reach + dx:reach + dx + width]
            near |= (other != owner) & (other >= 0) & (owner >= 0)
    return near


def test_tiles_drawn_back_to_front_give_the_whole_sprite(demo_renders):
    angles, footprint, whole, cut, tiles = demo_renders
    counts = dict(covered=0, same_as_whole=0, same_as_cut=0)
    for view, angle in enumerate(angles):
        ours = [(view_tile(t, footprint, angle), results[view]) for t, results in tiles.items()]
        ordered = [ours[k][1] for k in draw_order([t for t, _ in ours])]
        drawn = composite(ordered)
        expected, got = aligned(whole[view], drawn)
        # Every pixel the model covers is covered by the tiles, and no other.
        np.testing.assert_array_equal(expected != 0, got != 0)
        counts["covered"] += int((got != 0).sum())
        counts["same_as_whole"] += int(((expected == got) & (got != 0)).sum())
        # Against the model cut at the same lines, pixels differ only along the cuts.
        expected_cut, _ = aligned(cut[view], drawn)
        differing = expected_cut != got
        counts["same_as_cut"] += int(((expected_cut == got) & (got != 0)).sum())
        canvases = [aligned(sprite, drawn)[0] for sprite in ordered]
        assert not (differing & ~near_cuts(canvases)).any()
        # Drawn front to back, front tiles lose pixels to the tiles behind them.
        wrong, _ = aligned(composite(ordered[::-1]), drawn)
        assert (wrong != got).sum() > differing.sum()
    share_whole = counts["same_as_whole"] / counts["covered"]
    share_cut = counts["same_as_cut"] / counts["covered"]
    print(f"footprint composite of the demo, 2x2 tiles, 4 views, {counts['covered']} pixels: "
          f"{share_whole:.4f} identical to the whole model, {share_cut:.4f} to the model cut "
          "at the same lines")
    # Where a cut makes new triangles, hits on them move by an ulp and ambient occlusion,
    # whose sampling pattern is a hash of the hit position, draws other rays.
    assert share_whole > 0.95
    assert share_cut > 0.99
