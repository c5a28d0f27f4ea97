"""Module surface: docstring, palette, constants and argument conversion."""

import numpy as np
import pytest

import _q5_renderer as q5
from conftest import IDENTITY, light, material, new_context, triangle

CONSTANTS = [
    ("MATERIAL_HAS_TEXTURE", 1),
    ("MATERIAL_IS_REMAPPABLE", 2),
    ("MATERIAL_IS_MASK", 4),
    ("MATERIAL_NO_AO", 8),
    ("MATERIAL_BACKGROUND_AA", 16),
    ("MATERIAL_BACKGROUND_AA_DARK", 32),
    ("MATERIAL_IS_VISIBLE_MASK", 64),
    ("MATERIAL_NO_BLEED", 128),
    ("MATERIAL_IS_FLAT_SHADED", 256),
    ("MESH_MASK", 1),
    ("MESH_GHOST", 2),
    ("LIGHT_HEMI", 0),
    ("LIGHT_DIFFUSE", 1),
    ("LIGHT_SPECULAR", 2),
    ("DITHER_NONE", 0),
    ("DITHER_FLOYD_STEINBERG", 1),
    ("DITHER_BAYER", 2),
    ("DITHER_BLUE_NOISE", 3),
]


class TestSurface:
    def test_docstrings(self):
        assert q5.__doc__ == "Native renderer (Embree) for Harbane-Q5-Renderer."
        assert q5.palette_rgb.__doc__.rstrip().endswith(
            "Return the native Velmar palette as a (256, 3) uint8 array."
        )

    def test_attributes_defined_in_order(self):
        # Dunder entries other than the docstring are added by the import system.
        names = [k for k in vars(q5) if k == "__doc__" or not k.startswith("__")]
        assert names == ["__doc__", "palette_rgb", *(n for n, _ in CONSTANTS), "Context"]

    @pytest.mark.parametrize(("name", "value"), CONSTANTS)
    def test_constant(self, name, value):
        constant = getattr(q5, name)
        assert type(constant) is int
        assert constant == value


class TestPalette:
    def test_fresh_uint8_array_per_call(self):
        first, second = q5.palette_rgb(), q5.palette_rgb()
        for rgb in (first, second):
            assert rgb.shape == (256, 3)
            assert rgb.dtype == np.uint8
            assert rgb.flags.c_contiguous
        assert np.array_equal(first, second)
        assert not np.shares_memory(first, second)
        first[10] = 0  # writing to one copy must not reach the next call
        assert tuple(q5.palette_rgb()[10]) == (0x17, 0x23, 0x23)

    @pytest.mark.parametrize(
        ("index", "rgb"),
        [
            (10, 0x172323),
            (21, 0xEFF3F3),
            (130, 0x001B6F),
            (240, 0x435B5B),
            (254, 0x5CFF5C),
        ],
    )
    def test_entries(self, index, rgb):
        expected = ((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF)
        assert tuple(int(c) for c in q5.palette_rgb()[index]) == expected

    def test_black_entries(self):
        rgb = q5.palette_rgb()
        assert not rgb[0:10].any()
        assert not rgb[255].any()
        # Every other entry carries some colour.
        assert rgb[10:255].any(axis=1).all()


class TestArrayConversion:
    @staticmethod
    def _render(kwargs, view):
        ctx = new_context()
        ctx.begin_render()
        ctx.add_mesh(**kwargs)
        ctx.finalize_render()
        return ctx.render_view(view)

    def test_float64_nested_lists_and_strided_arrays_accepted(self):
        reference = self._render(triangle(), IDENTITY)
        strided = np.zeros((3, 6))
        strided[:, ::2] = triangle()["vertices"]
        converted = self._render(
            triangle(
                vertices=strided[:, ::2],  # float64, not contiguous
                normals=triangle()["normals"].tolist(),
                uvs=np.zeros((3, 2)),
                faces=[[0.0, 1.0, 2.0]],  # floats are cast to uint32
                face_materials=np.array([0], dtype=np.int64),
                matrix=np.eye(3).tolist(),
                translation=[0, 0, 0],
            ),
            [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
        )
        for key in ("width", "height", "x_offset", "y_offset"):
            assert converted[key] == reference[key]
        assert np.array_equal(converted["pixels"], reference["pixels"])

    @pytest.mark.parametrize("name", ["vertices", "faces", "matrix", "translation"])
    def test_string_array_is_type_error(self, ctx, name):
        # The body does not run: in the Idle state it would raise RuntimeError.
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ctx.add_mesh(**triangle(**{name: "abc"}))

    def test_string_view_is_type_error(self, ctx):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ctx.render_view("abc")


class TestScalarAndListConversion:
    @pytest.mark.parametrize("value", [(), iter([]), {}])
    def test_lights_must_be_list(self, value):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            q5.Context(value, 0, 0.5, 1.0)

    def test_list_subclass_accepted(self, building):
        class Items(list):
            pass

        assert isinstance(q5.Context(Items([light()]), 0, 0.5, 1.0), q5.Context)
        assert building.add_mesh(**triangle(materials=Items([material()]))) is None

    def test_materials_must_be_list(self, ctx):
        # Checked before the body: the Idle state error is not raised.
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ctx.add_mesh(**triangle(materials=(material(),)))

    @pytest.mark.parametrize("mask", [1.0, "1", 2**31, -(2**31) - 1])
    def test_mask_must_be_int32(self, ctx, mask):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ctx.add_mesh(**triangle(), mask=mask)

    @pytest.mark.parametrize(
        "args",
        [
            ([], 0.0, 0.5, 1.0),  # float dither mode
            ([], 2**31, 0.5, 1.0),  # outside int32: rejected before the range check
            ([], 0, "0.5", 1.0),
            ([], 0, 0.5),
            ([], 0, 0.5, 1.0, 1),
        ],
    )
    def test_constructor_type_errors(self, args):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            q5.Context(*args)

    def test_int_accepted_for_float(self):
        assert isinstance(q5.Context([], 0, 1, 2), q5.Context)

    def test_keyword_arguments(self, make_light):
        ctx = q5.Context(lights=[make_light()], dither_mode=1, stability=0.5, upt=1.0)
        ctx.begin_render()
        ctx.add_mesh(**triangle(), mask=0)
        ctx.finalize_render()
        assert ctx.render_silhouette(view=IDENTITY)["width"] > 0

    @pytest.mark.parametrize(
        "call",
        [
            lambda c: c.begin_render(1),
            lambda c: c.finalize_render(None),
            lambda c: c.end_render(0),
            lambda c: c.render_view(),
            lambda c: c.render_silhouette(IDENTITY, IDENTITY),
            lambda c: c.add_mesh(*list(triangle().values())[:-1]),
            lambda c: c.add_mesh(*triangle().values(), 0, 0),
            lambda c: c.add_mesh(**triangle(), colour=1),
            lambda c: q5.palette_rgb(1),
        ],
        ids=[
            "begin_render",
            "finalize_render",
            "end_render",
            "render_view-missing",
            "render_silhouette-surplus",
            "add_mesh-missing",
            "add_mesh-surplus",
            "add_mesh-unknown-keyword",
            "palette_rgb",
        ],
    )
    def test_missing_or_surplus_arguments(self, call):
        ctx = new_context()
        with pytest.raises(TypeError):
            call(ctx)
        # The failed call changed nothing: the context is still Idle.
        with pytest.raises(RuntimeError, match="^finalize_render before begin_render$"):
            ctx.finalize_render()
