"""Driving the native renderer: one Context per run, a model's views rendered in order."""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from ..checks import NON_NEGATIVE, POSITIVE, Choice, Each, Flag, Instance, Rule, check_fields
from ..errors import ModelError, first_line
from ..lights import DEFAULT_LIGHTS, Light, unlit_light
from ..model import Material, Model
from .camera import View, module_lights, module_model, view_matrix, views_at
from .prepare import (
    double_sided_faces,
    faces_seen_from_behind,
    with_normals_turned,
    with_unlit_normals,
)
from .sizing import box_corners, projected_boxes, shown_pixels, used_points

__all__ = ["DITHER_MODES", "RenderSettings", "Renderer", "RendererCache", "view_angles",
           "view_matrix"]

DITHER_MODES = {
    "none": q5.DITHER_NONE,
    "floyd-steinberg": q5.DITHER_FLOYD_STEINBERG,
    "bayer": q5.DITHER_BAYER,
    "blue-noise": q5.DITHER_BLUE_NOISE,
}

# Offsets are stored in 16 bits (the module returns the low 16 bits of the true ones).
OFFSET_MIN, OFFSET_MAX = -32768, 32767
OFFSET_WRAP = 1 << 16
# How far the renderer's corner of a view may lie from the estimate, in pixels.
OFFSET_SLACK = 1024


def true_offset(stored: int, estimate: float) -> int:
    """The offset whose low 16 bits the renderer returned. The sprite's corner lies within
    the view, which starts near the projected box's corner `estimate` and is at most the
    module's limit wide: of all candidates, one falls in the window starting a little before
    it."""
    low = math.floor(estimate) - OFFSET_SLACK
    return low + (stored - low) % OFFSET_WRAP


def view_angles(count: int) -> list[float]:
    """Equally spaced turns about the vertical axis, in degrees, starting at 0."""
    return [360.0 * i / count for i in range(count)]


@dataclass
class RenderSettings:
    """How a Renderer's Context renders: units per tile, dithering, stability, silhouettes
    and the light rig. Checked when made: SettingError (a UsageError) names a field that
    cannot be."""

    upt: float = 1.0
    dither: str = "none"
    stability: float = 0.0
    silhouette: bool = False
    lights: Sequence[Light] = DEFAULT_LIGHTS

    def __post_init__(self) -> None:
        check_fields(self, RENDER_RULES)


DITHER = Choice(tuple(DITHER_MODES))
RENDER_RULES: dict[str, Rule] = dict(
    upt=POSITIVE, dither=DITHER, stability=NON_NEGATIVE, silhouette=Flag(),
    lights=Each(Instance(Light)),
)


class Renderer:
    """One native Context for a run; models are rendered one after another on this thread
    (a Context must not be shared between threads). Whatever keeps a model from becoming
    sprites is raised as a ModelError with a one-line reason."""

    def __init__(self, settings: RenderSettings) -> None:
        self.settings = settings
        self.context = q5.Context(module_lights(settings.lights), DITHER_MODES[settings.dither],
                                  float(settings.stability), float(settings.upt))

    def render(self, model: Model, angles: Sequence[float],
               on_view: Callable[[], Any] | None = None,
               made: ModuleMaterials | None = None) -> list[dict[str, Any]]:
        """One result dictionary of the module per angle, in order. `made` keeps the module's
        dictionaries of materials from one call to the next, for models that share their
        materials (frames of one model: a large texture's takes seconds)."""
        context = self.context
        corners = box_corners(used_points(model)) if len(model.faces) else None
        model = with_unlit_normals(model)
        double_sided = double_sided_faces(model)
        level = unlit_light(self.settings.lights)
        made = made or ModuleMaterials()
        materials = {id(m): made.of(m, level) for m in model.materials}
        built = None
        context.begin_render()
        try:
            results = []
            for view in views_at(angles):
                # Double-sided faces are shaded from the side this view's camera sees: the
                # scene is built again whenever that changes the faces turned.
                turned = faces_seen_from_behind(double_sided, view)
                if built is None or not np.array_equal(turned, built):
                    if built is not None:
                        context.end_render()
                        context.begin_render()
                    self._build(with_normals_turned(model, turned), materials)
                    built = turned
                results.append(self._view(corners, view))
                if on_view is not None:
                    on_view()
            return results
        finally:
            context.end_render()

    def _build(self, model: Model, materials: dict[int, dict[str, Any]]) -> None:
        try:
            for mesh_flags, part in module_model(model).submeshes():
                self.context.add_mesh(
                    part.vertices, part.normals, part.uvs, part.faces, part.face_materials,
                    [materials[id(m)] for m in part.materials],
                    np.eye(3, dtype=np.float32), np.zeros(3, dtype=np.float32), mesh_flags,
                )
            self.context.finalize_render()
        except RuntimeError as error:
            raise ModelError(f"cannot render: {first_line(error)}") from error

    def _view(self, corners: npt.NDArray[np.float64] | None, view: View) -> dict[str, Any]:
        angle = view.angle
        box = None if corners is None else projected_boxes(corners, [view], self.settings.upt)[0]
        if box is not None:
            _check_placement(angle, *box[0], *box[1])
        method = (self.context.render_silhouette if self.settings.silhouette
                  else self.context.render_view)
        try:
            result: dict[str, Any] = dict(method(view.matrix))
        except RuntimeError as error:
            raise ModelError(f"cannot render the view at {angle:g} degrees: "
                             f"{first_line(error)}") from error
        if box is not None:
            x = true_offset(int(result["x_offset"]), box[0][0])
            y = true_offset(int(result["y_offset"]), box[0][1])
            _check_placement(angle, x, y, x, y)
        return result


class ModuleMaterials:
    """The module's dictionaries of materials under one light rig, each made once. The
    materials are kept with them: the ids they are found by stay theirs."""

    def __init__(self) -> None:
        self._made: dict[int, tuple[Material, dict[str, Any]]] = {}

    def of(self, material: Material, level: float) -> dict[str, Any]:
        if id(material) not in self._made:
            self._made[id(material)] = (material, material.to_dict(level))
        return self._made[id(material)][1]


class RendererCache:
    """The Renderers used last, by their settings: a Context is worth keeping from one model to
    the next, but with --size each model gets its own units per tile, and each Context keeps
    a pool of threads. Like a Renderer, for one thread."""

    SIZE = 4

    def __init__(self) -> None:
        self._renderers: OrderedDict[Hashable, Renderer] = OrderedDict()

    def get(self, settings: RenderSettings) -> Renderer:
        key = (settings.upt, settings.dither, settings.stability, settings.silhouette,
               tuple(settings.lights))
        renderer = self._renderers.pop(key, None) or Renderer(settings)
        self._renderers[key] = renderer
        while len(self._renderers) > self.SIZE:
            self._renderers.popitem(last=False)
        return renderer


def _check_placement(angle: float, left: float, top: float, right: float, bottom: float) -> None:
    """Refuses a view whose sprite offsets cannot be stored: given the projected box before
    rendering (when all of it lies beyond the range) or the true offsets after it."""
    if left > OFFSET_MAX or right < OFFSET_MIN or top > OFFSET_MAX or bottom < OFFSET_MIN:
        raise ModelError(
            f"the view at {angle:g} degrees lies at ({shown_pixels(left)}, "
            f"{shown_pixels(top)}) px from the model's origin, beyond the "
            f"{OFFSET_MIN}..{OFFSET_MAX} px that sprite offsets can hold; move the model "
            "nearer its origin or use a larger --upt")

