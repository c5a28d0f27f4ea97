"""Textured faces cut along the texels' coverage and colour classes, so that a face draws
holes and each palette region where its texture has them."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..model import Material, Model
from . import texels
from .materials import MaterialTable
from .normals import normalized

# Cutting faces along texels may add at most this many triangles to a model; past it the
# texels are taken at half the resolution, again and again, until the cut fits.
MAX_CUT_TRIANGLES = 250_000


@dataclass(frozen=True)
class TexelCuts:
    """How `cut_by_texels` cut a model, found from its faces' texture coordinates alone, so
    that the same cut applies to the model in another pose (see `with_cuts`): the faces kept
    whole, each face's material, and the pieces cut from faces (the faces they come from,
    their materials and their corners' barycentric weights)."""

    keep: npt.NDArray[np.bool_]
    face_materials: npt.NDArray[Any]
    added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]]


def with_cuts(model: Model, cuts: TexelCuts) -> Model:
    """The model (with the materials the cut gave it) cut as `cuts` says."""
    return _with_pieces(model, cuts.keep, cuts.face_materials, cuts.added)


def texel_cuts(model: Model, table: MaterialTable) -> TexelCuts:
    """Where the model's textured faces are cut (see `cut_by_texels`); the copies of
    materials for further colour classes are added to the model's materials."""
    keep = np.ones(len(model.faces), bool)
    keep[np.isin(model.face_materials, sorted(table.hidden))] = False
    face_materials = model.face_materials.copy()
    added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]] = []
    budget = MAX_CUT_TRIANGLES
    for index, source in table.texel_sources.items():
        selected = np.flatnonzero((model.face_materials == index) & keep)
        if not len(selected):
            continue
        labels: npt.NDArray[np.integer] = source.labels()
        shown = np.unique(labels[labels != texels.HOLE])
        if len(shown) <= 1 and not (labels == texels.HOLE).any():
            _set_class(model.materials[index], shown)
            continue
        uvs = model.uvs[model.faces[selected]]
        result = texels.cut(uvs, labels, budget)
        while result is None:
            labels = texels.coarser(labels)
            table.notes.append(f"material {model.materials[index].name!r}: its texels are cut "
                               f"at {labels.shape[1]}x{labels.shape[0]}, to keep within "
                               f"{MAX_CUT_TRIANGLES} added triangles")
            result = texels.cut(uvs, labels, budget)
        face_labels, pieces = result
        budget -= len(pieces.faces)
        variants = _class_variants(model, index, face_labels, pieces.labels)
        whole = face_labels >= 0
        face_materials[selected[whole]] = variants[face_labels[whole]]
        keep[selected[face_labels < 0]] = False
        drawn = pieces.labels != texels.HOLE
        added.append((selected[pieces.faces[drawn]], variants[pieces.labels[drawn]],
                      pieces.barycentric[drawn]))
    return TexelCuts(keep, face_materials, added)


def _set_class(material: Material, shown: npt.NDArray[np.integer]) -> None:
    if len(shown) == 1:
        material.texel_class = int(shown[0])


def _class_variants(model: Model, index: int, face_labels: npt.NDArray[np.int64],
                    piece_labels: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """For each colour class, the index of the material drawing it: the material itself for
    the first class used, a copy for the other."""
    labels = np.r_[face_labels, piece_labels]
    used = np.unique(labels[labels >= 0]).tolist()
    variants = np.full(2, index, dtype=np.int64)
    original = model.materials[index]
    for number, label in enumerate(used):
        if number == 0:
            original.texel_class = label
            continue
        variants[label] = len(model.materials)
        model.materials.append(dataclasses.replace(original, texel_class=label))
    return variants


def _blend(values: npt.NDArray[Any], corners: npt.NDArray[Any],
           weights: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Per-vertex values at the corners of pieces: their faces' corner values weighted."""
    result: npt.NDArray[np.float64] = np.einsum(
        "nij,njd->nid", weights, values[corners].astype(np.float64))
    return result.reshape(-1, values.shape[1])


def _with_pieces(model: Model, keep: npt.NDArray[np.bool_], face_materials: npt.NDArray[Any],
                 added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                   npt.NDArray[np.float64]]]) -> Model:
    """The model's kept faces and the pieces cut from faces, each piece with three vertices
    of its own interpolated from its face's corners."""
    if keep.all() and not added:
        return dataclasses.replace(model, face_materials=face_materials.astype(np.uint32))
    faces: list[npt.NDArray[Any]] = [model.faces[keep]]
    materials: list[npt.NDArray[Any]] = [face_materials[keep]]
    vertices, normals, uvs = [model.vertices], [model.normals], [model.uvs]
    count = len(model.vertices)
    for source_faces, piece_materials, weights in added:
        corners = model.faces[source_faces]  # (n, 3)
        vertices.append(_blend(model.vertices, corners, weights).astype(np.float32))
        normals.append(normalized(_blend(model.normals, corners, weights)))
        uvs.append(_blend(model.uvs, corners, weights).astype(np.float32))
        faces.append(count + np.arange(3 * len(source_faces), dtype=np.int64).reshape(-1, 3))
        materials.append(piece_materials)
        count += 3 * len(source_faces)
    return dataclasses.replace(
        model, vertices=np.concatenate(vertices).astype(np.float32),
        normals=np.concatenate(normals).astype(np.float32),
        uvs=np.concatenate(uvs).astype(np.float32),
        faces=np.concatenate(faces).astype(np.uint32),
        face_materials=np.concatenate(materials).astype(np.uint32))
