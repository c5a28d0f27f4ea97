"""Several Contexts at once, one Context from two threads, and bytes that do not depend on
the number of workers or on the process."""

import subprocess
import sys
import threading
from pathlib import Path

import numpy as np

import _q5_renderer as q5
from conftest import light, material, quad

BENCH = Path(__file__).resolve().parent.parent / "bench"
IN_USE = "Context is in use"


def yaw(degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]], np.float32)


def shaded_context(upt, dither=q5.DITHER_FLOYD_STEINBERG):
    context = q5.Context([light(), light(type=q5.LIGHT_SPECULAR)], dither, 0.0, upt)
    context.begin_render()
    context.add_mesh(**quad())
    lifted = np.array([0.2, 0.4, 0.3], np.float32)
    context.add_mesh(**quad(materials=[material(flags=q5.MATERIAL_BACKGROUND_AA)],
                            translation=lifted))
    context.finalize_render()
    return context


def render_all(context):
    return [context.render_view(yaw(a))["pixels"].tobytes() for a in (0, 30, 90)]


def test_contexts_rendering_at_once_match_sequential_results():
    contexts = [shaded_context(2.0, dither) for dither in range(4)]
    sequential = [render_all(c) for c in contexts]
    concurrent = [None] * len(contexts)

    def run(k):
        concurrent[k] = render_all(contexts[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(contexts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert concurrent == sequential


def test_second_thread_on_a_rendering_context_gets_runtime_error():
    context = shaded_context(0.5)
    outcomes = {"ok": 0, "in_use": 0}
    lock = threading.Lock()

    def hammer(method):
        for _ in range(4):
            try:
                result = getattr(context, method)(yaw(0))
                assert result["pixels"].shape == (result["height"], result["width"])
                outcome = "ok"
            except RuntimeError as error:
                assert IN_USE in str(error)
                outcome = "in_use"
            with lock:
                outcomes[outcome] += 1

    threads = [threading.Thread(target=hammer, args=(m,))
               for m in ("render_view", "render_silhouette")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes["ok"] > 0 and outcomes["in_use"] > 0
    # Afterwards the Context works normally.
    context.end_render()
    context.begin_render()
    context.add_mesh(**quad())
    context.finalize_render()
    assert context.render_view(yaw(0))["width"] > 0


SUBPROCESS_RENDER = """
import hashlib, sys
sys.path.insert(0, {bench!r})
import bench_render as bench
import _q5_renderer as q5
upt, meshes = bench.medium_scene()
context = q5.Context(bench.lights(), q5.DITHER_FLOYD_STEINBERG, 1.0, upt * 4)
bench.build(context, meshes)
digest = hashlib.sha256()
for angle in (0, 45, 90):
    for method in (context.render_view, context.render_silhouette):
        digest.update(method(bench.yaw(angle))["pixels"].tobytes())
print(digest.hexdigest())
"""


def render_digest_in_process(threads):
    env = {"HARBANE_Q5_NUM_THREADS": str(threads), "PATH": "/usr/bin:/bin"}
    code = SUBPROCESS_RENDER.format(bench=str(BENCH))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, check=True)
    return done.stdout.strip()


def test_benchmark_scene_is_identical_for_any_thread_count_and_process():
    digests = {threads: render_digest_in_process(threads) for threads in (1, 2, 3, 8)}
    digests["again"] = render_digest_in_process(2)
    assert len(set(digests.values())) == 1, digests
