"""The loader's tables: model files of each format written by the tests, read back into the
renderer's arrays, and the files it refuses in one line."""

import base64
import io
import json
import math
import struct

import numpy as np
import pytest
from model_files import write
from PIL import Image

from harbane_q5 import ModelError, load_model
from harbane_q5.surface.textures import MAX_TEXTURE_SIDE

# sRGB bytes and their linear values, worked out from the sRGB transfer function by hand:
# 51 / 255 = 0.2 -> ((0.2 + 0.055) / 1.055) ** 2.4, and so on.
SRGB_TO_LINEAR = {0: 0.0, 51: 0.0331048, 102: 0.1328683, 153: 0.3185468, 255: 1.0}

# A 2 x 2 image: top row red, blue; bottom row green, white (as stored in the file).
IMAGE = np.array([[[255, 0, 0], [0, 0, 255]], [[0, 255, 0], [255, 255, 255]]], np.uint8)


def png_bytes(pixels):
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, "PNG")
    return buffer.getvalue()


def linear(rgb):
    return [SRGB_TO_LINEAR[c] for c in rgb]


def sampled_texel(texture, u, v):
    """The texel the renderer reads at (u, v): nearest, wrapping, row 0 at v = 0."""
    h, w = texture.shape[:2]
    return texture[int((v - math.floor(v)) * h) % h, int((u - math.floor(u)) * w) % w]


def write_obj(folder, normals=True, texture=True):
    """Two materials: 'plain' (Kd only) on one triangle, 'pic' (map_Kd) on a quad; trimesh
    splits them, so the shared corners appear once per material (7 vertices)."""
    (folder / "pic.png").write_bytes(png_bytes(IMAGE))
    (folder / "m.mtl").write_text(
        "newmtl plain\nKd 0.2 0.4 0.6\n"
        + ("newmtl pic\nKd 1 1 1\nmap_Kd pic.png\n" if texture else "newmtl pic\nKd 1 1 1\n")
    )
    vn = "vn 0 0.6 0.8\n" if normals else ""
    ref = (lambda v, t: f"{v}/{t}/1") if normals else (lambda v, t: f"{v}/{t}")
    (folder / "m.obj").write_text(
        "mtllib m.mtl\n"
        "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nv 2 0 0\n"
        "vt 0.25 0.75\nvt 0.75 0.75\nvt 0.75 0.25\nvt 0.25 0.25\n"
        + vn
        + "usemtl plain\n"
        + f"f {ref(2, 1)} {ref(3, 2)} {ref(5, 3)}\n"
        + "usemtl pic\n"
        + f"f {ref(1, 1)} {ref(4, 4)} {ref(3, 3)}\nf {ref(1, 1)} {ref(3, 3)} {ref(2, 2)}\n"
    )
    return folder / "m.obj"


def write_gltf(folder, normals=False, textured=True, binary=False,
               factor=(0.2, 0.4, 1.0, 1.0), translation=(0.0, 2.0, 0.0)):
    """One quad in the y = 0 plane, placed by its node's translation."""
    positions = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], np.float32)
    # glTF's v runs down the image: (0.25, 0.25) lies in the top-left texel.
    uvs = np.array([[0.25, 0.25], [0.75, 0.25], [0.75, 0.75], [0.25, 0.75]], np.float32)
    vertex_normals = np.tile(np.array([0, 1, 0], np.float32), (4, 1))
    indices = np.array([0, 2, 1, 0, 3, 2], np.uint16)
    chunks = [positions.tobytes(), uvs.tobytes(), indices.tobytes()]
    if normals:
        chunks.append(vertex_normals.tobytes())
    views, offset = [], 0
    for chunk in chunks:
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(chunk)})
        offset += len(chunk)
    blob = b"".join(chunks)
    attributes = {"POSITION": 0, "TEXCOORD_0": 1}
    accessors = [
        {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
         "min": [0, 0, 0], "max": [1, 0, 1]},
        {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC2"},
        {"bufferView": 2, "componentType": 5123, "count": 6, "type": "SCALAR"},
    ]
    if normals:
        attributes["NORMAL"] = 3
        accessors.append({"bufferView": 3, "componentType": 5126, "count": 4, "type": "VEC3"})
    pbr = {"baseColorFactor": list(factor)}
    document = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0, "translation": list(translation)}],
        "meshes": [{"primitives": [{"attributes": attributes, "indices": 2, "material": 0}]}],
        "materials": [{"name": "paint", "pbrMetallicRoughness": pbr}],
        "bufferViews": views,
        "accessors": accessors,
    }
    if textured:
        pbr["baseColorTexture"] = {"index": 0}
        document["textures"] = [{"source": 0}]
        image = png_bytes(IMAGE)
        document["images"] = [
            {"uri": "data:image/png;base64," + base64.b64encode(image).decode()}
        ]
    if not binary:
        document["buffers"] = [{"byteLength": len(blob), "uri": "data:application/octet-stream;"
                                "base64," + base64.b64encode(blob).decode()}]
        path = folder / "q.gltf"
        path.write_text(json.dumps(document))
        return path
    document["buffers"] = [{"byteLength": len(blob)}]
    text = json.dumps(document).encode()
    text += b" " * (-len(text) % 4)
    blob += b"\0" * (-len(blob) % 4)
    body = (len(text).to_bytes(4, "little") + b"JSON" + text
            + len(blob).to_bytes(4, "little") + b"BIN\0" + blob)
    path = folder / "q.glb"
    path.write_bytes(b"glTF" + (2).to_bytes(4, "little")
                     + (12 + len(body)).to_bytes(4, "little") + body)
    return path


def check_arrays(model, vertices, faces, materials):
    assert model.vertices.dtype == np.float32 and model.vertices.shape == (vertices, 3)
    assert model.normals.dtype == np.float32 and model.normals.shape == (vertices, 3)
    assert model.uvs.dtype == np.float32 and model.uvs.shape == (vertices, 2)
    assert model.faces.dtype == np.uint32 and model.faces.shape == (faces, 3)
    assert model.face_materials.dtype == np.uint32 and model.face_materials.shape == (faces,)
    assert len(model.materials) == materials
    assert model.faces.max() < vertices and model.face_materials.max() < materials
    np.testing.assert_allclose(np.linalg.norm(model.normals, axis=1), 1.0, rtol=1e-6)


def by_name(model):
    return {m.name: m for m in model.materials}


def faces_of(model, name):
    index = [m.name for m in model.materials].index(name)
    return model.faces[model.face_materials == index]


class TestObj:
    def test_latin_1_text_loads(self, tmp_path):
        # One byte that is not UTF-8, in a comment and in a material name on both sides.
        (tmp_path / "m.mtl").write_bytes(b"# Caf\xe9\nnewmtl caf\xe9\nKd 0.2 0.4 0.6\n")
        (tmp_path / "m.obj").write_bytes(b"# mod\xe8le\nmtllib m.mtl\nv 0 0 0\nv 1 0 0\n"
                                         b"v 0 0 1\nusemtl caf\xe9\nf 1 2 3\n")
        model = load_model(tmp_path / "m.obj")
        check_arrays(model, vertices=3, faces=1, materials=1)
        np.testing.assert_allclose(model.materials[0].color, linear([51, 102, 153]), atol=1e-5)

    def test_large_texture_is_shrunk_to_what_a_sprite_shows(self, tmp_path):
        side = MAX_TEXTURE_SIDE + 4
        stripes = np.zeros((2, side, 3), np.uint8)
        stripes[:, :side // 2] = 255  # the left half white, the right half black
        write_obj(tmp_path)
        (tmp_path / "pic.png").write_bytes(png_bytes(stripes))
        texture = by_name(load_model(tmp_path / "m.obj"))["pic"].texture
        assert texture.shape == (2, MAX_TEXTURE_SIDE, 3)
        assert (texture[:, :MAX_TEXTURE_SIDE // 2 - 2] == 1).all()
        assert (texture[:, MAX_TEXTURE_SIDE // 2 + 2:] == 0).all()

    def test_arrays_and_srgb_colour(self, tmp_path):
        model = load_model(write_obj(tmp_path))
        check_arrays(model, vertices=7, faces=3, materials=2)
        plain = by_name(model)["plain"]
        assert plain.texture is None
        np.testing.assert_allclose(plain.color, linear([51, 102, 153]), atol=1e-5)

    def test_texture_is_linear_and_sampled_where_the_file_says(self, tmp_path):
        model = load_model(write_obj(tmp_path))
        texture = by_name(model)["pic"].texture
        assert texture.dtype == np.float32 and texture.shape == (2, 2, 3)
        # OBJ's v runs up the image: vt (0.25, 0.75) is the top-left texel, (0.75, 0.25) the
        # bottom-right one.
        expected = {(0.25, 0.75): IMAGE[0, 0], (0.75, 0.75): IMAGE[0, 1],
                    (0.75, 0.25): IMAGE[1, 1], (0.25, 0.25): IMAGE[1, 0]}
        corners = faces_of(model, "pic").ravel()
        seen = set()
        for u, v in model.uvs[corners]:
            key = (round(float(u), 2), round(float(v), 2))
            seen.add(key)
            np.testing.assert_allclose(sampled_texel(texture, u, v), linear(expected[key]))
        assert seen == set(expected)

    def test_given_normals_are_kept(self, tmp_path):
        model = load_model(write_obj(tmp_path, normals=True))
        np.testing.assert_allclose(model.normals, np.tile([0, 0.6, 0.8], (7, 1)), atol=1e-6)

    def test_missing_normals_are_computed_and_missing_uvs_are_zero(self, tmp_path):
        path = tmp_path / "bare.obj"
        path.write_text("v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 4 3\nf 1 3 2\n")
        model = load_model(path)
        check_arrays(model, vertices=4, faces=2, materials=1)
        # Counter-clockwise seen from above: the quad faces up.
        np.testing.assert_allclose(model.normals, np.tile([0, 1, 0], (4, 1)), atol=1e-6)
        assert not model.uvs.any()
        assert model.materials[0].texture is None


class TestGltf:
    @pytest.mark.parametrize("binary", [False, True])
    def test_arrays_placement_and_texture(self, tmp_path, binary):
        model = load_model(write_gltf(tmp_path, binary=binary))
        check_arrays(model, vertices=4, faces=2, materials=1)
        # The node's translation places the quad; glTF is y up already.
        np.testing.assert_allclose(model.vertices[:, 1], 2.0)
        np.testing.assert_allclose(np.sort(model.vertices[:, 0]), [0, 0, 1, 1])
        np.testing.assert_allclose(model.normals, np.tile([0, 1, 0], (4, 1)), atol=1e-6)

        texture = model.materials[0].texture
        assert texture.dtype == np.float32 and texture.shape == (2, 2, 3)
        # The texture is the sRGB image made linear, times the (linear) base colour factor.
        factor = np.array([0.2, 0.4, 1.0])
        expected_by_position = {(0, 0): IMAGE[0, 0], (1, 0): IMAGE[0, 1],
                                (1, 1): IMAGE[1, 1], (0, 1): IMAGE[1, 0]}
        for (x, _, z), (u, v) in zip(model.vertices, model.uvs, strict=True):
            rgb = expected_by_position[(round(float(x)), round(float(z)))]
            np.testing.assert_allclose(sampled_texel(texture, u, v),
                                       np.array(linear(rgb)) * factor, atol=1e-5)

    def test_base_colour_factor_is_linear_already(self, tmp_path):
        model = load_model(write_gltf(tmp_path, textured=False, factor=(0.2, 0.4, 0.6, 1.0)))
        material = model.materials[0]
        assert material.name == "paint" and material.texture is None
        np.testing.assert_allclose(material.color, [0.2, 0.4, 0.6], atol=1e-6)

    def test_given_normals_are_kept(self, tmp_path):
        model = load_model(write_gltf(tmp_path, normals=True, translation=(0, 0, 0)))
        np.testing.assert_allclose(model.normals, np.tile([0, 1, 0], (4, 1)), atol=1e-6)


def test_ply_vertex_colours_become_flat_materials(tmp_path):
    path = tmp_path / "c.ply"
    path.write_text(
        "ply\nformat ascii 1.0\nelement vertex 6\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0 255 0 0\n1 0 0 255 0 0\n0 1 0 255 0 0\n"
        "2 0 0 0 51 255\n3 0 0 0 51 255\n2 1 0 0 51 255\n"
        "3 0 1 2\n3 3 4 5\n"
    )
    model = load_model(path)
    check_arrays(model, vertices=6, faces=2, materials=2)
    colours = sorted(tuple(m.color) for m in model.materials)
    np.testing.assert_allclose(colours, [linear([0, 51, 255]), linear([255, 0, 0])], atol=1e-6)
    assert model.face_materials[0] != model.face_materials[1]


FILE_POINTS = [[0, 0, 1], [1, 0, 1], [0, 1, 1]]
# Turning z up into y up maps (x, y, z) to (x, z, -y).
TURNED_POINTS = [[0, 1, 0], [1, 1, 0], [0, 1, -1]]


@pytest.mark.parametrize(
    "up, points, normal",
    [("auto", TURNED_POINTS, [0, 1, 0]), ("z", TURNED_POINTS, [0, 1, 0]),
     ("y", FILE_POINTS, [0, 0, 1])],
)
def test_stl_is_turned_from_z_up(tmp_path, up, points, normal):
    path = tmp_path / "t.stl"
    path.write_text(
        "solid t\nfacet normal 0 0 1\nouter loop\n"
        "vertex 0 0 1\nvertex 1 0 1\nvertex 0 1 1\n"
        "endloop\nendfacet\nendsolid t\n"
    )
    model = load_model(path, up=up)
    check_arrays(model, vertices=3, faces=1, materials=1)
    np.testing.assert_allclose(model.vertices[model.faces[0]], points, atol=1e-6)
    # The computed normal turns with the points and follows the winding.
    np.testing.assert_allclose(model.normals, np.tile(normal, (3, 1)), atol=1e-6)


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("missing.obj", None, "missing.obj: no such file"),
        ("folder.obj", "dir", "is a folder"),
        ("model.3ds", b"MM", "unsupported format '.3ds'"),
        ("broken.glb", b"not a glb at all", "not a valid glTF binary"),
        ("lines.obj", b"v 0 0 0\nv 1 0 0\nl 1 2\n", "holds no triangles"),
        ("nan.obj", b"v 0 0 0\nv nan 0 0\nv 0 0 1\nf 1 2 3\n", "not finite"),
    ],
)
def test_unusable_files_raise_one_line_errors(tmp_path, name, content, message):
    path = tmp_path / name
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(ModelError) as caught:
        load_model(path)
    assert message in str(caught.value)
    assert "\n" not in str(caught.value)


def test_a_model_of_one_mesh_reaches_the_module_as_it_is(tmp_path):
    model = load_model(write_obj(tmp_path))
    # The materials index one table shared by all meshes of the file.
    assert sorted(m.name for m in model.materials) == ["pic", "plain"]
    assert set(model.face_materials.tolist()) == {0, 1}
    [(flags, part)] = model.submeshes()
    assert flags == 0 and part is model
    # A vertex no face uses would widen the renderer's bounds: then the part is compacted.
    model.vertices = np.concatenate([model.vertices, np.float32([[9, 9, 9]])])
    model.normals = np.concatenate([model.normals, np.float32([[0, 1, 0]])])
    model.uvs = np.concatenate([model.uvs, np.float32([[0, 0]])])
    [(flags, part)] = model.submeshes()
    assert part is not model and len(part.vertices) == len(model.vertices) - 1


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


@pytest.mark.parametrize("suffix", [".obj", ".ply", ".stl", ".glb"])
def test_the_triangle_bound_refuses_a_model_of_every_format_before_it_is_read(tmp_path, capsys,
                                                                              suffix):
    import trimesh

    from harbane_q5.front import cli

    path = tmp_path / f"box{suffix}"
    trimesh.creation.box().export(path)  # 12 triangles
    assert cli.main(["render", str(path), "-o", str(tmp_path / "out"), "--max-triangles", "11",
                     "-q"]) == 1
    error = capsys.readouterr().err
    assert error.startswith(f"harbane-q5: error: {path}: ") and error.count("\n") == 1
    assert "more than the 11" in error and "--max-triangles" in error
    assert not (tmp_path / "out" / "box").exists()
    assert cli.main(["render", str(path), "-o", str(tmp_path / "out"), "--max-triangles", "12",
                     "-q"]) == 0
