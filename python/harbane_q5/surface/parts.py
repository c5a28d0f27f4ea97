"""Mesh parts as model files describe them, in their own coordinates with their place in
the scene (`MeshPart`), their materials as the files give them (`SourceMaterial`), and their
placing into the renderer's arrays."""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from .normals import FLAT, SMOOTHING_ANGLE, normalized, shading_normals


@dataclass
class SourceMaterial:
    """A material as the file describes it, before the tool's conversion. Colours are linear;
    `color` keeps the precision the file's format gives it."""

    key: Hashable  # tells the file's materials apart
    name: str | None
    color: npt.NDArray[Any]  # the base colour
    texture_factor: npt.NDArray[np.float64] = field(
        default_factory=lambda: np.ones(3))  # multiplies the texture
    image: Any = None  # a Pillow image of the colour texture (sRGB), opened lazily
    image_name: str = "a texture"  # how warnings name it
    double_sided: bool = False
    fallback: bool = False  # its colour is missing: it takes the fallback colour
    # Coverage: OPAQUE ignores it; MASK keeps texels whose coverage (texture alpha times
    # `alpha_factor`, or `alpha_image`) reaches the cutoff; BLEND is drawn as MASK at 0.5.
    alpha_mode: str = "OPAQUE"
    alpha_cutoff: float = 0.5
    alpha_factor: float = 1.0
    alpha_image: Any = None
    # A colour texture whose alpha is nowhere opaque is taken as opaque (OBJ exporters may
    # store other data in the alpha channel).
    blank_alpha_ignored: bool = False
    # Light the surface gives off itself (linear), and a texture of it (sRGB).
    emissive: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(3))
    emissive_image: Any = None
    emissive_name: str = "an emissive texture"
    unlit: bool = False  # shown in its base colour, without shading


@dataclass
class MeshPart:
    """One mesh of a file, in its own coordinates, with its place in the scene."""

    vertices: npt.NDArray[np.float64]
    faces: npt.NDArray[np.int64]
    transform: npt.NDArray[np.float64]
    normals: npt.NDArray[np.floating[Any]] | None = None
    uvs: npt.NDArray[Any] | None = None
    # Vertex colours (linear, one row per vertex) or face colours (one row per face).
    vertex_colors: npt.NDArray[np.float64] | None = None
    face_colors: npt.NDArray[np.float64] | None = None
    material: SourceMaterial | None = None
    # Without normals in the file: flat faces (glTF says so) or smoothed up to an angle.
    flat: bool = False
    # glTF: what posing the part again needs (a PoseSource of the glTF reader)
    source: object | None = None

    def with_normals(self) -> MeshPart:
        """The part with shading normals: its own when usable, else made, splitting the
        vertices where faces meet at an edge."""
        normals = self.normals
        if (normals is not None and normals.shape == self.vertices.shape
                and np.isfinite(normals).all()):
            return self
        source, faces, normals = shading_normals(self.vertices, self.faces,
                                                 FLAT if self.flat else SMOOTHING_ANGLE)

        def copied(values: npt.NDArray[Any] | None) -> npt.NDArray[Any] | None:
            return None if values is None or len(values) != len(self.vertices) \
                else values[source]

        return dataclasses.replace(self, vertices=self.vertices[source], faces=faces,
                                   normals=normals, uvs=copied(self.uvs),
                                   vertex_colors=copied(self.vertex_colors))


def check_faces(part: MeshPart) -> None:
    if len(part.faces) and (part.faces.min() < 0 or part.faces.max() >= len(part.vertices)):
        bad = int(part.faces.max() if part.faces.max() >= len(part.vertices)
                  else part.faces.min())
        raise ModelError(f"a face refers to vertex {bad}, but the mesh has "
                         f"{len(part.vertices)}")


def placed_geometry(part: MeshPart) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32],
                                              npt.NDArray[np.float32], npt.NDArray[np.int64]]:
    """The vertices, normals (made where the part has none), texture coordinates and faces
    of a mesh part in scene space."""
    check_faces(part)
    part = part.with_normals()
    vertices, faces, normals = part.vertices, part.faces, part.normals

    linear = part.transform[:3, :3]
    vertices = vertices @ linear.T + part.transform[:3, 3]
    # Normals follow the inverse transpose so that scaled nodes keep them perpendicular.
    normal_matrix = np.linalg.inv(linear).T if abs(np.linalg.det(linear)) > 1e-12 else linear
    normals = normalized(np.asarray(normals, dtype=np.float64) @ normal_matrix.T)
    if np.linalg.det(linear) < 0:
        # A mirroring node flips the winding; restore it so faces keep facing outwards.
        faces = faces[:, ::-1]

    uvs = part.uvs
    if uvs is None or len(uvs) != len(vertices):
        uvs = np.zeros((len(vertices), 2))
    return vertices.astype(np.float32), normals, np.asarray(uvs, dtype=np.float32), faces
