"""Committing a scene of triangles crowded near each other: Ctrl-C abandons the commit and leaves
the Context usable, other threads run meanwhile, and a signal whose handler does not raise
changes nothing. Each in a child
interpreter with one worker, so that the commit takes seconds on any machine and a hang fails
the test instead of taking the test run with it."""

import os
import signal
import subprocess
import sys

from conftest import seconds_to_interrupt

CHILD_TIMEOUT = 120

# A stack of sloping squares whose boxes overlap by the thousand while their planes stay apart:
# every triangle's search for its neighbours runs to its bound, some 50 microseconds each.
SCENE = """
import hashlib, signal, sys, time, types
import numpy as np
import _q5_renderer as q5

MATERIAL = dict(flags=0, region=0, specular_exponent=8.0, specular_color=[0.2] * 3,
                ambient_color=[0.05] * 3, color=[0.6, 0.4, 0.3])

def add(context, vertices, faces):
    context.add_mesh(vertices, np.tile(np.float32([0, 1, 0]), (len(vertices), 1)),
                     np.zeros((len(vertices), 2), np.float32), faces,
                     np.zeros(len(faces), np.uint32), [MATERIAL], np.eye(3, dtype=np.float32),
                     np.zeros(3, np.float32))

def sloping_stack(context, squares):
    square = np.float32([[0, 0, 0], [1, 0.5, 0], [1, 0.5, 1], [0, 0, 1]])
    rise = np.float32([0, 1e-5, 0]) * np.arange(squares, dtype=np.float32)[:, None, None]
    first = (np.arange(squares, dtype=np.uint32) * 4)[:, None]
    add(context, (square + rise).reshape(-1, 3),
        np.concatenate([first + [0, 2, 1], first + [0, 3, 2]]).astype(np.uint32))

def new_context():
    light = types.SimpleNamespace(type=q5.LIGHT_DIFFUSE, shadow=True, intensity=1.0,
                                  direction=np.float32([-0.5, 0.8, 0.3]))
    return q5.Context([light], q5.DITHER_FLOYD_STEINBERG, 0.0, 1.0 / 40)

def commit(context, squares):
    context.begin_render()
    sloping_stack(context, squares)
    context.finalize_render()

def digest(context):
    commit(context, 50)
    # A silhouette: views of the stack take long, its shadow and outline rays cross all of it.
    pixels = context.render_silhouette(np.eye(3, dtype=np.float32) * np.float32(0.1))["pixels"]
    context.end_render()
    return hashlib.sha256(pixels.tobytes()).hexdigest()
"""

INTERRUPTED_COMMIT = """
context = new_context()
before = digest(context)
context.begin_render()
sloping_stack(context, 64000)  # seconds of searching, even on one fast core
print("committing", flush=True)
try:
    context.finalize_render()
    print("finished")
except KeyboardInterrupt:
    caught = time.monotonic()
    context.end_render()
    print("interrupted", caught, digest(context) == before, flush=True)
"""


def child(code):
    # One worker, so that the commit is long wherever the test runs; Ctrl-C at its default.
    return subprocess.Popen(
        [sys.executable, "-c", SCENE + code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env={**os.environ, "HARBANE_Q5_NUM_THREADS": "1"}, restore_signals=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def test_ctrl_c_abandons_a_long_commit_and_leaves_the_context_usable():
    # A bound far below the commit's own time: the commit was abandoned, not finished.
    assert seconds_to_interrupt(child(INTERRUPTED_COMMIT), "committing", CHILD_TIMEOUT) < 3.0


def test_commit_lets_other_threads_run_and_goes_on_through_signals_whose_handlers_do_not_raise():
    process = child("""
import threading
context = new_context()
before = digest(context)
ticks, done = [0], threading.Event()
def tick():
    while not done.wait(0.001):
        ticks[0] += 1
threading.Thread(target=tick).start()
signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)  # a signal every 10 ms throughout the commit
ticks_before = ticks[0]
commit(context, 8000)
ticks_during = ticks[0] - ticks_before
signal.setitimer(signal.ITIMER_REAL, 0)
done.set()
context.end_render()
print(ticks_during > 10, digest(context) == before)
""")
    out, err = process.communicate(timeout=CHILD_TIMEOUT)
    assert process.returncode == 0, err
    assert out.split() == ["True", "True"]
