"""Resident memory over many frames and many Contexts: prints figures, asserts nothing.

Growth is measured from a warmed-up point, so allocator pools and lazily loaded code do not
count as leaks.
"""

import gc
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _q5_renderer as q5  # noqa: E402
import bench_render as bench  # noqa: E402

FRAMES = 1000
CONTEXTS = 1000
WARM_UP = 100


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def frame(context):
    context.begin_render()
    sphere = bench.uv_sphere(0.35, (0.0, 0.85, 0.0), rings=8, segments=16)
    crate = bench.box((-0.3, 0.0, -0.3), (0.3, 0.5, 0.3))
    for vertices, normals, faces in (sphere, crate, crate):
        context.add_mesh(vertices, normals, np.zeros((len(vertices), 2), np.float32), faces,
                         np.zeros(len(faces), np.uint32), [bench.material((0.5, 0.4, 0.3))],
                         np.eye(3, dtype=np.float32), np.zeros(3, np.float32), 0)
    context.finalize_render()
    for angle in (0, 90):
        context.render_view(bench.yaw(angle))
    context.render_silhouette(bench.yaw(45))
    context.end_render()


def soak(label, count, step):
    baseline = None
    for k in range(count):
        step()
        if k + 1 == WARM_UP:
            gc.collect()
            baseline = resident_kib()
    gc.collect()
    final = resident_kib()
    per_item = (final - baseline) / (count - WARM_UP)
    print(f"{label:28} {count} rounds  RSS after {WARM_UP}: {baseline} KiB  after {count}: "
          f"{final} KiB  growth {final - baseline:+d} KiB ({per_item:+.2f} KiB per round)")


def main():
    context = q5.Context(bench.lights(), q5.DITHER_FLOYD_STEINBERG, 1.0, 4.0)
    soak("frames on one Context", FRAMES, lambda: frame(context))
    soak("Contexts created, dropped", CONTEXTS,
         lambda: q5.Context(bench.lights(), q5.DITHER_BAYER, 1.0, 4.0))


if __name__ == "__main__":
    main()
