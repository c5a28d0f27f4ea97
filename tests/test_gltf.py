"""The tool's glTF reader: accessors decoded exactly and checked against their buffers before
anything is allocated, node transforms in one pass, triangles from lists, strips and fans;
Draco meshes, texture transforms, specular-glossiness, emissive and unlit materials, each
against a file that must look the same, and the features it cannot show named."""

import base64
import json
import math
import struct

import numpy as np
import pytest
from model_files import (
    FLAT,
    FLAT_FACES,
    FULL_UVS,
    QUAD_FACES,
    UPRIGHT,
    png,
    same_sprites,
    sprites,
    textured,
    write,
)
from model_files import gltf as gltf_text
from PIL import Image

import _q5_renderer as q5
from harbane_q5 import ModelError, load_model
from harbane_q5.formats import gltf
from harbane_q5.front import cli
from harbane_q5.palette import nearest_entries


def document(accessors, views, buffer, **extra):
    return gltf.Document(dict(accessors=accessors, bufferViews=views,
                              buffers=[dict(byteLength=len(buffer))], **extra), [buffer], "t")


def view(length, offset=0, stride=None):
    entry = dict(buffer=0, byteOffset=offset, byteLength=length)
    if stride is not None:
        entry["byteStride"] = stride
    return entry


FLOATS = struct.pack("<6f", 1, 2, 3, 4, 5, 6)
# Two VEC3 floats, each followed by 4 bytes of another attribute.
INTERLEAVED = struct.pack("<3fI3fI", 1, 2, 3, 99, 4, 5, 6, 99)


@pytest.mark.parametrize("accessor, views, buffer, expected", [
    (dict(bufferView=0, componentType=5126, type="VEC3", count=2), [view(24)], FLOATS,
     [[1, 2, 3], [4, 5, 6]]),
    (dict(bufferView=0, componentType=5126, type="VEC3", count=2), [view(32, stride=16)],
     INTERLEAVED, [[1, 2, 3], [4, 5, 6]]),
    (dict(bufferView=0, byteOffset=12, componentType=5126, type="SCALAR", count=2),
     [view(24)], FLOATS, [4, 5]),
    # Normalised integers: unsigned to [0, 1], signed to [-1, 1] with -128 clamped at -1.
    (dict(bufferView=0, componentType=5121, type="VEC2", count=2, normalized=True),
     [view(4)], bytes([0, 255, 51, 102]), [[0, 1], [0.2, 0.4]]),
    (dict(bufferView=0, componentType=5120, type="SCALAR", count=3, normalized=True),
     [view(3)], struct.pack("<3b", -128, -127, 127), [-1, -1, 1]),
    # MAT2 of bytes: each 2-byte column padded to 4 bytes.
    (dict(bufferView=0, componentType=5121, type="MAT2", count=1), [view(8)],
     bytes([1, 2, 0, 0, 3, 4, 0, 0]), [[1, 2, 3, 4]]),
    # Sparse: two elements replaced in a base of zeros (no bufferView).
    (dict(componentType=5126, type="SCALAR", count=4,
          sparse=dict(count=2, indices=dict(bufferView=0, componentType=5123),
                      values=dict(bufferView=1))),
     [view(4), view(8, offset=4)], struct.pack("<2H2f", 1, 3, 7.5, -2), [0, 7.5, 0, -2]),
], ids=["tight", "strided", "offset", "normalized-unsigned", "normalized-signed",
        "padded-matrix", "sparse"])
def test_accessors_decode_exactly(accessor, views, buffer, expected):
    values = gltf.read_accessor(document([accessor], views, buffer), 0, "test", 100)
    np.testing.assert_array_equal(values, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("accessor, views, buffer, message", [
    (dict(bufferView=0, componentType=5126, type="VEC3", count=3), [view(24)], FLOATS,
     "accessor 0: its 3 elements reach byte 36 of a 24-byte bufferView"),
    (dict(bufferView=0, componentType=5126, type="VEC3", count=1), [view(24, offset=8)], FLOATS,
     "bufferView 0 reaches byte 32 of a 24-byte buffer"),
    (dict(bufferView=0, componentType=5126, type="VEC3", count=2), [view(24, stride=8)], FLOATS,
     "overlap at a stride of 8"),
    # A 704-byte file once asked for a billion vertices this way.
    (dict(componentType=5126, type="VEC3", count=10**9,
          sparse=dict(count=1, indices=dict(bufferView=0, componentType=5125),
                      values=dict(bufferView=0))), [view(12)], FLOATS[:12],
     "accessor 0 holds 1000000000 elements, more than the 100"),
    (dict(componentType=5126, type="SCALAR", count=2,
          sparse=dict(count=1, indices=dict(bufferView=0, componentType=5125),
                      values=dict(bufferView=0))), [view(4)], struct.pack("<I", 7),
     "sparse index 7 is past its 2 elements"),
    (dict(bufferView=3, componentType=5126, type="SCALAR", count=1), [view(4)], FLOATS,
     "refers to bufferView 3, which does not exist"),
    (dict(bufferView=0, componentType=5127, type="SCALAR", count=1), [view(4)], FLOATS,
     "unknown componentType 5127"),
    (dict(bufferView=0, componentType=5126, type="SCALAR", count=1, normalized=True),
     [view(4)], FLOATS, "a float32 accessor cannot be normalized"),
])
def test_accessors_outside_their_data_are_refused(accessor, views, buffer, message):
    with pytest.raises(ModelError, match=message):
        gltf.read_accessor(document([accessor], views, buffer), 0, "test", 100)


@pytest.mark.parametrize("mode, indices, expected", [
    (gltf.TRIANGLES, [0, 1, 2, 2, 1, 3], [[0, 1, 2], [2, 1, 3]]),
    # Every second triangle of a strip is turned so that all face the same way.
    (gltf.TRIANGLE_STRIP, [0, 1, 2, 3, 4], [[0, 1, 2], [3, 2, 1], [2, 3, 4]]),
    (gltf.TRIANGLE_FAN, [0, 1, 2, 3, 4], [[0, 1, 2], [0, 2, 3], [0, 3, 4]]),
    (gltf.TRIANGLE_FAN, [0, 1], np.zeros((0, 3))),
])
def test_lists_strips_and_fans_become_triangles(mode, indices, expected):
    faces = gltf.triangle_faces(mode, np.array(indices, dtype=np.int64))
    np.testing.assert_array_equal(faces, np.array(expected).reshape(-1, 3))


def chain_document(depth, mesh_at_bottom=False):
    """Nodes 0 -> 1 -> ... -> depth-1, each moved 1 along x."""
    nodes = [dict(translation=[1, 0, 0], children=[i + 1]) for i in range(depth - 1)]
    nodes.append(dict(translation=[1, 0, 0], **(dict(mesh=0) if mesh_at_bottom else {})))
    return gltf.Document(dict(nodes=nodes, scenes=[dict(nodes=[0])]), [], "t")


def test_world_transforms_compose_down_a_deep_chain_in_one_pass():
    placed = list(gltf.placed_nodes(chain_document(gltf.MAX_NODE_DEPTH)))
    assert [p.index for p in placed] == list(range(gltf.MAX_NODE_DEPTH))
    assert placed[-1].world[0, 3] == gltf.MAX_NODE_DEPTH


def test_trees_deeper_than_the_bound_and_shared_nodes_are_refused():
    with pytest.raises(ModelError, match=f"nest more than {gltf.MAX_NODE_DEPTH} deep"):
        list(gltf.placed_nodes(chain_document(gltf.MAX_NODE_DEPTH + 1)))
    looped = gltf.Document(dict(nodes=[dict(children=[1]), dict(children=[0])],
                                scenes=[dict(nodes=[0])]), [], "t")
    with pytest.raises(ModelError, match="node 0 is reached twice"):
        list(gltf.placed_nodes(looped))


def test_node_transforms_are_translation_rotation_scale():
    # Scale x by 2, turn 90 degrees about y (x -> -z), then move up 3.
    half = math.sqrt(0.5)
    matrix = gltf.local_matrix(dict(translation=[0, 3, 0], rotation=[0, half, 0, half],
                                    scale=[2, 1, 1]), "node")
    np.testing.assert_allclose(matrix @ [1, 0, 0, 1], [0, 3, -2, 1], atol=1e-12)
    given = gltf.local_matrix(dict(matrix=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1]),
                              "node")
    np.testing.assert_array_equal(given[:3, 3], [5, 6, 7])


def gltf_file(tmp_path, nodes, extra=None):
    """A .gltf with one triangle mesh (a unit quad in y = 0) used by the given nodes."""
    positions = struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1)
    indices = struct.pack("<6H", 0, 2, 1, 0, 3, 2)
    (tmp_path / "q.bin").write_bytes(positions + indices)
    doc = dict(
        asset=dict(version="2.0"), scenes=[dict(nodes=[0])], nodes=nodes,
        meshes=[dict(primitives=[dict(attributes=dict(POSITION=0), indices=1)])],
        accessors=[dict(bufferView=0, componentType=5126, type="VEC3", count=4,
                        min=[0, 0, 0], max=[1, 0, 1]),
                   dict(bufferView=1, componentType=5123, type="SCALAR", count=6)],
        bufferViews=[dict(buffer=0, byteLength=48), dict(buffer=0, byteOffset=48, byteLength=12)],
        buffers=[dict(uri="q.bin", byteLength=60)])
    doc.update(extra or {})
    path = tmp_path / "q.gltf"
    path.write_text(json.dumps(doc))
    return path


def test_a_parent_places_its_childrens_meshes(tmp_path):
    path = gltf_file(tmp_path, [dict(translation=[10, 0, 0], children=[1]),
                                dict(mesh=0, scale=[2, 2, 2])])
    model = load_model(path)
    np.testing.assert_allclose(np.sort(np.unique(model.vertices[:, 0])), [10, 12])


@pytest.mark.parametrize("extra, message", [
    (dict(extensionsRequired=["EXT_meshopt_compression"]),
     "requires the glTF extension EXT_meshopt_compression, which is not supported"),
    # Used but not required, with a fallback buffer that has no bytes.
    (dict(extensionsUsed=["EXT_meshopt_compression"],
          buffers=[dict(byteLength=60, extensions=dict(EXT_meshopt_compression=dict(
              fallback=True)))]),
     "buffer 0 holds no data: its views are compressed with the glTF extension "
     "EXT_meshopt_compression, which is not supported"),
    (dict(meshes=[dict(primitives=[dict(attributes=dict(POSITION=0), indices=2)])]),
     "refers to accessor 2, which does not exist"),
])
def test_files_the_reader_cannot_honour_are_refused_in_one_line(tmp_path, extra, message):
    with pytest.raises(ModelError, match=message):
        load_model(gltf_file(tmp_path, [dict(mesh=0)], extra))


# -- Extensions and materials, each against a file that must look the same ---------------------

# A 4 x 4 texture of distinct colours, so that any change of coordinates shows.
MOSAIC = (np.arange(48).reshape(4, 4, 3) * 5 + 15).astype(np.uint8)
PLAIN = dict(pbrMetallicRoughness=dict(baseColorFactor=[0.6, 0.3, 0.1, 1]))


def quad(tmp_path, name, materials=(PLAIN,), images=(), **primitive):
    entry = dict(positions=UPRIGHT, indices=QUAD_FACES, material=0)
    entry.update(primitive)
    return write(tmp_path / name, gltf_text([entry], list(materials), list(images)))


def test_a_draco_mesh_renders_as_its_decoded_mesh_uncompressed(tmp_path):
    import DracoPy

    from harbane_q5.front.demo import sphere

    ball = sphere((0, 0.5, 0), 0.5, 0, rings=8, segments=16)
    blob = DracoPy.encode(ball.vertices, ball.faces, quantization_bits=16,
                          preserve_order=True, normals=ball.normals.astype(float))
    decoded = DracoPy.decode(blob)
    # Draco quantises: the expectation is the mesh as decoded, written without compression.
    plain = write(tmp_path / "plain.gltf", gltf_text(
        [dict(positions=decoded.points, normals=decoded.normals, indices=decoded.faces,
              material=0)], [PLAIN]))
    document = json.loads(plain.read_text())
    document["bufferViews"].append(dict(buffer=1, byteLength=len(blob)))
    document["buffers"].append(dict(byteLength=len(blob), uri="data:application/octet-stream;"
                                    "base64," + base64.b64encode(blob).decode()))
    primitive = document["meshes"][0]["primitives"][0]
    ids = {a["attribute_type"]: a["unique_id"] for a in decoded.attributes}
    primitive["extensions"] = {"KHR_draco_mesh_compression": dict(
        bufferView=len(document["bufferViews"]) - 1,
        attributes=dict(POSITION=ids[0], NORMAL=ids[1]))}
    for accessor in (*primitive["attributes"].values(), primitive["indices"]):
        document["accessors"][accessor].pop("bufferView")
    document["extensionsRequired"] = document["extensionsUsed"] = [
        "KHR_draco_mesh_compression"]
    packed = write(tmp_path / "packed.gltf", json.dumps(document))
    np.testing.assert_allclose(load_model(packed).vertices, ball.vertices, atol=1e-4)
    assert same_sprites(sprites(packed), sprites(plain))


def test_a_texture_transform_equals_the_same_coordinates_transformed(tmp_path):
    offset, angle, scale = (0.25, 0.5), 0.5, (2.0, 0.5)
    transform = dict(offset=list(offset), rotation=angle, scale=list(scale))
    material = dict(pbrMetallicRoughness=textured(
        extensions=dict(KHR_texture_transform=transform)))
    c, s = math.cos(angle), math.sin(angle)
    scaled = FULL_UVS * scale
    moved = np.column_stack([c * scaled[:, 0] - s * scaled[:, 1],
                             s * scaled[:, 0] + c * scaled[:, 1]]) + offset
    by_extension = quad(tmp_path, "a.gltf", [material], [png(MOSAIC)], uvs=FULL_UVS)
    by_hand = quad(tmp_path, "b.gltf", [dict(pbrMetallicRoughness=textured())], [png(MOSAIC)],
                   uvs=moved)
    assert same_sprites(sprites(by_extension), sprites(by_hand))


def test_the_diffuse_of_a_specular_glossiness_material_is_its_base_colour(tmp_path):
    glossy = dict(extensions=dict(KHR_materials_pbrSpecularGlossiness=dict(
        diffuseFactor=[0.8, 0.9, 1.0, 1.0], diffuseTexture=dict(index=0))))
    metallic = dict(pbrMetallicRoughness=dict(baseColorFactor=[0.8, 0.9, 1.0, 1.0],
                                              baseColorTexture=dict(index=0)))
    assert same_sprites(sprites(quad(tmp_path, "a.gltf", [glossy], [png(MOSAIC)], uvs=FULL_UVS)),
                        sprites(quad(tmp_path, "b.gltf", [metallic], [png(MOSAIC)],
                                     uvs=FULL_UVS)))


@pytest.mark.parametrize("is_textured", [False, True], ids=["flat", "textured"])
def test_an_emissive_colour_shows_as_the_materials_own_light(tmp_path, is_textured):
    base = dict(baseColorFactor=[0, 0, 0, 1], **(textured() if is_textured else {}))
    images = dict(images=[png(np.full((2, 2, 3), 90, np.uint8))], uvs=FULL_UVS) \
        if is_textured else {}
    glowing = dict(pbrMetallicRoughness=base, emissiveFactor=[0.5, 0.2, 0.1],
                   extensions=dict(KHR_materials_emissive_strength=dict(emissiveStrength=2)))
    black = dict(name="paint", pbrMetallicRoughness=base)
    # The glow is coloured, so its region is the general colours, as the configured one's.
    write(tmp_path / "c.toml", '[materials.paint]\nambient_color = [1.0, 0.4, 0.2]\nregion = 0\n')
    out = tmp_path / "out"
    for name, material in (("a", glowing), ("b", black)):
        quad(tmp_path, f"{name}.gltf", [material], **images)
        assert cli.main(["render", str(tmp_path / f"{name}.gltf"), "-o", str(out),
                         "--upt", "0.1", "--config", str(tmp_path / "c.toml"), "-q"]) == 0
    shown = [np.asarray(Image.open(out / n / f"{n}_0.png")) for n in "ab"]
    assert shown[0].any() and np.array_equal(shown[0], shown[1])


def test_an_emissive_texture_on_a_dark_base_shows(tmp_path):
    red = np.tile(np.array([220, 20, 20], np.uint8), (4, 4, 1))
    material = dict(pbrMetallicRoughness=dict(baseColorFactor=[0.02, 0.02, 0.02, 1]),
                    emissiveFactor=[1, 1, 1], emissiveTexture=dict(index=0))
    shown = np.concatenate([i[i != 0] for i in sprites(quad(
        tmp_path, "a.gltf", [material], [png(red)], uvs=FULL_UVS)).images])
    palette = q5.palette_rgb().astype(int)
    assert np.mean(palette[shown, 0] > 2 * palette[shown, 1] + 40) > 0.9


def test_an_unlit_material_shows_its_colour_without_shading(tmp_path):
    factor = [0.2, 0.5, 0.1, 1.0]
    unlit = dict(pbrMetallicRoughness=dict(baseColorFactor=factor),
                 extensions=dict(KHR_materials_unlit={}))
    shown = sprites(write(tmp_path / "box.gltf", gltf_text(
        [dict(positions=UPRIGHT, indices=QUAD_FACES, material=0),
         dict(positions=FLAT, indices=FLAT_FACES, material=0)], [unlit])))
    model = load_model(tmp_path / "box.gltf")
    expected = nearest_entries(np.array([factor[:3]]), model.materials[0].module_region())
    for image in shown.images:
        assert set(np.unique(image[image != 0])) == {int(expected[0])}


def test_features_the_tool_cannot_show_are_named_once(tmp_path):
    material = dict(PLAIN, extensions=dict(KHR_materials_clearcoat={},
                                           KHR_materials_transmission={}))
    path = quad(tmp_path, "a.gltf", [material], colors=np.ones((4, 3)))
    model = load_model(path)
    assert model.warnings == ["uses material features the tool cannot show: clearcoat, "
                              "transmission"]
    assert cli.main(["render", str(path), "-o", str(tmp_path / "out"), "--strict", "-q"]) == 1


def test_a_fan_draws_the_triangles_of_the_same_list(tmp_path):
    fan = quad(tmp_path, "fan.gltf", indices=[0, 1, 2, 3], mode=gltf.TRIANGLE_FAN)
    listed = quad(tmp_path, "list.gltf")
    assert same_sprites(sprites(fan), sprites(listed))
