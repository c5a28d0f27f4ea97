"""Render benchmark on three procedural sprites: prints figures, asserts nothing.

For each scene and mode (shaded view, silhouette), bench/render_bench.cpp renders the same
view through the packet path (what the module uses) and through the single-ray reference,
interleaved in one process, and counts the rays each casts. Printed per CPU second of the
process (the machine may be shared): views and millions of rays for both paths and their
ratio; the packet path against its ceiling, the same packets replayed as bare Embree calls,
and what packets gain within Embree (those rays replayed one by one against the packets);
and two workers against one, by wall clock (only meaningful on otherwise idle cores) and by
CPU time per view (the cost of sharing the work). Then coherent camera packets (with the share
of lanes cast again alone near a possible tie) against incoherent ones, as before. Then, per
scene and mode, the rays per covered pixel of each kind (camera, shadow, ambient occlusion)
and the time per ray of each, replayed as bare Embree packets. Then, per scene and one
worker, the ambient-occlusion directions through the C library against the exact vector
kernel: directions per CPU second, and shaded views per CPU second.

Usage: bench_render.py RENDER_BENCH_BINARY [MIN_CPU_SECONDS]   (make bench passes the binary)
"""

import math
import os
import subprocess
import sys
import tempfile
import types
from pathlib import Path

import numpy as np

import _q5_renderer as q5
from harbane_q5.front import demo  # the same procedural shapes as the demo scene

MIN_CPU_SECONDS = 4.0  # each path is timed over at least this much CPU time
SCENE_MAGIC = 0x43533551


def uv_sphere(radius, centre, rings=48, segments=96):
    part = demo.sphere(centre, radius, 0, rings=rings, segments=segments)
    return part.vertices, part.normals, part.faces


def box(lo, hi):
    part = demo.box(lo, hi, 0)
    return part.vertices, part.normals, part.faces


def material(color, region=0, flags=0):
    return dict(flags=flags, region=region, specular_exponent=16.0,
                specular_color=(0.2, 0.2, 0.2), ambient_color=(0.05, 0.05, 0.05), color=color)


def yaw(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]], np.float32)


def lights():
    ns = types.SimpleNamespace
    return [ns(type=q5.LIGHT_HEMI, shadow=False, intensity=0.5, direction=[0.0, 1.0, 0.0]),
            ns(type=q5.LIGHT_DIFFUSE, shadow=True, intensity=0.9, direction=[1.0, 1.5, -0.5]),
            ns(type=q5.LIGHT_SPECULAR, shadow=True, intensity=0.5, direction=[1.0, 1.5, -0.5])]


def mesh(part, mat, flags=0):
    vertices, normals, faces = part
    return dict(vertices=vertices, normals=normals, faces=faces, materials=[mat], flags=flags)


def small_scene():
    return 1.0, [mesh(uv_sphere(0.42, (0, 0, 0), rings=12, segments=24), material((0.7, 0.2, 0.1)))]


def medium_scene():
    return 0.45, [
        mesh(uv_sphere(0.35, (0.0, 0.85, 0.0), rings=70, segments=140), material((0.6, 0.2, 0.1))),
        mesh(box((-0.3, 0.0, -0.3), (0.3, 0.5, 0.3)), material((0.3, 0.3, 0.6), region=1)),
        mesh(box((-0.6, -0.05, -0.6), (0.6, 0.0, 0.6)),
             material((0.2, 0.5, 0.2), flags=q5.MATERIAL_BACKGROUND_AA)),
        mesh(box((-0.55, 0.0, 0.35), (-0.35, 0.9, 0.55)), material((0.5, 0.5, 0.5)), q5.MESH_GHOST),
        mesh(box((0.35, 0.0, -0.55), (0.55, 0.3, -0.35)), material((0.0, 0.0, 0.0)), q5.MESH_MASK),
    ]


def large_scene():
    return 0.165, [
        mesh(uv_sphere(0.45, (0.0, 0.5, 0.0), rings=160, segments=320), material((0.6, 0.3, 0.1))),
        mesh(box((-0.6, -0.05, -0.6), (0.6, 0.0, 0.6)), material((0.2, 0.5, 0.2))),
    ]


SCENES = [("small", small_scene), ("medium", medium_scene), ("large", large_scene)]
VIEW = yaw(30)


def build(context, meshes):
    context.begin_render()
    for m in meshes:
        count = len(m["vertices"])
        context.add_mesh(m["vertices"], m["normals"], np.zeros((count, 2), np.float32),
                         m["faces"], np.zeros(len(m["faces"]), np.uint32), m["materials"],
                         np.eye(3, dtype=np.float32), np.zeros(3, np.float32), m["flags"])
    context.finalize_render()


def write_scene_file(path, upt, meshes):
    u32 = lambda *values: np.array(values, np.uint32).tobytes()  # noqa: E731
    f32 = lambda *values: np.array(values, np.float32).tobytes()  # noqa: E731
    chunks = [u32(SCENE_MAGIC), f32(upt), u32(len(lights()))]
    for light in lights():
        chunks += [u32(light.type, int(light.shadow)), f32(light.intensity, *light.direction)]
    chunks.append(u32(len(meshes)))
    for m in meshes:
        count = len(m["vertices"])
        chunks += [u32(m["flags"], count, len(m["faces"]), len(m["materials"])),
                   m["vertices"].tobytes(), m["normals"].tobytes(),
                   np.zeros((count, 2), np.float32).tobytes(), m["faces"].tobytes(),
                   np.zeros(len(m["faces"]), np.uint32).tobytes()]
        for mat in m["materials"]:
            chunks += [u32(mat["flags"], mat["region"]), f32(mat["specular_exponent"]),
                       f32(*mat["specular_color"], *mat["ambient_color"], *mat["color"])]
    chunks.append(VIEW.tobytes())
    Path(path).write_bytes(b"".join(chunks))


def bench_scene(binary, upt, meshes, min_cpu_seconds):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "scene.bin"
        write_scene_file(path, upt, meshes)
        done = subprocess.run([binary, str(path), str(min_cpu_seconds)], capture_output=True,
                              text=True, check=True)
    fields = dict(line.split("=", 1) for line in done.stdout.splitlines())
    return {key: value if key == "hemisphere_kernel" else float(value)
            for key, value in fields.items()}


def print_hemisphere_table(rows):
    print(f"\nhemisphere directions, 1 worker, per CPU second: C library calls against the "
          f"exact kernel ({rows[0][1]['hemisphere_kernel']})")
    print(f"{'scene':7} {'Mdirections/s':>27} {'shaded views/s':>27}")
    print(f"{'':7} {'library':>9} {'kernel':>9} {'ratio':>7} {'library':>9} {'kernel':>9} "
          f"{'ratio':>7}")
    for name, counts in rows:
        lib_d = counts["library_directions_per_cpu_second"] / 1e6
        ker_d = counts["kernel_directions_per_cpu_second"] / 1e6
        lib_v = counts["library_views_per_cpu_second"]
        ker_v = counts["kernel_views_per_cpu_second"]
        print(f"{name:7} {lib_d:9.2f} {ker_d:9.2f} {ker_d / lib_d:7.2f} {lib_v:9.2f} "
              f"{ker_v:9.2f} {ker_v / lib_v:7.2f}")


def print_camera_packets_table(rows):
    print("\ncamera packets, 1 worker, per CPU second: coherent with lanes near a tie cast again "
          "alone (what the\nmodule uses) against incoherent (as before); occlusion rays: back "
          "faces skipped by a per-hit filter")
    print(f"{'scene':7} {'mode':10} {'coherent':>9} {'incoherent':>10} {'gain':>6} "
          f"{'re-cast':>8} {'vs single rays':>15}")
    print(f"{'':7} {'':10} {'views/s':>9} {'views/s':>10} {'':>6} {'lanes':>8} "
          f"{'coh':>7} {'incoh':>7}")
    for name, mode, f in rows:
        coherent, incoherent = f["packets_cpu_per_view"], f["incoherent_cpu_per_view"]
        reference = f["reference_cpu_per_view"]
        share = f["camera_recasts"] / f["camera_rays_packets"]
        print(f"{name:7} {mode:10} {1 / coherent:9.2f} {1 / incoherent:10.2f} "
              f"{incoherent / coherent:6.2f} {100 * share:7.3f}% {reference / coherent:7.2f} "
              f"{reference / incoherent:7.2f}")


def print_ray_kinds_table(rows):
    print("\nwhere a view's rays go, 1 worker: rays per covered pixel by kind, and nanoseconds per "
          "ray of each kind\nreplayed as bare Embree packets (camera 16-wide, shadow 16-wide, "
          "ambient occlusion 8-wide)")
    print(f"{'scene':7} {'mode':10} {'pixels':>7} {'camera':>14} {'shadow':>14} "
          f"{'ambient':>14}")
    print(f"{'':7} {'':10} {'':>7}" + f" {'rays':>6} {'ns':>7}" * 3)
    for name, mode, f in rows:
        pixels = f["covered_pixels"]
        cells = ""
        for kind in ("camera", "shadow", "ambient"):
            rays = f[f"{kind}_rays_per_view"]
            ns = f[f"{kind}_cpu_per_view"] / rays * 1e9 if rays else 0.0
            cells += f" {rays / pixels:6.1f} {ns:7.1f}"
        print(f"{name:7} {mode:10} {int(pixels):7d}{cells}")


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


def main():
    binary = sys.argv[1]
    min_cpu_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else MIN_CPU_SECONDS
    print(f"_q5_renderer benchmark, view yaw 30, {cpu_model()}, {os.cpu_count()} cores; "
          "rates per CPU second, 1 worker unless stated")
    print(f"{'':7} {'':>7} {'':>9} {'':10} {'packets':>23} {'single rays':>23} {'':>6} "
          f"{'':>7} {'ceiling':>21} {'2 vs 1 worker':>13}")
    print(f"{'scene':7} {'tris':>7} {'image':>9} {'mode':10} {'views/s':>8} {'Mray':>6} "
          f"{'Mray/s':>7} {'views/s':>8} {'Mray':>6} {'Mray/s':>7} {'ratio':>6} {'earlier':>7} "
          f"{'Mray/s':>7} {'share':>6} {'gain':>6} {'wall':>6} {'CPU':>6}")
    hemisphere_rows = []
    kind_rows = []
    for name, make in SCENES:
        upt, meshes = make()
        triangles = sum(len(m["faces"]) for m in meshes)
        figures = bench_scene(binary, upt, meshes, min_cpu_seconds)
        hemisphere_rows.append((name, figures))
        for mode in ("view", "silhouette"):
            f = {key[len(mode) + 1:]: value for key, value in figures.items()
                 if key.startswith(mode + "_")}
            image = f"{int(f['width'])}x{int(f['height'])}"
            kind_rows.append((name, mode, f))
            rays, reference_rays = f["rays_packets"] / 1e6, f["rays_reference"] / 1e6
            packets, reference = f["packets_cpu_per_view"], f["reference_cpu_per_view"]
            ceiling = f["ceiling_cpu_per_view"]
            gain = f["single_ray_ceiling_cpu_per_view"] / ceiling
            print(f"{name:7} {triangles:7d} {image:>9} {mode:10} {1 / packets:8.2f} {rays:6.2f} "
                  f"{rays / packets:7.2f} {1 / reference:8.2f} {reference_rays:6.2f} "
                  f"{reference_rays / reference:7.2f} {reference / packets:6.2f} "
                  f"{f['earlier_cpu_per_view'] / packets:7.2f} "
                  f"{rays / ceiling:7.2f} {ceiling / packets:6.2f} {gain:6.2f} "
                  f"{f['packets_wall_per_view'] / f['two_workers_wall_per_view']:6.2f} "
                  f"{packets / f['two_workers_cpu_per_view']:6.2f}")
    print("ratio: single-ray CPU time / packet CPU time per view; earlier: the same for single "
          "rays with the C\nlibrary's hemisphere directions, as the renderer was before packets "
          "and the exact kernel;\nshare: ceiling CPU time / packet CPU time; gain: the packet "
          "path's rays cast one by one / as\npackets, bare; 2 vs 1 worker: views per wall second "
          "and per CPU second, 2 workers over 1")
    print_camera_packets_table(kind_rows)
    print_ray_kinds_table(kind_rows)
    print_hemisphere_table(hemisphere_rows)


if __name__ == "__main__":
    main()
