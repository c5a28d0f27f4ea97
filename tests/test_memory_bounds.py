"""Memory the render gives back or never takes: the palette matching of many colours, and a
scene's memory once it is ended (a model whose double-sided faces turn is built anew for each
view)."""

import platform
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest
from model_files import UNDER_ASAN

from harbane_q5.palette import (
    GENERAL_REGION,
    GREY_REGION,
    REGION_ENTRIES,
    _entry_colors,
    nearest_entries,
)

# The colours of a textured model's bins: 16 levels a channel.
MANY_COLORS = 4096
# What matching them may take: the distances to all of a region's entries at once took 40 MB.
MATCHING_BYTES = 8 << 20


def test_matching_many_colours_takes_a_few_megabytes():
    colors = np.random.default_rng(3).random((MANY_COLORS, 3))
    tracemalloc.start()
    try:
        nearest_entries(colors, GENERAL_REGION)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < MATCHING_BYTES


@pytest.mark.parametrize("shape", [(0, 3), (3,), (255, 3), (256, 3), (257, 3), (3000, 3),
                                   (40, 14, 3)])
@pytest.mark.parametrize("region", [GENERAL_REGION, GREY_REGION])
def test_matching_in_batches_picks_what_all_at_once_picks(shape, region):
    colors = np.random.default_rng(len(shape) * 1000 + shape[0]).random(shape) ** 2.2
    distances = np.linalg.norm(colors[..., None, :] - _entry_colors(region), axis=-1)
    expected = np.array(REGION_ENTRIES[region])[distances.argmin(axis=-1)]
    found = nearest_entries(colors, region)
    assert found.shape == expected.shape and np.array_equal(found, expected)


# A process builds and ends one scene of 50,000 triangles (about 18 MB in Embree) and prints
# its resident memory before and after, in MB.
SCENE_CHILD = textwrap.dedent("""
    import numpy as np
    import _q5_renderer as q5
    from harbane_q5.lights import DEFAULT_LIGHTS
    from harbane_q5.model import Material
    from harbane_q5.render.camera import module_lights

    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20

    triangles = 50_000
    points = np.random.default_rng(0).random((3 * triangles, 3)).astype(np.float32)
    normals = np.tile(np.float32([[0, 1, 0]]), (3 * triangles, 1))
    uvs = np.zeros((3 * triangles, 2), np.float32)
    faces = np.arange(3 * triangles, dtype=np.uint32).reshape(-1, 3)
    context = q5.Context(module_lights(DEFAULT_LIGHTS), q5.DITHER_NONE, 0.0, 1.0)
    material = Material("grey").to_dict()
    before = resident()
    context.begin_render()
    context.add_mesh(points, normals, uvs, faces, np.zeros(triangles, np.uint32), [material],
                     np.eye(3, dtype=np.float32), np.zeros(3, np.float32), 0)
    context.finalize_render()
    context.end_render()
    print(before, resident())
""")
# What an ended scene may leave resident; glibc kept about 18 MB of it.
ENDED_SCENE_MB = 8


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or not sys.platform.startswith("linux")
                    or UNDER_ASAN,
                    reason="the memory returned is glibc's allocator's (AddressSanitizer has its "
                           "own), read from /proc")
def test_an_ended_scene_gives_its_memory_back():
    out = subprocess.run([sys.executable, "-c", SCENE_CHILD], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    before, after = (float(value) for value in out.split())
    assert after - before < ENDED_SCENE_MB
