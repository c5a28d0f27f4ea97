"""The settings of a model's sprites, each field checked when made."""

from __future__ import annotations

import dataclasses
import hashlib
import json
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .._version import __version__
from ..checks import (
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
from ..config import ALL_MATERIALS, Config
from ..formats.frames import MAX_FRAMES, fps_problem
from ..formats.readers import MAX_TRIANGLES, TRIANGLE_BOUND, UP_AXES
from ..lights import DEFAULT_LIGHTS
from ..render.renderer import DITHER, view_angles
from ..render.sizing import MODULE_LIMIT
from .atlas import DEFAULT_PAGE_SIZE
from .footprint import Footprint, check_quarter_turns, footprint_size_problem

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
    from .export import EXPORT_FORMATS  # only for runs that ask for metadata

    unknown = [name for name in names if name not in EXPORT_FORMATS]
    if unknown:
        return f"unknown format {shown(unknown[0])}; choose from {', '.join(EXPORT_FORMATS)}"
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
