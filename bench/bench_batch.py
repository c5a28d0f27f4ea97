"""Batch benchmark: prints figures, asserts nothing.

Generates a batch of models of mixed sizes (many small ones, a few large ones) as OBJ files
and renders it with the command as a user would: one model after another (`--workers 1`), a
few models at a time on threads (the default), with two worker processes (`--workers 2`,
cluster start included), and once more with nothing changed (every model skipped as up to
date). Then one large model alone, in one process and with two workers. Prints models and
views per second and the speed-ups; the outputs of the batch runs are compared byte for byte.

Last, where threads win: batches of 1 to 40 small models and of 1 to 4 large ones rendered by
render_batch one model after another and on threads, in paired runs taken in turn, on 2 cores
and on all of them (a child process bound to them, HARBANE_Q5_NUM_THREADS set to match):
wall and CPU time, the cores kept busy, and for the largest batch the split between the
module's views and the rest.

Usage: bench_batch.py [FOLDER]   (make bench-batch; the folder defaults to a temporary one)
"""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from harbane_q5 import InProcess, Job, Renderer, SpriteSettings, render_batch
from harbane_q5.batch.overlapped import Overlapped
from harbane_q5.front import demo

SMALL_MODELS = 40
LARGE_MODELS = 4
BATCH_SMALL = 36  # the command's batch: 36 small models and the large ones
VIEWS = 8
UPT = 1.0
WORKERS = 2
# Batches for the threads' crossover, and the paired runs of each.
SMALL_COUNTS = (1, 2, 4, 10, 40)
LARGE_COUNTS = (1, 2, 4)
SMALL_ROUNDS = 5
LARGE_ROUNDS = 3
FEW_CORES = 2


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


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class ViewClock:
    """Sums the wall time of the module's views, on whichever thread they render."""

    def __init__(self):
        self.seconds = 0.0
        lock = threading.Lock()
        original = Renderer._view

        def view(renderer, *args):
            started = time.perf_counter()
            try:
                return original(renderer, *args)
            finally:
                with lock:
                    self.seconds += time.perf_counter() - started

        Renderer._view = view


def paired(jobs, folder, rounds, clock):
    """Median wall, CPU and view seconds of each executor, runs taken in turn; and whether
    both wrote the same bytes."""
    runs = {"one after another": InProcess, "threads": Overlapped}
    figures = {name: [] for name in runs}
    for round_ in range(rounds):
        for name in list(runs)[:: 1 if round_ % 2 == 0 else -1]:
            clock.seconds = 0.0
            started, cpu = time.perf_counter(), cpu_seconds()
            render_batch(jobs, folder / name, runs[name](), force=True)
            figures[name].append((time.perf_counter() - started, cpu_seconds() - cpu,
                                  clock.seconds))
    medians = {name: [statistics.median(column) for column in zip(*rows, strict=True)]
               for name, rows in figures.items()}
    same = tree(folder / "one after another") == tree(folder / "threads")
    return medians, same


def threads_child(models_folder, folder):
    """The crossover of threads on the cores this process is bound to."""
    cores = len(os.sched_getaffinity(0))
    clock = ViewClock()
    settings = SpriteSettings(views=VIEWS, upt=UPT)
    print(f"{cores} cores (HARBANE_Q5_NUM_THREADS={os.environ.get('HARBANE_Q5_NUM_THREADS')}):"
          f" one model after another against threads, median of paired runs")
    for kind, counts, rounds in (("small", SMALL_COUNTS, SMALL_ROUNDS),
                                 ("large", LARGE_COUNTS, LARGE_ROUNDS)):
        paths = sorted(models_folder.glob(f"{kind}_*.obj"))
        for count in counts:
            jobs = [Job.of_file(path, settings) for path in paths[:count]]
            medians, same = paired(jobs, folder / f"{kind}{count}", rounds, clock)
            (wall, cpu, views), (t_wall, t_cpu, t_views) = medians.values()
            print(f"  {count:2} {kind:<5}  {wall:6.2f} s {cpu / wall:4.1f} cores  ->  "
                  f"threads {t_wall:6.2f} s {t_cpu / t_wall:4.1f} cores  {wall / t_wall:4.2f}x  "
                  f"CPU {t_cpu / cpu:4.2f}x  same bytes: {'yes' if same else 'NO'}")
            if count == counts[-1]:
                print(f"           split: views {views:5.2f} s of {wall:5.2f} s one after "
                      f"another ({views / wall:4.0%}), the rest {wall - views:5.2f} s; on "
                      f"threads views {t_views:5.2f} s in {t_wall:5.2f} s "
                      f"({t_views / t_wall:3.1f} at once)")


def threads_crossover(models_folder, folder):
    for cores in (FEW_CORES, len(os.sched_getaffinity(0))):
        chosen = sorted(os.sched_getaffinity(0))[:cores]
        subprocess.run([sys.executable, __file__, "--threads", str(models_folder),
                        str(folder / f"threads{cores}")], check=True,
                       env={**os.environ, "HARBANE_Q5_NUM_THREADS": str(cores)},
                       preexec_fn=lambda chosen=chosen: os.sched_setaffinity(0, chosen))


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
    large_models = models[SMALL_MODELS:]
    models = [*models[:BATCH_SMALL], *large_models]
    count = len(models)
    print(f"batch: {BATCH_SMALL} small models (~100 to 600 triangles) and {LARGE_MODELS} large "
          f"ones (~37000 triangles), {VIEWS} views each, --upt {UPT:g}")

    serial = timed([*models, "-o", folder / "serial", "--force", "--workers", 1])
    threads = timed([*models, "-o", folder / "threads", "--force"])
    workers = timed([*models, "-o", folder / "workers", "--force", "--workers", WORKERS])
    resumed = timed([*models, "-o", folder / "serial"])
    line("one model after another", serial, count)
    line("threads (the default)", threads, count, serial)
    line(f"{WORKERS} worker processes", workers, count, serial)
    line("resumed, nothing changed", resumed, count)
    same = tree(folder / "serial") == tree(folder / "workers") == tree(folder / "threads")
    print(f"  outputs byte-identical: {'yes' if same else 'NO'}")

    print("one large model:")
    large = models[-1]
    alone = timed([large, "-o", folder / "large_serial", "--force"])
    spread = timed([large, "-o", folder / "large_workers", "--force", "--workers", WORKERS])
    line("one process", alone, 1)
    line(f"{WORKERS} worker processes", spread, 1, alone)
    threads_crossover(models_folder, folder)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--threads"]:
        threads_child(Path(sys.argv[2]), Path(sys.argv[3]))
    elif len(sys.argv) > 1:
        main(Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory() as temporary:
            main(Path(temporary))
