"""Double-sided faces for one view: the shading normals of those seen from behind turned
towards that view's camera, before the model goes to the module."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .camera import View
from .model import Model


def double_sided_faces(model: Model) -> npt.NDArray[np.bool_]:
    """Which faces have a double-sided material."""
    sided = np.array([m.double_sided for m in model.materials], dtype=bool)
    return sided[model.face_materials] if len(model.faces) else np.zeros(0, bool)


def faces_seen_from_behind(model: Model, double_sided: npt.NDArray[np.bool_],
                           view: View) -> npt.NDArray[np.bool_]:
    """The double-sided faces whose shading normal (the mean of their vertex normals) points
    away from the camera of one view."""
    normals = model.normals[model.faces[double_sided]].astype(np.float64).mean(axis=1)
    behind = np.zeros(len(model.faces), bool)
    behind[double_sided] = normals @ view.ray > 0
    return behind


def with_normals_turned(model: Model, faces: npt.NDArray[np.bool_]) -> Model:
    """The model with the given faces shaded from their other side: their corners become new
    vertices with the normals reversed. The winding stays, so the faces occlude as before."""
    if not faces.any():
        return model
    corners = model.faces[faces].reshape(-1)
    turned_faces = model.faces.copy()
    turned_faces[faces] = (len(model.vertices)
                           + np.arange(len(corners), dtype=np.uint32).reshape(-1, 3))
    return Model(
        model.name,
        np.concatenate([model.vertices, model.vertices[corners]]),
        np.concatenate([model.normals, -model.normals[corners]]),
        np.concatenate([model.uvs, model.uvs[corners]]),
        turned_faces, model.face_materials, model.materials,
    )
