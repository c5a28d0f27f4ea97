"""Colours and regions: darks that keep their hue in shade, near-blacks drawn from the greys,
shadows in the hue of what they fall on, and vertex colours multiplying the base colour in
linear light."""

import colorsys
import json

import numpy as np
import pytest
from model_files import cube, obj, render_views, write

import _q5_renderer as q5
from harbane_q5 import load_model

PALETTE = q5.palette_rgb().astype(np.float64)
GREYS = {*range(10, 22), 226, 240, 241, 242}  # colour region 4
RED_HUED = {i for i in range(1, 256)
            if colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[1] > 0.5
            and min(colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[0], 1
                    - colorsys.rgb_to_hsv(*(PALETTE[i] / 255))[0]) < 15 / 360}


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
