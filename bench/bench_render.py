"""Render timings for a representative sprite: prints figures, asserts nothing.

Scene: a UV sphere on a box standing on a ground plate, lit by a hemisphere light, a shadowing
diffuse light and a specular light, rendered from the four isometric yaw angles.
"""

import math
import os
import statistics
import time
import types

import numpy as np

import _q5_renderer as q5


def uv_sphere(radius, centre, rings=48, segments=96):
    vertices, faces = [], []
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments + 1):
            phi = 2 * math.pi * j / segments
            vertices.append(
                (math.sin(theta) * math.cos(phi), math.cos(theta), math.sin(theta) * math.sin(phi))
            )
    for i in range(rings):
        for j in range(segments):
            a = i * (segments + 1) + j
            b = a + segments + 1
            faces += [(a, a + 1, b), (a + 1, b + 1, b)]
    normals = np.array(vertices, np.float32)
    return normals * radius + np.array(centre, np.float32), normals, np.array(faces, np.uint32)


def box(lo, hi):
    vertices, normals, faces = [], [], []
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
            quad = [(base, base + 1, base + 2), (base, base + 2, base + 3)]
            faces += quad if sign > 0 else [tuple(reversed(t)) for t in quad]
    return np.array(vertices, np.float32), np.array(normals, np.float32), np.array(faces, np.uint32)


def material(color, region=0, flags=0):
    return dict(flags=flags, region=region, specular_exponent=16.0,
                specular_color=(0.2, 0.2, 0.2), ambient_color=(0.05, 0.05, 0.05), color=color)


def yaw(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]], np.float32)


def build(context):
    context.begin_render()
    parts = [
        (uv_sphere(0.35, (0.0, 0.85, 0.0)), material((0.6, 0.2, 0.1))),
        (box((-0.3, 0.0, -0.3), (0.3, 0.5, 0.3)), material((0.3, 0.3, 0.6), region=1)),
        (box((-0.5, -0.05, -0.5), (0.5, 0.0, 0.5)), material((0.2, 0.5, 0.2))),
    ]
    for (vertices, normals, faces), mat in parts:
        uvs = np.zeros((len(vertices), 2), np.float32)
        context.add_mesh(vertices, normals, uvs, faces, np.zeros(len(faces), np.uint32), [mat],
                         np.eye(3, dtype=np.float32), np.zeros(3, np.float32))
    context.finalize_render()
    return sum(len(p[0][2]) for p in parts)


def lights():
    ns = types.SimpleNamespace
    return [ns(type=q5.LIGHT_HEMI, shadow=False, intensity=0.5, direction=[0.0, 1.0, 0.0]),
            ns(type=q5.LIGHT_DIFFUSE, shadow=True, intensity=0.9, direction=[1.0, 1.5, -0.5]),
            ns(type=q5.LIGHT_SPECULAR, shadow=True, intensity=0.5, direction=[1.0, 1.5, -0.5])]


def measure(threads, upt, repeats=3):
    os.environ["HARBANE_Q5_NUM_THREADS"] = str(threads)
    context = q5.Context(lights(), q5.DITHER_FLOYD_STEINBERG, 1.0, upt)
    triangles = build(context)
    figures = {}
    for mode in ("render_view", "render_silhouette"):
        times, pixels = [], 0
        for angle in (0, 90, 180, 270):
            for _ in range(repeats):
                start = time.perf_counter()
                result = getattr(context, mode)(yaw(angle))
                times.append(time.perf_counter() - start)
                pixels = max(pixels, result["width"] * result["height"])
        figures[mode] = (statistics.median(times), pixels)
    context.end_render()
    return triangles, figures


def main():
    cores = os.cpu_count() or 1
    print(f"_q5_renderer benchmark: {cores} hardware threads")
    for upt in (1.0, 0.5):
        for threads in sorted({1, cores}):
            triangles, figures = measure(threads, upt)
            for mode, (median, pixels) in figures.items():
                print(f"upt {upt:4}  threads {threads:2}  {mode:17}  {triangles} triangles  "
                      f"sprite {pixels:6d} px  median {median * 1000:8.1f} ms/view")


if __name__ == "__main__":
    main()
