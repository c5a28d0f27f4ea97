"""A render reads each file a model is made of once, and parses each once: counted by wrapping
the reads, the text decoder the MTL goes through and Pillow's opening of images, over a whole
`render` run (reading, planning frames, loading)."""

import collections
import functools
import io
import json

import numpy as np
import PIL.Image
import pytest
import trimesh.util
from model_files import cube, obj, png, run, write

from harbane_q5.formats import gltf, readers
from harbane_q5.formats.gltf_writer import GltfWriter

TEXTURE = png(np.kron([[1, 0], [0, 1]], np.full((4, 4), 200)).astype(np.uint8)[..., None]
              .repeat(3, axis=2))
MTL = b"newmtl Paint\nKd 1 1 1\nmap_Kd paint.png\n"


def textured_obj(folder):
    vertices, quads = cube((0, 0, 0), (1, 1, 1))
    uvs = [(0, 0), (1, 0), (1, 1), (0, 1)] * 2
    write(folder / "box.mtl", MTL)
    write(folder / "paint.png", TEXTURE)
    return write(folder / "box.obj", obj(vertices, quads, header="mtllib box.mtl\nusemtl Paint",
                                         uvs=uvs))


def animated_gltf(folder):
    """A .gltf whose buffer is a .bin beside it, with an animation."""
    writer = GltfWriter()
    vertices, quads = cube((0, 0, 0), (1, 1, 1), first=0)
    triangles = [[q[0], q[1], q[2]] for q in quads] + [[q[0], q[2], q[3]] for q in quads]
    node = writer.add("nodes", dict(mesh=writer.mesh(np.array(vertices, np.float32),
                                                     triangles)))
    writer.animation("Bob", [(node, "translation", [0, 1],
                              np.array([[0, 0, 0], [0, 1, 0]], np.float32), "LINEAR")])
    document, binary = gltf.glb_chunks("walk.glb", writer.glb([node]))
    document["buffers"][0]["uri"] = "walk.bin"
    write(folder / "walk.bin", bytes(binary))
    return write(folder / "walk.gltf", json.dumps(document))


def counting(monkeypatch, owner, name, key):
    """Wraps owner.name to count its calls by key(arguments); keys of None are not counted."""
    counts = collections.Counter()
    original = getattr(owner, name)

    @functools.wraps(original)
    def counted(*args, **kwargs):
        found = key(*args, **kwargs)
        if found is not None:
            counts[found] += 1
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, counted)
    return counts


def run_counting_reads(monkeypatch, model, *options):
    reads = counting(monkeypatch, readers, "read_bounded", lambda path, *_: path.name)
    assert run("render", model, "-o", model.parent / "out", "--views", "1", "--upt", "0.5",
               "-q", *options) == 0
    return reads


@pytest.mark.parametrize("make, options, files", [
    (textured_obj, [], ["box.obj", "box.mtl", "paint.png"]),
    (animated_gltf, ["--animation", "Bob", "--frames", "2"], ["walk.gltf", "walk.bin"]),
    (animated_gltf, [], ["walk.gltf", "walk.bin"]),  # at rest, with a note of its animation
])
def test_each_file_of_a_model_is_read_once(tmp_path, monkeypatch, make, options, files):
    model = make(tmp_path / "m")
    parses = counting(monkeypatch, gltf, "parse", lambda path, *_: "glTF")
    # Planning frames, naming the animations and loading share one document and rig.
    documents = counting(monkeypatch, gltf, "document_of", lambda path, *_: "document")
    assert run_counting_reads(monkeypatch, model, *options) == dict.fromkeys(files, 1)
    assert parses == ({"glTF": 1} if model.suffix == ".gltf" else {})
    assert documents == ({"document": 1} if model.suffix == ".gltf" else {})


def stream_bytes(stream):
    return stream.getvalue() if isinstance(stream, io.BytesIO) else None


def test_an_obj_s_mtl_is_parsed_once_besides_the_reader_and_its_texture_opened_once(
        tmp_path, monkeypatch):
    model = textured_obj(tmp_path / "m")
    decoded = counting(monkeypatch, trimesh.util, "decode_text",
                       lambda text, *_, **__: "MTL" if bytes(text).startswith(MTL) else None)
    opened = counting(monkeypatch, PIL.Image, "open",
                      lambda stream, *_, **__: "texture" if stream_bytes(stream) == TEXTURE
                      else None)
    run_counting_reads(monkeypatch, model)
    assert decoded == {"MTL": 2}  # the loader's own reading of it and the OBJ reader's
    assert opened == {"texture": 1}  # by the OBJ reader; its header is not opened again
