"""The tool's glTF reader: accessors decoded exactly and checked against their buffers before
anything is allocated, node transforms in one pass, triangles from lists, strips and fans."""

import json
import math
import struct

import numpy as np
import pytest

from harbane_q5 import ModelError, gltf, load_model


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
    (dict(meshes=[dict(primitives=[dict(attributes=dict(POSITION=0), indices=2)])]),
     "refers to accessor 2, which does not exist"),
])
def test_files_the_reader_cannot_honour_are_refused_in_one_line(tmp_path, extra, message):
    with pytest.raises(ModelError, match=message):
        load_model(gltf_file(tmp_path, [dict(mesh=0)], extra))
