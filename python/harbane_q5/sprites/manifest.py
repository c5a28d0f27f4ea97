"""The manifest of a model's sprites (`sprites.json`): what each sprite shows and where it
is placed, and the hashes that tell whether an earlier output still stands."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..formats.frames import Frame, FramePlan
from .atlas import pack
from .export import with_atlas
from .footprint import Footprint, tile_centre
from .names import SpriteKey, frame_file_names, frame_sprite_keys, sprite_file_names, sprite_keys
from .settings import SpriteSettings


@dataclass(frozen=True)
class Placement:
    """A view's sprite size and its offsets from the projected origin, in pixels."""

    width: int
    height: int
    x_offset: int
    y_offset: int


def sprite_manifest(name: str, settings: SpriteSettings, upt: float, materials: list[str],
                    input_hash: str | None, placements: list[Placement],
                    model_path: str | None = None,
                    warnings: Sequence[str] = (), plan: FramePlan | None = None,
                    palette_gaps: Sequence[dict[str, Any]] = ()) -> dict[str, Any]:
    """A model's `sprites.json`: what decided its sprites, and each sprite's file, view,
    angle, zoom level and tile (when the run has them), size and offsets (`placements`, in
    the order of `sprite_keys`), with the atlas when the settings ask for one. `materials`
    are the names of the model's materials, sorted; `model_path` where the model file is, as
    seen from the output folder; `warnings` those it was made with (recorded so that a run
    that skips it can tell them again); `palette_gaps` the colours of the model that the
    palette cannot show (`shown_colors.palette_report`). Raises ModelError when a sprite is
    larger than an atlas page. With a `plan` of frames, the sprites are those of all its
    frames in `frame_sprite_keys` order, each with its animation, frame and time."""
    files, sheet = sprite_file_names(name, settings)
    keyed: list[tuple[Frame | None, SpriteKey]] = [(None, key) for key in sprite_keys(settings)]
    if plan is not None:
        frame_keys = frame_sprite_keys(settings, plan, plan.frames)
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
    if settings.atlas:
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


def recorded_warnings(manifest: dict[str, Any]) -> list[str]:
    """The warnings an up-to-date output was made with."""
    warnings: list[str] = manifest.get("warnings", [])
    return warnings


def all_strings(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)
