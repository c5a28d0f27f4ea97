"""A loaded model rendered into a sprite set in memory: the images and their manifest."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..formats.frames import Frame, FramePlan, Frames
from ..lights import DEFAULT_LIGHTS
from ..model import Material, Model
from ..palette import gaps_note
from ..render.renderer import ModuleMaterials, Renderer, RendererCache, RenderSettings, view_angles
from ..render.sizing import check_sizes, upt_for_size
from ..surface.shown_colors import palette_report
from .footprint import tile_models
from .manifest import Placement, sprite_manifest
from .names import frame_sprite_keys, sprite_keys
from .settings import SpriteSettings


@dataclass
class Rendered:
    """A model's sprites as rendering leaves them, in plain values that name no file: the
    images (index 0 transparent) in manifest order (`sprite_keys`, or `frame_sprite_keys` for
    frames), each image's placement, and what the manifest records of the model. What a
    worker sends back; the client names the files and makes the manifest (`sprite_set`)."""

    images: list[npt.NDArray[np.uint8]]
    placements: list[Placement]
    upt: float
    materials: list[str]  # sorted, distinct
    # Problems that did not stop the model, one line each.
    warnings: list[str] = field(default_factory=list)
    # How the model was drawn, where the user might not expect it, one line each.
    notes: list[str] = field(default_factory=list)
    palette_gaps: list[dict[str, Any]] = field(default_factory=list)


@dataclass
class SpriteSet:
    """One model's sprites in memory: palette images (index 0 transparent) and the manifest
    (`sprites.json`), whose `sprites` entries name each image's file and hold its offsets."""

    images: list[npt.NDArray[np.uint8]]
    manifest: dict[str, Any]
    # Problems that did not stop the model, one line each.
    warnings: list[str] = field(default_factory=list)
    # How the model was drawn, where the user might not expect it, one line each.
    notes: list[str] = field(default_factory=list)

    @property
    def model(self) -> str:
        """What the manifest calls the model: its file name."""
        name: str = self.manifest["model"]
        return name

    @property
    def materials(self) -> list[str]:
        names: list[str] = self.manifest["materials"]
        return names


    @property
    def model_path(self) -> str | None:
        """Where the model file is, as seen from the output folder, when it came from one."""
        path: str | None = self.manifest.get("model_path")
        return path


def size_guard(settings: SpriteSettings) -> Callable[[Model], None] | None:
    """The size check of every zoom level at the set units per tile, for the loader to run
    on a model's faces before it cuts them along texels (a model too large to render is
    refused in a moment rather than after minutes of cutting). None with --size: the scale
    is found from the model as it is drawn."""
    if settings.size:
        return None
    angles = view_angles(settings.views)

    def guard(model: Model) -> None:
        for zoom in sorted(settings.zooms or (1,)):
            check_sizes(model, angles, settings.upt, settings.allow_large, zoom)

    return guard


def render_sprite_set(model: Model, settings: SpriteSettings, *, name: str | None = None,
                      label: str | None = None, input_hash: str | None = None,
                      model_path: str | None = None, renderers: RendererCache | None = None,
                      on_view: Callable[[], Any] | None = None, frames: Frames | None = None
                      ) -> SpriteSet:
    """Renders every view of `model` (left unchanged: the configuration applies to a copy).
    `name` is what the manifest calls the model (its file name; the sprite files take its
    stem), `label` how errors name it, `input_hash` the hash of the files it was loaded from
    (`ModelFiles.digest`) and `model_path` the model file's path as seen from the output
    folder, recorded so that a later run can tell the output is up to date and whose it is.
    Whatever keeps the model from becoming sprites raises a one-line ModelError, and so does
    a warning when `settings.strict` is set (before rendering, or after it for views that
    show nothing). The warnings are recorded in the manifest. With `frames`, the sprites of
    every frame are rendered, all at one scale."""
    name = name or model.name
    label = label or name
    rendered = render_sprites(model, settings, label=label, renderers=renderers,
                              on_view=on_view, frames=frames)
    try:
        return sprite_set(rendered, settings, name, input_hash=input_hash,
                          model_path=model_path, plan=frames.plan if frames is not None else None)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None


def render_sprites(model: Model, settings: SpriteSettings, *, label: str,
                   renderers: RendererCache | None = None,
                   on_view: Callable[[], Any] | None = None, frames: Frames | None = None,
                   share: tuple[int, int] = (0, 1),
                   frame_sizes: FrameSizes | None = None) -> Rendered:
    """The sprites of `model` (see `render_sprite_set`) as plain values. With `frames`,
    `share` (part, parts) renders only that part of the frames (see `joined_sprites`), and
    `frame_sizes`, found for all frames already (see `frame_sizes`), spares it loading the
    frames of the other parts."""
    if frames is not None:
        return _render_frames(frames, settings, label, renderers, on_view, share, frame_sizes)
    configured = dataclasses.replace(
        model, materials=[dataclasses.replace(m) for m in model.materials])
    settings.config.apply(configured)
    angles = view_angles(settings.views)
    upt = upt_for_size(configured, angles, settings.size) if settings.size else settings.upt
    zooms = settings.zooms or (1,)
    try:
        # Every zoom level must fit the bounds; the smallest warns of tiny sprites.
        checks = [check_sizes(configured, angles, upt, settings.allow_large, zoom)
                  for zoom in sorted(zooms)]
        sizes = checks[0]
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    warnings = [*configured.warnings, *sizes.warnings]
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    by_zoom = _renderers(renderers or RendererCache(), settings, upt)
    try:
        rendered = _rendered(configured, settings, upt, by_zoom, on_view)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    keys = sprite_keys(settings)
    results = [rendered[key.part, key.zoom or 1][key.view] for key in keys]
    # A sprite too small to show anything has had its warning already.
    if not sizes.warnings:
        _warn_of_empty_views([key.view for key in keys], [r["pixels"] for r in results],
                             settings, label, warnings)
    gaps, gap_share = palette_report(configured)
    return Rendered(_images(results), _placements(results), upt,
                    sorted({m.name for m in configured.materials}), warnings,
                    [*configured.notes, *gaps_note(gaps, gap_share)], gaps)


def sprite_set(rendered: Rendered, settings: SpriteSettings, name: str, *,
               input_hash: str | None = None, model_path: str | None = None,
               plan: FramePlan | None = None) -> SpriteSet:
    """The sprite set of a model's rendered sprites (all of them: of every frame of `plan`
    when it has one), with its manifest, which names the files. Raises ModelError when a
    sprite is larger than an atlas page."""
    manifest = sprite_manifest(name, settings, rendered.upt, rendered.materials, input_hash,
                               rendered.placements, model_path, rendered.warnings, plan,
                               palette_gaps=rendered.palette_gaps)
    return SpriteSet(rendered.images, manifest, rendered.warnings, rendered.notes)


def _images(results: Sequence[dict[str, Any]]) -> list[npt.NDArray[np.uint8]]:
    return [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in results]


def _placements(results: Sequence[dict[str, Any]]) -> list[Placement]:
    return [Placement(int(result["width"]), int(result["height"]),
                      int(result["x_offset"]), int(result["y_offset"])) for result in results]


def _renderers(cache: RendererCache, settings: SpriteSettings, upt: float
               ) -> dict[float, Renderer]:
    """The renderer of each zoom level."""
    return {zoom: cache.get(RenderSettings(
        upt / zoom, settings.dither, settings.stability, settings.silhouette,
        settings.config.lights or DEFAULT_LIGHTS)) for zoom in settings.zooms or (1,)}


def _rendered(model: Model, settings: SpriteSettings, upt: float,
              by_zoom: dict[float, Renderer], on_view: Callable[[], Any] | None,
              made: ModuleMaterials | None = None
              ) -> dict[tuple[tuple[int, int] | None, float], list[dict[str, Any]]]:
    """Each part (the model, or one tile's model at a time) in every view at every zoom."""
    angles = view_angles(settings.views)
    parts = (tile_models(model, settings.footprint, upt) if settings.footprint
             else iter([(None, model)]))
    rendered: dict[tuple[tuple[int, int] | None, float], list[dict[str, Any]]] = {}
    for part, part_model in parts:
        for zoom, renderer in by_zoom.items():
            rendered[part, zoom] = renderer.render(part_model, angles, on_view, made)
    return rendered


@dataclass(frozen=True)
class FrameSizes:
    """What all frames of a model decide together, before any is rendered: the units per
    tile, the frames' warnings and notes, and their materials' names."""

    upt: float
    warnings: tuple[str, ...]
    notes: tuple[str, ...]
    materials: tuple[str, ...]


def _configured_frames(frames: Frames, settings: SpriteSettings) -> Callable[[Frame], Model]:
    """The model of each frame with the configuration applied. Frames of a model share its
    materials: they are configured once per list of materials (kept here, so that their ids
    stay theirs)."""
    shared: dict[int, list[Material]] = {}

    def model_of(frame: Frame) -> Model:
        model = frames.model_of(frame)
        if id(model.materials) not in shared:
            configured = dataclasses.replace(
                model, materials=[dataclasses.replace(m) for m in model.materials])
            settings.config.apply(configured)
            shared[id(model.materials)] = configured.materials
        return dataclasses.replace(model, materials=shared[id(model.materials)])

    return model_of


def frame_sizes(frames: Frames, settings: SpriteSettings, label: str) -> FrameSizes:
    """The sizes of all frames, as rendering any part of them finds them (see
    `render_sprite_set`); a frame too large is a ModelError naming the model."""
    try:
        return _frame_sizes(frames, settings, _configured_frames(frames, settings))
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None


def _render_frames(frames: Frames, settings: SpriteSettings, label: str,
                   renderers: RendererCache | None, on_view: Callable[[], Any] | None,
                   share: tuple[int, int], sizes: FrameSizes | None) -> Rendered:
    """Renders the sprites of each frame of `share`, all frames at one scale: with --size the
    largest view of any frame has the size, and the size guard looks at every frame."""
    model_of = _configured_frames(frames, settings)
    # Made into the module's dictionaries once for all frames.
    made = ModuleMaterials()
    sizes = sizes or frame_sizes(frames, settings, label)
    upt, materials = sizes.upt, list(sizes.materials)
    warnings, notes = list(sizes.warnings), list(sizes.notes)
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    by_zoom = _renderers(renderers or RendererCache(), settings, upt)
    mine = frames.plan.share(*share)
    rendered: dict[tuple[Frame, tuple[tuple[int, int] | None, float]],
                   list[dict[str, Any]]] = {}
    for frame in mine:
        try:
            by_part = _rendered(model_of(frame), settings, upt, by_zoom, on_view, made)
        except ModelError as error:
            raise ModelError(f"{label}: {frame.animation} frame {frame.index}: {error}") from None
        rendered.update(((frame, part), views) for part, views in by_part.items())
    keyed = frame_sprite_keys(settings, frames.plan, mine)
    results = [rendered[frame, (key.part, key.zoom or 1)][key.view] for frame, key in keyed]
    if share == (0, 1):  # otherwise, once the parts are joined
        _warn_of_empty_views([key.view for _, key in keyed], [r["pixels"] for r in results],
                             settings, label, warnings)
    # The colours of the share's first frame (a model in parts keeps its first part's).
    gaps, gap_share = palette_report(model_of(mine[0]))
    return Rendered(_images(results), _placements(results), upt, materials, warnings,
                    [*notes, *gaps_note(gaps, gap_share)], gaps)


def _frame_sizes(frames: Frames, settings: SpriteSettings, model_of: Callable[[Frame], Model]
                 ) -> FrameSizes:
    """The units per tile of all frames; the frames' warnings (the size warning of the frame
    whose sprites are largest, at the smallest zoom level: frames are too small to show only
    when all of them are) and notes; their material names.
    Refuses, naming the frame, one whose sprites would be too large at any zoom level."""
    angles = view_angles(settings.views)
    upt = settings.upt
    if settings.size:
        upt = max(upt_for_size(model_of(frame), angles, settings.size)
                  for frame in frames.plan.frames)
    zooms = sorted(settings.zooms or (1,))
    warnings: list[str] = []
    notes: list[str] = []
    materials: set[str] = set()
    largest = None
    for frame in frames.plan.frames:
        model = model_of(frame)
        try:
            sizes = [check_sizes(model, angles, upt, settings.allow_large, zoom)
                     for zoom in zooms][0]
        except ModelError as error:
            raise ModelError(f"{frame.animation} frame {frame.index}: {error}") from None
        warnings += model.warnings
        notes += model.notes
        materials |= {m.name for m in model.materials}
        if largest is None or sizes.sprite > largest.sprite:
            largest = sizes
    size_warnings = largest.warnings if largest is not None else ()
    return FrameSizes(upt, tuple(dict.fromkeys([*warnings, *size_warnings])),
                      tuple(dict.fromkeys(notes)), tuple(sorted(materials)))


def joined_sprites(parts: list[Rendered], settings: SpriteSettings, plan: FramePlan,
                   label: str) -> Rendered:
    """The sprites of a model whose frames were rendered in parts (see `share`; part k of
    `len(parts)` in place k), each checked already, in manifest order."""
    shares = [frame_sprite_keys(settings, plan, plan.share(number, len(parts)))
              for number in range(len(parts))]
    by_key = {keyed: (image, placement) for part, keys in zip(parts, shares, strict=True)
              for keyed, image, placement in zip(keys, part.images, part.placements,
                                                 strict=True)}
    keyed = frame_sprite_keys(settings, plan, plan.frames)
    ordered = [by_key[key] for key in keyed]
    first = parts[0]
    warnings = list(first.warnings)
    _warn_of_empty_views([key.view for _, key in keyed], [image for image, _ in ordered],
                         settings, label, warnings)
    return Rendered([image for image, _ in ordered], [placement for _, placement in ordered],
                    first.upt, first.materials, warnings, first.notes, first.palette_gaps)


def _warn_of_empty_views(views: Sequence[int], images: Sequence[npt.NDArray[Any]],
                         settings: SpriteSettings, label: str, warnings: list[str]) -> None:
    """Adds "no visible surface in views ..." to `warnings` for the views of which no sprite
    (of any frame, zoom level or tile: a tile may well be empty) shows a pixel; under --strict
    that is the model's error instead."""
    shown = {view for view, image in zip(views, images, strict=True) if np.any(image)}
    empty = sorted(set(views) - shown)
    if not empty:
        return
    warnings.append(f"no visible surface in {_views(empty)}")
    if settings.strict:
        raise ModelError(f"{label}: {warnings[-1]}")


def _views(numbers: list[int]) -> str:
    """Ascending view numbers in words, runs of three or more as ranges: "views 0..3, 5"."""
    runs: list[list[int]] = []
    for number in numbers:
        if runs and number == runs[-1][-1] + 1:
            runs[-1].append(number)
        else:
            runs.append([number])
    parts = [f"{run[0]}..{run[-1]}" if len(run) > 2 else ", ".join(map(str, run))
             for run in runs]
    return ("view " if len(numbers) == 1 else "views ") + ", ".join(parts)
