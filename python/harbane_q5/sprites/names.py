"""The keys and file names of a model's sprites: one per zoom level, animation, frame and
view."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import PurePath

from ..formats.frames import Frame, FramePlan, file_part
from ..render.renderer import view_angles
from .footprint import draw_order, view_tile
from .settings import SpriteSettings, zoom_label

MANIFEST = "sprites.json"
# A manifest of 360 views is some 80 kB: a larger one is not the tool's, and is not read.
MANIFEST_LIMIT = 16 * 2**20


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
