"""Context constructor, worker-count variable, call protocol and teardown."""

import gc
import os
import sys
import weakref

import numpy as np
import pytest

import _q5_renderer as q5
from conftest import IDENTITY, light, material, new_context, quad, triangle

THREADS_VAR = "HARBANE_Q5_NUM_THREADS"


class TestConstructor:
    @pytest.mark.parametrize("dither_mode", [4, -1, 255, 2**31 - 1])
    def test_dither_mode_out_of_range(self, dither_mode):
        with pytest.raises(ValueError, match="^dither_mode out of range$"):
            q5.Context([], dither_mode, 0.5, 1.0)

    @pytest.mark.parametrize("dither_mode", [0, 1, 2, 3])
    def test_dither_modes_accepted(self, dither_mode):
        assert isinstance(q5.Context([], dither_mode, 0.5, 1.0), q5.Context)

    def test_light_as_dict_is_attribute_error(self):
        entry = dict(type=0, shadow=True, intensity=1.0, direction=[0, 0, 1])
        with pytest.raises(AttributeError):
            q5.Context([entry], 0, 0.5, 1.0)

    @pytest.mark.parametrize("missing", ["type", "shadow", "intensity", "direction"])
    def test_lights_converted_before_dither_check(self, missing):
        incomplete = light()
        delattr(incomplete, missing)
        with pytest.raises(AttributeError, match=missing):
            q5.Context([light(), incomplete], 9, 0.5, 1.0)

    @pytest.mark.parametrize(
        "direction",
        [np.ones((1, 3)), [1.0, 2.0, 3.0, 4.0], [1.0, 2.0], 1.0, np.ones((3, 1))],
        ids=["(1,3)", "four", "two", "scalar", "(3,1)"],
    )
    def test_bad_direction_shape(self, direction):
        with pytest.raises(ValueError, match=r"^vector must be a \(3,\) float array$"):
            q5.Context([light(direction=direction)], 0, 0.5, 1.0)

    def test_unconvertible_direction_propagates_numpy_error(self):
        with pytest.raises(ValueError, match="could not convert string to float"):
            q5.Context([light(direction="abc")], 0, 0.5, 1.0)

    @pytest.mark.parametrize(
        "overrides",
        [
            dict(direction=[0, 1, 2]),
            dict(direction=(0.5, 1.0, 0.0)),
            dict(shadow=None),
            dict(shadow=0),
            dict(shadow=np.float32(1.0)),
            dict(type=q5.LIGHT_HEMI),
            dict(type=65535),
            dict(intensity=2),
        ],
        ids=repr,
    )
    def test_light_variants_accepted(self, overrides):
        ctx = q5.Context([light(**overrides)], 0, 0.5, 1.0)
        ctx.begin_render()
        ctx.add_mesh(**triangle())
        ctx.finalize_render()
        assert ctx.render_view(IDENTITY)["width"] > 0

    @pytest.mark.parametrize(
        ("overrides", "message"),
        [
            (dict(type=65536), "type must be an integer in 0..65535"),
            (dict(type=70000), "type must be an integer in 0..65535"),
            (dict(type=-1), "type must be an integer in 0..65535"),
            (dict(type=1.0), "type must be an integer in 0..65535"),
            (dict(shadow="yes"), "shadow must be a bool or None"),
            (dict(shadow=[]), "shadow must be a bool or None"),
            (dict(intensity="bright"), "intensity must be a number"),
        ],
    )
    def test_unconvertible_light_scalar_names_the_light_and_field(self, overrides, message):
        with pytest.raises(RuntimeError, match=f"^light 1: {message}$"):
            q5.Context([light(), light(**overrides)], 0, 0.5, 1.0)

    def test_class_surface(self, ctx):
        assert q5.Context.__doc__ is None
        with pytest.raises(AttributeError):
            ctx.extra = 1


def _shaded_scene_pixels():
    """Render a small lit, shadowed and dithered scene with the current environment."""
    lights = [
        light(type=q5.LIGHT_HEMI, shadow=False, intensity=0.3, direction=[0, 0, 1]),
        light(type=q5.LIGHT_DIFFUSE, shadow=True, intensity=0.9, direction=[1, 2, 0.5]),
        light(type=q5.LIGHT_SPECULAR, shadow=False, intensity=0.5, direction=[0, 1, 1]),
    ]
    ctx = q5.Context(lights, q5.DITHER_FLOYD_STEINBERG, 0.0, 2.0)
    ctx.begin_render()
    ctx.add_mesh(**quad(translation=[-0.5, 0.0, -0.5]))
    # A tilted triangle above the floor casts a shadow onto it.
    ctx.add_mesh(
        **triangle(
            vertices=np.array([[0, 0.2, 0], [0.6, 0.7, 0], [0, 0.7, 0.6]], dtype=np.float32),
            normals=np.array([[0.3, 1, 0.2], [0, 1, 0], [0.2, 1, 0.4]], dtype=np.float32),
            materials=[material(color=[0.1, 0.7, 0.2])],
        )
    )
    ctx.finalize_render()
    return ctx.render_view(IDENTITY)


TASKS = "/proc/self/task"
needs_task_list = pytest.mark.skipif(not os.path.isdir(TASKS), reason="needs Linux /proc")


def _thread_count():
    """The renderer's worker threads in this process, which name themselves; other libraries
    (tqdm, the ray tracer's task scheduler) start and stop threads of their own at any time."""
    count = 0
    for task in os.listdir(TASKS):
        try:
            with open(os.path.join(TASKS, task, "comm")) as comm:
                count += comm.read().strip() == "q5-render"
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return count


def _hardware_workers():
    return min(max(os.cpu_count() or 1, 1), 256)


class TestWorkerCount:
    @needs_task_list
    @pytest.mark.parametrize(
        ("value", "workers"),
        [
            ("1", 1),
            ("3", 3),
            ("8", 8),
            ("12abc", 12),
            (" 6", 6),
            ("+5", 5),
            ("1000", 256),
            ("99999999999999999999999", 256),
            ("0", None),
            ("-4", None),
            ("abc", None),
            ("", None),
            (None, None),
        ],
    )
    def test_pool_size(self, monkeypatch, value, workers):
        if value is None:
            monkeypatch.delenv(THREADS_VAR, raising=False)
        else:
            monkeypatch.setenv(THREADS_VAR, value)
        expected = _hardware_workers() if workers is None else workers
        gc.collect()
        gc.disable()  # no other context may be collected while counting
        try:
            before = _thread_count()
            ctx = new_context()
            started = _thread_count() - before
            del ctx
            stopped = _thread_count() - before
        finally:
            gc.enable()
        assert started == expected
        assert stopped == 0  # destruction stops and joins every worker

    @pytest.mark.parametrize("value", ["3", "abc", "0", "-4", "", " 6", "12abc", "1000"])
    def test_any_value_gives_a_working_context(self, monkeypatch, value):
        monkeypatch.setenv(THREADS_VAR, value)
        ctx = new_context()
        ctx.begin_render()
        ctx.add_mesh(**triangle())
        ctx.finalize_render()
        result = ctx.render_view(IDENTITY)
        assert result["pixels"].shape == (result["height"], result["width"])
        assert result["pixels"].any()

    def test_same_pixels_for_any_thread_count(self, monkeypatch):
        results = []
        for count in ("1", "2", "8"):
            monkeypatch.setenv(THREADS_VAR, count)
            results.append(_shaded_scene_pixels())
        reference = results[0]
        # The scene must exercise dithering with more than one colour.
        assert len(np.unique(reference["pixels"])) > 2
        for other in results[1:]:
            for key in ("width", "height", "x_offset", "y_offset"):
                assert other[key] == reference[key]
            assert np.array_equal(other["pixels"], reference["pixels"])

    def test_variable_read_at_construction(self, monkeypatch):
        monkeypatch.setenv(THREADS_VAR, "1")
        ctx = new_context()
        monkeypatch.setenv(THREADS_VAR, "not a number")
        ctx.begin_render()
        ctx.add_mesh(**triangle())
        ctx.finalize_render()
        assert ctx.render_silhouette(IDENTITY)["width"] > 0


# --- call protocol -------------------------------------------------------------------------

IDLE, BUILDING, FINALIZED = "Idle", "Building", "Finalized"


def _enter(state):
    ctx = new_context()
    if state != IDLE:
        ctx.begin_render()
        ctx.add_mesh(**triangle())
    if state == FINALIZED:
        ctx.finalize_render()
    return ctx


def _state_of(ctx):
    """Identify the state without changing it: the state checks of add_mesh come before
    its shape checks, and a shape failure stores nothing."""
    try:
        ctx.add_mesh(**triangle(vertices=np.zeros((3, 2), dtype=np.float32)))
    except RuntimeError as error:
        return {
            "add_mesh before begin_render": IDLE,
            "add_mesh after finalize_render": FINALIZED,
        }[str(error)]
    except ValueError as error:
        assert str(error) == "vertices must be (N, 3)"
        return BUILDING
    raise AssertionError("a malformed mesh was accepted")


CALLS = {
    "begin_render": lambda c: c.begin_render(),
    "add_mesh": lambda c: c.add_mesh(**triangle()),
    "finalize_render": lambda c: c.finalize_render(),
    "render_view": lambda c: c.render_view(IDENTITY),
    "render_silhouette": lambda c: c.render_silhouette(IDENTITY),
    "end_render": lambda c: c.end_render(),
}

TWICE = "begin_render called twice without end_render"
RENDER_EARLY = "render_view/render_silhouette before finalize_render"

# (state, call, error message or None, state afterwards)
STATE_TABLE = [
    (IDLE, "begin_render", None, BUILDING),
    (BUILDING, "begin_render", TWICE, BUILDING),
    (FINALIZED, "begin_render", TWICE, FINALIZED),
    (IDLE, "add_mesh", "add_mesh before begin_render", IDLE),
    (BUILDING, "add_mesh", None, BUILDING),
    (FINALIZED, "add_mesh", "add_mesh after finalize_render", FINALIZED),
    (IDLE, "finalize_render", "finalize_render before begin_render", IDLE),
    (BUILDING, "finalize_render", None, FINALIZED),
    (FINALIZED, "finalize_render", None, FINALIZED),
    (IDLE, "render_view", RENDER_EARLY, IDLE),
    (BUILDING, "render_view", RENDER_EARLY, BUILDING),
    (FINALIZED, "render_view", None, FINALIZED),
    (IDLE, "render_silhouette", RENDER_EARLY, IDLE),
    (BUILDING, "render_silhouette", RENDER_EARLY, BUILDING),
    (FINALIZED, "render_silhouette", None, FINALIZED),
    (IDLE, "end_render", None, IDLE),
    (BUILDING, "end_render", None, IDLE),
    (FINALIZED, "end_render", None, IDLE),
]


class TestCallProtocol:
    @pytest.mark.parametrize(
        ("state", "call", "message", "after"),
        STATE_TABLE,
        ids=[f"{s}-{c}" for s, c, _, _ in STATE_TABLE],
    )
    def test_state_table(self, state, call, message, after):
        ctx = _enter(state)
        if message is None:
            result = CALLS[call](ctx)
            if call.startswith("render_"):
                assert isinstance(result, dict)
            else:
                assert result is None
        else:
            with pytest.raises(RuntimeError) as caught:
                CALLS[call](ctx)
            assert str(caught.value) == message
        assert _state_of(ctx) == after

    def test_end_render_on_fresh_context_and_twice(self, ctx):
        assert ctx.end_render() is None
        assert ctx.end_render() is None
        ctx.begin_render()
        ctx.end_render()
        assert ctx.end_render() is None
        assert _state_of(ctx) == IDLE

    def test_second_frame_after_finalized_frame(self, ctx):
        ctx.begin_render()
        ctx.finalize_render()
        ctx.end_render()
        ctx.begin_render()
        ctx.add_mesh(**triangle())  # the new frame cleared the finalized flag
        ctx.finalize_render()
        assert ctx.render_view(IDENTITY)["pixels"].any()

    def test_finalize_twice_then_no_more_meshes(self, building):
        building.add_mesh(**triangle())
        building.finalize_render()
        building.finalize_render()
        with pytest.raises(RuntimeError, match="^add_mesh after finalize_render$"):
            building.add_mesh(**triangle())
        assert building.render_view(IDENTITY)["pixels"].any()

    @pytest.mark.parametrize("method", ["render_view", "render_silhouette"])
    def test_render_after_end_render(self, finalized, method):
        finalized.render_view(IDENTITY)
        finalized.end_render()
        with pytest.raises(RuntimeError, match=f"^{RENDER_EARLY}$"):
            getattr(finalized, method)(IDENTITY)

    def test_new_frame_starts_empty(self, finalized):
        finalized.end_render()
        finalized.begin_render()
        finalized.finalize_render()
        result = finalized.render_view(IDENTITY)
        assert (result["width"], result["height"]) == (1, 1)
        assert not result["pixels"].any()


# --- re-entry and uninitialised objects ----------------------------------------------------

IN_USE = "Context is in use: another call on it has not returned yet"


class CallsBack:
    """Runs `call` on the Context from inside add_mesh, the way user code in a material's
    item access or a texture's __array__ can, and records what it raised."""

    def __init__(self, ctx, call):
        self.ctx, self.call, self.raised = ctx, call, []

    def __call__(self):
        try:
            CALLS[self.call](self.ctx)
        except RuntimeError as error:
            self.raised.append(str(error))


class CallingTexture:
    def __init__(self, callback):
        self.callback = callback

    def __array__(self, dtype=None, copy=None):
        self.callback()
        return np.ones((2, 2, 3), np.float32)


class CallingMaterial(dict):
    def __init__(self, callback, **entries):
        super().__init__(**entries)
        self.callback = callback

    def __getitem__(self, key):
        self.callback()
        return super().__getitem__(key)


def _reentrant_material(kind, callback):
    if kind == "texture":
        return material(flags=q5.MATERIAL_HAS_TEXTURE, texture=CallingTexture(callback))
    return CallingMaterial(callback, **material())


class TestReentry:
    @pytest.mark.parametrize("kind", ["texture", "item access"])
    @pytest.mark.parametrize("call", list(CALLS))
    def test_call_from_inside_add_mesh_is_refused_and_changes_nothing(self, kind, call):
        ctx = _enter(BUILDING)
        callback = CallsBack(ctx, call)
        ctx.add_mesh(**triangle(materials=[_reentrant_material(kind, callback)]))
        assert callback.raised and set(callback.raised) == {IN_USE}
        assert _state_of(ctx) == BUILDING
        ctx.finalize_render()
        assert ctx.render_view(IDENTITY)["pixels"].any()

    @pytest.mark.parametrize("call", list(CALLS))
    def test_uninitialised_context_refuses_every_method(self, call):
        ctx = q5.Context.__new__(q5.Context)
        with pytest.raises(RuntimeError, match="^Context is not initialised: create it with "):
            CALLS[call](ctx)

    @pytest.mark.parametrize("state", [IDLE, BUILDING, FINALIZED])
    def test_second_init_is_refused_and_the_context_keeps_its_settings(self, state):
        ctx = _enter(state)
        # Other lights, dithering and a quarter of the size: none of it may take hold.
        with pytest.raises(RuntimeError, match="^Context is already initialised$"):
            ctx.__init__([light(direction=[0, 1, 0])], q5.DITHER_BAYER, 0.0, 4.0)
        assert _state_of(ctx) == state
        if state == IDLE:
            ctx.begin_render()
            ctx.add_mesh(**triangle())
        if state != FINALIZED:
            ctx.finalize_render()
        result, expected = ctx.render_view(IDENTITY), _enter(FINALIZED).render_view(IDENTITY)
        assert (result["width"], result["height"]) == (expected["width"], expected["height"])
        assert np.array_equal(result["pixels"], expected["pixels"])

    def test_init_of_an_object_made_by_new_runs_once(self):
        ctx = q5.Context.__new__(q5.Context)
        ctx.__init__([light()], q5.DITHER_NONE, 0.0, 1.0)
        assert _state_of(ctx) == IDLE
        with pytest.raises(RuntimeError, match="^Context is already initialised$"):
            ctx.__init__([light()], q5.DITHER_NONE, 0.0, 1.0)


# --- teardown ------------------------------------------------------------------------------


@pytest.fixture
def unraisable(monkeypatch):
    """Collect errors that Python could not raise, such as ones from a destructor."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def _frame_context(state):
    ctx = _enter(state)
    if state == FINALIZED:
        ctx.render_view(IDENTITY)
    return ctx


class TestTeardown:
    @needs_task_list
    @pytest.mark.parametrize("state", [IDLE, BUILDING, FINALIZED])
    def test_delete_in_any_state(self, monkeypatch, unraisable, state):
        monkeypatch.setenv(THREADS_VAR, "3")
        ctx = _frame_context(state)
        alive = weakref.ref(ctx)
        gc.collect()
        running = _thread_count()
        del ctx
        gc.collect()
        assert alive() is None
        assert _thread_count() == running - 3  # its pool is stopped and joined
        assert unraisable == []
        # Other contexts are unaffected.
        assert _frame_context(FINALIZED).render_view(IDENTITY)["pixels"].any()

    def test_delete_while_handling_exception(self, unraisable):
        try:
            raise KeyError("in flight")
        except KeyError as error:
            ctx = _frame_context(BUILDING)
            alive = weakref.ref(ctx)
            del ctx
            gc.collect()
            assert alive() is None
            assert sys.exc_info()[1] is error
        assert unraisable == []

    def test_delete_while_exception_propagates(self, unraisable):
        # A generator's frame, and so its context, is cleared while its exception is pending.
        def frame_then_fail():
            ctx = _frame_context(FINALIZED)
            ctx.begin_render  # noqa: B018 - keeps the local alive up to the raise
            raise LookupError("boom")
            yield

        with pytest.raises(LookupError, match="^boom$"):
            next(frame_then_fail())
        gc.collect()
        assert unraisable == []
