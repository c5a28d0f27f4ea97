"""Batch benchmark: prints figures, asserts nothing.

Generates a batch of models of mixed sizes (many small ones, a few large ones) as OBJ files
and renders it with the command as a user would: in one process, with two worker processes
(`--workers 2`, cluster start included), and once more in one process with nothing changed
(every model skipped as up to date). Then one large model alone, in one process and with two
workers. Prints models and views per second and the speed-up of the workers; the outputs of
both batch runs are compared byte for byte.

Usage: bench_batch.py [FOLDER]   (make bench-batch; the folder defaults to a temporary one)
"""

import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harbane_q5.front import demo

SMALL_MODELS = 36
LARGE_MODELS = 4
VIEWS = 8
UPT = 1.0
WORKERS = 2


def sphere(rings, segments, radius, centre):
    """Vertices and triangles of a UV sphere (the demo scene's)."""
    part = demo.sphere(centre, radius, 0, rings=rings, segments=segments)
    return part.vertices.tolist(), part.faces.tolist()


def box(lo, hi):
    vertices = [(hi[0] if i & 4 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 1 else lo[2])
                for i in range(8)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    return vertices, [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]


def write_obj(path, parts):
    """`parts`: (material, (vertices, faces)) pairs, into one OBJ file with its MTL."""
    lines = [f"mtllib {path.stem}.mtl"]
    base = 1
    materials = {}
    for material, (vertices, faces) in parts:
        materials.setdefault(material, len(materials))
        lines += [f"v {x:.5f} {y:.5f} {z:.5f}" for x, y, z in vertices]
        lines.append(f"usemtl {material}")
        lines += [f"f {a + base} {b + base} {c + base}" for a, b, c in faces]
        base += len(vertices)
    path.write_text("\n".join(lines) + "\n")
    path.with_suffix(".mtl").write_text("".join(
        f"newmtl {name}\nKd {0.2 + 0.15 * (n % 5):.2f} {0.6 - 0.1 * (n % 4):.2f} 0.35\n"
        for name, n in materials.items()))


def small_model(path, n):
    """A crate stack or a ball on a plinth, about 40 to 70 pixels across."""
    size = 0.5 + 0.05 * (n % 7)
    if n % 2:
        parts = [("wood", box((0, 0, 0), (size, size, size))),
                 ("metal", box((size * 0.2, size, size * 0.2),
                               (size * 0.8, size * 1.5, size * 0.8)))]
    else:
        parts = [("stone", box((0, 0, 0), (size, 0.2 * size, size))),
                 ("paint", sphere(10, 20, size * 0.4, (size / 2, 0.6 * size, size / 2)))]
    write_obj(path, parts)


def large_model(path, n):
    """A finely divided dome on a slab, some 200 pixels across."""
    size = 2.0 + 0.2 * n
    write_obj(path, [("slab", box((-size / 2, 0, -size / 2), (size / 2, 0.1, size / 2))),
                     ("dome", sphere(96, 192, size * 0.4, (0, 0.1, 0)))])


def timed(args):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "harbane_q5", "render", *map(str, args), "--views",
                    str(VIEWS), "--upt", str(UPT), "--quiet"], check=True)
    return time.perf_counter() - started


def tree(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


def line(label, seconds, models, reference=None):
    speed = f"  speed-up {reference / seconds:4.2f}x" if reference else ""
    print(f"  {label:<28} {seconds:7.2f} s  {models / seconds:6.2f} models/s  "
          f"{models * VIEWS / seconds:7.1f} views/s{speed}")


def main(folder):
    models_folder = folder / "models"
    models_folder.mkdir(parents=True, exist_ok=True)
    models = []
    for n in range(SMALL_MODELS):
        models.append(models_folder / f"small_{n:02d}.obj")
        small_model(models[-1], n)
    for n in range(LARGE_MODELS):
        models.append(models_folder / f"large_{n}.obj")
        large_model(models[-1], n)
    count = len(models)
    print(f"batch: {SMALL_MODELS} small models (~100 to 600 triangles) and {LARGE_MODELS} large "
          f"ones (~37000 triangles), {VIEWS} views each, --upt {UPT:g}")

    serial = timed([*models, "-o", folder / "serial", "--force"])
    workers = timed([*models, "-o", folder / "workers", "--force", "--workers", WORKERS])
    resumed = timed([*models, "-o", folder / "serial"])
    line("one process", serial, count)
    line(f"{WORKERS} worker processes", workers, count, serial)
    line("resumed, nothing changed", resumed, count)
    same = tree(folder / "serial") == tree(folder / "workers")
    print(f"  outputs byte-identical: {'yes' if same else 'NO'}")

    print("one large model:")
    large = models[-1]
    alone = timed([large, "-o", folder / "large_serial", "--force"])
    spread = timed([large, "-o", folder / "large_workers", "--force", "--workers", WORKERS])
    line("one process", alone, 1)
    line(f"{WORKERS} worker processes", spread, 1, alone)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory() as temporary:
            main(Path(temporary))
