"""Textured surfaces cut along their texels: grey texels drawn from the greys and coloured ones
in their own hue (black stays black), and cut-outs whose holes the camera, shadows and
ambient occlusion all see through."""

import colorsys
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from model_files import (
    FLAT,
    FLAT_FACES,
    FULL_UVS,
    QUAD_FACES,
    UPRIGHT,
    gltf,
    obj,
    png,
    run,
    same_sprites,
    sprites,
    textured,
    write,
)

import _q5_renderer as q5
from harbane_q5 import load_model
from harbane_q5.palette import GENERAL_REGION, GREY_REGION, REGION_ENTRIES
from harbane_q5.surface import texels
from harbane_q5.surface.cuts import MAX_CUT_TRIANGLES
from harbane_q5.surface.textures import COLOURED_TEXELS, GREY_TEXELS, texel_classes

PALETTE = q5.palette_rgb().astype(np.float64) / 255
GREYS = set(REGION_ENTRIES[GREY_REGION])


def red_hued(index):
    hue, saturation, _ = colorsys.rgb_to_hsv(*PALETTE[index])
    return saturation > 0.5 and min(hue, 1 - hue) < 15 / 360


def drawn(sprite_set):
    return np.concatenate([image[image != 0] for image in sprite_set.images])


def texture(*columns, rows=8):
    """An image of equally wide vertical stripes of the given sRGB colours (or RGBA)."""
    stripes = [np.tile(np.array(c, np.uint8), (rows, rows, 1)) for c in columns]
    return np.concatenate(stripes, axis=1)


BLACK, RED, GREY = (0, 0, 0), (200, 30, 30), (128, 128, 128)


def textured_quad(tmp_path, image, uvs=FULL_UVS, name="quad.gltf", **material):
    return write(tmp_path / name, gltf(
        [dict(positions=UPRIGHT, indices=QUAD_FACES, uvs=uvs, material=0)],
        [dict(pbrMetallicRoughness=textured(), **material)], [png(image)]))


class TestColourClasses:
    def test_black_texels_of_a_coloured_atlas_stay_black(self, tmp_path):
        # The UVs read only the black half of a black and red texture.
        half = FULL_UVS * [0.5, 1]
        shown = drawn(sprites(textured_quad(tmp_path, texture(BLACK, RED), half)))
        assert len(shown) and set(shown) <= GREYS
        assert not any(red_hued(i) for i in shown)

    def test_each_half_of_a_two_colour_texture_is_drawn_from_its_region(self, tmp_path):
        model = load_model(textured_quad(tmp_path, texture(BLACK, RED)))
        regions = sorted(m.module_region() for m in model.materials)
        assert regions == [GENERAL_REGION, GREY_REGION]
        shown = drawn(sprites(model))
        greys = np.isin(shown, sorted(GREYS))
        # Half the quad is black, half red: as many pixels of each, to the pixels a cut shares.
        assert abs(greys.mean() - 0.5) < 0.02
        assert all(red_hued(i) for i in shown[~greys] if PALETTE[i].max() > 0.2)

    def test_red_lettering_on_a_grey_texture_is_drawn_red(self, tmp_path):
        image = texture(GREY, GREY, GREY, RED, GREY, GREY, GREY, GREY, GREY, GREY)
        shown = drawn(sprites(textured_quad(tmp_path, image)))
        assert 0.05 < np.mean([red_hued(i) for i in shown]) < 0.15

    def test_texels_keep_their_class_where_regions_meet_and_lone_ones_take_their_neighbours(
            self):
        # Red above black, a green strip down the left: no texel is alone in its class.
        image = np.zeros((8, 8, 3), np.uint8)
        image[:4] = RED
        image[:, :2] = (40, 160, 60)
        own = np.where(image.max(axis=2) - image.min(axis=2) > 16, COLOURED_TEXELS, GREY_TEXELS)
        np.testing.assert_array_equal(texel_classes(image), own)
        image[6, 5] = RED  # alone among black texels
        image[1, 5] = BLACK  # alone among red ones
        np.testing.assert_array_equal(texel_classes(image), own)

    def test_noise_in_a_grey_texture_cuts_nothing(self, tmp_path):
        rng = np.random.default_rng(1)
        image = np.clip(128 + rng.integers(-6, 7, (32, 32, 3)), 0, 255).astype(np.uint8)
        image[5, 5] = (150, 120, 120)  # a lone texel of JPEG noise, coloured
        model = load_model(textured_quad(tmp_path, image))
        assert len(model.faces) == 2 and len(model.materials) == 1
        assert model.materials[0].module_region() == GREY_REGION


def test_a_cut_gives_each_label_its_exact_area():
    # A triangle over 8 x 8 texels whose left four columns are label 0, the right four
    # label 1: of its 32 texels of area, the corner beyond x = 4 (8) is label 1.
    labels = np.array([[0] * 4 + [1] * 4] * 8)
    corners = np.array([[[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]])
    face_labels, pieces = texels.cut(corners, labels, 100)
    assert face_labels.tolist() == [-2]
    points = np.einsum("nij,jd->nid", pieces.barycentric, corners[0] * 8)
    edges = points[:, 1:] - points[:, :1]
    areas = 0.5 * np.abs(edges[:, 0, 0] * edges[:, 1, 1] - edges[:, 0, 1] * edges[:, 1, 0])
    assert areas[pieces.labels == 0].sum() == pytest.approx(24.0)
    assert areas[pieces.labels == 1].sum() == pytest.approx(8.0)


CHECKER = 4  # squares of the cut-out card, each one texel


def checker_alpha(opaque=255):
    alpha = (np.add.outer(np.arange(CHECKER), np.arange(CHECKER)) % 2 == 0) * opaque
    image = np.zeros((CHECKER, CHECKER, 4), np.uint8)
    image[..., :3] = (90, 160, 60)
    image[..., 3] = alpha
    return image


def squares_obj(tmp_path):
    """The opaque squares of the checker card as geometry of their own."""
    vertices, faces = [], []
    for row in range(CHECKER):
        for column in range(CHECKER):
            if (row + column) % 2:
                continue
            # Image row 0 is the card's top (v = 0 at the top, as glTF has it).
            x0, x1 = -0.5 + column / CHECKER, -0.5 + (column + 1) / CHECKER
            y1, y0 = 1 - row / CHECKER, 1 - (row + 1) / CHECKER
            first = len(vertices) + 1
            vertices += [(x0, y0, 0), (x1, y0, 0), (x1, y1, 0), (x0, y1, 0)]
            faces.append([first, first + 1, first + 2, first + 3])
    return write(tmp_path / "squares.obj", obj(vertices, faces))


class TestCutOuts:
    @pytest.mark.parametrize("mode", ["MASK", "BLEND"])
    def test_a_checker_card_shows_only_its_opaque_squares(self, tmp_path, mode):
        card = load_model(textured_quad(tmp_path, checker_alpha(), alphaMode=mode))
        squares = load_model(squares_obj(tmp_path))
        assert same_sprites(sprites(card, silhouette=True), sprites(squares, silhouette=True))
        assert bool(card.notes) == (mode == "BLEND")

    def test_a_cutoff_above_the_coverage_leaves_nothing(self, tmp_path):
        card = load_model(textured_quad(tmp_path, checker_alpha(opaque=100),
                                        alphaMode="MASK", alphaCutoff=0.5))
        assert len(card.faces) == 0 or not drawn(sprites(card)).size

    def test_a_transparent_card_over_a_floor_leaves_the_floor_as_it_was(self, tmp_path):
        floor = dict(positions=FLAT * 3, indices=FLAT_FACES, material=1)
        card = dict(positions=UPRIGHT + [0, 0.2, 0], indices=QUAD_FACES, uvs=FULL_UVS,
                    material=0)
        clear = np.zeros((4, 4, 4), np.uint8)
        materials = [dict(pbrMetallicRoughness=textured(), alphaMode="MASK"),
                     dict(pbrMetallicRoughness=dict(baseColorFactor=[0.4, 0.6, 0.3, 1]))]
        both = write(tmp_path / "both.gltf", gltf([card, floor], materials, [png(clear)]))
        alone = write(tmp_path / "alone.gltf", gltf([floor], materials, [png(clear)]))
        # Shaded, with the default rig's shadows and ambient occlusion.
        assert same_sprites(sprites(both, upt=0.5), sprites(alone, upt=0.5))

    @pytest.mark.parametrize("how", ["alpha channel", "map_d"])
    def test_obj_textures_cut_out_too(self, tmp_path, how):
        image = checker_alpha()
        uvs = [(0, 0), (1, 0), (1, 1), (0, 1)]  # OBJ's v runs up
        if how == "map_d":
            write(tmp_path / "skin.png", png(image[..., :3]))
            write(tmp_path / "cover.png", png(image[..., 3], "L"))
            lines = "newmtl skin\nmap_Kd skin.png\nmap_d cover.png\n"
        else:
            write(tmp_path / "skin.png", png(image))
            lines = "newmtl skin\nmap_Kd skin.png\n"
        write(tmp_path / "card.mtl", lines)
        card = write(tmp_path / "card.obj", obj(UPRIGHT.tolist(), [[1, 2, 3, 4]],
                                                "mtllib card.mtl\nusemtl skin", uvs))
        assert same_sprites(sprites(card, silhouette=True),
                            sprites(squares_obj(tmp_path), silhouette=True))

    def test_the_triangles_a_cut_adds_are_bounded(self, tmp_path):
        rng = np.random.default_rng(2)
        image = np.zeros((1024, 1024, 4), np.uint8)
        image[..., 3] = rng.integers(0, 2, (1024, 1024)) * 255
        card = load_model(textured_quad(tmp_path, image, alphaMode="MASK"))
        assert len(card.faces) <= 2 + MAX_CUT_TRIANGLES
        assert any("texels are cut at" in note for note in card.notes)


def reference_cut(uvs, labels, limit):
    """The cut one face at a time, as plainly as it can be written (areas by np.dot, as the
    tool's cut takes them), with the tool's own test of faces on one label."""
    height, width = labels.shape
    points = np.asarray(uvs, np.float64) * (width, height)
    face_labels = np.full(len(points), -2, np.int64)
    finite = np.isfinite(points).all(axis=(1, 2))
    face_labels[~finite] = labels[0, 0]
    uniform = texels._uniform_labels(points, labels, finite)
    face_labels[uniform >= -1] = uniform[uniform >= -1]
    made = []
    for face in np.flatnonzero(face_labels == -2):
        pieces = reference_pieces(points[face], labels)
        found = {label for label, _ in pieces}
        if len(found) <= 1:
            face_labels[face] = found.pop() if found else texels.HOLE
            continue
        made += [(face, label, triangle) for label, triangle in pieces]
        if len(made) > limit:
            return None
    weights = [reference_weights(points[face], triangle) for face, _, triangle in made]
    return face_labels, [m[0] for m in made], [m[1] for m in made], weights


def reference_pieces(corners, labels):
    height, width = labels.shape
    if abs(area(corners)) <= texels.EMPTY_AREA:
        centre = np.floor(corners.mean(axis=0)).astype(np.int64)
        return [(int(labels[centre[1] % height, centre[0] % width]), corners)]
    pieces = []
    for row in range(int(np.floor(corners[:, 1].min())), int(np.ceil(corners[:, 1].max()))):
        strip = clip(clip(corners, 1, row, True), 1, row + 1, False)
        if len(strip) < 3:
            continue
        first, last = int(np.floor(strip[:, 0].min())), int(np.ceil(strip[:, 0].max()))
        for start in range(first, last):
            label = labels[row % height, start % width]
            if start > first and label == labels[row % height, (start - 1) % width]:
                continue
            stop = start + 1
            while stop < last and labels[row % height, stop % width] == label:
                stop += 1
            piece = clip(clip(strip, 0, start, True), 0, stop, False)
            if len(piece) >= 3 and abs(area(piece)) > texels.EMPTY_AREA:
                fan = [np.stack([piece[0], piece[i], piece[i + 1]])
                       for i in range(1, len(piece) - 1)]
                pieces += [(int(label), t) for t in fan if abs(area(t)) > texels.EMPTY_AREA]
    areas = {}
    for label, triangle in pieces:
        areas[label] = areas.get(label, 0.0) + abs(area(triangle))
    shown = {label: a for label, a in areas.items() if label != texels.HOLE}
    if not shown:
        return pieces
    main = max(shown, key=lambda label: shown[label])
    return [(main if shown.get(label, np.inf) < texels.MIN_PIECE_TEXELS else label, t)
            for label, t in pieces]


def clip(polygon, axis, bound, keep_above):
    side = (polygon[:, axis] - bound) * (1 if keep_above else -1)
    if len(polygon) == 0 or (side >= 0).all():
        return polygon
    if (side <= 0).all():
        return polygon[:0]
    out = []
    for i in range(len(polygon)):
        a, b, sa, sb = polygon[i], polygon[(i + 1) % len(polygon)], side[i], \
            side[(i + 1) % len(polygon)]
        if sa >= 0:
            out.append(a)
        if (sa > 0 > sb) or (sa < 0 < sb):
            point = a + sa / (sa - sb) * (b - a)
            point[axis] = bound
            out.append(point)
    return np.array(out)


def area(polygon):
    x, y = polygon[:, 0], polygon[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


def reference_weights(corners, points):
    basis = np.array([corners[1] - corners[0], corners[2] - corners[0]]).T
    uv = np.linalg.solve(basis, (points - corners[0]).T).T
    return np.column_stack([1.0 - uv.sum(axis=1), uv])


def random_cut(rng):
    """Random labels (holes, classes, stripes) and faces (some on texel edges, some in
    float32, some flat), and a bound that some cuts pass."""
    height, width = rng.integers(1, 20, 2)
    labels = rng.integers(-1, 2, (height, width))
    if rng.random() < 0.3:
        labels = np.repeat(labels[:1], height, axis=0)
    points = rng.random((rng.integers(1, 10), 3, 2)) * rng.choice([0.1, 1.0, 2.5]) \
        + rng.normal(0, 1, (1, 1, 2))
    if rng.random() < 0.3:
        points = np.round(points * (width, height)) / (width, height)
    if rng.random() < 0.2:
        points = points.astype(np.float32)
    if rng.random() < 0.1:
        points[0] = points[0, :1]
    return points, labels, int(rng.choice([5, 60, 10_000]))


@pytest.mark.parametrize("chunk", [texels.CHUNK, 2])
def test_the_cut_makes_exactly_the_pieces_of_a_cut_face_by_face(monkeypatch, chunk):
    # Small chunks split faces' rows and runs between chunks, as large faces are split.
    monkeypatch.setattr(texels, "CHUNK", chunk)
    rng = np.random.default_rng(5)
    for _ in range(300):
        uvs, labels, limit = random_cut(rng)
        expected, result = reference_cut(uvs, labels, limit), texels.cut(uvs, labels, limit)
        assert (expected is None) == (result is None)
        if result is None:
            continue
        face_labels, pieces = result
        np.testing.assert_array_equal(face_labels, expected[0])
        np.testing.assert_array_equal(pieces.faces, expected[1])
        np.testing.assert_array_equal(pieces.labels, expected[2])
        # Bit for bit: the sprites are made of these numbers.
        assert pieces.barycentric.tobytes() == np.array(expected[3]).reshape(-1, 3, 3).tobytes()


HOSTILE_LOAD = """
import resource, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from model_files import UPRIGHT, QUAD_FACES, gltf, png, textured, write
from pathlib import Path
from harbane_q5 import load_model
holey = np.full((2, 2, 4), 200, np.uint8)
holey[0, 0, 3] = 0
uvs = np.array([[0, 0], [float(sys.argv[3]), 0], [0, float(sys.argv[3])]], np.float32)
path = write(Path(sys.argv[2]), gltf(
    [dict(positions=UPRIGHT[:3], indices=QUAD_FACES[:1], uvs=uvs, material=0)],
    [dict(pbrMetallicRoughness=textured(), alphaMode="MASK")], [png(holey)]))
model = load_model(path)
print(len(model.faces), len(model.notes),
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
"""
HANG_SECONDS = 60
MEMORY_BOUND_MB = 1024


@pytest.mark.parametrize("repeats", [1000, 10_000_000])
def test_a_triangle_over_many_repeats_of_a_holey_texture_is_coarsened_at_once(
        tmp_path, repeats):
    # Before, the cut went through every row of cells of the triangle first: two minutes
    # for a thousand repeats, and memory without end for more.
    tests = Path(__file__).parent
    done = subprocess.run([sys.executable, "-c", HOSTILE_LOAD, str(tests),
                           str(tmp_path / "repeated.gltf"), str(repeats)],
                          capture_output=True, text=True, timeout=HANG_SECONDS,
                          env=os.environ)
    assert done.returncode == 0, done.stderr
    faces, notes, peak = (int(v) for v in done.stdout.split())
    assert faces <= 1 + MAX_CUT_TRIANGLES and notes >= 1
    assert peak < MEMORY_BOUND_MB


def test_a_model_too_large_to_render_is_refused_before_its_texels_are_cut(
        tmp_path, monkeypatch, capsys):
    def no_cut(*arguments):
        raise AssertionError("the texels were cut")

    monkeypatch.setattr(texels, "cut", no_cut)
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (64, 64, 4)).astype(np.uint8)
    card = textured_quad(tmp_path, image, alphaMode="MASK")
    assert run("render", card, "-o", tmp_path / "out", "--upt", "0.0001", "-q") != 0
    assert "the sprite would be" in capsys.readouterr().err
