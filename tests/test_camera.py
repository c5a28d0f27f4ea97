"""The tool's camera: the matrices the module receives, the side sprites are seen from and
the direction views turn in (never mirror images), and double-sided surfaces seen from
behind."""

import json
import math

import numpy as np
import pytest
from model_files import cube, gltf, obj, png, render_views, write

import _q5_renderer as q5
from harbane_q5 import Material, Renderer, RenderSettings, view_angles, view_matrix
from harbane_q5.front.demo import box


class RecordingContext:
    """A Context that notes the view matrices it is asked to render."""

    def __init__(self, context):
        self.context = context
        self.matrices = []

    def __getattr__(self, name):
        return getattr(self.context, name)

    def render_view(self, matrix):
        self.matrices.append(np.array(matrix))
        return self.context.render_view(matrix)


def test_the_exported_view_matrix_is_the_one_the_module_receives():
    model = box((-0.1, 0.0, -0.1), (0.1, 0.2, 0.1), 0)
    model.materials = [Material("paint")]
    renderer = Renderer(RenderSettings())
    recording = renderer.context = RecordingContext(renderer.context)
    # -0.0 after 0.0: equal angles whose matrices differ in the signs of their zeros.
    runs = [[*view_angles(8), 33.0], [0.0], [-0.0]]
    for run in runs:
        renderer.render(model, run)
    angles = [angle for run in runs for angle in run]
    assert [m.dtype for m in recording.matrices] == [np.float32] * len(angles)
    # Compared bit for bit: even the signs of zeros match.
    assert [m.tobytes() for m in recording.matrices] == [view_matrix(a).tobytes() for a in angles]


# -- The camera's side and turning direction, seen on rendered sprites ------------------------

PALETTE = q5.palette_rgb().astype(np.float64)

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


@pytest.mark.parametrize("scale", [1.0, 550.0], ids=["unit", "millimetres"])
def test_a_double_sided_wall_seen_from_behind_shades_as_its_front_without_grain(tmp_path,
                                                                                scale):
    # The same wall wound towards the camera and away from it: seen from behind, a
    # double-sided face is its front's mirror image, and must be drawn alike. At the size of a
    # room in millimetres, rays leaving its visible side met the face itself wherever rounding
    # put it past their start, and drew grain on the side seen from behind.
    corners = (np.array(QUAD, np.float32) + np.float32(0.37)) * np.float32(scale)

    def sprite(name, indices):
        model = write(tmp_path / name / "wall.gltf", gltf(
            [dict(positions=corners, indices=indices, material=0)],
            [dict(doubleSided=True, pbrMetallicRoughness=dict(baseColorFactor=[0.7] * 3 + [1]))]))
        [(_, pixels)] = render_views(model, tmp_path / name, "--dither", "none",
                                     upt=str(scale / 2))
        return pixels

    front = sprite("front", [0, 1, 2, 0, 2, 3])
    back = sprite("back", [0, 2, 1, 0, 3, 2])
    assert np.array_equal(front, back)
    assert len(np.unique(front[front != 0])) == 1  # flat light on a flat wall
