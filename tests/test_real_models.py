"""What real models need from the tool, on small fixtures written by the tests: sprites that
are no mirror images, darks that keep their hue, double-sided surfaces, sizes foreseen before
rendering, warnings about missing files, vertex colours, clear load errors and sheets that
wrap into a grid."""

import colorsys
import io
import json
import math
import os
import struct
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _q5_renderer as q5
from harbane_q5 import ModelError, Renderer, cli, load_model
from harbane_q5.output import contact_sheet
from harbane_q5.sizing import SPRITE_LIMIT, check_sizes

PALETTE = q5.palette_rgb().astype(np.float64)
GREYS = {*range(10, 22), 226, 240, 241, 242}  # colour region 4
RED_HUED = {i for i in range(1, 256)
            if colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[1] > 0.5
            and min(colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[0], 1
                    - colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[0]) < 15 / 360}


def run(*args):
    return cli.main([str(a) for a in args])


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return path


def png(pixels):
    buffer = io.BytesIO()
    Image.fromarray(np.asarray(pixels, np.uint8)).save(buffer, "PNG")
    return buffer.getvalue()


def obj(vertices, faces, header="", uvs=()):
    """OBJ text; faces are lists of 1-based vertex indices (texture index the same) or
    lines given as they are (`usemtl ...`)."""
    lines = [header] + [f"v {x} {y} {z}" for x, y, z in vertices]
    lines += [f"vt {u} {v}" for u, v in uvs]
    ref = (lambda i: f"{i}/{i}") if uvs else str
    lines += [face if isinstance(face, str) else "f " + " ".join(ref(i) for i in face)
              for face in faces]
    return "\n".join(lines) + "\n"


def cube(lo, hi, first=1):
    """Vertices and outward-wound quads of an axis-aligned box (indices from `first`)."""
    vertices = [(hi[0] if i & 4 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 1 else lo[2])
                for i in range(8)]
    quads = [[1, 2, 4, 3], [5, 7, 8, 6], [1, 5, 6, 2], [3, 4, 8, 7], [1, 3, 7, 5], [2, 6, 8, 4]]
    return vertices, [[first - 1 + i for i in q] for q in quads]


def render_views(model, tmp_path, *options, views=1, upt="0.5"):
    out = tmp_path / "out"
    assert run("render", model, "-o", out, "--upt", upt, "--views", views, "-q", *options) == 0
    manifest = json.loads((out / model.stem / "sprites.json").read_text())
    sprites = []
    for entry in manifest["sprites"]:
        with Image.open(out / model.stem / entry["file"]) as image:
            sprites.append((entry, np.asarray(image)))
    return sprites


# An independent orthographic camera: above the +x/+z corner, looking down at 30 degrees, a
# tile (one unit) 64 px wide; the view at angle a turns the model a degrees counter-clockwise
# seen from above (the right-hand rule about +y).
LOOK = np.array([-math.cos(math.radians(30)) / math.sqrt(2), -0.5,
                 -math.cos(math.radians(30)) / math.sqrt(2)])
RIGHT = np.array([1.0, 0.0, -1.0]) / math.sqrt(2)
UP = np.cross(RIGHT, LOOK)


def screen(point, degrees, upt):
    a = math.radians(degrees)
    turn = np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
    p = turn @ np.asarray(point, np.float64)
    scale = 32 * math.sqrt(2) / upt
    return scale * (p @ RIGHT), -scale * (p @ UP)


def pixel_at(entry, pixels, x, y):
    return pixels[math.floor(y) - entry["y_offset"], math.floor(x) - entry["x_offset"]]


GLYPH = np.array([[1, 1, 1, 1], [1, 0, 0, 0], [1, 1, 1, 0], [1, 0, 0, 0], [1, 0, 0, 0]], bool)


def test_a_texture_reads_as_written_not_mirrored(tmp_path):
    # An upright quad facing +z (towards the camera) carries an F, red on green, eight texels
    # a glyph cell; the sprite sampled at each cell's projected centre must show the F.
    ink, paper = (200, 40, 40), (60, 180, 60)
    image = np.where(np.kron(GLYPH, np.ones((8, 8), bool))[..., None], ink, paper)
    write(tmp_path / "m" / "f.png", png(image))
    write(tmp_path / "m" / "f.mtl", "newmtl sign\nKd 1 1 1\nmap_Kd f.png\n")
    model = write(tmp_path / "m" / "f.obj", obj(
        [(-0.5, 0, 0), (0.5, 0, 0), (0.5, 1, 0), (-0.5, 1, 0)], [[1, 2, 3, 4]],
        "mtllib f.mtl\nusemtl sign", uvs=[(0, 0), (1, 0), (1, 1), (0, 1)]))
    [(entry, pixels)] = render_views(model, tmp_path)
    rows, columns = GLYPH.shape
    seen = np.zeros_like(GLYPH)
    for r in range(rows):
        for c in range(columns):
            point = (-0.5 + (c + 0.5) / columns, 1 - (r + 0.5) / rows, 0.0)
            red, green, _ = PALETTE[pixel_at(entry, pixels, *screen(point, 0, 0.5))]
            seen[r, c] = red > green
    assert np.array_equal(seen, GLYPH), seen.astype(int)
    assert not np.array_equal(seen, GLYPH[:, ::-1])


def marker_scene(tmp_path):
    """A grey slab with a red post at +x and a blue post at +z."""
    parts = [((-0.3, -0.1, -0.3), (0.3, 0.0, 0.3), "slab"),
             ((0.6, 0.0, -0.05), (0.7, 0.3, 0.05), "east"),
             ((-0.05, 0.0, 0.6), (0.05, 0.3, 0.7), "south")]
    vertices, lines = [], []
    for lo, hi, name in parts:
        points, quads = cube(lo, hi, len(vertices) + 1)
        vertices += points
        lines.append(f"usemtl {name}\n" + "\n".join("f " + " ".join(map(str, q)) for q in quads))
    write(tmp_path / "m" / "posts.mtl", "newmtl slab\nKd 0.5 0.5 0.5\nnewmtl east\nKd 0.9 0.1 0.1\n"
          "newmtl south\nKd 0.1 0.2 0.9\n")
    text = "mtllib posts.mtl\n" + "\n".join(f"v {x} {y} {z}" for x, y, z in vertices) + "\n"
    return write(tmp_path / "m" / "posts.obj", text + "\n".join(lines) + "\n")


@pytest.mark.parametrize("degrees", [0, 90])
def test_markers_appear_where_an_orthographic_camera_sees_them(tmp_path, degrees):
    upt = 0.5
    sprites = render_views(marker_scene(tmp_path), tmp_path, views=4, upt=str(upt))
    entry, pixels = next(s for s in sprites if s[0]["angle"] == degrees)
    rgb = PALETTE[pixels]
    for centre, channel in (((0.65, 0.15, 0.0), 0), ((0.0, 0.15, 0.65), 2)):
        others = [c for c in range(3) if c != channel]
        mask = (pixels != 0) & (rgb[..., channel] > rgb[..., others].max(axis=-1) + 40)
        rows, cols = np.nonzero(mask)
        found = (cols.mean() + entry["x_offset"] + 0.5, rows.mean() + entry["y_offset"] + 0.5)
        expected = screen(centre, degrees, upt)
        assert np.hypot(found[0] - expected[0], found[1] - expected[1]) < 3, (found, expected)


def hue_degrees(index):
    return colorsys.rgb_to_hsv(*(PALETTE[index] / 255))[0] * 360


def test_a_near_black_cube_renders_in_greys_only(tmp_path):
    vertices, quads = cube((0, 0, 0), (1, 1, 1))
    write(tmp_path / "m" / "dark.mtl", "newmtl rubber\nKd 0.05 0.05 0.05\n")
    model = write(tmp_path / "m" / "dark.obj",
                  obj(vertices, quads, "mtllib dark.mtl\nusemtl rubber"))
    used = set()
    for _, pixels in render_views(model, tmp_path, views=4, upt="1"):
        used |= set(np.unique(pixels).tolist()) - {0}
    assert used and used <= GREYS and not used & RED_HUED


@pytest.mark.parametrize("dither", ["none", "floyd-steinberg"])
@pytest.mark.parametrize("kd", ["0.05 0.15 0.06", "0.03 0.06 0.2"], ids=["green", "navy"])
def test_a_dark_coloured_cube_keeps_its_hue_in_shade(tmp_path, dither, kd):
    vertices, quads = cube((0, 0, 0), (1, 1, 1))
    write(tmp_path / "m" / "dark.mtl", f"newmtl paint\nKd {kd}\n")
    model = write(tmp_path / "m" / "dark.obj",
                  obj(vertices, quads, "mtllib dark.mtl\nusemtl paint"))
    used = set()
    for _, pixels in render_views(model, tmp_path, "--dither", dither, views=4, upt="1"):
        used |= set(np.unique(pixels).tolist()) - {0}
    assert used and not used & RED_HUED, sorted(used & RED_HUED)


def test_a_shadow_on_a_light_floor_keeps_the_floors_hue(tmp_path):
    # A sand floor with a post casting its shadow on it; the post itself is hidden (region
    # 255) but still casts the shadow, so every pixel left is floor, lit or in shadow.
    floor, quads = cube((-0.5, -0.05, -0.5), (0.5, 0.0, 0.5))
    post, post_quads = cube((-0.1, 0.0, -0.1), (0.1, 0.6, 0.1), 9)
    write(tmp_path / "m" / "floor.mtl", "newmtl sand\nKd 0.78 0.7 0.55\nnewmtl post\nKd 1 0 0\n")
    write(tmp_path / "m" / "c.toml", "[materials.post]\nregion = 255\n")
    model = write(tmp_path / "m" / "floor.obj", obj(
        floor + post, quads + ["usemtl post"] + post_quads, "mtllib floor.mtl\nusemtl sand"))
    [(_, pixels)] = render_views(model, tmp_path, "--config", tmp_path / "m" / "c.toml")
    used = np.unique(pixels[pixels != 0])
    brightness = PALETTE[used].sum(axis=1)
    assert brightness.max() > 1.5 * brightness.min()  # the shadow is there
    sand = colorsys.rgb_to_hsv(0.78, 0.7, 0.55)[0] * 360
    assert all(abs(hue_degrees(i) - sand) < 20 for i in used), [(i, hue_degrees(i)) for i in used]


def brightness(pixels):
    return PALETTE[pixels[pixels != 0]].sum(axis=1).mean()


QUAD = [(-0.5, 0, 0), (0.5, 0, 0), (0.5, 1, 0), (-0.5, 1, 0)]


def gltf_quad(path, double_sided):
    """An upright quad facing +z in a glTF file, one material, `doubleSided` as given."""
    positions = np.array(QUAD, np.float32)
    indices = np.array([0, 1, 2, 0, 2, 3], np.uint16)
    blob = positions.tobytes() + indices.tobytes()
    import base64
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1,
                                    "material": 0}]}],
        "materials": [{"name": "cloth", "doubleSided": double_sided,
                       "pbrMetallicRoughness": {"baseColorFactor": [0.6, 0.3, 0.1, 1]}}],
        "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64,"
                     + base64.b64encode(blob).decode()}],
        "bufferViews": [{"buffer": 0, "byteLength": 48},
                        {"buffer": 0, "byteOffset": 48, "byteLength": 12}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                       "min": [-0.5, 0, 0], "max": [0.5, 1, 0]},
                      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}],
    }
    return write(path, json.dumps(document))


def mtl_quad(path, double_sided):
    write(path.with_suffix(".mtl"),
          "newmtl cloth\nKd 0.8 0.6 0.35\n" + ("double_sided 1\n" if double_sided else ""))
    return write(path, obj(QUAD, [[1, 2, 3, 4]], f"mtllib {path.stem}.mtl\nusemtl cloth"))


def config_quad(path, double_sided):
    write(path.with_name("c.toml"),
          f"[materials.cloth]\ndouble_sided = {str(double_sided).lower()}\n")
    return mtl_quad(path, False)


@pytest.mark.parametrize("make", [gltf_quad, mtl_quad, config_quad])
def test_a_double_sided_quad_seen_from_behind_looks_like_its_front(tmp_path, make):
    # Seen from behind (the view at 180 degrees) the quad lies where its front lay in the view
    # at 0 degrees, under the same lights: double-sided, it is drawn alike; one-sided, its
    # back is darker.
    def views(double_sided):
        folder = tmp_path / str(double_sided)
        model = make(folder / "quad.gltf" if make is gltf_quad else folder / "quad.obj",
                     double_sided)
        config = folder / "c.toml"
        options = ["--config", config] if config.exists() else []
        sprites = render_views(model, folder, *options, views=2)
        return [pixels for _, pixels in sprites]

    front, back = views(True)
    assert np.array_equal(front, back)
    front, back = views(False)
    assert brightness(back) < 0.95 * brightness(front)


def unit_cube(tmp_path, size=1.0, name="box"):
    vertices, quads = cube((0, 0, 0), (size, size, size))
    return write(tmp_path / "m" / f"{name}.obj", obj(vertices, quads))


class TestScale:
    def test_a_model_in_millimetres_is_refused_before_rendering(self, tmp_path, capsys,
                                                                monkeypatch):
        model = unit_cube(tmp_path, size=141.0)
        monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
        assert run("render", model, "-o", tmp_path / "out", "--views", 4) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1
        assert f"over the {SPRITE_LIMIT} px bound; --upt " in err and "--allow-large" in err
        # The suggested units per tile make a sprite of a typical size.
        upt = float(err.split("; --upt ")[1].split()[0])
        assert 100 < max(check_sizes(load_model(model), [0, 90, 180, 270], upt).largest_view) < 400

    def test_allow_large_lifts_the_bound_but_not_the_modules_limit(self, tmp_path):
        model = load_model(unit_cube(tmp_path))
        assert max(check_sizes(model, [0], 0.03, allow_large=True).largest_view) > SPRITE_LIMIT
        with pytest.raises(ModelError, match=f"over the {SPRITE_LIMIT} px bound"):
            check_sizes(model, [0], 0.03)
        with pytest.raises(ModelError, match="over the 16384 px limit"):
            check_sizes(model, [0], 0.003, allow_large=True)

    @pytest.mark.parametrize("pixels", [24, 61])
    def test_size_picks_the_units_per_tile(self, tmp_path, pixels):
        # A long bar: its longest view is the one looking across it.
        vertices, quads = cube((0, 0, 0), (3.0, 0.4, 0.4))
        model = write(tmp_path / "m" / "bar.obj", obj(vertices, quads))
        sprites = render_views(model, tmp_path, "--size", pixels, views=4)
        longest = max(max(e["width"], e["height"]) for e, _ in sprites)
        assert abs(longest - pixels) <= 1

    def test_a_tiny_sprite_is_a_warning_with_a_suggestion(self, tmp_path, capsys):
        model = unit_cube(tmp_path, size=0.001)
        assert run("render", model, "-o", tmp_path / "out", "--views", 1) == 0
        err = capsys.readouterr().err
        assert err.startswith(f"harbane-q5: warning: {model}: the sprite would be only ")
        assert "--upt 0.00" in err and err.count("\n") == 1


MISSING = [
    # (files beside the OBJ, header, with texture coordinates, warning)
    ({}, "mtllib gone.mtl\nusemtl hull", "material library 'gone.mtl' not found"),
    ({"m.mtl": "newmtl other\nKd 1 0 0\n"}, "mtllib m.mtl\nusemtl hull",
     "material 'hull' is not defined in 'm.mtl'"),
    ({"m.mtl": "newmtl hull\nKd 1 0 0\nmap_Kd gone.png\n"}, "mtllib m.mtl\nusemtl hull",
     "texture 'gone.png' of material 'hull' not found"),
]


class TestMissingAssets:
    @pytest.mark.parametrize("files, header, warning", MISSING)
    @pytest.mark.parametrize("with_uvs", [False, True])
    def test_one_warning_and_the_fallback_colour(self, tmp_path, capsys, files, header,
                                                 warning, with_uvs):
        for name, text in files.items():
            write(tmp_path / "m" / name, text)
        vertices, quads = cube((0, 0, 0), (1, 1, 1))
        uvs = [(0, 0), (1, 0), (1, 1), (0, 1)] * 2 if with_uvs else ()
        model = write(tmp_path / "m" / "ship.obj", obj(vertices, quads, header, uvs))
        loaded = load_model(model)
        assert [warning in w for w in loaded.warnings] == [True]
        assert [(m.name, m.color, m.texture) for m in loaded.materials] == \
            [("hull", (0.45, 0.45, 0.45), None)]
        assert run("render", model, "-o", tmp_path / "out", "--upt", "2", "--views", 1) == 0
        err = capsys.readouterr().err
        assert err == f"harbane-q5: warning: {model}: {loaded.warnings[0]}\n"
        assert warning in err

    def test_strict_makes_a_warning_the_models_error(self, tmp_path, capsys):
        vertices, quads = cube((0, 0, 0), (1, 1, 1))
        model = write(tmp_path / "m" / "ship.obj", obj(vertices, quads, "mtllib x.mtl"))
        other = unit_cube(tmp_path, name="crate")
        out = tmp_path / "out"
        assert run("render", model, other, "-o", out, "--upt", "2", "--views", 1, "--strict") == 1
        assert capsys.readouterr().err == (f"harbane-q5: error: {model}: material library "
                                           "'x.mtl' not found\n"
                                           "harbane-q5: 2 models: 1 rendered, 1 failed, "
                                           "0 skipped (up to date)\n")
        assert sorted(p.name for p in out.iterdir()) == [".preview", "crate", "index.html"]


def test_an_output_folder_that_cannot_be_written_is_reported_before_rendering(
        tmp_path, capsys, monkeypatch):
    if os.geteuid() == 0:
        folder = Path("/sys")  # root may write anywhere but in the kernel's own folders
    else:
        folder = tmp_path / "locked"
        folder.mkdir(mode=0o555)
    monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
    assert run("render", unit_cube(tmp_path), "-o", folder) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"harbane-q5: error: {folder}: cannot write into the folder: ")
    assert err.count("\n") == 1


@pytest.mark.parametrize("count, size", [(4, (40, 30)), (360, (40, 30)), (12, (120, 20))])
def test_a_contact_sheet_of_many_views_is_about_square(count, size):
    width, height = size
    results = [dict(width=width, height=height, pixels=np.full((height, width), 20, np.uint8))
               for _ in range(count)]
    sheet = contact_sheet(results, scale=1)
    assert 0.5 < sheet.width / sheet.height < 2
    # Every view is on it: count the cells by their top left corners.
    pixels = np.asarray(sheet)
    ink = (pixels == q5.palette_rgb()[20]).all(axis=-1)
    corners = ink[1:, 1:] & ~ink[:-1, 1:] & ~ink[1:, :-1]
    assert corners.sum() == count


def vertex_coloured_ply(path):
    """Two triangles: corners red, red, blue (sRGB bytes) and all green."""
    return write(path, (
        "ply\nformat ascii 1.0\nelement vertex 6\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0 255 0 0\n1 0 0 255 0 0\n0 1 0 0 0 255\n"
        "2 0 0 0 255 0\n3 0 0 0 255 0\n2 1 0 0 255 0\n3 0 1 2\n3 3 4 5\n"))


def vertex_coloured_gltf(path):
    """Two triangles with linear COLOR_0 (red, red, blue; all green) and a base colour factor
    of 0.5 grey."""
    import base64
    positions = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0], [3, 0, 0], [2, 1, 0]],
                         np.float32)
    colors = np.array([[1, 0, 0], [1, 0, 0], [0, 0, 1], [0, 1, 0], [0, 1, 0], [0, 1, 0]],
                      np.float32)
    blob = positions.tobytes() + colors.tobytes()
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "COLOR_0": 1},
                                    "material": 0}]}],
        "materials": [{"name": "paint",
                       "pbrMetallicRoughness": {"baseColorFactor": [0.5, 0.5, 0.5, 1]}}],
        "buffers": [{"byteLength": len(blob), "uri": "data:application/octet-stream;base64,"
                     + base64.b64encode(blob).decode()}],
        "bufferViews": [{"buffer": 0, "byteLength": 72},
                        {"buffer": 0, "byteOffset": 72, "byteLength": 72}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 6, "type": "VEC3",
                       "min": [0, 0, 0], "max": [3, 1, 0]},
                      {"bufferView": 1, "componentType": 5126, "count": 6, "type": "VEC3"}],
    }
    return write(path, json.dumps(document))


@pytest.mark.parametrize("make, name, base", [
    # PLY colours are sRGB bytes: red is linear 1, blue linear 1; no material, base white.
    (vertex_coloured_ply, "p.ply", 1.0),
    # glTF's COLOR_0 is linear and multiplies the (linear) base colour factor.
    (vertex_coloured_gltf, "g.gltf", 0.5),
])
def test_vertex_colours_multiply_the_base_colour_in_linear_light(tmp_path, make, name, base):
    model = load_model(make(tmp_path / name))
    colours = sorted(model.materials[i].color for i in np.unique(model.face_materials))
    # Each face takes the mean of its corners in linear light (to the 8-bit sRGB level; the
    # glTF reader keeps factors in 8 bits).
    np.testing.assert_allclose(colours, [(0.0, base, 0.0), (base * 2 / 3, 0.0, base / 3)],
                               atol=0.005)


@pytest.mark.parametrize("content, reason", [
    (b"", "the file is empty"),
    (b"hello\n", "the file is 6 bytes long, shorter than its headers"),
    (b"glTF" + struct.pack("<II", 1, 20) + b"\0" * 8, "version 1; only version 2 is read"),
    (b"glTF" + struct.pack("<II", 2, 99) + b"\0" * 8, "its header gives 99 bytes"),
])
def test_a_broken_glb_says_it_is_no_valid_gltf_binary(tmp_path, content, reason):
    path = write(tmp_path / "ship.glb", content)
    with pytest.raises(ModelError) as caught:
        load_model(path)
    assert str(caught.value) == f"{path}: not a valid glTF binary: {reason}" or \
        str(caught.value).startswith(f"{path}: not a valid glTF binary: {reason}")
