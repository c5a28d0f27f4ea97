"""Shading normals prepared before a model goes to the module: those of double-sided faces
seen from behind turned towards one view's camera, and those of unlit faces taken away."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..model import Model
from .camera import View


@dataclass(frozen=True)
class DoubleSided:
    """A model's double-sided faces, and the direction each is shaded in (the mean of its
    vertex normals), which is the same for every view."""

    faces: npt.NDArray[np.bool_]
    directions: npt.NDArray[np.float64]


def double_sided_faces(model: Model) -> DoubleSided:
    """Which faces have a double-sided material, with their directions."""
    sided = np.array([m.double_sided for m in model.materials], dtype=bool)
    faces = sided[model.face_materials] if len(model.faces) else np.zeros(0, bool)
    corners = np.take(model.normals, model.faces[faces], axis=0)
    return DoubleSided(faces, corners.astype(np.float64).mean(axis=1))


def faces_seen_from_behind(double_sided: DoubleSided, view: View) -> npt.NDArray[np.bool_]:
    """The double-sided faces whose shading direction points away from the camera of one
    view."""
    behind = np.zeros(len(double_sided.faces), bool)
    behind[double_sided.faces] = double_sided.directions @ view.ray > 0
    return behind


def with_normals_turned(model: Model, faces: npt.NDArray[np.bool_]) -> Model:
    """The model with the given faces shaded from their other side: their corners become new
    vertices with the normals reversed, and their winding is reversed too, so that each face
    is the same face seen from the front. Kept, the winding would let the shadow and
    ambient-occlusion rays leaving the visible side meet their own face head-on wherever
    rounding puts it past their start, and count it as occluding: grain on large models."""
    return _with_normals_scaled(model, faces, -1.0, reverse_winding=True)


def unlit_faces(model: Model) -> npt.NDArray[np.bool_]:
    """Which faces have an unlit material."""
    unlit = np.array([m.unlit for m in model.materials], dtype=bool)
    return unlit[model.face_materials] if len(model.faces) else np.zeros(0, bool)


def with_unlit_normals(model: Model) -> Model:
    """The model with the normals of unlit faces taken away: without a normal a surface gets
    the same light from every hemisphere light and none from the others, and no ambient
    occlusion, so its colour scaled by that light (see `Material.to_dict`) shows as it is."""
    return _with_normals_scaled(model, unlit_faces(model), 0.0)


def _with_normals_scaled(model: Model, faces: npt.NDArray[np.bool_], factor: float,
                         reverse_winding: bool = False) -> Model:
    """The given faces' corners as new vertices whose normals are scaled by `factor`, the
    faces wound the other way round if asked."""
    if not faces.any():
        return model
    corners = model.faces[faces].reshape(-1)
    new_faces = model.faces.copy()
    made = len(model.vertices) + np.arange(len(corners), dtype=np.uint32).reshape(-1, 3)
    new_faces[faces] = made[:, [0, 2, 1]] if reverse_winding else made
    # np.take gathers rows several times as fast as indexing does.
    return Model(
        model.name,
        np.concatenate([model.vertices, np.take(model.vertices, corners, axis=0)]),
        np.concatenate([model.normals,
                        np.take(model.normals, corners, axis=0) * np.float32(factor)]),
        np.concatenate([model.uvs, np.take(model.uvs, corners, axis=0)]),
        new_faces, model.face_materials, model.materials,
    )
