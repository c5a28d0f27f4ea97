"""The quicker ways the tool gathers and sums arrays give the very bits of the plain ones they
stand for (output bytes are a contract): on meshes with unused, shared and repeated vertices
and degenerate faces."""

import numpy as np
import pytest

from harbane_q5.model import Material, Model
from harbane_q5.render.sizing import column_max, column_min, used_points
from harbane_q5.surface.normals import face_normals, normalized, vertex_normals


def mesh(seed, vertices=300, faces=500):
    """Random faces over part of the vertices (the rest unused), some of them degenerate."""
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(vertices, 3)).astype(np.float32)
    corners = rng.integers(0, vertices * 2 // 3, (faces, 3)).astype(np.uint32)
    corners[::7, 1] = corners[::7, 0]
    return points, corners


@pytest.mark.parametrize("seed", range(4))
def test_vertex_normals_sum_as_add_at_does(seed):
    points, corners = mesh(seed)
    faces = corners.astype(np.int64)
    summed = np.zeros((len(points), 3))
    for k in range(3):
        np.add.at(summed, faces[:, k], face_normals(points, faces))
    assert np.array_equal(vertex_normals(points, faces).view(np.uint32),
                          normalized(summed).view(np.uint32))


@pytest.mark.parametrize("seed", range(4))
def test_used_points_and_submeshes_gather_as_unique_does(seed):
    points, corners = mesh(seed)
    materials = [Material("a"), Material("b", mesh_flags=1), Material("c")]
    face_materials = np.random.default_rng(seed).integers(0, 3, len(corners)).astype(np.uint32)
    model = Model("m", points, -points, points[:, :2], corners, face_materials, materials)
    assert np.array_equal(used_points(model),
                          points[np.unique(corners)].astype(np.float64))
    flags = np.array([m.mesh_flags for m in materials])[face_materials]
    for flag, part in model.submeshes():
        faces = corners[flags == flag]
        used, inverse = np.unique(faces, return_inverse=True)
        assert np.array_equal(part.vertices, points[used])
        assert np.array_equal(part.normals, -points[used])
        assert np.array_equal(part.uvs, points[used, :2])
        assert np.array_equal(part.faces, inverse.reshape(-1, 3).astype(np.uint32))
        assert part.faces.dtype == np.uint32


@pytest.mark.parametrize("pool", [[0.0, -0.0, np.inf, -np.inf, 1.5, -2.5], [0.0, -0.0]])
@pytest.mark.parametrize("columns", [2, 3, 16])
@pytest.mark.parametrize("rows", [1, 7, 70_000])
def test_column_extremes_are_numpys_to_the_bit(rows, columns, pool):
    """Ties of signed zeros, infinities, and a NaN in the first column."""
    values = np.random.default_rng(rows + columns).choice(pool, size=(rows, columns))
    values[-1, 0] = np.nan
    for found, expected in [(column_min(values), values.min(axis=0)),
                            (column_max(values), values.max(axis=0))]:
        assert found.tobytes() == expected.tobytes()
