"""Random input of every shape, dtype and value: each call returns a well-formed result or
raises one of the exception types the module documents, and the Context stays usable.

`make test` runs a bounded number of examples; `make fuzz` runs the long profile.
"""

import os
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _q5_renderer as q5
from conftest import light, material, new_context, quad, triangle

settings.register_profile(
    "bounded", max_examples=200, deadline=None, suppress_health_check=list(HealthCheck)
)
settings.register_profile(
    "long", max_examples=5000, deadline=None, suppress_health_check=list(HealthCheck)
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "bounded"))

# A coarse scale keeps every accepted image small, so no example renders for long.
FUZZ_UPT = 16.0

DOCUMENTED = (ValueError, TypeError, RuntimeError, KeyError, AttributeError, IndexError)

# Small coordinates keep rendered images tiny; the special values exercise every guard.
SPECIAL = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e30, -1e30, 1e-40, -1e-45, 3.4e38]
small_floats = st.floats(-2.0, 2.0, allow_nan=False) | st.sampled_from(SPECIAL)
DTYPES = [np.float32, np.float64, np.int64, np.int8, np.uint32, np.bool_]


def arrays(shape, elements=small_floats):
    return st.sampled_from(DTYPES).flatmap(
        lambda dtype: hnp.arrays(
            dtype, shape, elements=elements.map(lambda v: _fit(v, dtype))
        )
    )


def _fit(value, dtype):
    # Values that do not fit the integer dtypes become 0; the float specials stay floats.
    if np.issubdtype(dtype, np.integer):
        if not (np.isfinite(value) and abs(value) < 100):
            return 0
        return int(abs(value)) if np.issubdtype(dtype, np.unsignedinteger) else int(value)
    if dtype is np.bool_:
        return bool(value == value and value != 0)
    # Hypothesis refuses an element that its array's dtype would round.
    return float(dtype(value))


small_float32s = small_floats.map(lambda v: _fit(v, np.float32))


def some_shape(preferred):
    """The preferred shape most of the time, otherwise any small shape."""
    return st.one_of(st.just(preferred), hnp.array_shapes(min_dims=0, max_dims=3, max_side=4))


indices = hnp.arrays(
    np.int64, hnp.array_shapes(min_dims=1, max_dims=2, max_side=6), elements=st.integers(-2, 8)
)
colours = st.one_of(
    st.lists(small_floats, min_size=0, max_size=4),
    st.integers(-5, 5),
    st.just("red"),
    arrays((3,)),
)
materials = st.fixed_dictionaries(
    {},
    optional={
        "flags": st.integers(-1, 70000),
        "region": st.integers(-1, 300) | st.floats(0, 10),
        "specular_exponent": small_floats,
        "specular_color": colours,
        "ambient_color": colours,
        "color": colours,
        "texture": arrays(some_shape((2, 2, 3))),
    },
)
views = arrays(some_shape((3, 3)))

# Calls that material or texture access may make back into the Context during add_mesh.
REENTRANT_CALLS = {
    "begin_render": lambda c: c.begin_render(),
    "add_mesh": lambda c: c.add_mesh(**triangle()),
    "finalize_render": lambda c: c.finalize_render(),
    "render_view": lambda c: c.render_view(np.eye(3)),
    "end_render": lambda c: c.end_render(),
}
reentry = st.none() | st.tuples(st.sampled_from(list(REENTRANT_CALLS)),
                                st.sampled_from(["item", "texture"]))


class _CallingMaterial(dict):
    def __init__(self, entries, callback):
        super().__init__(entries)
        self.callback = callback

    def __getitem__(self, key):
        self.callback()
        return super().__getitem__(key)


class _CallingTexture:
    def __init__(self, texture, callback):
        self.texture, self.callback = texture, callback

    def __array__(self, dtype=None, copy=None):
        self.callback()
        return np.asarray(self.texture)


def with_reentry(context, mats, plan):
    """`mats` with its first material calling back into the context as `plan` says."""
    if plan is None or not mats:
        return mats
    call, kind = plan

    def callback():
        try:
            REENTRANT_CALLS[call](context)
        except DOCUMENTED:
            pass

    first = dict(mats[0])
    if kind == "texture":
        first["texture"] = _CallingTexture(first.get("texture", np.ones((2, 2, 3))), callback)
        return [first, *mats[1:]]
    return [_CallingMaterial(first, callback), *mats[1:]]


def check_result(result):
    assert list(result) == ["width", "height", "x_offset", "y_offset", "pixels"]
    pixels = result["pixels"]
    assert pixels.dtype == np.uint8
    assert pixels.shape == (result["height"], result["width"])


def render_both(context, view):
    for method in (context.render_view, context.render_silhouette):
        try:
            check_result(method(view))
        except DOCUMENTED:
            pass


def assert_still_usable(context, sane_settings=True):
    context.end_render()
    context.begin_render()
    context.add_mesh(**triangle())
    context.finalize_render()
    if sane_settings:
        check_result(context.render_view(np.eye(3)))
    else:
        render_both(context, np.eye(3))  # a zero or NaN upt cannot render, but must not crash
    context.end_render()


@given(
    vertices=arrays(some_shape((3, 3))),
    normals=arrays(some_shape((3, 3))),
    uvs=arrays(some_shape((3, 2))),
    faces=indices,
    face_materials=indices,
    mats=st.lists(materials, max_size=3),
    matrix=arrays(some_shape((3, 3))),
    translation=arrays(some_shape((3,))),
    mask=st.integers(-4, 4),
    view=views,
    plan=reentry,
)
def test_add_mesh_and_render_never_crash(
    vertices, normals, uvs, faces, face_materials, mats, matrix, translation, mask, view, plan
):
    context = new_context(upt=FUZZ_UPT)
    context.begin_render()
    mats = with_reentry(context, mats, plan)
    try:
        context.add_mesh(
            vertices, normals, uvs, faces, face_materials, mats, matrix, translation, mask
        )
    except DOCUMENTED:
        pass
    context.finalize_render()
    render_both(context, view)
    assert_still_usable(context)


@given(
    mesh=st.fixed_dictionaries(
        {
            "vertices": hnp.arrays(np.float32, (4, 3), elements=small_float32s),
            "normals": hnp.arrays(np.float32, (4, 3), elements=small_float32s),
            "uvs": hnp.arrays(np.float32, (4, 2), elements=small_float32s),
        }
    ),
    mat=materials,
    view=views,
    dither=st.integers(0, 3),
    stability=small_floats,
    plan=reentry,
)
def test_valid_shapes_with_wild_values_render(mesh, mat, view, dither, stability, plan):
    context = new_context(dither_mode=dither, stability=stability, upt=FUZZ_UPT)
    context.begin_render()
    try:
        context.add_mesh(**quad(materials=with_reentry(context, [mat], plan), **mesh))
    except DOCUMENTED:
        pass
    context.finalize_render()
    render_both(context, view)
    assert_still_usable(context)


light_objects = st.builds(
    types.SimpleNamespace,
    type=st.integers(-1, 70000) | st.just(None),
    shadow=st.sampled_from([True, False, None, 0, 2.5, "yes"]),
    intensity=small_floats,
    direction=arrays(some_shape((3,))),
) | st.sampled_from([{"type": 0}, 5, types.SimpleNamespace()])


@given(
    lights=st.lists(light_objects, max_size=3),
    dither=st.integers(-2, 6),
    stability=small_floats,
    upt=st.sampled_from(SPECIAL) | st.floats(0.5, 16.0),
)
def test_constructor_never_crashes(lights, dither, stability, upt):
    try:
        context = q5.Context(lights, dither, stability, upt)
    except DOCUMENTED:
        return
    context.begin_render()
    context.add_mesh(**quad())
    context.finalize_render()
    render_both(context, np.eye(3))
    assert_still_usable(context, sane_settings=False)


@pytest.mark.parametrize(
    "vertex, message",
    [
        (np.nan, None),  # NaN vertices are left out of the bounds
        (np.inf, "Scene bounds are not finite"),
        (1e30, "Scene bounds too large to render"),
    ],
)
def test_extreme_vertices_give_clear_errors(vertex, message):
    context = new_context()
    context.begin_render()
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 0, vertex]], np.float32)
    context.add_mesh(**triangle(vertices=vertices))
    context.finalize_render()
    if message is None:
        check_result(context.render_view(np.eye(3)))
    else:
        with pytest.raises(RuntimeError, match=message):
            context.render_view(np.eye(3))
    assert_still_usable(context)


@pytest.mark.parametrize(
    "view",
    [np.full((3, 3), np.nan), np.full((3, 3), np.inf), np.eye(3) * 1e-16],
    ids=["nan", "inf", "nearly-singular"],
)
def test_non_finite_views_give_clear_errors(view):
    context = new_context()
    context.begin_render()
    context.add_mesh(**triangle())
    context.finalize_render()
    with pytest.raises(RuntimeError, match="not finite"):
        context.render_view(view)
    assert_still_usable(context)


@pytest.mark.parametrize(
    "lights, uvs",
    [
        ([light(direction=[np.nan, 1.0, 0.0])], None),
        ([light(direction=[1e30, 0.0, 0.0], type=q5.LIGHT_SPECULAR)], None),
        ([light(intensity=np.inf)], None),
        ([light()], np.full((4, 2), np.nan, np.float32)),
        ([light()], np.full((4, 2), np.inf, np.float32)),
    ],
    ids=["nan-direction", "huge-direction", "inf-intensity", "nan-uvs", "inf-uvs"],
)
def test_non_finite_lights_and_uvs_render(lights, uvs):
    # Shadow rays along such directions, and texture lookups at such coordinates, used to
    # reach the ray tracer or an integer conversion with values they cannot take.
    texture = np.ones((2, 2, 3), np.float32)
    mat = material(flags=q5.MATERIAL_HAS_TEXTURE, texture=texture)
    context = new_context(lights=lights, dither_mode=q5.DITHER_BAYER, stability=np.inf)
    context.begin_render()
    extra = {} if uvs is None else {"uvs": uvs}
    context.add_mesh(**quad(materials=[mat], **extra))
    context.finalize_render()
    render_both(context, np.eye(3))
    assert_still_usable(context)


def test_light_helper_is_valid():
    # Guards the fixtures this module builds on: a default light and material render.
    context = new_context(lights=[light()])
    context.begin_render()
    context.add_mesh(**triangle(materials=[material()]))
    context.finalize_render()
    assert context.render_view(np.eye(3))["width"] > 0
