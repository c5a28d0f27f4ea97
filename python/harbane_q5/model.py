"""The renderer-ready form of a model: one triangle list with per-face materials."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from .colors import is_grey
from .palette import GENERAL_REGION, GREY_REGION, hue_kept_in_shade

# A light grey (sRGB #B3B3B3) for surfaces the file gives no colour (STL, PLY without colours)
# and for those whose colour is missing (a missing MTL file or texture, an undefined material).
DEFAULT_COLOR = (0.45, 0.45, 0.45)
DEFAULT_SPECULAR_COLOR = (0.15, 0.15, 0.15)
DEFAULT_SPECULAR_EXPONENT = 24.0


@dataclass
class Material:
    """One surface description; colours are linear RGB."""

    name: str
    color: tuple[float, float, float] = DEFAULT_COLOR
    texture: npt.NDArray[np.float32] | None = None  # (H, W, 3) linear, row 0 at v = 0
    flags: int = 0
    region: int | None = None  # None: GREY_REGION for grey surfaces, else GENERAL_REGION
    specular_color: tuple[float, float, float] = DEFAULT_SPECULAR_COLOR
    specular_exponent: float = DEFAULT_SPECULAR_EXPONENT
    ambient_color: tuple[float, float, float] = (0.0, 0.0, 0.0)
    mesh_flags: int = 0  # MESH_MASK / MESH_GHOST: the faces go into a separate mesh
    double_sided: bool = False  # both sides are shaded as seen from the front
    unlit: bool = False  # shown in its colour as it is, without shading
    # A textured material cut along its texels draws one class of them: 0 the greys, 1 the
    # coloured ones (None: its texels are not told apart).
    texel_class: int | None = None

    def module_region(self) -> int:
        """The colour region the module gets: the configured one, else the greys for grey
        surfaces (whose darks would otherwise become the general region's darkest entry, a
        dark red) and the general colours for all others."""
        if self.region is not None:
            return self.region
        if self.texel_class is not None:
            return GREY_REGION if self.texel_class == 0 else GENERAL_REGION
        colors = self.texture if self.texture is not None else self.color
        return GREY_REGION if is_grey(colors) else GENERAL_REGION

    def to_dict(self, unlit_light: float = 1.0) -> dict[str, Any]:
        """The material dictionary that `Context.add_mesh` takes. An unlit material's faces
        go to the module without normals (see `prepare.with_unlit_normals`), so that they
        receive `unlit_light` from the rig and nothing else; their colour is divided by it
        (unless the rig gives none) and they get no highlight and no ambient occlusion."""
        unlit = self.unlit and unlit_light > 0
        entry: dict[str, Any] = dict(
            flags=self.flags & ~q5.MATERIAL_HAS_TEXTURE | (q5.MATERIAL_NO_AO if unlit else 0),
            region=self.module_region(),
            specular_exponent=float(self.specular_exponent),
            specular_color=(0.0, 0.0, 0.0) if unlit else
            tuple(float(c) for c in self.specular_color),
            ambient_color=tuple(float(c) for c in self.ambient_color),
        )
        scale = 1.0 / unlit_light if unlit else 1.0
        if self.texture is not None:
            entry["flags"] |= q5.MATERIAL_HAS_TEXTURE
            entry["texture"] = self.texture if not unlit else self.texture * np.float32(scale)
        else:
            r, g, b = self.module_color(entry["region"])
            entry["color"] = (r * scale, g * scale, b * scale)
        return entry

    def module_color(self, region: int) -> tuple[float, float, float]:
        """The colour the module gets: a dark colour in the general region that the tool chose
        is lightened just enough that its shades keep their hue (not an unlit one: it has no
        shades)."""
        r, g, b = (float(c) for c in self.color)
        if self.region is None and region == GENERAL_REGION and not self.unlit:
            return hue_kept_in_shade((r, g, b))
        return r, g, b


@dataclass
class Model:
    """Arrays in the dtypes and shapes `Context.add_mesh` checks, in scene space (y up)."""

    name: str
    vertices: npt.NDArray[np.float32]
    normals: npt.NDArray[np.float32]
    uvs: npt.NDArray[np.float32]
    faces: npt.NDArray[np.uint32]
    face_materials: npt.NDArray[np.uint32]
    materials: list[Material] = field(default_factory=list)
    # Problems met while loading that did not stop it, one line each (missing files, ...).
    warnings: list[str] = field(default_factory=list)
    # What the user should know about how the model is drawn, one line each; unlike
    # warnings, never a reason to fail.
    notes: list[str] = field(default_factory=list)

    def submeshes(self) -> list[tuple[int, Model]]:
        """The model split by mesh flags, each part holding only the vertices and materials it
        uses (unused vertices would still widen the renderer's scene bounds). A model that
        is one such part already is returned as it is, without copies."""
        flags = np.array([m.mesh_flags for m in self.materials], dtype=np.int64)
        face_flags = flags[self.face_materials] if len(self.faces) else np.zeros(0, np.int64)
        distinct = sorted(set(face_flags.tolist()))
        if len(distinct) == 1 and self._uses_everything():
            return [(distinct[0], self)]
        parts = []
        for flag in distinct:
            selected = face_flags == flag
            faces = self.faces[selected]
            # The used vertices in order and each one's new index (np.unique's, without a sort).
            used = np.zeros(len(self.vertices), bool)
            used[faces.reshape(-1)] = True
            used_vertices = np.flatnonzero(used)
            vertex_index = (np.cumsum(used) - 1)[faces]
            used_materials, material_index = np.unique(
                self.face_materials[selected], return_inverse=True
            )
            parts.append((flag, Model(
                self.name,
                # np.take gathers rows several times as fast as indexing does.
                np.take(self.vertices, used_vertices, axis=0),
                np.take(self.normals, used_vertices, axis=0),
                np.take(self.uvs, used_vertices, axis=0),
                vertex_index.reshape(-1, 3).astype(np.uint32),
                material_index.astype(np.uint32),
                [self.materials[i] for i in used_materials],
            )))
        return parts

    def _uses_everything(self) -> bool:
        """Whether every vertex and every material is used by a face."""
        used = np.zeros(len(self.vertices), bool)
        used[self.faces.reshape(-1)] = True
        materials = np.zeros(len(self.materials), bool)
        materials[self.face_materials] = True
        return bool(used.all() and materials.all())


def merge(name: str, parts: list[Model], materials: list[Material] | None = None) -> Model:
    """One model from several, with face indices rebased. Given `materials`, the parts' face
    materials already index that shared table; otherwise each part brings its own list and
    the lists are joined."""
    vertex_base = np.cumsum([0] + [len(p.vertices) for p in parts])
    if materials is None:
        material_base = np.cumsum([0] + [len(p.materials) for p in parts])
        materials = [m for p in parts for m in p.materials]
    else:
        material_base = np.zeros(len(parts) + 1, np.int64)
    return Model(
        name,
        np.concatenate([p.vertices for p in parts]).astype(np.float32).reshape(-1, 3),
        np.concatenate([p.normals for p in parts]).astype(np.float32).reshape(-1, 3),
        np.concatenate([p.uvs for p in parts]).astype(np.float32).reshape(-1, 2),
        np.concatenate([p.faces + vertex_base[i] for i, p in enumerate(parts)])
        .astype(np.uint32).reshape(-1, 3),
        np.concatenate([p.face_materials + material_base[i] for i, p in enumerate(parts)])
        .astype(np.uint32),
        materials,
    )
