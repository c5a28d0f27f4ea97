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
from .config import ALL_MATERIALS, Config
from .errors import ModelError
from .frames import Frame, FramePlan, Frames, file_part
from .lights import DEFAULT_LIGHTS
from .loader import MAX_TRIANGLES
from .model import Material, Model
from .output import Staging, complete_output, output_lock, output_name_problem, write_sprites
from .render import RendererCache, RenderSettings, view_angles
from .sizing import check_sizes, upt_for_size


@dataclass(frozen=True)
class SpriteSettings:
    """All that decides a model's sprites besides the model itself."""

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
    # Frames: glTF animations by name ("all": every one), or the name of a sequence of files.
    animations: tuple[str, ...] = ()
    sequence: bool = False
    frames: int | None = None  # per animation (frames.DEFAULT_FRAMES when fps is None too)
    fps: float | None = None
    max_triangles: int = MAX_TRIANGLES  # larger models are refused before they are decoded

    def digest(self, materials: Iterable[str]) -> str:
        """A hash of what decides the sprites of a model with the given material names: the
        tool's version, the views, the scale, dithering, stability, silhouette, up axis, the
        light rig and the configured overrides that reach those materials. `allow_large`,
        `strict` and `max_triangles` only decide whether a model is rendered at all."""
        names = sorted({ALL_MATERIALS, *materials} & set(self.config.materials))
        decisive = dict(
            version=__version__, views=self.views,
            scale=dict(size=self.size) if self.size else dict(upt=self.upt),
            dither=self.dither, stability=self.stability, silhouette=self.silhouette,
            up=self.up,
            lights=[dataclasses.asdict(light) for light in self.config.lights or DEFAULT_LIGHTS],
            materials={name: self.config.materials[name] for name in names},
        )
        if self.animations:  # only then: the hashes of still sprites stay as they were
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


def sprite_file_names(name: str, views: int) -> tuple[list[str], str]:
    """The file names of a model's sprites, one per view, and of its contact sheet, made from
    what the manifest calls the model (its file name, whose stem they take)."""
    stem = PurePath(name).stem
    digits = len(str(views - 1))
    return [f"{stem}_{view:0{digits}d}.png" for view in range(views)], f"{stem}_sheet.png"


def sheet_order(plan: FramePlan, frames: Sequence[Frame], views: int) -> list[tuple[Frame, int]]:
    """The sprites of frames in the order of the manifest and the contact sheet's rows:
    animation by animation, each view's frames in turn."""
    order = {animation: rank for rank, (animation, _) in enumerate(plan.durations)}
    return sorted(((frame, view) for frame in frames for view in range(views)),
                  key=lambda item: (order[item[0].animation], item[1], item[0].index))


def sprite_manifest(name: str, settings: SpriteSettings, upt: float, materials: list[str],
                    input_hash: str | None, placements: list[Placement],
                    model_path: str | None = None,
                    warnings: Sequence[str] = (), plan: FramePlan | None = None,
                    frames: Sequence[Frame] | None = None) -> dict[str, Any]:
    """A model's `sprites.json`: what decided its sprites, and each view's file, angle, size
    and offsets. `materials` are the names of the model's materials, sorted; `model_path`
    where the model file is, as seen from the output folder; `warnings` those it was made
    with (recorded so that a run that skips it can tell them again). With a `plan` of
    frames, the sprites are those of each frame (of `frames`, by default all) and view, in
    `sheet_order`, with each one's animation, frame and time."""
    files, sheet = sprite_file_names(name, settings.views)
    manifest: dict[str, Any] = dict(model=name)
    if model_path is not None:
        manifest["model_path"] = model_path
    manifest.update(upt=upt, views=settings.views, dither=settings.dither,
                    stability=settings.stability, silhouette=settings.silhouette,
                    materials=materials)
    if input_hash is not None:
        manifest["input_hash"] = input_hash
    manifest["settings_hash"] = settings.digest(materials)
    manifest["contact_sheet"] = sheet
    if plan is not None:
        manifest.update(_frame_sprites(name, plan, plan.frames if frames is None else frames,
                                       placements, settings.views))
    else:
        manifest["sprites"] = [
            dict(file=file, view=view, angle=angle, width=p.width, height=p.height,
                 x_offset=p.x_offset, y_offset=p.y_offset)
            for view, (file, angle, p) in enumerate(zip(files, view_angles(settings.views),
                                                         placements, strict=True))
        ]
    if warnings:
        manifest["warnings"] = list(warnings)
    return manifest


def _frame_sprites(name: str, plan: FramePlan, frames: Sequence[Frame],
                   placements: list[Placement], views: int) -> dict[str, Any]:
    """The manifest's animations, and a sprite for each frame and view. File names are
    <stem>_<animation>_f<frame>_v<view>.png."""
    stem = PurePath(name).stem
    names = _file_parts([animation for animation, _ in plan.durations])
    counts = {animation: sum(f.animation == animation for f in plan.frames)
              for animation, _ in plan.durations}
    frame_digits = len(str(max(counts.values()) - 1))
    view_digits = len(str(views - 1))
    angles = view_angles(views)
    manifest: dict[str, Any] = {}
    manifest["animations"] = [dict(name=animation, frames=counts[animation], duration=duration)
                              for animation, duration in plan.durations]
    manifest["sprites"] = [
        dict(file=f"{stem}_{names[frame.animation]}_f{frame.index:0{frame_digits}d}"
                  f"_v{view:0{view_digits}d}.png",
             view=view, angle=angles[view], animation=frame.animation, frame=frame.index,
             time=frame.time, width=p.width, height=p.height, x_offset=p.x_offset,
             y_offset=p.y_offset)
        for (frame, view), p in zip(sheet_order(plan, frames, views), placements, strict=True)]
    return manifest


def _file_parts(animations: list[str]) -> dict[str, str]:
    """Each animation's part of its sprites' file names: plain characters, unique."""
    parts: dict[str, str] = {}
    for animation in animations:
        part, number = file_part(animation), 1
        while part in parts.values():
            part, number = f"{file_part(animation)}-{number}", number + 1
        parts[animation] = part
    return parts


def render_sprite_set(model: Model, settings: SpriteSettings, *, name: str | None = None,
                      label: str | None = None, input_hash: str | None = None,
                      model_path: str | None = None, renderers: RendererCache | None = None,
                      on_view: Callable[[], Any] | None = None, frames: Frames | None = None,
                      share: tuple[int, int] = (0, 1)) -> SpriteSet:
    """Renders every view of `model` (left unchanged: the configuration applies to a copy).
    `name` is what the manifest calls the model (its file name; the sprite files take its
    stem), `label` how errors name it, `input_hash` the hash of the files it was loaded from
    (`ModelFiles.digest`) and `model_path` the model file's path as seen from the output
    folder, recorded so that a later run can tell the output is up to date and whose it is.
    Whatever keeps the model from becoming sprites raises a one-line ModelError, and so does
    a warning when `settings.strict` is set (before rendering, or after it for views that
    show nothing). The warnings are recorded in the manifest. With `frames`, every view of
    each frame is rendered, all at one scale; `share` (part, parts) renders only that part
    of the frames (see `joined_sprite_sets`)."""
    name = name or model.name
    label = label or name
    if frames is not None:
        return _render_frames(frames, settings, name, label, input_hash, model_path,
                              renderers, on_view, share)
    configured = dataclasses.replace(
        model, materials=[dataclasses.replace(m) for m in model.materials])
    settings.config.apply(configured)
    angles = view_angles(settings.views)
    upt = upt_for_size(configured, angles, settings.size) if settings.size else settings.upt
    try:
        sizes = check_sizes(configured, angles, upt, settings.allow_large)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    warnings = [*configured.warnings, *sizes.warnings]
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    renderer = (renderers or RendererCache()).get(RenderSettings(
        upt, settings.dither, settings.stability, settings.silhouette,
        settings.config.lights or DEFAULT_LIGHTS))
    try:
        results = renderer.render(configured, angles, on_view)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    # A sprite too small to show anything has had its warning already.
    empty = [view for view, result in enumerate(results) if not np.any(result["pixels"])]
    if empty and not sizes.warnings:
        warnings.append(f"no visible surface in {_views(empty)}")
        if settings.strict:
            raise ModelError(f"{label}: {warnings[-1]}")

    placements = [Placement(int(result["width"]), int(result["height"]),
                            int(result["x_offset"]), int(result["y_offset"]))
                  for result in results]
    materials = sorted({m.name for m in configured.materials})
    manifest = sprite_manifest(name, settings, upt, materials, input_hash, placements,
                               model_path, warnings)
    images = [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in results]
    return SpriteSet(images, manifest, warnings, list(configured.notes))


def _render_frames(frames: Frames, settings: SpriteSettings, name: str, label: str,
                   input_hash: str | None, model_path: str | None,
                   renderers: RendererCache | None, on_view: Callable[[], Any] | None,
                   share: tuple[int, int]) -> SpriteSet:
    """Renders every view of each frame of `share`, all frames at one scale: with --size the
    largest view of any frame has the size, and the size guard looks at every frame."""
    angles = view_angles(settings.views)
    # Frames of a model share its materials: configured, and made into the module's
    # dictionaries, once per list of materials (kept here, so that their ids stay theirs).
    shared: dict[int, list[Material]] = {}
    dictionaries: dict[int, dict[str, Any]] = {}

    def model_of(frame: Frame) -> Model:
        model = frames.model_of(frame)
        if id(model.materials) not in shared:
            configured = dataclasses.replace(
                model, materials=[dataclasses.replace(m) for m in model.materials])
            settings.config.apply(configured)
            shared[id(model.materials)] = configured.materials
        return dataclasses.replace(model, materials=shared[id(model.materials)])

    try:
        upt, warnings, notes, materials = _frame_sizes(frames, angles, settings, model_of)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    renderer = (renderers or RendererCache()).get(RenderSettings(
        upt, settings.dither, settings.stability, settings.silhouette,
        settings.config.lights or DEFAULT_LIGHTS))
    mine = frames.plan.share(*share)
    results: dict[tuple[Frame, int], dict[str, Any]] = {}
    for frame in mine:
        model = model_of(frame)
        try:
            views = renderer.render(model, angles, on_view, dictionaries)
        except ModelError as error:
            raise ModelError(f"{label}: {frame.animation} frame {frame.index}: {error}") from None
        results.update(((frame, view), result) for view, result in enumerate(views))
    order = [results[item] for item in sheet_order(frames.plan, mine, len(angles))]
    placements = [Placement(int(result["width"]), int(result["height"]),
                            int(result["x_offset"]), int(result["y_offset"]))
                  for result in order]
    manifest = sprite_manifest(name, settings, upt, materials, input_hash, placements,
                               model_path, warnings, frames.plan, mine)
    images = [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in order]
    return SpriteSet(images, manifest, warnings, notes)


def _frame_sizes(frames: Frames, angles: list[float], settings: SpriteSettings,
                 model_of: Callable[[Frame], Model]
                 ) -> tuple[float, list[str], list[str], list[str]]:
    """The units per tile of all frames; the frames' warnings (the size warning of the frame
    whose sprites are largest) and notes; their material names. Refuses, naming the frame,
    one whose sprites would be too large."""
    upt = settings.upt
    if settings.size:
        upt = max(upt_for_size(model_of(frame), angles, settings.size)
                  for frame in frames.plan.frames)
    warnings: list[str] = []
    notes: list[str] = []
    materials: set[str] = set()
    largest = None
    for frame in frames.plan.frames:
        model = model_of(frame)
        try:
            sizes = check_sizes(model, angles, upt, settings.allow_large)
        except ModelError as error:
            raise ModelError(f"{frame.animation} frame {frame.index}: {error}") from None
        warnings += model.warnings
        notes += model.notes
        materials |= {m.name for m in model.materials}
        if largest is None or sizes.sprite > largest.sprite:
            largest = sizes
    size_warnings = largest.warnings if largest is not None else ()
    return (upt, list(dict.fromkeys([*warnings, *size_warnings])), list(dict.fromkeys(notes)),
            sorted(materials))


def joined_sprite_sets(parts: list[SpriteSet]) -> SpriteSet:
    """The sprite set of a model whose frames were rendered in parts (see `share`), its
    sprites in sheet order."""
    first = parts[0]
    order = {animation["name"]: rank
             for rank, animation in enumerate(first.manifest["animations"])}
    sprites = sorted(((entry, image) for part in parts
                      for entry, image in zip(part.manifest["sprites"], part.images, strict=True)),
                     key=lambda item: (order[item[0]["animation"]], item[0]["view"],
                                       item[0]["frame"]))
    return dataclasses.replace(first, images=[image for _, image in sprites],
                               manifest=dict(first.manifest,
                                             sprites=[entry for entry, _ in sprites]))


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
