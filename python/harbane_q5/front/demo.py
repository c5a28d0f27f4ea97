"""A small scene built in code that shows off the renderer: a flagstone floor (texture), two
low walls meeting in a corner (ambient occlusion), a crate in a recolourable colour casting a
shadow, and a glossy ball with an anti-aliased outline. Beside it an animated model, a
windmill whose sails turn, made as a glTF file in memory so that it takes the way of any
animated file."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from ..colors import srgb_image_to_linear, srgb_to_linear
from ..config import Config, parse_config
from ..files import ModelFiles
from ..formats.gltf_writer import GltfWriter
from ..model import Material, Model, merge

# Materials are plain here and get their special treatment from a configuration, exactly as a
# user's model would.
DEMO_CONFIG = {
    "materials": {
        "crate": {"remappable": True, "region": 1},
        "ball": {"background_aa": True, "specular_color": [1.0, 1.0, 1.0],
                 "specular_exponent": 10.0},
        "wall": {"background_aa": True},
        "stone": {"background_aa": True},
    }
}

DEMO_UPT = 0.5
WINDMILL_ANIMATION = "turn"
# The four sails look the same after a quarter turn: a quarter turn is the loop.
WINDMILL_LOOP_SECONDS = 1.0
WINDMILL_FRAMES = 8


def demo_config() -> Config:
    return parse_config(DEMO_CONFIG, "demo")


def _linear(hex_rgb: int) -> tuple[float, float, float]:
    r, g, b = (float(c) for c in srgb_to_linear([hex_rgb >> 16, (hex_rgb >> 8) & 255,
                                                  hex_rgb & 255]))
    return r, g, b


def flagstone_texture(size: int = 64, stones: int = 4) -> npt.NDArray[np.float32]:
    """Staggered stones with dark mortar joints and a little tone variation, linear RGB."""
    rng = np.random.default_rng(5)  # fixed seed: the demo must look the same on every run
    stone = size // stones
    y, x = np.mgrid[0:size, 0:size]
    row = y // stone
    shifted = (x + (row % 2) * (stone // 2)) % size
    column = shifted // stone
    tones = rng.uniform(0.82, 1.12, size=(stones, stones))
    tone = tones[row, column]
    base = np.array([168, 156, 132], dtype=np.float64)
    image = base * tone[..., None] * rng.uniform(0.95, 1.05, size=(size, size, 1))
    joint = (y % stone < 1) | (shifted % stone < 1)
    image[joint] = (74, 68, 60)
    return srgb_image_to_linear(np.clip(image, 0, 255).astype(np.uint8))


def box(lo: tuple[float, float, float], hi: tuple[float, float, float],
        material: int, top_material: int | None = None, uv_scale: float = 1.0) -> Model:
    """An axis-aligned box with flat normals; uvs follow world units so textures tile evenly."""
    vertices: list[list[float]] = []
    normals: list[list[float]] = []
    uvs: list[tuple[float, float]] = []
    faces: list[tuple[int, ...]] = []
    face_materials: list[int] = []
    for axis in range(3):
        for sign in (-1.0, 1.0):
            u, w = (axis + 1) % 3, (axis + 2) % 3
            base = len(vertices)
            for a, b in ((0, 0), (1, 0), (1, 1), (0, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis] = hi[axis] if sign > 0 else lo[axis]
                p[u] = (lo[u], hi[u])[a]
                p[w] = (lo[w], hi[w])[b]
                n = [0.0, 0.0, 0.0]
                n[axis] = sign
                vertices.append(p)
                normals.append(n)
                uvs.append((p[u] * uv_scale, p[w] * uv_scale))
            quad = [(base, base + 1, base + 2), (base, base + 2, base + 3)]
            faces += quad if sign > 0 else [tuple(reversed(t)) for t in quad]
            on_top = axis == 1 and sign > 0 and top_material is not None
            face_materials += [top_material if on_top and top_material is not None
                               else material] * 2
    return Model("box", np.array(vertices, np.float32), np.array(normals, np.float32),
                 np.array(uvs, np.float32), np.array(faces, np.uint32),
                 np.array(face_materials, np.uint32), [])


def sphere(centre: tuple[float, float, float], radius: float, material: int,
           rings: int = 24, segments: int = 48) -> Model:
    vertices: list[tuple[float, float, float]] = []
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments + 1):
            phi = 2 * math.pi * j / segments
            vertices.append((math.sin(theta) * math.cos(phi), math.cos(theta),
                             math.sin(theta) * math.sin(phi)))
    faces: list[tuple[int, int, int]] = []
    for i in range(rings):
        for j in range(segments):
            a = i * (segments + 1) + j
            b = a + segments + 1
            faces += [(a, a + 1, b), (a + 1, b + 1, b)]
    normals = np.array(vertices, np.float32)
    return Model("sphere", normals * radius + np.array(centre, np.float32), normals,
                 np.zeros((len(vertices), 2), np.float32), np.array(faces, np.uint32),
                 np.full(len(faces), material, np.uint32), [])


def demo_model() -> Model:
    """The demo scene, one tile across (x and z in -0.5..0.5), floor at y = 0."""
    materials = [
        Material("flagstones", texture=flagstone_texture()),
        Material("stone", color=_linear(0x6E6658)),
        Material("wall", color=_linear(0xB89A6A)),
        Material("crate", color=_linear(0xC04030)),
        Material("ball", color=_linear(0x3060C0)),
    ]
    flagstones, stone, wall, crate, ball = range(len(materials))
    parts = [
        box((-0.5, -0.08, -0.5), (0.5, 0.0, 0.5), stone, top_material=flagstones, uv_scale=1.0),
        # The two walls stand along the far edges (-x and -z: the camera looks from the +x/+z
        # corner) and meet in the back corner.
        box((-0.5, 0.0, -0.5), (-0.42, 0.28, 0.5), wall),
        box((-0.42, 0.0, -0.5), (0.5, 0.28, -0.42), wall),
        box((-0.22, 0.0, -0.18), (0.02, 0.24, 0.06), crate),
        sphere((0.22, 0.13, 0.24), 0.13, ball),
    ]
    return merge("demo", parts, materials)


def _turned_about_z(model: Model, quarter_turns: int) -> Model:
    """A model turned by quarter turns about the z axis (exactly: no rounding of a sine)."""
    turn = np.identity(3, dtype=np.float32)
    for _ in range(quarter_turns):
        turn = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], np.float32) @ turn
    return Model(model.name, model.vertices @ turn.T, model.normals @ turn.T, model.uvs,
                 model.faces, model.face_materials, model.materials)


def windmill_files() -> ModelFiles:
    """A windmill as a glTF binary: a stone tower under a wooden cap and, on a hub in front,
    four sails that turn a quarter round in WINDMILL_LOOP_SECONDS (animation "turn")."""
    writer = GltfWriter()

    def mesh(model: Model, colour: int, name: str) -> int:
        return writer.mesh(model.vertices, model.faces, NORMAL=writer.accessor(model.normals),
                           material=writer.material(name, colour))

    tower = mesh(box((-0.22, 0.0, -0.22), (0.22, 0.9, 0.22), 0), 0xA89C84, "stone")
    cap = mesh(box((-0.27, 0.9, -0.3), (0.27, 1.12, 0.3), 0), 0x7A4A2A, "roof")
    sail = box((-0.06, 0.06, 0.0), (0.06, 0.62, 0.025), 0)
    sails = mesh(merge("sails", [_turned_about_z(sail, k) for k in range(4)]), 0xE8DCC0, "sail")
    hub = writer.add("nodes", dict(mesh=sails, translation=[0.0, 0.98, 0.34]))
    mill = writer.add("nodes", dict(children=[hub, writer.add("nodes", dict(mesh=tower)),
                                              writer.add("nodes", dict(mesh=cap))]))
    quarter = [0.0, 0.0, math.sin(math.pi / 4), math.cos(math.pi / 4)]
    writer.animation(WINDMILL_ANIMATION, [(hub, "rotation", [0.0, WINDMILL_LOOP_SECONDS],
                                           [[0.0, 0.0, 0.0, 1.0], quarter], "LINEAR")])
    return ModelFiles("windmill.glb", writer.glb([mill]))
