"""Shading normals for meshes whose file gives none: smooth across gentle bends and hard across
edges sharper than an angle (as modelling tools do), or flat on every face (as glTF asks)."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

# Faces meeting at more than this many degrees show a hard edge: a box's 90-degree edges stay
# sharp, while spheres and cylinders of eight or more sides stay smooth.
SMOOTHING_ANGLE = 45.0
FLAT = 0.0
# Each pass over the corners of equally connected vertices handles at most this many pairs of
# faces, which bounds its temporary arrays.
PAIRS_PER_PASS = 1 << 22


def normalized(vectors: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    """Rows scaled to unit length; zero rows become straight up rather than NaN."""
    vectors = np.asarray(vectors, dtype=np.float64)
    lengths = np.linalg.norm(vectors, axis=1, keepdims=True)
    out = np.divide(vectors, lengths, out=np.zeros_like(vectors), where=lengths > 0)
    out[lengths[:, 0] == 0] = (0.0, 1.0, 0.0)
    result: npt.NDArray[np.float32] = out.astype(np.float32)
    return result


def face_normals(vertices: npt.NDArray[Any], faces: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """Each face's normal times twice its area (the unnormalised cross product)."""
    corners = np.take(np.asarray(vertices, dtype=np.float64), np.asarray(faces, dtype=np.int64),
                      axis=0)
    result: npt.NDArray[np.float64] = np.cross(corners[:, 1] - corners[:, 0],
                                               corners[:, 2] - corners[:, 0])
    return result


def vertex_normals(vertices: npt.NDArray[Any], faces: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    """Area-weighted average of the normals of the faces around each vertex."""
    faces = np.asarray(faces, dtype=np.int64)
    weighted = face_normals(vertices, faces)
    # Summed corner by corner, face by face, in the order np.add.at would add them.
    corners = faces.T.reshape(-1)
    normals = np.stack([np.bincount(corners, np.tile(weighted[:, axis], 3), len(vertices))
                        for axis in range(3)], axis=1)
    return normalized(normals)


def shading_normals(vertices: npt.NDArray[Any], faces: npt.NDArray[Any], angle: float
                    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                               npt.NDArray[np.float32]]:
    """Normals for a mesh without any: each corner takes the area-weighted normals of the
    faces around its vertex that bend from its own face by at most `angle` degrees (0: flat
    faces). Vertices whose corners then differ are split. Returns, per new vertex, the old
    vertex it copies; the faces over the new vertices; and their normals. A vertex whose
    faces all lie within the angle keeps the plain average of `vertex_normals`."""
    faces = np.asarray(faces, dtype=np.int64)
    weighted = face_normals(vertices, faces)
    if angle == FLAT:
        corner = np.repeat(normalized(weighted), 3, axis=0)
    else:
        corner = _corner_normals(faces, weighted, math.cos(math.radians(angle)))
    smooth = vertex_normals(vertices, faces)
    vertex_of_corner = faces.reshape(-1)
    # Vertices all of whose corners agree keep the plain average, exactly.
    differs = np.any(corner != smooth[vertex_of_corner], axis=1)
    if not differs.any():
        return np.arange(len(vertices)), faces, smooth
    split = np.zeros(len(vertices), bool)
    split[vertex_of_corner[differs]] = True
    kept = ~split[vertex_of_corner]
    corner[kept] = smooth[vertex_of_corner[kept]]
    keys = np.concatenate([vertex_of_corner[:, None],
                           np.ascontiguousarray(corner).view(np.int32).astype(np.int64)], axis=1)
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    return vertex_of_corner[first], inverse.reshape(-1, 3).astype(np.int64), corner[first]


def _corner_normals(faces: npt.NDArray[np.int64], weighted: npt.NDArray[np.float64],
                    cos_limit: float) -> npt.NDArray[np.float32]:
    """Per corner, the sum of the weighted normals of the faces at its vertex whose direction
    lies within the angle of its own face's, normalised. A degenerate face (no direction)
    takes all faces at the vertex."""
    lengths = np.linalg.norm(weighted, axis=1, keepdims=True)
    unit = np.divide(weighted, lengths, out=np.zeros_like(weighted), where=lengths > 0)
    degenerate = lengths[:, 0] == 0
    vertex_of_corner = faces.reshape(-1)
    face_of_corner = np.repeat(np.arange(len(faces)), 3)
    order = np.argsort(vertex_of_corner, kind="stable")
    sorted_vertices = vertex_of_corner[order]
    starts = np.flatnonzero(np.r_[True, sorted_vertices[1:] != sorted_vertices[:-1]])
    degrees = np.diff(np.r_[starts, len(order)])
    result = np.zeros((len(order), 3))
    for degree in np.unique(degrees):
        groups = starts[degrees == degree]
        per_pass = max(1, PAIRS_PER_PASS // int(degree * degree))
        for first in range(0, len(groups), per_pass):
            corners = order[groups[first:first + per_pass, None] + np.arange(degree)]
            fids = face_of_corner[corners]
            # np.take gathers rows several times as fast as indexing does.
            directions = np.take(unit, fids, axis=0)
            within = np.einsum("nid,njd->nij", directions, directions) >= cos_limit
            within |= degenerate[fids][:, :, None]
            within |= np.eye(degree, dtype=bool)
            summed = np.einsum("nij,njd->nid", within.astype(np.float64),
                               np.take(weighted, fids, axis=0))
            result[corners.reshape(-1)] = summed.reshape(-1, 3)
    return normalized(result)
