"""Model files written by the tests: OBJ with MTL, glTF, PNG images; and what the tool makes
of them, rendered through the library or the command line."""

import base64
import io
import json
import os
import resource
from pathlib import Path

import numpy as np
from PIL import Image

from harbane_q5 import SpriteSettings, load_model, render_sprite_set
from harbane_q5.front import cli

# An upright unit quad facing +z and a flat one facing up, as two triangles each.
UPRIGHT = np.array([[-0.5, 0, 0], [0.5, 0, 0], [0.5, 1, 0], [-0.5, 1, 0]], np.float32)
FLAT = np.array([[-0.5, 0, -0.5], [0.5, 0, -0.5], [0.5, 0, 0.5], [-0.5, 0, 0.5]], np.float32)
QUAD_FACES = np.array([[0, 1, 2], [0, 2, 3]], np.uint32)
FLAT_FACES = np.array([[0, 2, 1], [0, 3, 2]], np.uint32)
# Texture coordinates of the quads' corners covering the whole image, v down as glTF has it.
FULL_UVS = np.array([[0, 1], [1, 1], [1, 0], [0, 0]], np.float32)


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return path


def png(pixels, mode=None):
    """PNG bytes of an (H, W, 3) or (H, W, 4) uint8 array."""
    buffer = io.BytesIO()
    Image.fromarray(np.asarray(pixels, np.uint8), mode).save(buffer, "PNG")
    return buffer.getvalue()


def obj(vertices, faces, header="", uvs=(), normals=()):
    """OBJ text; faces are lists of 1-based vertex indices (texture and normal indices the
    same when given) or lines given as they are (`usemtl ...`)."""
    lines = [header] + [f"v {x} {y} {z}" for x, y, z in vertices]
    lines += [f"vt {u} {v}" for u, v in uvs]
    lines += [f"vn {x} {y} {z}" for x, y, z in normals]
    if uvs and normals:
        def ref(i):
            return f"{i}/{i}/{i}"
    elif uvs:
        def ref(i):
            return f"{i}/{i}"
    elif normals:
        def ref(i):
            return f"{i}//{i}"
    else:
        ref = str
    lines += [face if isinstance(face, str) else "f " + " ".join(ref(i) for i in face)
              for face in faces]
    return "\n".join(lines) + "\n"


def data_uri(data, media="application/octet-stream"):
    return f"data:{media};base64," + base64.b64encode(data).decode()


def gltf(primitives, materials=(), images=(), nodes=None, **extra):
    """A glTF document (JSON text) holding its data in data URIs. Each primitive is a dict of
    arrays: positions and indices, and optionally normals, uvs, colors, and `material`,
    `mode`, `extensions` as glTF has them; `images` are PNG bytes, one texture each."""
    blob, views, accessors = bytearray(), [], []

    def accessor(array, component, kind):
        array = np.ascontiguousarray(array)
        views.append(dict(buffer=0, byteOffset=len(blob), byteLength=array.nbytes))
        blob.extend(array.tobytes())
        blob.extend(b"\0" * (-len(blob) % 4))
        entry = dict(bufferView=len(views) - 1, componentType=component, type=kind,
                     count=len(array))
        if kind == "VEC3" and component == 5126:
            entry.update(min=array.min(axis=0).tolist(), max=array.max(axis=0).tolist())
        accessors.append(entry)
        return len(accessors) - 1

    kinds = dict(positions=("POSITION", "VEC3"), normals=("NORMAL", "VEC3"),
                 uvs=("TEXCOORD_0", "VEC2"), colors=("COLOR_0", "VEC3"))
    entries = []
    for primitive in primitives:
        entry = {"attributes": {}}
        for key, (name, kind) in kinds.items():
            if key in primitive:
                entry["attributes"][name] = accessor(
                    np.asarray(primitive[key], np.float32), 5126, kind)
        if "indices" in primitive:
            entry["indices"] = accessor(
                np.asarray(primitive["indices"], np.uint16).reshape(-1), 5123, "SCALAR")
        for key in ("material", "mode", "extensions"):
            if key in primitive:
                entry[key] = primitive[key]
        entries.append(entry)
    document = dict(
        asset=dict(version="2.0"), scene=0, scenes=[dict(nodes=[0])],
        nodes=nodes or [dict(mesh=0)], meshes=[dict(primitives=entries)],
        materials=list(materials), accessors=accessors, bufferViews=views,
        buffers=[dict(byteLength=len(blob), uri=data_uri(bytes(blob)))])
    if images:
        document["images"] = [dict(uri=data_uri(image, "image/png")) for image in images]
        document["textures"] = [dict(source=i) for i in range(len(images))]
    document.update(extra)
    return json.dumps(document)


def textured(index=0, **more):
    return dict(baseColorTexture=dict(index=index, **more))


def sprites(model, views=2, upt=0.25, **settings):
    """The sprite set of a model (a path or a Model) at `upt` with the default light rig."""
    if not hasattr(model, "vertices"):
        model = load_model(model)
    return render_sprite_set(model, SpriteSettings(views=views, upt=upt, **settings))


def same_sprites(a, b):
    """Whether two sprite sets hold the same pixels at the same places."""
    placed = [{k: e[k] for k in ("width", "height", "x_offset", "y_offset")}
              for e in a.manifest["sprites"]], \
        [{k: e[k] for k in ("width", "height", "x_offset", "y_offset")}
         for e in b.manifest["sprites"]]
    return placed[0] == placed[1] and all(np.array_equal(x, y)
                                          for x, y in zip(a.images, b.images, strict=True))


def run(*args):
    return cli.main([str(a) for a in args])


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


def unit_cube(tmp_path, size=1.0, name="box"):
    vertices, quads = cube((0, 0, 0), (size, size, size))
    return write(tmp_path / "m" / f"{name}.obj", obj(vertices, quads))


# AddressSanitizer reserves terabytes of address space for its shadow memory, so a child under
# it cannot have its address space bounded; the bound is proven by the uninstrumented run.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def address_space_limit(limit):
    """A `preexec_fn` that bounds a child process's address space to `limit` bytes."""
    def apply():
        if not UNDER_ASAN:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


# The module's worker threads name themselves so.
RENDER_THREAD = "q5-render"


def renders(pid):
    """Whether the process has made a renderer (its worker threads exist)."""
    for comm in Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            if comm.read_text().strip() == RENDER_THREAD:
                return True
        except OSError:
            pass  # the thread ended meanwhile
    return False
