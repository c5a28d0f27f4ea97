"""A model's way to its sprites as library functions: a loaded model rendered into a sprite set
in memory, a sprite set written into an output folder whole or not at all, and the hashes in
the manifest that tell whether an earlier output still stands."""

from __future__ import annotations

import dataclasses
import hashlib
import json
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any

import numpy as np
import numpy.typing as npt

from ._version import __version__
from .atlas import DEFAULT_PAGE_SIZE, pack
from .checks import (
    NON_NEGATIVE,
    POSITIVE,
    Each,
    Flag,
    Instance,
    OrNone,
    Rule,
    SettingError,
    WholeNumber,
    check_fields,
    shown,
)
from .config import ALL_MATERIALS, Config
from .errors import ModelError
from .export import with_atlas, write_atlas
from .footprint import (
    Footprint,
    check_quarter_turns,
    draw_order,
    footprint_size_problem,
    tile_centre,
    tile_models,
    view_tile,
)
from .frames import MAX_FRAMES, Frame, FramePlan, Frames, file_part, fps_problem
from .lights import DEFAULT_LIGHTS
from .loader import MAX_TRIANGLES, TRIANGLE_BOUND, UP_AXES
from .model import Material, Model
from .output import Staging, complete_output, output_lock, output_name_problem, write_sprites
from .palette import gaps_note
from .render import (
    DITHER,
    ModuleMaterials,
    Renderer,
    RendererCache,
    RenderSettings,
    view_angles,
)
from .sizing import MODULE_LIMIT, check_sizes, upt_for_size
from .surfaces import palette_report

# The settings' bounds, which the command line's options share.
MAX_VIEWS = 360
VIEW_COUNT = WholeNumber(1, MAX_VIEWS)
SIDE = WholeNumber(1, MODULE_LIMIT)  # pixels a side of a sprite or an atlas page
FRAME_COUNT = WholeNumber(1, MAX_FRAMES)
# Zoom levels name their sprites by this many significant digits (format "g").
ZOOM_DIGITS = 6


def zoom_label(zoom: float) -> str:
    """What a sprite's file name calls its zoom level."""
    return f"{zoom:.{ZOOM_DIGITS}g}"


def zoom_names_problem(zooms: Sequence[float]) -> str | None:
    """Why the zoom levels cannot all name their own sprites, or None: two that are equal or
    that agree in their first ZOOM_DIGITS digits would write the same files."""
    seen: dict[str, float] = {}
    for zoom in zooms:
        label = zoom_label(zoom)
        if label in seen:
            return (f"zoom levels {seen[label]} and {zoom} would both name sprites _z{label}; "
                    f"levels must differ in their first {ZOOM_DIGITS} significant digits")
        seen[label] = zoom
    return None


def _footprint_problem(settings: SpriteSettings) -> str | None:
    if settings.footprint is None:
        return None
    try:
        check_quarter_turns(view_angles(settings.views))
    except ValueError as error:
        return str(error)
    return footprint_size_problem(settings.footprint)


def formats_problem(names: Sequence[str]) -> str | None:
    """Why the atlas metadata formats cannot be written, or None: one is unknown."""
    from .export import EXPORTERS  # only for runs that ask for metadata

    unknown = [name for name in names if name not in EXPORTERS]
    if unknown:
        return f"unknown format {shown(unknown[0])}; choose from {', '.join(EXPORTERS)}"
    return None


def _exports_problem(settings: SpriteSettings) -> str | None:
    if not settings.exports:
        return None
    if not settings.atlas:
        return "the metadata describes atlas pages: set atlas too"
    return formats_problem(settings.exports)


def _frames_problem(settings: SpriteSettings) -> str | None:
    if settings.frames is not None and settings.fps is not None:
        return "give frames or fps, not both"
    if settings.frames is not None and settings.sequence:
        return "does not go with a sequence: its files are its frames"
    return None


# What each field of SpriteSettings may hold, in the order they are checked.
FIELD_RULES: dict[str, Rule] = dict(
    views=VIEW_COUNT, upt=POSITIVE, size=OrNone(SIDE), dither=DITHER, stability=NON_NEGATIVE,
    silhouette=Flag(), up=UP_AXES, config=Instance(Config), allow_large=Flag(), strict=Flag(),
    max_triangles=TRIANGLE_BOUND, zooms=Each(POSITIVE), footprint=OrNone(Instance(Footprint)),
    atlas=Flag(), atlas_size=SIDE, exports=Each(Instance(str)), loop=Flag(),
    animations=Each(Instance(str)),
    sequence=Flag(), frames=OrNone(FRAME_COUNT), fps=OrNone(POSITIVE),
)
# Checks of fields together, once each field is right by itself.
COMBINED_RULES: dict[str, Callable[[SpriteSettings], str | None]] = dict(
    zooms=lambda settings: zoom_names_problem(settings.zooms), footprint=_footprint_problem,
    exports=_exports_problem, frames=_frames_problem,
    fps=lambda settings: None if settings.fps is None else fps_problem(settings.fps),
)


def check_settings(settings: SpriteSettings) -> None:
    """Raises SettingError (a UsageError) for the first field that cannot be."""
    check_fields(settings, FIELD_RULES)
    for name, combined in COMBINED_RULES.items():
        problem = combined(settings)
        if problem is not None:
            raise SettingError(name, problem)


@dataclass(frozen=True)
class SpriteSettings:
    """All that decides a model's sprites besides the model itself. Every field is checked
    when the settings are made: SettingError (a UsageError) names the first that cannot be."""

    views: int = 4
    upt: float = 1.0
    size: int | None = None  # pixels: the units per tile are chosen for each model instead
    dither: str = "none"
    stability: float = 0.0
    silhouette: bool = False
    up: str = "auto"
    config: Config = field(default_factory=Config)
    allow_large: bool = False  # sprites up to the module's limit instead of SPRITE_LIMIT
    strict: bool = False  # a warning is the model's error
    max_triangles: int = MAX_TRIANGLES  # larger models are refused before they are decoded
    # Zoom levels, each z times the pixels per tile of `upt` (or `size`); empty: zoom 1 only,
    # and the manifest's entries carry no zoom.
    zooms: tuple[float, ...] = ()
    footprint: Footprint | None = None  # one sprite per tile of the footprint and view
    atlas: bool = False  # the sprites also packed into atlas pages
    atlas_size: int = DEFAULT_PAGE_SIZE
    exports: tuple[str, ...] = ()  # metadata formats written beside the atlas pages
    loop: bool = True  # the metadata's animations play without end, else once
    # Frames: glTF animations by name ("all": every one), or the name of a sequence of files.
    animations: tuple[str, ...] = ()
    sequence: bool = False
    frames: int | None = None  # per animation (frames.DEFAULT_FRAMES when fps is None too)
    fps: float | None = None

    def __post_init__(self) -> None:
        check_settings(self)

    @property
    def sprite_count(self) -> int:
        """How many sprites a model gets, each a rendered view: every view at every zoom
        level of every tile."""
        tiles = self.footprint.width * self.footprint.length if self.footprint else 1
        return self.views * max(1, len(self.zooms)) * tiles

    def digest(self, materials: Iterable[str]) -> str:
        """A hash of what decides the sprites of a model with the given material names: the
        tool's version, the views, the scale, dithering, stability, silhouette, up axis, the
        light rig and the configured overrides that reach those materials. `allow_large`,
        `strict` and `max_triangles` only decide whether a model is rendered at all. Zoom
        levels, a footprint and the atlas count only when they are asked for, so that the hash
        of a plain run stays what it was."""
        names = sorted({ALL_MATERIALS, *materials} & set(self.config.materials))
        decisive = dict(
            version=__version__, views=self.views,
            scale=dict(size=self.size) if self.size else dict(upt=self.upt),
            dither=self.dither, stability=self.stability, silhouette=self.silhouette,
            up=self.up,
            lights=[dataclasses.asdict(light) for light in self.config.lights or DEFAULT_LIGHTS],
            materials={name: self.config.materials[name] for name in names},
        )
        if self.zooms:
            decisive["zooms"] = list(self.zooms)
        if self.footprint:
            decisive["footprint"] = [self.footprint.width, self.footprint.length]
        if self.atlas:
            atlas: dict[str, Any] = dict(size=self.atlas_size, exports=list(self.exports))
            if not self.loop:  # only then, so that the hash of a looping run stays as it was
                atlas["loop"] = False
            decisive["atlas"] = atlas
        if self.animations:
            decisive["frames"] = dict(animations=list(self.animations), sequence=self.sequence,
                                      frames=self.frames, fps=self.fps)
        return hashlib.sha256(json.dumps(decisive, sort_keys=True).encode()).hexdigest()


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

@dataclass(frozen=True)
class Placement:
    """A view's sprite size and its offsets from the projected origin, in pixels."""

    width: int
    height: int
    x_offset: int
    y_offset: int


@dataclass(frozen=True)
class SpriteKey:
    """What one sprite of a model shows: a view, at a zoom level (None: the run has none, zoom
    1), of a tile (None: the run has no footprint) given on the view's ground, which is the
    model's tile `part` turned with the view."""

    view: int
    angle: float
    zoom: float | None = None
    tile: tuple[int, int] | None = None
    part: tuple[int, int] | None = None


def sprite_keys(settings: SpriteSettings) -> list[SpriteKey]:
    """A model's sprites in manifest order: by zoom level, then view, then a view's tiles back
    to front (the order an isometric engine draws them)."""
    footprint = settings.footprint
    parts = ([(a, b) for a in range(footprint.width) for b in range(footprint.length)]
             if footprint else [])
    keys = []
    for zoom in settings.zooms or (None,):
        for view, angle in enumerate(view_angles(settings.views)):
            if footprint is None:
                keys.append(SpriteKey(view, angle, zoom))
                continue
            tiles = [view_tile(part, footprint, angle) for part in parts]
            keys += [SpriteKey(view, angle, zoom, tiles[k], parts[k]) for k in draw_order(tiles)]
    return keys


def sprite_file_names(name: str, settings: SpriteSettings) -> tuple[list[str], str]:
    """The file names of a model's sprites, one per sprite key, and of its contact sheet, made
    from what the manifest calls the model (its file name, whose stem they take): the view,
    then the zoom level and tile when the run has them."""
    stem = PurePath(name).stem
    digits = len(str(settings.views - 1))
    files = [f"{stem}_{key.view:0{digits}d}{_suffix(key)}.png" for key in sprite_keys(settings)]
    return files, f"{stem}_sheet.png"


def _suffix(key: SpriteKey) -> str:
    """A sprite's file name after its view: its zoom level and tile, when the run has them."""
    suffix = ""
    if key.zoom is not None:
        suffix += f"_z{zoom_label(key.zoom)}"
    if key.tile is not None:
        suffix += f"_t{key.tile[0]}_{key.tile[1]}"
    return suffix


def frame_sprite_keys(settings: SpriteSettings, plan: FramePlan,
                      frames: Sequence[Frame]) -> list[tuple[Frame, SpriteKey]]:
    """The sprites of frames in manifest order, which is the contact sheet's: animation by
    animation, each zoom level's views in turn, and for each view its frames (each frame's
    tiles back to front)."""
    by_view: dict[tuple[float | None, int], list[SpriteKey]] = {}
    for key in sprite_keys(settings):
        by_view.setdefault((key.zoom, key.view), []).append(key)
    return [(frame, key) for animation, _ in plan.durations for keys in by_view.values()
            for frame in frames if frame.animation == animation for key in keys]


def frame_file_names(name: str, settings: SpriteSettings, plan: FramePlan,
                     keys: Sequence[tuple[Frame, SpriteKey]]) -> list[str]:
    """The file names of sprites of frames: <stem>_<animation>_f<frame>_v<view>, then the
    zoom level and tile when the run has them; the animation's name in plain characters."""
    stem = PurePath(name).stem
    parts = _file_parts([animation for animation, _ in plan.durations])
    frame_digits = len(str(max(frame.index for frame in plan.frames)))
    view_digits = len(str(settings.views - 1))
    return [f"{stem}_{parts[frame.animation]}_f{frame.index:0{frame_digits}d}"
            f"_v{key.view:0{view_digits}d}{_suffix(key)}.png" for frame, key in keys]


def _file_parts(animations: list[str]) -> dict[str, str]:
    """Each animation's part of its sprites' file names: plain characters, unique."""
    parts: dict[str, str] = {}
    for animation in animations:
        part, number = file_part(animation), 1
        while part in parts.values():
            part, number = f"{file_part(animation)}-{number}", number + 1
        parts[animation] = part
    return parts


def sprite_manifest(name: str, settings: SpriteSettings, upt: float, materials: list[str],
                    input_hash: str | None, placements: list[Placement],
                    model_path: str | None = None,
                    warnings: Sequence[str] = (), plan: FramePlan | None = None,
                    frames: Sequence[Frame] | None = None,
                    palette_gaps: Sequence[dict[str, Any]] = ()) -> dict[str, Any]:
    """A model's `sprites.json`: what decided its sprites, and each sprite's file, view,
    angle, zoom level and tile (when the run has them), size and offsets (`placements`, in
    the order of `sprite_keys`), with the atlas when the settings ask for one. `materials`
    are the names of the model's materials, sorted; `model_path` where the model file is, as
    seen from the output folder; `warnings` those it was made with (recorded so that a run
    that skips it can tell them again); `palette_gaps` the colours of the model that the
    palette cannot show (`surfaces.palette_report`). Raises ModelError when a sprite is
    larger than an atlas page. With a `plan` of frames, the sprites are those of its
    `frames` (by default all; the atlas is made for all only) in `frame_sprite_keys` order,
    each with its animation, frame and time."""
    files, sheet = sprite_file_names(name, settings)
    keyed: list[tuple[Frame | None, SpriteKey]] = [(None, key) for key in sprite_keys(settings)]
    if plan is not None:
        frame_keys = frame_sprite_keys(settings, plan, plan.frames if frames is None else frames)
        files, keyed = frame_file_names(name, settings, plan, frame_keys), list(frame_keys)
    manifest: dict[str, Any] = dict(model=name)
    if model_path is not None:
        manifest["model_path"] = model_path
    manifest.update(upt=upt, views=settings.views, dither=settings.dither,
                    stability=settings.stability, silhouette=settings.silhouette,
                    materials=materials)
    if settings.zooms:
        manifest["zooms"] = list(settings.zooms)
    if settings.footprint:
        manifest["footprint"] = [settings.footprint.width, settings.footprint.length]
    if input_hash is not None:
        manifest["input_hash"] = input_hash
    manifest["settings_hash"] = settings.digest(materials)
    manifest["contact_sheet"] = sheet
    if plan is not None:
        manifest["animations"] = [
            dict(name=animation, frames=sum(f.animation == animation for f in plan.frames),
                 duration=duration) for animation, duration in plan.durations]
    manifest["sprites"] = [_sprite_entry(file, key, p, settings.footprint, frame)
                           for file, (frame, key), p in zip(files, keyed, placements, strict=True)]
    if warnings:
        manifest["warnings"] = list(warnings)
    manifest["palette_gaps"] = [dict(gap) for gap in palette_gaps]
    if settings.atlas and (plan is None or frames is None or len(frames) == len(plan.frames)):
        layout = pack([(p.width, p.height) for p in placements], settings.atlas_size,
                      names=files)
        manifest = with_atlas(manifest, layout, settings.atlas_size, settings.exports,
                              settings.loop)
    return manifest


def _sprite_entry(file: str, key: SpriteKey, placement: Placement,
                  footprint: Footprint | None, frame: Frame | None = None) -> dict[str, Any]:
    """A sprite's entry in the manifest; a tile's also holds its offsets from the centre of
    its own tile ("tile_offset"), for an engine that places sprites tile by tile, and a
    frame's its animation, frame and time."""
    entry: dict[str, Any] = dict(file=file, view=key.view, angle=key.angle)
    if frame is not None:
        entry.update(animation=frame.animation, frame=frame.index, time=frame.time)
    if key.zoom is not None:
        entry["zoom"] = key.zoom
    if key.tile is not None:
        entry["tile"] = list(key.tile)
    entry.update(width=placement.width, height=placement.height,
                 x_offset=placement.x_offset, y_offset=placement.y_offset)
    if key.tile is not None and footprint is not None:
        x, y = tile_centre(key.tile, footprint, key.angle, key.zoom or 1)
        entry["tile_offset"] = [placement.x_offset - x, placement.y_offset - y]
    return entry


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
                      on_view: Callable[[], Any] | None = None, frames: Frames | None = None,
                      share: tuple[int, int] = (0, 1),
                      frame_sizes: FrameSizes | None = None) -> SpriteSet:
    """Renders every view of `model` (left unchanged: the configuration applies to a copy).
    `name` is what the manifest calls the model (its file name; the sprite files take its
    stem), `label` how errors name it, `input_hash` the hash of the files it was loaded from
    (`ModelFiles.digest`) and `model_path` the model file's path as seen from the output
    folder, recorded so that a later run can tell the output is up to date and whose it is.
    Whatever keeps the model from becoming sprites raises a one-line ModelError, and so does
    a warning when `settings.strict` is set (before rendering, or after it for views that
    show nothing). The warnings are recorded in the manifest. With `frames`, the sprites of
    every frame are rendered, all at one scale; `share` (part, parts) renders only that part
    of the frames (see `joined_sprite_sets`), and `frame_sizes`, found for all frames
    already (see `frame_sizes`), spares it loading the frames of the other parts."""
    name = name or model.name
    label = label or name
    if frames is not None:
        return _render_frames(frames, settings, name, label, input_hash, model_path,
                              renderers, on_view, share, frame_sizes)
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

    placements = [Placement(int(result["width"]), int(result["height"]),
                            int(result["x_offset"]), int(result["y_offset"]))
                  for result in results]
    materials = sorted({m.name for m in configured.materials})
    gaps, gap_share = palette_report(configured)
    try:
        manifest = sprite_manifest(name, settings, upt, materials, input_hash, placements,
                                   model_path, warnings, palette_gaps=gaps)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    images = [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in results]
    notes = [*configured.notes, *gaps_note(gaps, gap_share)]
    return SpriteSet(images, manifest, warnings, notes)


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


def _render_frames(frames: Frames, settings: SpriteSettings, name: str, label: str,
                   input_hash: str | None, model_path: str | None,
                   renderers: RendererCache | None, on_view: Callable[[], Any] | None,
                   share: tuple[int, int], sizes: FrameSizes | None) -> SpriteSet:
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
    placements = [Placement(int(result["width"]), int(result["height"]),
                            int(result["x_offset"]), int(result["y_offset"]))
                  for result in results]
    # The colours of the share's first frame (a model in parts keeps its first part's).
    gaps, gap_share = palette_report(model_of(mine[0]))
    try:
        manifest = sprite_manifest(name, settings, upt, materials, input_hash, placements,
                                   model_path, warnings, frames.plan,
                                   None if share == (0, 1) else mine, gaps)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    images = [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in results]
    return SpriteSet(images, manifest, warnings, [*notes, *gaps_note(gaps, gap_share)])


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


def joined_sprite_sets(parts: list[SpriteSet], settings: SpriteSettings,
                       plan: FramePlan, label: str) -> SpriteSet:
    """The sprite set of a model whose frames were rendered in parts (see `share`), each
    checked already: its sprites in manifest order, and its manifest made for all of them
    (with the atlas, when one is asked for)."""
    first = parts[0].manifest
    by_file = {entry["file"]: (entry, image) for part in parts
               for entry, image in zip(part.manifest["sprites"], part.images, strict=True)}
    keys = frame_sprite_keys(settings, plan, plan.frames)
    ordered = [by_file[file] for file in frame_file_names(first["model"], settings, plan, keys)]
    placements = [Placement(e["width"], e["height"], e["x_offset"], e["y_offset"])
                  for e, _ in ordered]
    warnings = list(parts[0].warnings)
    _warn_of_empty_views([e["view"] for e, _ in ordered], [image for _, image in ordered],
                         settings, label, warnings)
    manifest = sprite_manifest(first["model"], settings, first["upt"], first["materials"],
                               first.get("input_hash"), placements, first.get("model_path"),
                               warnings, plan, palette_gaps=first["palette_gaps"])
    return SpriteSet([image for _, image in ordered], manifest, warnings, parts[0].notes)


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


def write_sprite_set(sprites: SpriteSet, target: Path) -> Path:
    """Writes the sprite set into the folder `target` (made inside its parent, the output
    folder), which appears only when it is complete and replaces only an earlier output of
    the same model; returns the contact sheet's path. Holds the output folder's lock while it
    writes. Raises ModelError when `target` cannot take the model's sprites, OSError when
    writing fails; either way nothing is left behind."""
    problem = output_name_problem(target.name)
    if problem is not None:
        raise ModelError(f"{target.name!r} cannot name an output folder ({problem})")
    target.parent.mkdir(parents=True, exist_ok=True)
    with output_lock(target.parent), Staging(target, sprites.model,
                                             sprites.model_path) as staging:
        write_sprites(staging.path, sprites.images, sprites.manifest)
        if "atlas" in sprites.manifest:
            write_atlas(staging.path, sprites.images, sprites.manifest)
        staging.commit()
    sheet: str = sprites.manifest["contact_sheet"]
    return target / sheet


def up_to_date(target: Path, model: str, input_hash: str, settings: SpriteSettings,
               model_path: str | None = None) -> dict[str, Any] | None:
    """The manifest of a complete earlier output of the model in `target` that was made from
    the same input (`input_hash`), from the model file at the same `model_path` (as seen
    from the output folder) and with the same settings, or None when the model must be
    rendered. An output whose manifest records no path (older versions wrote none) is
    rendered again when the model has one."""
    manifest = complete_output(target, model, model_path)
    if (manifest is None or manifest.get("input_hash") != input_hash
            or manifest.get("model_path") != model_path):
        return None
    if not _strings(manifest.get("materials")) or not _strings(manifest.get("warnings", [])):
        return None
    return (manifest if manifest.get("settings_hash") == settings.digest(manifest["materials"])
            else None)


def recorded_warnings(manifest: dict[str, Any]) -> list[str]:
    """The warnings an up-to-date output was made with."""
    warnings: list[str] = manifest.get("warnings", [])
    return warnings


def _strings(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)
