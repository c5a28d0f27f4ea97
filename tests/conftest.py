"""Shared fixtures for the tests of the `_q5_renderer` extension module."""

import signal
import time
import types

import numpy as np
import pytest

import _q5_renderer as q5

# The Blender leg runs tests/blender in a Python with bpy (make test-blender); its conftest
# would stand in for this one under the same module name.
collect_ignore = ["blender"]

# Children inherit an ignored SIGINT (tests started as a background job, under nohup, by some
# CI runners) but not a handler: with Python's own handler back, every child starts with Ctrl-C
# at its default, so the Ctrl-C tests test the program and not the shell that started them.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

IDENTITY = np.eye(3, dtype=np.float32)


def seconds_to_interrupt(child, started, timeout):
    """Ctrl-C to a child half a second after it printed `started`; the child must then print
    "interrupted", the time it caught it and True for a Context unchanged. Returns how long
    after the signal it caught it."""
    try:
        assert child.stdout.readline().strip() == started, child.stderr.read()
        time.sleep(0.5)  # well into the work, which takes far longer
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert child.returncode == 0, err
    word, caught, same = out.split()
    assert (word, same) == ("interrupted", "True")
    return float(caught) - sent

# Prefix of pybind11's error for a scalar that cannot be converted.
CAST_ERROR = "Unable to cast Python instance of type "


def light(**overrides):
    """A light object read by attribute, as the host tool passes it."""
    fields = dict(
        type=q5.LIGHT_DIFFUSE,
        shadow=True,
        intensity=1.0,
        direction=np.array([1.0, 1.0, 1.0], dtype=np.float32),
    )
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


def material(**overrides):
    """An untextured, opaque material dictionary of colour region 0."""
    entry = dict(
        flags=0,
        region=0,
        specular_exponent=8.0,
        specular_color=[0.2, 0.2, 0.2],
        ambient_color=[0.05, 0.05, 0.05],
        color=[0.6, 0.4, 0.3],
    )
    entry.update(overrides)
    return entry


def triangle(**overrides):
    """Keyword arguments of `add_mesh` for one triangle lying in the y = 0 plane.

    With upt 1 and the identity view it projects to x in [-32, 32], y in [-16, 0].
    """
    kwargs = dict(
        vertices=np.array([[0, 0, 0], [1, 0, 0], [0, 0, 1]], dtype=np.float32),
        normals=np.array([[0, 1, 0]] * 3, dtype=np.float32),
        uvs=np.zeros((3, 2), dtype=np.float32),
        faces=np.array([[0, 1, 2]], dtype=np.uint32),
        face_materials=np.array([0], dtype=np.uint32),
        materials=[material()],
        matrix=IDENTITY,
        translation=np.zeros(3, dtype=np.float32),
    )
    kwargs.update(overrides)
    return kwargs


def quad(**overrides):
    """Keyword arguments of `add_mesh` for a unit square of two triangles (y = 0 plane)."""
    kwargs = dict(
        vertices=np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], dtype=np.float32),
        normals=np.array([[0, 1, 0]] * 4, dtype=np.float32),
        uvs=np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=np.float32),
        faces=np.array([[0, 1, 2], [0, 2, 3]], dtype=np.uint32),
        face_materials=np.array([0, 0], dtype=np.uint32),
        materials=[material()],
        matrix=IDENTITY,
        translation=np.zeros(3, dtype=np.float32),
    )
    kwargs.update(overrides)
    return kwargs


def new_context(lights=None, dither_mode=q5.DITHER_NONE, stability=0.0, upt=1.0):
    return q5.Context([light()] if lights is None else lights, dither_mode, stability, upt)


@pytest.fixture
def make_light():
    return light


@pytest.fixture
def make_material():
    return material


@pytest.fixture
def tri():
    return triangle


@pytest.fixture
def ctx():
    """A Context in the Idle state."""
    return new_context()


@pytest.fixture
def building(ctx):
    """A Context in the Building state, with no mesh yet."""
    ctx.begin_render()
    return ctx


@pytest.fixture
def finalized(building):
    """A Context in the Finalized state holding one triangle."""
    building.add_mesh(**triangle())
    building.finalize_render()
    return building
