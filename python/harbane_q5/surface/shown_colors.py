"""The colours a model's surfaces show, sampled by area, and the palette's gaps among them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from ..colors import linear_to_srgb
from ..model import Material, Model
from ..palette import REGION_ENTRIES, palette_gaps

# A model's colours, as `palette_gaps` judges them: a face covering a whole texture samples
# it at this many points, a model at most at about MAX_COLOR_SAMPLES (a face at least once).
TEXTURE_SAMPLES = 4096
MAX_COLOR_SAMPLES = 1 << 18
R2_STEPS = (0.7548776662466927, 0.5698402909980532)
UV_REACH = float(1 << 24)
# Faces of these materials show no palette colour.
MASK_FLAGS = q5.MATERIAL_IS_MASK


@dataclass(frozen=True)
class SurfaceColors:
    """The colours a model's surface shows under a neutral light (base plus its own light),
    each with the surface area it stands for and the colour region it is drawn from."""

    srgb: npt.NDArray[np.uint8]
    area: npt.NDArray[np.float64]
    regions: npt.NDArray[np.int64]


def surface_colors(model: Model) -> SurfaceColors:
    """The colours of the faces drawn from the regions the tool chooses (not masks, ghosts,
    hidden or recolourable surfaces, whose colours the palette need not show): a flat
    material's colour over its faces' area, a texture's texels where its faces sample it,
    each sample standing for an equal part of its face's area (a face takes samples by the
    share of the texture its texture coordinates cover, TEXTURE_SAMPLES for all of it, within
    MAX_COLOR_SAMPLES for the model)."""
    corners = model.vertices[model.faces].astype(np.float64)
    areas = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0],
                                          corners[:, 2] - corners[:, 0]), axis=1)
    count = len(model.materials)
    # Faces grouped by material once: vertex colours make a material per colour.
    order = np.argsort(model.face_materials, kind="stable")
    starts = np.searchsorted(model.face_materials[order], np.arange(count + 1))
    area_of = np.bincount(model.face_materials, areas, minlength=count)
    shown = {index: region for index, material in enumerate(model.materials)
             if area_of[index] > 0 and (region := _drawn_region(material)) is not None}
    flat = [index for index in shown if model.materials[index].texture is None]
    linear = [np.array([np.add(model.materials[i].color, model.materials[i].ambient_color)
                        for i in flat]).reshape(-1, 3)]
    weights, regions = [area_of[flat]], [np.array([shown[i] for i in flat], np.int64)]
    for index, region in shown.items():
        material = model.materials[index]
        if material.texture is None:
            continue
        texels, texel_weights = _texel_samples(model, order[starts[index]:starts[index + 1]],
                                               material.texture, areas)
        linear.append(texels + np.asarray(material.ambient_color, np.float64))
        weights.append(texel_weights)
        regions.append(np.full(len(texels), region, np.int64))
    return SurfaceColors(np.round(linear_to_srgb(np.concatenate(linear))).astype(np.uint8),
                         np.concatenate(weights), np.concatenate(regions))


def _drawn_region(material: Material) -> int | None:
    """The region a material's colours are drawn from, when it is one the tool chooses and
    the material is seen."""
    if material.mesh_flags or material.flags & MASK_FLAGS:
        return None
    region = material.module_region()
    return region if region in REGION_ENTRIES else None


def _texel_samples(model: Model, faces: npt.NDArray[np.intp],
                   texture: npt.NDArray[np.float32], areas: npt.NDArray[np.float64]
                   ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The texels the faces show (linear) at points spread over each face, each with its
    part of the face's area; texels are found as the renderer finds them."""
    # Coordinates that are no numbers, or far beyond any texel a float tells apart, are
    # taken at the texture's corner.
    uvs = model.uvs[model.faces[faces]].astype(np.float64)  # (n, 3, 2)
    uvs[~(np.abs(uvs) <= UV_REACH)] = 0.0
    edges = uvs[:, 1:] - uvs[:, :1]
    uv_areas = 0.5 * np.abs(edges[:, 0, 0] * edges[:, 1, 1] - edges[:, 0, 1] * edges[:, 1, 0])
    wanted = np.minimum(uv_areas, 1.0) * TEXTURE_SAMPLES
    scale = min(1.0, MAX_COLOR_SAMPLES / max(float(wanted.sum()), 1.0))
    counts = np.maximum(1, np.ceil(wanted * scale)).astype(np.int64)
    face = np.repeat(np.arange(len(faces)), counts)
    step = np.arange(len(face)) - np.repeat(np.cumsum(counts) - counts, counts)
    # An R2 sequence of points in the unit square from the centroid on, folded into the
    # triangle (off its edges, where pieces cut along texels meet).
    a, b = (np.modf(1 / 3 + step * alpha)[0] for alpha in R2_STEPS)
    outside = a + b > 1
    a[outside], b[outside] = 1 - a[outside], 1 - b[outside]
    uv = uvs[face, 0] + a[:, None] * edges[face, 0] + b[:, None] * edges[face, 1]
    height, width = texture.shape[:2]
    columns = np.minimum((np.modf(uv[:, 0] - np.floor(uv[:, 0]))[0] * width).astype(np.intp),
                         width - 1)
    rows = np.minimum((np.modf(uv[:, 1] - np.floor(uv[:, 1]))[0] * height).astype(np.intp),
                      height - 1)
    weights = (areas[faces] / counts)[face]
    return texture[rows, columns].astype(np.float64), weights


def palette_report(model: Model) -> tuple[list[dict[str, Any]], float]:
    """The model's colours that the palette cannot show (see `palette.palette_gaps`): the
    largest gaps, and the share of its surface all gaps cover."""
    colors = surface_colors(model)
    return palette_gaps(colors.srgb, colors.area, colors.regions)
