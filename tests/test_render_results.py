"""render_view / render_silhouette: result dictionaries, offsets, limits and call order."""

import re

import numpy as np
import pytest

from conftest import IDENTITY, new_context, quad, triangle

KEYS = ["width", "height", "x_offset", "y_offset", "pixels"]
MODES = ["render_view", "render_silhouette"]
MIRROR = np.diag([-1.0, 1.0, 1.0]).astype(np.float32)
# A quarter turn about the vertical axis.
TURN = np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], dtype=np.float32)
VIEWS = {"identity": IDENTITY, "mirror": MIRROR, "turn": TURN, "half-scale": IDENTITY * 0.5}


def _scene(*meshes, **context_args):
    ctx = new_context(**context_args)
    ctx.begin_render()
    for mesh in meshes:
        ctx.add_mesh(**mesh)
    ctx.finalize_render()
    return ctx


def _same_image(a, b):
    return all(a[k] == b[k] for k in KEYS[:4]) and np.array_equal(a["pixels"], b["pixels"])


class TestResultDict:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
    def test_layout(self, mode, view):
        result = getattr(_scene(triangle()), mode)(view)
        assert type(result) is dict
        assert list(result) == KEYS
        for key in KEYS[:4]:
            assert type(result[key]) is int
        pixels = result["pixels"]
        assert isinstance(pixels, np.ndarray)
        assert pixels.dtype == np.uint8
        assert pixels.shape == (result["height"], result["width"])
        assert pixels.flags.c_contiguous and pixels.flags.writeable

    @pytest.mark.parametrize("mode", MODES)
    def test_cropped_to_content(self, mode):
        # A region 0 surface never maps to index 0, so after cropping every border row
        # and column holds a covered pixel.
        pixels = getattr(_scene(triangle(), quad(translation=[1, 0, 0])), mode)(IDENTITY)["pixels"]
        for edge in (pixels[0], pixels[-1], pixels[:, 0], pixels[:, -1]):
            assert edge.any()

    def test_fresh_objects_per_call(self):
        ctx = _scene(triangle())
        first, second = ctx.render_view(IDENTITY), ctx.render_view(IDENTITY)
        assert first is not second
        assert not np.shares_memory(first["pixels"], second["pixels"])
        assert _same_image(first, second)
        kept = second["pixels"].copy()
        first["pixels"][:] = 7
        first["width"] = -1
        assert np.array_equal(second["pixels"], kept)
        assert np.array_equal(ctx.render_view(IDENTITY)["pixels"], kept)

    @pytest.mark.parametrize(
        ("translation", "x_negative", "y_negative"),
        [
            ([0, 0, 0], True, True),  # projects to x in [-32, 32], y in [-16, 0]
            ([2, 0, -2], False, True),  # moved 128 pixels right
            ([2, -2, -2], False, False),  # and about 78 pixels down
            ([-2, 2, 2], True, True),
        ],
    )
    def test_offset_signs(self, translation, x_negative, y_negative):
        result = _scene(triangle(translation=translation)).render_view(IDENTITY)
        assert (result["x_offset"] < 0) == x_negative
        assert (result["y_offset"] < 0) == y_negative

    def test_offsets_within_projected_bounds(self):
        # The triangle's projected box is x in [-32, 32], y in [-16, 0]; a covered pixel
        # must overlap it.
        result = _scene(triangle()).render_view(IDENTITY)
        assert -33 <= result["x_offset"] < 0 < result["x_offset"] + result["width"] <= 33
        assert -17 <= result["y_offset"] < 0 <= result["y_offset"] + result["height"] <= 1


class TestViewArgument:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        "view",
        [np.zeros(3), np.zeros(9), np.zeros((3, 4)), np.zeros((1, 3, 3)), [[1, 0, 0]]],
        ids=["(3,)", "(9,)", "(3,4)", "(1,3,3)", "one-row"],
    )
    def test_bad_shape(self, finalized, mode, view):
        with pytest.raises(ValueError, match=r"^matrix must be a \(3, 3\) float array$"):
            getattr(finalized, mode)(view)
        # The context is unchanged and still renders.
        assert getattr(finalized, mode)(IDENTITY)["pixels"].any()

    def test_nested_list_view(self, finalized):
        listed = finalized.render_view([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
        assert _same_image(listed, finalized.render_view(IDENTITY))

    def test_state_checked_before_view_shape(self, building):
        with pytest.raises(RuntimeError, match="before finalize_render"):
            building.render_view(np.zeros(3))


class TestSpecialScenes:
    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        "view", [IDENTITY, MIRROR, np.zeros((3, 3)), IDENTITY * 1e6],
        ids=["id", "mirror", "zero", "huge"]
    )
    def test_empty_scene(self, mode, view):
        # A 3 x 3 buffer centred on the origin (origin -1.5, so its left edge is -2)
        # with nothing covered crops to its first pixel.
        result = getattr(_scene(), mode)(view)
        assert (result["width"], result["height"]) == (1, 1)
        assert (result["x_offset"], result["y_offset"]) == (-2, -2)
        assert result["pixels"].tolist() == [[0]]

    @pytest.mark.parametrize("mode", MODES)
    def test_zero_view_matrix(self, mode):
        # With a zero camera every ray starts at z = -2 in scene space and runs along +z,
        # so a square in the z = 0 plane around the origin covers the whole 3 x 3 buffer.
        square = quad(
            vertices=np.array([[-2, -2, 0], [2, -2, 0], [2, 2, 0], [-2, 2, 0]], np.float32),
            normals=np.array([[0, 0, -1]] * 4, np.float32),
        )
        ctx = _scene(square, triangle())
        result = getattr(ctx, mode)(np.zeros((3, 3)))
        assert (result["width"], result["height"]) == (3, 3)
        assert (result["x_offset"], result["y_offset"]) == (-2, -2)
        assert result["pixels"].all()

    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize(
        ("far_corner", "size"),
        [
            # Projected x = 32 * 1000: 32000 + 1 columns plus a margin pixel each side;
            # projected y = -16 * 1000 fits.
            ([1000, 0, 0], "32003x16003"),
            # Straight up: nothing horizontal, floor(-39.191833 * 1000) = -39192.
            ([0, 1000, 0], "3x39195"),
            ([1000, 0, 1000], "64003x32003"),
        ],
    )
    def test_oversized_view(self, mode, far_corner, size):
        vertices = np.array([[0, 0, 0], far_corner, far_corner], dtype=np.float32)
        ctx = _scene(triangle(vertices=vertices))
        with pytest.raises(RuntimeError) as caught:
            getattr(ctx, mode)(IDENTITY)
        message = str(caught.value)
        assert message.startswith("Scene bounds too large to render (")
        assert message == (
            f"Scene bounds too large to render ({size} pixels; max 16384x16384). "
            "Check units_per_tile or scene scale."
        )
        width, height = map(int, re.search(r"\((\d+)x(\d+) ", message).groups())
        assert max(width, height) > 16384
        # The scene stays finalized: a smaller view of it renders.
        result = getattr(ctx, mode)(IDENTITY * 0.01)
        assert result["pixels"].shape == (result["height"], result["width"])


    @pytest.mark.parametrize("mode", MODES)
    @pytest.mark.parametrize("upt", [0.0, -0.0, float("nan"), float("inf"), float("-inf")])
    @pytest.mark.parametrize("meshes", [(), (triangle(),)], ids=["empty", "triangle"])
    def test_unusable_units_per_tile_is_named(self, mode, upt, meshes):
        # The constructor keeps upt as given; no image can come of these values.
        ctx = _scene(*meshes, upt=upt)
        with pytest.raises(RuntimeError,
                           match="^units per tile must be a finite, non-zero number$"):
            getattr(ctx, mode)(IDENTITY)


class TestRenderOrder:
    def test_modes_interleaved(self, finalized):
        first = {mode: getattr(finalized, mode)(IDENTITY) for mode in MODES}
        for mode in ["render_silhouette", "render_view", "render_view", "render_silhouette"] * 2:
            assert _same_image(getattr(finalized, mode)(IDENTITY), first[mode])
        # Other views of the same scene in between change nothing.
        finalized.render_view(TURN)
        finalized.render_silhouette(MIRROR)
        assert _same_image(finalized.render_view(IDENTITY), first["render_view"])

    def test_refinalize_keeps_scene(self, finalized):
        before = finalized.render_view(IDENTITY)
        finalized.finalize_render()
        assert _same_image(finalized.render_view(IDENTITY), before)
