"""Animation benchmark: prints figures, asserts nothing.

For an animated model, how long one sprite of a frame takes against one view of the same model
standing still: a frame poses the vertices again (skinning, normals made for the pose) and
the renderer builds its scene anew, then renders its views like still sprites. Models: a
skinned tube of some 40,000 triangles bending on two joints (made here), and the walking
figure of the tests' real sample (19 joints, 256 triangles).

Usage: bench_animation.py   (make bench-animation)
"""

import json
import math
import time
from pathlib import Path

import numpy as np

from harbane_q5 import SpriteSettings, render_sprite_set
from harbane_q5.files import ModelFiles
from harbane_q5.formats.frames import animation_frames, load_animated_model
from harbane_q5.formats.gltf_writer import GltfWriter

VIEWS = 8
FRAMES = 8
SIZE = 256
RIGGED = Path(__file__).resolve().parent.parent / "tests" / "data" / "rigged"


def bending_tube(rings=200, sides=100, height=4.0, radius=0.3):
    """A tube standing along y with smooth normals, skinned to a lower and an upper joint
    blending over its middle, the upper joint bending it 90 degrees about z and back."""
    angles = 2 * math.pi * np.arange(sides) / sides
    heights = np.linspace(0.0, height, rings)
    positions = np.array([(radius * math.cos(a), y, radius * math.sin(a))
                          for y in heights for a in angles])
    normals = positions * [1.0, 0.0, 1.0] / radius
    faces = []
    for ring in range(rings - 1):
        for side in range(sides):
            a, b = ring * sides + side, ring * sides + (side + 1) % sides
            faces += [(a, b + sides, b), (a, a + sides, b + sides)]
    upper = np.clip((positions[:, 1] - 0.35 * height) / (0.3 * height), 0.0, 1.0)
    weights = np.zeros((len(positions), 4), np.float32)
    weights[:, 0], weights[:, 1] = 1 - upper, upper
    joints = np.tile(np.array([[0, 1, 0, 0]], np.uint8), (len(positions), 1))
    writer = GltfWriter()
    writer.mesh(positions, np.array(faces), NORMAL=writer.accessor(normals),
                JOINTS_0=writer.accessor(joints, np.uint8),
                WEIGHTS_0=writer.accessor(weights),
                material=writer.material("tube", 0x6A9A4A))
    top = writer.add("nodes", dict(translation=[0.0, height / 2, 0.0]))
    root = writer.add("nodes", dict(children=[top]))
    binds = np.array([np.identity(4), np.identity(4)])
    binds[1, 1, 3] = -height / 2
    skin = writer.add("skins", dict(joints=[root, top], inverseBindMatrices=writer.accessor(
        binds)))
    mesh = writer.add("nodes", dict(mesh=0, skin=skin))
    bent = [0.0, 0.0, math.sin(math.pi / 4), math.cos(math.pi / 4)]
    writer.animation("bend", [(top, "rotation", [0.0, 1.0, 2.0],
                               [[0, 0, 0, 1], bent, [0, 0, 0, 1]], "LINEAR")])
    return ModelFiles("tube.glb", writer.glb([root, mesh])), "bend"


def walking_figure():
    document = json.loads((RIGGED / "RiggedFigure.gltf").read_text())
    walk = dict(name="walk", channels=[], samplers=[])
    for animation in document["animations"]:
        first = len(walk["samplers"])
        walk["samplers"] += animation["samplers"]
        walk["channels"] += [dict(c, sampler=c["sampler"] + first)
                             for c in animation["channels"]]
    document["animations"] = [walk]
    return ModelFiles("RiggedFigure.gltf", json.dumps(document).encode(),
                      {"RiggedFigure0.bin": (RIGGED / "RiggedFigure0.bin").read_bytes()}), "walk"


def timed(action, repeats=1):
    start = time.perf_counter()
    for _ in range(repeats):
        result = action()
    return (time.perf_counter() - start) / repeats, result


def measure(files, animation):
    animated = load_animated_model(files)
    frames = animation_frames(animated, [animation], FRAMES, None)
    still = SpriteSettings(views=VIEWS, size=SIZE)
    moving = SpriteSettings(views=VIEWS, size=SIZE, animations=(animation,), frames=FRAMES)
    render_sprite_set(animated.model, still)  # warm up the renderer's threads and caches
    view, _ = timed(lambda: render_sprite_set(animated.model, still))
    sprites, _ = timed(lambda: render_sprite_set(animated.model, moving, frames=frames))
    pose, _ = timed(lambda: [frames.model_of(f) for f in frames.plan.frames])
    per_view = view / VIEWS
    per_sprite = sprites / (VIEWS * FRAMES)
    per_frame_pose = pose / FRAMES
    print(f"{files.name}: {len(animated.model.faces)} triangles, {VIEWS} views, "
          f"{FRAMES} frames, --size {SIZE}")
    print(f"  still: {per_view * 1000:8.1f} ms per view")
    print(f"  frames: {per_sprite * 1000:7.1f} ms per view of a frame "
          f"({per_sprite / per_view:.2f} x a still view); a frame of {VIEWS} views "
          f"{per_sprite * VIEWS * 1000:.0f} ms against {per_view * VIEWS * 1000:.0f} ms still")
    print(f"  posing one frame (morphs, skinning, normals): {per_frame_pose * 1000:.1f} ms; "
          f"each frame is posed three times (scale, size guard, render)")


def main():
    for files, animation in (bending_tube(), walking_figure()):
        measure(files, animation)


if __name__ == "__main__":
    main()
