"""A model's way to its sprites as library functions: a loaded model rendered into a sprite set
in memory, a sprite set written into an output folder whole or not at all, and the hashes in
the manifest that tell whether an earlier output still stands."""

from __future__ import annotations

import dataclasses
import hashlib
import json
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any

import numpy as np
import numpy.typing as npt

from . import __version__
from .config import ALL_MATERIALS, Config
from .errors import ModelError
from .frames import Frame, Frames, file_part
from .model import Material, Model
from .output import (Staging, complete_output, output_lock, output_name_problem,
                     write_sprites)
from .render import DEFAULT_LIGHTS, RendererCache, RenderSettings, view_angles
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

    def digest(self, materials: Iterable[str]) -> str:
        """A hash of what decides the sprites of a model with the given material names: the
        tool's version, the views, the scale, dithering, stability, silhouette, up axis, the
        light rig and the configured overrides that reach those materials. `allow_large` and
        `strict` only decide whether a model is rendered at all."""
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
    # What the user may want to know that is no problem (animations not asked for), one line
    # each.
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


def render_sprite_set(model: Model, settings: SpriteSettings, *, name: str | None = None,
                      label: str | None = None, input_hash: str | None = None,
                      renderers: RendererCache | None = None,
                      on_view: Callable[[], Any] | None = None, frames: Frames | None = None,
                      share: tuple[int, int] = (0, 1)) -> SpriteSet:
    """Renders every view of `model` (left unchanged: the configuration applies to a copy),
    or of each of its `frames`. `name` is what the manifest calls the model (its file name;
    the sprite files take its stem), `label` how errors name it, `input_hash` the hash of the
    files it was loaded from (`ModelFiles.digest`), recorded so that a later run can tell the
    output is up to date. Whatever keeps the model from becoming sprites raises a one-line
    ModelError, and so does a warning when `settings.strict` is set, before anything is
    rendered. `share` (part, parts) renders only that part of the frames (see
    `joined_sprite_sets`)."""
    name = name or model.name
    label = label or name
    if frames is not None:
        return _render_frames(frames, settings, name, label, input_hash, renderers, on_view,
                              share)
    configured = _configured(model, settings)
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

    stem = PurePath(name).stem
    digits = len(str(len(results) - 1))
    materials = sorted({m.name for m in configured.materials})
    manifest: dict[str, Any] = dict(
        model=name, upt=upt, views=len(angles), dither=settings.dither,
        stability=settings.stability, silhouette=settings.silhouette, materials=materials)
    if input_hash is not None:
        manifest["input_hash"] = input_hash
    manifest["settings_hash"] = settings.digest(materials)
    manifest["contact_sheet"] = f"{stem}_sheet.png"
    manifest["sprites"] = [
        dict(file=f"{stem}_{view:0{digits}d}.png", view=view, angle=angle,
             width=int(result["width"]), height=int(result["height"]),
             x_offset=int(result["x_offset"]), y_offset=int(result["y_offset"]))
        for view, (result, angle) in enumerate(zip(results, angles))
    ]
    images = [np.ascontiguousarray(result["pixels"], dtype=np.uint8) for result in results]
    return SpriteSet(images, manifest, warnings)


def _configured(model: Model, settings: SpriteSettings) -> Model:
    """The model with copies of its materials, the configuration applied to them."""
    configured = dataclasses.replace(
        model, materials=[dataclasses.replace(m) for m in model.materials])
    settings.config.apply(configured)
    return configured


def _render_frames(frames: Frames, settings: SpriteSettings, name: str, label: str,
                   input_hash: str | None, renderers: RendererCache | None,
                   on_view: Callable[[], Any] | None, share: tuple[int, int]) -> SpriteSet:
    """Renders every view of each frame of `share`, all frames at one scale: with --size the
    largest view of any frame has the size, and the size guard looks at every frame."""
    angles = view_angles(settings.views)
    # Frames of a model share its materials: configured, and made into the module's
    # dictionaries, once per list of materials.
    shared: dict[int, tuple[list[Material], dict[int, dict[str, Any]]]] = {}

    def model_of(frame: Frame) -> Model:
        model = frames.model_of(frame)
        if id(model.materials) not in shared:
            materials = _configured(model, settings).materials
            shared[id(model.materials)] = (materials, {id(m): m.to_dict() for m in materials})
        return dataclasses.replace(model, materials=shared[id(model.materials)][0])

    def dictionaries(model: Model) -> dict[int, dict[str, Any]]:
        return next(d for materials, d in shared.values() if materials is model.materials)

    try:
        upt, warnings, materials = _frame_sizes(frames, angles, settings, model_of)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    renderer = (renderers or RendererCache()).get(RenderSettings(
        upt, settings.dither, settings.stability, settings.silhouette,
        settings.config.lights or DEFAULT_LIGHTS))
    part, parts = share
    count = len(frames.frames)
    rendered = []
    for frame in frames.frames[part * count // parts:(part + 1) * count // parts]:
        try:
            model = model_of(frame)
            rendered.append((frame, renderer.render(model, angles, on_view,
                                                    dictionaries(model))))
        except ModelError as error:
            raise ModelError(f"{label}: {frame.animation} frame {frame.index}: {error}") from None

    stem = PurePath(name).stem
    animations = list(frames.durations)
    parts_of_names = _file_parts(animations)
    counts = {a: sum(f.animation == a for f in frames.frames) for a in animations}
    frame_digits = len(str(max(counts.values()) - 1))
    view_digits = len(str(len(angles) - 1))
    manifest: dict[str, Any] = dict(
        model=name, upt=upt, views=len(angles), dither=settings.dither,
        stability=settings.stability, silhouette=settings.silhouette, materials=materials)
    if input_hash is not None:
        manifest["input_hash"] = input_hash
    manifest["settings_hash"] = settings.digest(materials)
    manifest["contact_sheet"] = f"{stem}_sheet.png"
    manifest["animations"] = [dict(name=a, frames=counts[a], duration=frames.durations[a])
                              for a in animations]
    sprites = [
        (dict(file=f"{stem}_{parts_of_names[frame.animation]}_f{frame.index:0{frame_digits}d}"
                   f"_v{view:0{view_digits}d}.png",
              view=view, angle=angle, animation=frame.animation, frame=frame.index,
              time=frame.time, width=int(result["width"]), height=int(result["height"]),
              x_offset=int(result["x_offset"]), y_offset=int(result["y_offset"])),
         np.ascontiguousarray(result["pixels"], dtype=np.uint8))
        for frame, results in rendered for view, (result, angle) in enumerate(zip(results, angles))]
    return _in_sheet_order(SpriteSet([image for _, image in sprites],
                                     dict(manifest, sprites=[entry for entry, _ in sprites]),
                                     warnings))


def _frame_sizes(frames: Frames, angles: list[float], settings: SpriteSettings,
                 model_of: Callable[[Frame], Model]) -> tuple[float, list[str], list[str]]:
    """The units per tile of all frames, the frames' warnings (the size warning of the frame
    whose sprites are largest) and their material names; refuses, naming the frame, one
    whose sprites would be too large."""
    upt = settings.upt
    if settings.size:
        upt = max(upt_for_size(model_of(frame), angles, settings.size)
                  for frame in frames.frames)
    warnings: list[str] = []
    materials: set[str] = set()
    largest = None
    for frame in frames.frames:
        model = model_of(frame)
        try:
            sizes = check_sizes(model, angles, upt, settings.allow_large)
        except ModelError as error:
            raise ModelError(f"{frame.animation} frame {frame.index}: {error}") from None
        warnings += model.warnings
        materials |= {m.name for m in model.materials}
        if largest is None or sizes.sprite > largest.sprite:
            largest = sizes
    return upt, list(dict.fromkeys([*warnings, *(largest.warnings if largest else ())])), \
        sorted(materials)


def _file_parts(animations: list[str]) -> dict[str, str]:
    """Each animation's part of its sprites' file names: plain characters, unique."""
    parts: dict[str, str] = {}
    for animation in animations:
        part, number = file_part(animation), 1
        while part in parts.values():
            part, number = f"{file_part(animation)}-{number}", number + 1
        parts[animation] = part
    return parts


def _in_sheet_order(sprites: SpriteSet) -> SpriteSet:
    """The sprites of frames ordered by animation, view and frame: the contact sheet's rows
    (each animation's frames of one view) one after another."""
    order = {a["name"]: i for i, a in enumerate(sprites.manifest["animations"])}
    entries = sprites.manifest["sprites"]
    ranked = sorted(range(len(entries)), key=lambda i: (
        order[entries[i]["animation"]], entries[i]["view"], entries[i]["frame"]))
    return dataclasses.replace(
        sprites, images=[sprites.images[i] for i in ranked],
        manifest=dict(sprites.manifest, sprites=[entries[i] for i in ranked]))


def joined_sprite_sets(parts: list[SpriteSet]) -> SpriteSet:
    """The sprite set of a model whose frames were rendered in parts (see `share`)."""
    first = parts[0]
    return _in_sheet_order(dataclasses.replace(
        first, images=[image for part in parts for image in part.images],
        manifest=dict(first.manifest, sprites=[entry for part in parts
                                               for entry in part.manifest["sprites"]])))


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
    with output_lock(target.parent), Staging(target, sprites.model) as staging:
        write_sprites(staging.path, sprites.images, sprites.manifest)
        staging.commit()
    return target / sprites.manifest["contact_sheet"]


def up_to_date(target: Path, model: str, input_hash: str,
               settings: SpriteSettings) -> dict[str, Any] | None:
    """The manifest of a complete earlier output of the model in `target` that was made from
    the same input (`input_hash`) with the same settings, or None when the model must be
    rendered."""
    manifest = complete_output(target, model)
    if manifest is None or manifest.get("input_hash") != input_hash:
        return None
    materials = manifest.get("materials")
    if not isinstance(materials, list) or not all(isinstance(m, str) for m in materials):
        return None
    return manifest if manifest.get("settings_hash") == settings.digest(materials) else None
