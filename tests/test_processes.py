"""A Context across fork(), and Ctrl-C while a view renders; each in a child interpreter, so a
hang or a crash fails the test instead of taking the test run with it."""

import signal
import subprocess
import sys

import pytest

from conftest import seconds_to_interrupt

CHILD_TIMEOUT = 120

# A floor of 8192 triangles with shadows and ambient occlusion; `scale` shrinks the view so the
# same Context renders a tiny sprite in milliseconds or a 2560 x 1280 one in a minute or more.
SCENE = """
import hashlib, os, signal, sys, time, types
import numpy as np
import _q5_renderer as q5

def light(**overrides):
    fields = dict(type=q5.LIGHT_DIFFUSE, shadow=True, intensity=1.0,
                  direction=np.array([-0.5, 0.8, 0.3], np.float32))
    fields.update(overrides)
    return types.SimpleNamespace(**fields)

def floor(context, cells=64):
    xs = np.linspace(0, 1, cells + 1, dtype=np.float32)
    x, z = np.meshgrid(xs, xs)
    vertices = np.stack([x.ravel(), np.zeros(x.size, np.float32), z.ravel()], 1)
    i = (np.arange(cells)[:, None] * (cells + 1) + np.arange(cells)[None, :]).ravel()
    faces = np.concatenate([np.stack([i, i + cells + 2, i + 1], 1),
                            np.stack([i, i + cells + 1, i + cells + 2], 1)]).astype(np.uint32)
    material = dict(flags=0, region=0, specular_exponent=8.0, specular_color=[0.2] * 3,
                    ambient_color=[0.05] * 3, color=[0.6, 0.4, 0.3])
    context.begin_render()
    context.add_mesh(vertices, np.tile(np.float32([0, 1, 0]), (len(vertices), 1)),
                     np.zeros((len(vertices), 2), np.float32), faces,
                     np.zeros(len(faces), np.uint32), [material], np.eye(3, dtype=np.float32),
                     np.zeros(3, np.float32))
    context.finalize_render()

def new_context():
    context = q5.Context([light(), light(type=q5.LIGHT_SPECULAR)],
                         q5.DITHER_FLOYD_STEINBERG, 0.0, 1.0 / 40)
    floor(context)
    return context

def view(scale, degrees=30):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]], np.float32) * np.float32(scale)

def digest(context, scales=(0.02, 0.05)):
    h = hashlib.sha256()
    for scale in scales:
        result = context.render_view(view(scale))
        h.update(repr((result["x_offset"], result["y_offset"])).encode())
        h.update(result["pixels"].tobytes())
        h.update(context.render_silhouette(view(scale))["pixels"].tobytes())
    return h.hexdigest()
"""


def run_child(code, **kwargs):
    return subprocess.run([sys.executable, "-c", SCENE + code], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, **kwargs)


FORK_IN_CHILD = """
context = new_context()
before = digest(context)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hang in the child ends it instead of the test
    same = digest(context)
    context.end_render()
    floor(context)  # a new frame, committed in the child
    again = digest(context)
    os.write(write_end, f"{same} {again}".encode())
    os._exit(0)
os.close(write_end)
_, status = os.waitpid(pid, 0)
reply = os.read(read_end, 1000).decode().split()
print(os.waitstatus_to_exitcode(status), reply == [before, before])
"""

MULTIPROCESSING_FORK = """
import multiprocessing
context = new_context()

def render_in_child(_):
    return digest(context)

if __name__ == "__main__":
    before = digest(context)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map(render_in_child, range(4), chunksize=1)
    print(0, results == [before] * 4 and digest(context) == before)
"""


@pytest.mark.parametrize("script", [FORK_IN_CHILD, MULTIPROCESSING_FORK],
                         ids=["os.fork", "multiprocessing"])
def test_context_made_before_fork_renders_the_same_bytes_in_the_child(script):
    done = run_child(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "True"], done.stderr


INTERRUPTED_VIEW = """
context = new_context()
before = digest(context)
print("rendering", flush=True)
try:
    context.render_view(view(1.0))
    print("finished")
except KeyboardInterrupt:
    caught = time.monotonic()
    print("interrupted", caught, digest(context) == before, flush=True)
"""


def test_ctrl_c_abandons_a_long_view_and_leaves_the_context_usable():
    child = subprocess.Popen([sys.executable, "-c", SCENE + INTERRUPTED_VIEW],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # A bound far below the view's own time: the view was abandoned, not finished.
    assert seconds_to_interrupt(child, "rendering", CHILD_TIMEOUT) < 3.0


def test_ctrl_c_tests_pass_when_started_with_sigint_ignored(tmp_path):
    # As from a background job or nohup: the ignored signal must not reach the children.
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{__file__}::test_ctrl_c_abandons_a_long_view_and_leaves_the_context_usable"],
        cwd=tmp_path, capture_output=True, text=True, timeout=CHILD_TIMEOUT,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stdout + done.stderr


def test_view_is_unchanged_by_a_signal_whose_handler_does_not_raise():
    done = run_child("""
context = new_context()
before = digest(context, scales=(0.1,))
signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)  # a signal every 10 ms throughout the view
during = digest(context, scales=(0.1,))
signal.setitimer(signal.ITIMER_REAL, 0)
print(during == before)
""")
    assert done.stdout.strip() == "True", done.stderr
