"""Context.add_mesh: validation order and messages, materials, textures, mesh limit."""

import re

import numpy as np
import pytest

import _q5_renderer as q5
from conftest import CAST_ERROR, IDENTITY, material, new_context, triangle

TEXTURE_MESSAGE = "texture must be (H, W, 3) float32 linear RGB"


def _raises(exc_type, message):
    return pytest.raises(exc_type, match=f"^{re.escape(message)}$")


def _four_vertices(**overrides):
    kwargs = triangle(
        vertices=np.array([[0, 0, 0], [1, 0, 0], [0, 0, 1], [1, 0, 1]], dtype=np.float32),
        normals=np.array([[0, 1, 0]] * 4, dtype=np.float32),
        uvs=np.zeros((4, 2), dtype=np.float32),
    )
    kwargs.update(overrides)
    return kwargs


def _faces(*rows):
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


class TestShapes:
    # In checking order; each case also breaks every later array, so only the first
    # failing check may be reported.
    SHAPE_CHECKS = [
        ("vertices", np.zeros((3, 2)), "vertices must be (N, 3)"),
        ("normals", np.zeros((2, 3)), "normals must be (N, 3) matching vertices"),
        ("uvs", np.zeros((3, 3)), "uvs must be (N, 2) matching vertices"),
        ("faces", np.zeros((1, 4)), "faces must be (F, 3)"),
        ("face_materials", np.zeros(2), "face_materials must be (F,) matching faces"),
    ]

    @pytest.mark.parametrize("first", range(len(SHAPE_CHECKS)), ids=[c[0] for c in SHAPE_CHECKS])
    def test_first_failing_check_reported(self, building, first):
        bad = {name: value for name, value, _ in self.SHAPE_CHECKS[first:]}
        with _raises(ValueError, self.SHAPE_CHECKS[first][2]):
            building.add_mesh(**triangle(**bad))

    @pytest.mark.parametrize(
        ("name", "value", "message"),
        [
            ("vertices", np.zeros(9), "vertices must be (N, 3)"),
            ("vertices", np.zeros((1, 3, 3)), "vertices must be (N, 3)"),
            ("normals", np.zeros(9), "normals must be (N, 3) matching vertices"),
            ("normals", np.zeros((3, 2)), "normals must be (N, 3) matching vertices"),
            ("uvs", np.zeros((4, 2)), "uvs must be (N, 2) matching vertices"),
            ("uvs", np.zeros(6), "uvs must be (N, 2) matching vertices"),
            ("faces", np.zeros(3), "faces must be (F, 3)"),
            ("faces", np.zeros((1, 2)), "faces must be (F, 3)"),
            ("face_materials", np.zeros((1, 1)), "face_materials must be (F,) matching faces"),
            ("face_materials", np.zeros(0), "face_materials must be (F,) matching faces"),
        ],
    )
    def test_single_bad_shape(self, building, name, value, message):
        with _raises(ValueError, message):
            building.add_mesh(**triangle(**{name: value}))

    def test_state_checked_before_shapes(self, ctx):
        with _raises(RuntimeError, "add_mesh before begin_render"):
            ctx.add_mesh(**triangle(vertices=np.zeros(2)))


class TestFaces:
    @pytest.mark.parametrize(
        ("faces", "face_materials", "materials", "message"),
        [
            # Material index of face 0 checked before its bad vertex indices.
            ([[0, 1, 9]], [0], [], "face_materials[0] = 0 is out of range (num materials = 0)"),
            ([[0, 1, 2]], [-1], [material()],
             "face_materials[0] = 4294967295 is out of range (num materials = 1)"),
            ([[0, 1, 2], [0, 1, 2]], [1, 2], [material(), material()],
             "face_materials[1] = 2 is out of range (num materials = 2)"),
            ([[0, 1, 4]], [0], [material()],
             "face[0] has a vertex index out of range (num vertices = 4)"),
            ([[4, 0, 1]], [0], [material()],
             "face[0] has a vertex index out of range (num vertices = 4)"),
            ([[0, 1, -1]], [0], [material()],
             "face[0] has a vertex index out of range (num vertices = 4)"),
            # Faces are examined in order: the first bad face wins, whatever its fault.
            ([[0, 1, 2], [0, 9, 1], [0, 1, 2]], [0, 0, 5], [material()],
             "face[1] has a vertex index out of range (num vertices = 4)"),
            ([[0, 1, 2], [0, 1, 2], [0, 9, 1]], [0, 3, 0], [material()],
             "face_materials[1] = 3 is out of range (num materials = 1)"),
        ],
    )
    def test_index_errors(self, building, faces, face_materials, materials, message):
        with _raises(ValueError, message):
            building.add_mesh(
                **_four_vertices(
                    faces=_faces(*faces),
                    face_materials=np.array(face_materials, dtype=np.int64),
                    materials=materials,
                )
            )

    def test_highest_vertex_index_accepted(self, building):
        assert building.add_mesh(**_four_vertices(faces=_faces([0, 1, 3]))) is None

    def test_no_vertices_rejects_any_face(self, building):
        empty = dict(vertices=np.zeros((0, 3)), normals=np.zeros((0, 3)), uvs=np.zeros((0, 2)))
        with _raises(ValueError, "face[0] has a vertex index out of range (num vertices = 0)"):
            building.add_mesh(**triangle(**empty))

    def test_faces_checked_before_materials(self, building):
        with _raises(ValueError, "face_materials[0] = 1 is out of range (num materials = 1)"):
            building.add_mesh(**triangle(face_materials=[1], materials=[5]))

    def test_empty_mesh_passes_every_check(self, building):
        empty = dict(
            vertices=np.zeros((0, 3)),
            normals=np.zeros((0, 3)),
            uvs=np.zeros((0, 2)),
            faces=np.zeros((0, 3)),
            face_materials=np.zeros(0),
            materials=[],
        )
        # Reaching the placement conversion shows that every data check passed.
        with _raises(ValueError, "vector must be a (3,) float array"):
            building.add_mesh(**triangle(**empty, translation=[0, 0]))
        # Whether the ray-tracing library takes buffers of zero items is its own affair;
        # a refusal must be the documented buffer error and leave the scene unchanged.
        try:
            assert building.add_mesh(**triangle(**empty)) is None
        except RuntimeError as error:
            assert str(error) == "Embree: failed to allocate geometry buffer"
        building.finalize_render()
        result = building.render_view(IDENTITY)
        assert (result["width"], result["height"], result["x_offset"]) == (1, 1, -2)


class TestMaterials:
    @pytest.mark.parametrize(
        "overrides",
        [
            dict(specular_color=np.array([0.1, 0.2, 0.3])),
            dict(ambient_color=(0.0, 0.0, 0.0)),
            dict(color=np.float32([1, 1, 1])),
            dict(texture="ignored when untextured"),
            dict(region=255, flags=0xFFFE),  # every flag but the texture bit
            dict(specular_exponent=3),
            dict(unknown_key=object()),
        ],
        ids=repr,
    )
    def test_accepted_values(self, building, overrides):
        assert building.add_mesh(**triangle(materials=[material(**overrides)])) is None

    def test_textured_material_needs_no_color(self, building):
        entry = material(flags=q5.MATERIAL_HAS_TEXTURE, texture=np.ones((2, 3, 3)))
        del entry["color"]
        assert building.add_mesh(**triangle(materials=[entry])) is None

    @pytest.mark.parametrize(
        "texture",
        [np.zeros((0, 0, 3)), [[[0.5, 0.5, 0.5]]], np.ones((4, 2, 3), dtype=np.float64)],
        ids=["empty", "nested-list", "float64"],
    )
    def test_texture_accepted(self, building, texture):
        textured = material(flags=q5.MATERIAL_HAS_TEXTURE, texture=texture)
        assert building.add_mesh(**triangle(materials=[textured])) is None

    @pytest.mark.parametrize(
        ("texture", "exc_type", "message"),
        [
            (np.zeros((2, 2)), ValueError, TEXTURE_MESSAGE),
            (np.zeros((2, 2, 4)), ValueError, TEXTURE_MESSAGE),
            (np.zeros((2, 2, 3, 1)), ValueError, TEXTURE_MESSAGE),
            (np.zeros((1, 65536, 3)), ValueError, None),  # size would not fit 16 bits
            (np.zeros((65536, 1, 3)), ValueError, None),
            ("abc", ValueError, "could not convert string to float: 'abc'"),
        ],
        ids=["2d", "rgba", "4d", "too-wide", "too-tall", "string"],
    )
    def test_texture_rejected(self, building, texture, exc_type, message):
        textured = material(flags=q5.MATERIAL_HAS_TEXTURE, texture=texture)
        with pytest.raises(exc_type) as caught:
            building.add_mesh(**triangle(materials=[textured]))
        if message is not None:
            assert str(caught.value) == message

    @pytest.mark.parametrize(
        ("overrides", "message"),
        [
            (dict(flags=65536), "flags must be an integer in 0..65535"),
            (dict(flags=-1), "flags must be an integer in 0..65535"),
            (dict(flags=1.0), "flags must be an integer in 0..65535"),
            (dict(region=256), "region must be an integer in 0..255"),
            (dict(region=-1), "region must be an integer in 0..255"),
            (dict(region=1.0), "region must be an integer in 0..255"),
            (dict(specular_exponent="x"), "specular_exponent must be a number"),
        ],
    )
    def test_unconvertible_scalars_name_the_material_and_field(self, building, overrides, message):
        materials = [material(), material(**overrides)]
        with pytest.raises(RuntimeError, match=f"^material 1: {message}$"):
            building.add_mesh(**triangle(materials=materials))

    @pytest.mark.parametrize(
        ("overrides", "type_name"),
        [
            (dict(color=[0.5, "green", 0.5]), "str"),
            # Items are converted last to first, so the last bad item is named.
            (dict(color=[None, 0.5, "blue"]), "str"),
            (dict(ambient_color=[None, 0.5, 0.5]), "NoneType"),
        ],
    )
    def test_cast_errors(self, building, overrides, type_name):
        with pytest.raises(RuntimeError) as caught:
            building.add_mesh(**triangle(materials=[material(**overrides)]))
        assert str(caught.value).startswith(f"{CAST_ERROR}<class '{type_name}'>")

    @pytest.mark.parametrize("key", ["specular_color", "ambient_color", "color"])
    @pytest.mark.parametrize(
        ("value", "exc_type", "message"),
        [
            (5, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
            (None, TypeError, "Object of type 'NoneType' is not an instance of 'sequence'"),
            ({"r": 1}, TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
            ([1, 2], ValueError, "vector must have 3 components"),
            (np.zeros(4), ValueError, "vector must have 3 components"),
            ("rgb", RuntimeError, None),  # a sequence of three items that are not numbers
        ],
    )
    def test_colour_errors(self, building, key, value, exc_type, message):
        with pytest.raises(exc_type) as caught:
            building.add_mesh(**triangle(materials=[material(**{key: value})]))
        if message is not None:
            assert str(caught.value) == message

    @pytest.mark.parametrize(
        ("key", "flags"),
        [
            ("flags", 0),
            ("region", 0),
            ("specular_exponent", 0),
            ("specular_color", 0),
            ("ambient_color", 0),
            ("color", 0),
            ("texture", q5.MATERIAL_HAS_TEXTURE),
        ],
    )
    def test_missing_key(self, building, key, flags):
        entry = material(flags=flags)
        entry.pop(key, None)  # material() has no "texture" key to begin with
        with pytest.raises(KeyError, match=key):
            building.add_mesh(**triangle(materials=[entry]))

    def test_material_mappings(self, building):
        class Entry(dict):
            pass

        pairs = list(material(color=[0.9, 0.1, 0.1]).items())
        added = building.add_mesh(
            **triangle(
                faces=[[0, 1, 2], [0, 2, 1], [1, 0, 2]],
                face_materials=[0, 1, 2],
                materials=[pairs, Entry(material()), material()],
            )
        )
        assert added is None

    @pytest.mark.parametrize(
        ("entry", "exc_type"),
        [(5, TypeError), ("abc", ValueError), ([("flags", 0, 1)], ValueError)],
    )
    def test_material_not_convertible_to_dict(self, building, entry, exc_type):
        with pytest.raises(exc_type):
            building.add_mesh(**triangle(materials=[entry]))

    def test_every_material_checked_even_if_unused(self, building):
        with pytest.raises(KeyError, match="region"):
            building.add_mesh(**triangle(materials=[material(), {"flags": 0}]))


class TestPlacement:
    @pytest.mark.parametrize(
        ("translation", "matrix", "message"),
        [
            ([1, 2], np.eye(4), "vector must be a (3,) float array"),
            (np.zeros((1, 3)), np.zeros(9), "vector must be a (3,) float array"),
            ([0, 0, 0], np.zeros(9), "matrix must be a (3, 3) float array"),
            ([0, 0, 0], np.zeros((3, 4)), "matrix must be a (3, 3) float array"),
            ([0, 0, 0], np.zeros((1, 3, 3)), "matrix must be a (3, 3) float array"),
        ],
    )
    def test_bad_placement(self, building, translation, matrix, message):
        with _raises(ValueError, message):
            building.add_mesh(**triangle(translation=translation, matrix=matrix))

    def test_material_errors_before_placement(self, building):
        with pytest.raises(KeyError):
            building.add_mesh(**triangle(materials=[{}], translation=[0]))

    @pytest.mark.parametrize("mask", [0, q5.MESH_MASK, q5.MESH_GHOST, 3, 1 << 20, -1])
    def test_mask_values_accepted(self, building, mask):
        assert building.add_mesh(**triangle(), mask=mask) is None
        assert building.add_mesh(**triangle(mask=mask)) is None


def _silhouette(ctx):
    ctx.finalize_render()
    return ctx.render_silhouette(IDENTITY)


# Vertices 30 units away would widen the image by far more than a tile.
FAR = dict(translation=[30, 0, -30])
FAILURES = {
    "material-index": dict(face_materials=[3], **FAR),
    "vertex-index": dict(faces=[[0, 1, 3]], **FAR),
    "texture": dict(materials=[material(flags=1, texture=np.zeros(3))], **FAR),
    "missing-key": dict(materials=[{"flags": 0}], **FAR),
    "colour": dict(materials=[material(color=[1, 1])], **FAR),
    "translation": dict(translation=[30, 0]),
    "matrix": dict(matrix=np.eye(2), **FAR),
}


class TestFailedMeshes:
    @pytest.mark.parametrize("overrides", FAILURES.values(), ids=FAILURES.keys())
    def test_context_usable_and_failed_mesh_not_rendered(self, building, overrides):
        with pytest.raises((ValueError, KeyError)):
            building.add_mesh(**triangle(**overrides))
        building.add_mesh(**triangle())
        got = _silhouette(building)

        reference_ctx = new_context()
        reference_ctx.begin_render()
        reference_ctx.add_mesh(**triangle())
        expected = _silhouette(reference_ctx)
        for key in ("width", "height", "x_offset", "y_offset"):
            assert got[key] == expected[key]
        assert np.array_equal(got["pixels"], expected["pixels"])

    def test_mesh_limit(self, building):
        # Mesh i moves exactly i pixels right (x and -z each add 32 * i / 64), nothing down.
        for i in range(128):
            building.add_mesh(**triangle(translation=[i / 64, 0, -i / 64]))
        with _raises(RuntimeError, "scene mesh limit exceeded (max 128)"):
            building.add_mesh(**triangle(**FAR))
        with _raises(RuntimeError, "scene mesh limit exceeded (max 128)"):
            building.add_mesh(**triangle())
        many = _silhouette(building)

        single_ctx = new_context()
        single_ctx.begin_render()
        single_ctx.add_mesh(**triangle())
        single = _silhouette(single_ctx)
        # All 128 meshes show, the refused ones do not.
        assert many["width"] == single["width"] + 127
        assert (many["height"], many["x_offset"], many["y_offset"]) == (
            single["height"],
            single["x_offset"],
            single["y_offset"],
        )
        assert many["pixels"][:, -1].any()
        assert many["pixels"][:, 0].any()

    def test_mesh_limit_is_per_frame(self, building):
        for _ in range(128):
            building.add_mesh(**triangle())
        building.end_render()
        building.begin_render()
        assert building.add_mesh(**triangle()) is None
