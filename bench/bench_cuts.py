"""Time and peak memory of loading models whose textured faces are cut along their texels:
a plain textured model, a scene of 24 cut-out quads with different alpha textures, and the
hostile cases (a card with 1024 x 1024 texels of alpha noise, one triangle over 1000 repeats
of a holey 2 x 2 texture, a quad with 4096 x 4096 texels of noise).

    bench_cuts.py [--before] [--source DIR]

Each load runs in a child process of its own (peak memory is the child's whole peak): "after"
imports the package from DIR (this tree's python/ by default), "before" (with --before) the
copy installed in the environment.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from model_files import FULL_UVS, QUAD_FACES, UPRIGHT, gltf, png, textured, write  # noqa: E402

# The hostile cases took minutes before; a load that takes longer than this is reported so.
TIMEOUT = 900
SPHERE_STEPS = 66  # 4,356 triangles, about as many as a glTF duck has


def _noise(side: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 256, (side, side, 4), dtype=np.uint8)
    image[..., 3] = rng.integers(0, 2, (side, side)) * 255
    return image


def _card(path: Path, image: np.ndarray, uvs: np.ndarray = FULL_UVS,
          positions: np.ndarray = UPRIGHT, faces: np.ndarray = QUAD_FACES) -> Path:
    return write(path, gltf([dict(positions=positions, indices=faces, uvs=uvs, material=0)],
                            [dict(pbrMetallicRoughness=textured(), alphaMode="MASK")],
                            [png(image)]))


def plain_model(path: Path) -> Path:
    """A textured sphere without alpha, its texture in grey and coloured bands."""
    turns, rings = np.meshgrid(np.linspace(0, 2 * np.pi, SPHERE_STEPS + 1),
                               np.linspace(0, np.pi, SPHERE_STEPS // 2 + 1))
    positions = np.stack([np.sin(rings) * np.cos(turns), np.cos(rings),
                          np.sin(rings) * np.sin(turns)], axis=-1).reshape(-1, 3)
    uvs = np.stack([turns / (2 * np.pi), rings / np.pi], axis=-1).reshape(-1, 2)
    row = SPHERE_STEPS + 1
    corners = np.arange(SPHERE_STEPS // 2)[:, None] * row + np.arange(SPHERE_STEPS)
    corners = corners.reshape(-1)
    faces = np.concatenate([np.stack([corners, corners + row, corners + 1], axis=1),
                            np.stack([corners + 1, corners + row, corners + row + 1], axis=1)])
    image = np.full((512, 512, 3), 140, np.uint8)
    image[:, 100:300] = (220, 190, 40)
    image[400:440, 200:260] = (200, 60, 20)
    return write(path, gltf([dict(positions=positions, indices=faces, uvs=uvs, material=0)],
                            [dict(pbrMetallicRoughness=textured())], [png(image)]))


def alpha_scene(path: Path) -> Path:
    """24 quads in a row, each with an alpha texture of its own: gradients, rings, stripes and
    noise at several cutoffs, half masked and half blended."""
    primitives, materials, images = [], [], []
    y, x = np.mgrid[:256, :256] / 255.0
    patterns = [x, y, np.hypot(x - 0.5, y - 0.5) * 2, (np.sin(12 * x) + 1) / 2,
                ((x * 8).astype(int) + (y * 8).astype(int)) % 2,
                np.random.default_rng(3).random((256, 256))]
    for k in range(24):
        image = np.zeros((256, 256, 4), np.uint8)
        image[..., :3] = (60 + 7 * k, 120, 200 - 5 * k)
        image[..., 3] = np.clip(patterns[k % len(patterns)] * 255, 0, 255)
        images.append(png(image))
        primitives.append(dict(positions=UPRIGHT + [1.1 * k, 0, 0], indices=QUAD_FACES,
                               uvs=FULL_UVS, material=k))
        mode = dict(alphaMode="MASK", alphaCutoff=0.25 + 0.1 * (k % 6)) if k % 2 == 0 \
            else dict(alphaMode="BLEND")
        materials.append(dict(pbrMetallicRoughness=textured(k), **mode))
    return write(path, gltf(primitives, materials, images))


def repeated_triangle(path: Path) -> Path:
    holey = np.full((2, 2, 4), 200, np.uint8)
    holey[0, 0, 3] = 0
    uvs = np.array([[0, 0], [1000, 0], [0, 1000]], np.float32)
    return _card(path, holey, uvs, UPRIGHT[:3], QUAD_FACES[:1])


SCENES = [
    ("plain textured sphere (4,356 triangles)", plain_model, "plain.gltf"),
    ("24 cut-out quads", alpha_scene, "alpha.gltf"),
    ("two-triangle card, 1024x1024 alpha noise",
     lambda p: _card(p, _noise(1024, 1)), "noise1024.gltf"),
    ("one triangle, 1000 repeats of a holey 2x2 texture", repeated_triangle, "repeat.gltf"),
    ("quad, 4096x4096 alpha noise", lambda p: _card(p, _noise(4096, 2)), "noise4096.gltf"),
]

CHILD = """
import resource, sys, time
from harbane_q5 import load_model
start = time.perf_counter()
model = load_model(sys.argv[1])
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"{time.perf_counter() - start:.2f} {peak:.0f} {len(model.faces)} {len(model.notes)}")
"""


def load_in_child(path: Path, source: str | None) -> str:
    """Loads the model in a child process, importing the package from `source` (None: the
    installed one)."""
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    if source is not None:
        environment["PYTHONPATH"] = source
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], env=environment,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    start = time.perf_counter()
    try:
        out, _ = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return f"over {TIMEOUT} s"
    if not out.strip():
        return f"failed after {time.perf_counter() - start:.1f} s"
    seconds, peak, faces, notes = out.split()
    return f"{float(seconds):7.2f} s {int(peak):6,} MB {int(faces):9,} faces, {notes} notes"


def main() -> int:
    arguments = sys.argv[1:]
    before = "--before" in arguments
    source = arguments[arguments.index("--source") + 1] if "--source" in arguments \
        else str(ROOT / "python")
    with tempfile.TemporaryDirectory() as folder:
        for title, make, name in SCENES:
            path = make(Path(folder) / name)
            print(f"{title}:")
            if before:
                print(f"  before  {load_in_child(path, None)}", flush=True)
            print(f"  after   {load_in_child(path, source)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
