"""Hostile and broken model files, each rendered beside a good model in a child process with a
memory limit and a timeout: the bad model is one line and exit status 1, the good one is
written, and nothing outside the output folder changes."""

import hashlib
import json
import os
import struct
import subprocess
import sys

import pytest
from model_files import address_space_limit

# The tool with Python, NumPy and the renderer's threads needs about 1.5 GB of address space;
# the files below once asked for 12 to 24 GB.
MEMORY_LIMIT = 2 << 30
TIMEOUT_SECONDS = 60

GOOD_OBJ = "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\nf 1 3 2\nf 1 4 3\n"
QUAD_INDICES = [0, 2, 1, 0, 3, 2]
QUAD = struct.pack("<12f6H", 0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, *QUAD_INDICES)


def gltf(positions=None, indices=QUAD_INDICES, buffers=None, nodes=None, **extra):
    """A quad glTF document (in bad.bin, as QUAD): accessor 0 its positions, accessor 1 its
    indices (unless None)."""
    accessors = [positions or dict(bufferView=0, componentType=5126, type="VEC3", count=4)]
    views = [dict(buffer=0, byteLength=48)]
    primitive = dict(attributes=dict(POSITION=0))
    if indices is not None:
        accessors.append(dict(bufferView=1, componentType=5123, type="SCALAR",
                              count=len(indices)))
        views.append(dict(buffer=0, byteOffset=48, byteLength=2 * len(indices)))
        primitive["indices"] = 1
    document = dict(asset=dict(version="2.0"), scenes=[dict(nodes=[0])],
                    nodes=nodes or [dict(mesh=0)], meshes=[dict(primitives=[primitive])],
                    accessors=accessors, bufferViews=views,
                    buffers=buffers or [dict(uri="bad.bin", byteLength=60)])
    document.update(extra)
    return json.dumps(document)


def with_buffer_uri(uri):
    def build(models):
        (models / "bad.gltf").write_text(gltf(buffers=[dict(uri=uri, byteLength=60)]))
        return "bad.gltf"
    return build


def index_past_the_vertices(models):
    (models / "bad.bin").write_bytes(QUAD[:48] + struct.pack("<6H", 0, 2, 1, 0, 9, 2))
    (models / "bad.gltf").write_text(gltf())
    return "bad.gltf"


def ply_index_past_the_vertices(models):
    (models / "bad.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
        "end_header\n0 0 0\n1 0 0\n0 0 1\n3 0 1 9\n")
    return "bad.ply"


def buffer_is_the_file_itself(models):
    (models / "bad.gltf").write_text(gltf(buffers=[dict(uri="bad.gltf", byteLength=60)]))
    return "bad.gltf"


def billion_sparse_vertices(models):
    # 704 bytes in all once took 24 GB.
    sparse = dict(count=1, indices=dict(bufferView=0, componentType=5125),
                  values=dict(bufferView=0))
    (models / "bad.bin").write_bytes(QUAD)
    (models / "bad.gltf").write_text(gltf(positions=dict(
        componentType=5126, type="VEC3", count=10**9, sparse=sparse), indices=None))
    return "bad.gltf"


def huge_buffer_file(models):
    with open(models / "bad.bin", "wb") as sparse_file:  # takes no disk space
        sparse_file.truncate(10 << 30)
    (models / "bad.gltf").write_text(gltf())
    return "bad.gltf"


def huge_texture_file(models):
    with open(models / "skin.png", "wb") as sparse_file:
        sparse_file.truncate(2 << 30)
    (models / "bad.mtl").write_text("newmtl skin\nmap_Kd skin.png\n")
    (models / "bad.obj").write_text("mtllib bad.mtl\nusemtl skin\n" + GOOD_OBJ)
    return "bad.obj"


def huge_material_library(models):
    with open(models / "bad.mtl", "wb") as sparse_file:
        sparse_file.truncate(65 << 20)
    (models / "bad.obj").write_text("mtllib bad.mtl\nusemtl skin\n" + GOOD_OBJ)
    return "bad.obj"


def deep_node_chain(models):
    nodes = [dict(children=[i + 1]) for i in range(4999)] + [dict(mesh=0)]
    (models / "bad.bin").write_bytes(QUAD)
    (models / "bad.gltf").write_text(gltf(nodes=nodes))
    return "bad.gltf"


def view_past_its_buffer(models):
    (models / "bad.bin").write_bytes(QUAD[:40])
    (models / "bad.gltf").write_text(gltf())
    return "bad.gltf"


HOSTILE = [
    (with_buffer_uri("a\0b.bin"), "bad.gltf: buffer 0 ('a\\x00b.bin') was not found"),
    (with_buffer_uri("x" * 100_000), "bad.gltf: buffer 0 ('xxxxxxxx"),
    (with_buffer_uri("d/" * 3000 + "b.bin"), "bad.gltf: buffer 0 ('d/d/d/"),
    (index_past_the_vertices, "bad.gltf: mesh 0 primitive 0: index 9 is past its 4 vertices"),
    (ply_index_past_the_vertices, "bad.ply: a face refers to vertex 9, but the mesh has 3"),
    (buffer_is_the_file_itself, "bad.gltf: refers to itself as 'bad.gltf'"),
    (billion_sparse_vertices, "bad.gltf: it has 333333333 triangles and 1000000000 vertices, "
                              "more than the 20000000 triangles a model may have"),
    (huge_buffer_file, "bad.gltf: the referenced file 'bad.bin' is 10.0 GB, more than the "
                       "1.0 GB a buffer file may be"),
    (huge_texture_file, "bad.obj: the referenced file 'skin.png' is 2.0 GB, more than the "
                        "256.0 MB a texture file may be"),
    (huge_material_library, "bad.obj: the referenced file 'bad.mtl' is 65.0 MB, more than "
                            "the 64.0 MB a material library file may be"),
    (deep_node_chain, "bad.gltf: the nodes nest more than 1000 deep"),
    (view_past_its_buffer, "bad.gltf: bufferView 0 reaches byte 48 of a 40-byte buffer"),
]


def snapshot(folder, skip):
    """A digest of every file under `folder` except those under `skip` (sparse files by
    their size alone)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        if path.is_relative_to(skip) or not path.is_file():
            continue
        size = path.stat().st_size
        found[str(path)] = size if size > 1 << 20 else hashlib.sha256(path.read_bytes()).digest()
    return found


limited = address_space_limit(MEMORY_LIMIT)


@pytest.mark.parametrize("build, message", HOSTILE,
                         ids=lambda case: getattr(case, "__name__", None))
def test_a_bad_model_is_one_line_and_the_batch_goes_on(tmp_path, build, message):
    models = tmp_path / "models"
    models.mkdir()
    (models / "good.obj").write_text(GOOD_OBJ)
    bad = build(models)
    before = snapshot(tmp_path, tmp_path / "out")
    done = subprocess.run(
        [sys.executable, "-m", "harbane_q5", "render", str(models / bad), str(models / "good.obj"),
         "-o", str(tmp_path / "out"), "--views", "1", "-q"],
        capture_output=True, text=True, timeout=TIMEOUT_SECONDS, preexec_fn=limited,
        env=dict(os.environ, HARBANE_Q5_NUM_THREADS="2"))
    errors = done.stderr.splitlines()
    assert done.returncode == 1, done.stderr
    assert len(errors) == 1 and errors[0].startswith(f"harbane-q5: error: {models}/"), errors
    assert message in errors[0]
    assert len(errors[0]) < 400
    assert (tmp_path / "out" / "good" / "good_0.png").is_file()
    assert snapshot(tmp_path, tmp_path / "out") == before
