"""Whole-job benchmark against Blender: prints figures, asserts nothing.

Times what a modder times: the whole command, start-up and loading included, rendering a model
to 8 views at 96 px (`harbane-q5 render MODEL --views 8 --size 96`), against Blender doing the
same job with Cycles (bench/blender_render.py under PyPI's `bpy`: 8 orthographic views from the
same corner, 16 samples a pixel, one bounce). The two run in turn, model by model, so that the
ratio of each pair is measured on the same machine at the same moment; the median of the
pairs is printed, with each side's median wall time, CPU time and peak memory.

The set: a small and a textured OBJ of Debian's assimp-testmodels (WusonOBJ, spider), 16k- and
69k-triangle OBJs made here, a glTF of 24 quads cut out by alpha textures made here, and the
animated figure of the tests (its first animation at 4 frames: Blender plays the one it makes
active).

Usage: bench_wholejob.py BPY_PYTHON [RUNS] [--before [--before-source PATHS]] [--source PATHS]
(make bench-wholejob passes the bpy venv's Python). With --before, each round runs the copy
installed in the environment too ("before", or the one on --before-source's PYTHONPATH, so
that both sides search as long a path), and "now" imports the package and module from PATHS
(a PYTHONPATH; this tree's python/ by default): before, now and Blender in turn.
"""

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
ASSIMP_MODELS = Path("/usr/share/assimp/models/OBJ")
RIGGED = HERE.parent / "tests" / "data" / "rigged" / "RiggedFigure.gltf"
VIEWS = 8
SIZE = 96
ANIMATION_FRAMES = 4
FIRST_ANIMATION = "animation_0"  # the tool's name for a glTF animation without one
RUNS = 5
CUT_OUT_QUADS = 24
CUT_OUT_TEXELS = 64


@dataclass
class Case:
    name: str
    model: Path
    frames: int = 1


@dataclass
class Run:
    wall: float
    cpu: float
    peak_mb: float


def torus_knot_obj(path: Path, triangles: int) -> Path:
    """A (2, 3) torus knot tube: a closed, self-shadowing shape of about `triangles` faces."""
    around = 24
    along = triangles // (2 * around)
    t = np.linspace(0, 2 * math.pi, along, endpoint=False)
    centre = np.stack([(2 + np.cos(3 * t)) * np.cos(2 * t), np.sin(3 * t) * 1.0,
                       (2 + np.cos(3 * t)) * np.sin(2 * t)], axis=1)
    tangent = np.roll(centre, -1, axis=0) - np.roll(centre, 1, axis=0)
    tangent /= np.linalg.norm(tangent, axis=1, keepdims=True)
    normal = np.cross(tangent, [0.0, 1.0, 0.0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    binormal = np.cross(tangent, normal)
    a = np.linspace(0, 2 * math.pi, around, endpoint=False)
    ring = 0.45 * (np.cos(a)[None, :, None] * normal[:, None]
                   + np.sin(a)[None, :, None] * binormal[:, None])
    vertices = (centre[:, None] + ring).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(along), np.arange(around), indexing="ij")
    here, right = i * around + j, i * around + (j + 1) % around
    up, diagonal = ((i + 1) % along) * around + j, ((i + 1) % along) * around + (j + 1) % around
    faces = np.concatenate([np.stack([here, up, right], -1).reshape(-1, 3),
                            np.stack([right, up, diagonal], -1).reshape(-1, 3)]) + 1
    lines = [f"v {x:.6f} {y:.6f} {z:.6f}" for x, y, z in vertices]
    lines += [f"f {a} {b} {c}" for a, b, c in faces]
    path.write_text("\n".join(lines) + "\n")
    return path


def cut_out_gltf(folder: Path) -> Path:
    """Quads on a ring, each with an alpha-masked texture of noise: foliage cards."""
    rng = np.random.default_rng(7)
    placements, images = [], []
    for k in range(CUT_OUT_QUADS):
        texels = rng.integers(0, 256, (CUT_OUT_TEXELS, CUT_OUT_TEXELS, 4), dtype=np.uint8)
        texels[..., 3] = np.where(texels[..., 3] > 127, 255, 0)
        name = f"card{k}.png"
        Image.fromarray(texels, "RGBA").save(folder / name)
        images.append(name)
        angle = 2 * math.pi * k / CUT_OUT_QUADS
        placements.append((math.cos(angle) * 2, math.sin(angle) * 2, angle))
    positions, uvs, indices = [], [], []
    for x, z, angle in placements:
        dx, dz = -math.sin(angle) * 0.5, math.cos(angle) * 0.5
        positions += [(x - dx, 0, z - dz), (x + dx, 0, z + dz), (x + dx, 1, z + dz),
                      (x - dx, 1, z - dz)]
        uvs += [(0, 1), (1, 1), (1, 0), (0, 0)]
        indices.append([0, 1, 2, 0, 2, 3])  # each quad is a primitive of its own
    position_bytes = np.asarray(positions, np.float32).tobytes()
    uv_bytes = np.asarray(uvs, np.float32).tobytes()
    index_bytes = np.asarray(indices, np.uint16).tobytes()
    (folder / "cards.bin").write_bytes(position_bytes + uv_bytes + index_bytes)
    views, accessors, primitives = [], [], []
    offset = 0
    for data in (position_bytes, uv_bytes, index_bytes):
        views.append(dict(buffer=0, byteOffset=offset, byteLength=len(data)))
        offset += len(data)
    lo, hi = np.min(positions, axis=0).tolist(), np.max(positions, axis=0).tolist()
    for k in range(CUT_OUT_QUADS):
        accessors += [dict(bufferView=0, byteOffset=48 * k, componentType=5126, count=4,
                           type="VEC3", min=lo, max=hi),
                      dict(bufferView=1, byteOffset=32 * k, componentType=5126, count=4,
                           type="VEC2"),
                      dict(bufferView=2, byteOffset=12 * k, componentType=5123, count=6,
                           type="SCALAR")]
        primitives.append(dict(attributes=dict(POSITION=3 * k, TEXCOORD_0=3 * k + 1),
                               indices=3 * k + 2, material=k))
    document = dict(
        asset=dict(version="2.0"), scene=0, scenes=[dict(nodes=[0])], nodes=[dict(mesh=0)],
        meshes=[dict(primitives=primitives)], accessors=accessors, bufferViews=views,
        buffers=[dict(byteLength=offset, uri="cards.bin")],
        images=[dict(uri=name) for name in images],
        textures=[dict(source=k) for k in range(CUT_OUT_QUADS)],
        materials=[dict(alphaMode="MASK", doubleSided=True,
                        pbrMetallicRoughness=dict(baseColorTexture=dict(index=k)))
                   for k in range(CUT_OUT_QUADS)])
    path = folder / "cards.gltf"
    path.write_text(json.dumps(document))
    return path


def cases(folder: Path) -> list[Case]:
    return [
        Case("small OBJ (WusonOBJ, 3.7k)", ASSIMP_MODELS / "WusonOBJ.obj"),
        Case("16k-triangle OBJ", torus_knot_obj(folder / "knot16k.obj", 16_000)),
        Case("69k-triangle OBJ", torus_knot_obj(folder / "knot69k.obj", 69_000)),
        Case("textured OBJ (spider)", ASSIMP_MODELS / "spider.obj"),
        Case(f"alpha cut-outs ({CUT_OUT_QUADS} quads)", cut_out_gltf(folder)),
        Case(f"animated glTF ({ANIMATION_FRAMES} frames)", RIGGED, ANIMATION_FRAMES),
    ]


def ours(case: Case, out: Path) -> list[str]:
    command = [str(Path(sys.executable).parent / "harbane-q5"), "render", str(case.model),
               "-o", str(out), "--views", str(VIEWS), "--size", str(SIZE), "-q"]
    if case.frames > 1:
        command += ["--animation", FIRST_ANIMATION, "--frames", str(case.frames)]
    return command


def blenders(bpy_python: str, case: Case, out: Path) -> list[str]:
    return [bpy_python, str(HERE / "blender_render.py"), str(case.model), str(out), str(SIZE),
            str(VIEWS), str(case.frames)]


def with_pythonpath(source: str | None) -> dict[str, str]:
    """This environment with PYTHONPATH `source`, or without one (the installed copy)."""
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    if source is not None:
        environment["PYTHONPATH"] = source
    return environment


def timed(command: list[str], environment: dict[str, str] | None = None) -> Run:
    """The command's wall and CPU time and peak memory, in `environment` (else this one)."""
    start = os.times()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=environment)
    _, status, usage = os.wait4(process.pid, 0)
    end = os.times()
    errors = process.stderr.read().decode(errors="replace") if process.stderr else ""
    if status != 0:
        raise SystemExit(f"failed ({status}): {' '.join(command)}\n{errors}")
    return Run(wall=end.elapsed - start.elapsed, cpu=usage.ru_utime + usage.ru_stime,
               peak_mb=usage.ru_maxrss / 1024)


def median(runs: list[Run], figure: str) -> float:
    return statistics.median(getattr(run, figure) for run in runs)


def print_row(name: str, pairs: list[tuple[Run, Run]]) -> None:
    ours_runs, blender_runs = [a for a, _ in pairs], [b for _, b in pairs]
    ratio = statistics.median(b.wall / a.wall for a, b in pairs)
    print(f"{name:34} {median(ours_runs, 'wall'):9.2f}s {median(blender_runs, 'wall'):12.2f}s "
          f"{ratio:12.2f}x {median(ours_runs, 'cpu'):8.2f}s {median(blender_runs, 'cpu'):11.2f}s "
          f"{median(ours_runs, 'peak_mb'):8.0f} {median(blender_runs, 'peak_mb'):11.0f}",
          flush=True)


def print_before_now(name: str, rounds: list[tuple[Run, Run, Run]]) -> None:
    """Before, now and Blender: wall time with the ratio to Blender (round by round), CPU
    time and peak memory of each of ours, and now's speed-up over before."""
    before, now, blender = ([r[k] for r in rounds] for k in range(3))
    to_blender = [statistics.median(b.wall / a.wall for a, b in zip(side, blender, strict=True))
                  for side in (before, now)]
    speedup = statistics.median(a.wall / b.wall for a, b in zip(before, now, strict=True))
    print(f"{name:34} {median(before, 'wall'):6.2f}s {to_blender[0]:5.2f}x "
          f"{median(now, 'wall'):6.2f}s {to_blender[1]:5.2f}x {median(blender, 'wall'):6.2f}s "
          f"{speedup:6.2f}x   {median(before, 'cpu'):5.2f} -> {median(now, 'cpu'):5.2f}s "
          f"  {median(before, 'peak_mb'):4.0f} -> {median(now, 'peak_mb'):4.0f} MB", flush=True)


def main() -> None:
    arguments = sys.argv[1:]
    before = "--before" in arguments
    source = str(HERE.parent / "python") if before else None
    if "--source" in arguments:
        source = arguments.pop(arguments.index("--source") + 1)
    before_source = None
    if "--before-source" in arguments:
        before_source = arguments.pop(arguments.index("--before-source") + 1)
    arguments = [a for a in arguments if a not in ("--before", "--source", "--before-source")]
    # "now" is this environment as it is unless a source is named.
    now = None if source is None else with_pythonpath(source)
    bpy_python = arguments[0]
    runs = int(arguments[1]) if len(arguments) > 1 else RUNS
    print(f"{VIEWS} views at {SIZE} px, whole commands, {runs} rounds each (medians); "
          f"{os.cpu_count()} cores")
    if before:
        print(f"{'model':34} {'before, /Blender':>16} {'now, /Blender':>14} {'Blender':>7} "
              f"{'before/now':>10}   {'CPU before -> now':>17}   peak before -> now")
    else:
        print(f"{'model':34} {'ours wall':>10} {'Blender wall':>13} {'Blender/ours':>13} "
              f"{'ours cpu':>9} {'Blender cpu':>12} {'ours MB':>8} {'Blender MB':>11}")
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        for case in cases(folder):
            rounds = []
            for run in range(runs + 1):  # the first round warms the file cache
                round_ = []
                if before:
                    round_.append(timed(ours(case, folder / f"before{run}"),
                                        with_pythonpath(before_source)))
                round_.append(timed(ours(case, folder / f"ours{run}"), now))
                round_.append(timed(blenders(bpy_python, case, folder / f"blender{run}")))
                if run:
                    rounds.append(round_)
            if before:
                print_before_now(case.name, [(r[0], r[1], r[2]) for r in rounds])
            else:
                print_row(case.name, [(r[0], r[1]) for r in rounds])


if __name__ == "__main__":
    main()
