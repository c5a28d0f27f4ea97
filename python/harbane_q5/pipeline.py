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
from .atlas import DEFAULT_PAGE_SIZE, pack
from .config import ALL_MATERIALS, Config
from .errors import ModelError
from .export import with_atlas, write_atlas
from .footprint import (Footprint, check_quarter_turns, draw_order, tile_centre, tile_models,
                        view_tile)
from .model import Model
from .output import (Staging, complete_output, output_lock, output_name_problem,
                     write_sprites)
from .render import DEFAULT_LIGHTS, Renderer, RendererCache, RenderSettings, view_angles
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
    # Zoom levels, each z times the pixels per tile of `upt` (or `size`); empty: zoom 1 only,
    # and the manifest's entries carry no zoom.
    zooms: tuple[float, ...] = ()
    footprint: Footprint | None = None  # one sprite per tile of the footprint and view
    atlas: bool = False  # the sprites also packed into atlas pages
    atlas_size: int = DEFAULT_PAGE_SIZE
    exports: tuple[str, ...] = ()  # metadata formats written beside the atlas pages

    @property
    def view_renders(self) -> int:
        """How many views a model's rendering goes through: each view at each zoom level of
        each tile."""
        tiles = self.footprint.width * self.footprint.length if self.footprint else 1
        return self.views * max(1, len(self.zooms)) * tiles

    def digest(self, materials: Iterable[str]) -> str:
        """A hash of what decides the sprites of a model with the given material names: the
        tool's version, the views, the scale, dithering, stability, silhouette, up axis, the
        light rig and the configured overrides that reach those materials. `allow_large` and
        `strict` only decide whether a model is rendered at all. Zoom levels, a footprint
        and the atlas count only when they are asked for, so that the hash of a plain run
        stays what it was."""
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
            decisive["atlas"] = dict(size=self.atlas_size, exports=list(self.exports))
        return hashlib.sha256(json.dumps(decisive, sort_keys=True).encode()).hexdigest()


@dataclass
class SpriteSet:
    """One model's sprites in memory: palette images (index 0 transparent) and the manifest
    (`sprites.json`), whose `sprites` entries name each image's file and hold its offsets."""

    images: list[npt.NDArray[np.uint8]]
    manifest: dict[str, Any]
    # Problems that did not stop the model, one line each.
    warnings: list[str] = field(default_factory=list)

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
                      on_view: Callable[[], Any] | None = None) -> SpriteSet:
    """Renders every view of `model` (left unchanged: the configuration applies to a copy).
    `name` is what the manifest calls the model (its file name; the sprite files take its
    stem), `label` how errors name it, `input_hash` the hash of the files it was loaded from
    (`ModelFiles.digest`), recorded so that a later run can tell the output is up to date.
    Whatever keeps the model from becoming sprites raises a one-line ModelError, and so does
    a warning when `settings.strict` is set, before anything is rendered."""
    name = name or model.name
    label = label or name
    configured = dataclasses.replace(
        model, materials=[dataclasses.replace(m) for m in model.materials])
    settings.config.apply(configured)
    angles = view_angles(settings.views)
    if settings.footprint:
        check_quarter_turns(angles)
    upt = upt_for_size(configured, angles, settings.size) if settings.size else settings.upt
    zooms = settings.zooms or (1.0,)
    try:
        # The smallest zoom warns of tiny sprites; every zoom must fit the bounds.
        checks = [check_sizes(configured, angles, upt / zoom, settings.allow_large)
                  for zoom in sorted(zooms)]
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None
    warnings = [*configured.warnings, *checks[0].warnings]
    if settings.strict and warnings:
        raise ModelError(f"{label}: {warnings[0]}")
    parts = (tile_models(configured, settings.footprint, upt) if settings.footprint
             else iter([(None, configured)]))
    cache = renderers or RendererCache()
    renderers_by_zoom = {zoom: cache.get(RenderSettings(
        upt / zoom, settings.dither, settings.stability, settings.silhouette,
        settings.config.lights or DEFAULT_LIGHTS)) for zoom in zooms}
    # Results by zoom level and tile (None without a footprint), one tile model at a time.
    rendered: dict[float, dict[tuple[int, int] | None, list[dict[str, Any]]]] = {
        zoom: {} for zoom in zooms}
    for tile, part in parts:
        for zoom in zooms:
            rendered[zoom][tile] = _render(renderers_by_zoom[zoom], part, angles, on_view, label)

    stem = PurePath(name).stem
    digits = len(str(len(angles) - 1))
    entries: list[dict[str, Any]] = []
    images = []
    for zoom in zooms:
        for view, angle in enumerate(angles):
            sprites = [(None, results[view]) if tile is None
                       else (view_tile(tile, settings.footprint, angle), results[view])
                       for tile, results in rendered[zoom].items()]
            if settings.footprint:
                sprites = [sprites[k] for k in draw_order([t for t, _ in sprites])]
            for tile, result in sprites:
                entry: dict[str, Any] = dict(
                    file=_sprite_file(stem, view, digits, zoom if settings.zooms else None, tile),
                    view=view, angle=angle)
                if settings.zooms:
                    entry["zoom"] = zoom
                if tile is not None:
                    entry["tile"] = list(tile)
                entry.update(width=int(result["width"]), height=int(result["height"]),
                             x_offset=int(result["x_offset"]), y_offset=int(result["y_offset"]))
                if tile is not None and settings.footprint:
                    x, y = tile_centre(tile, settings.footprint, angle, zoom)
                    entry["tile_offset"] = [entry["x_offset"] - x, entry["y_offset"] - y]
                entries.append(entry)
                images.append(np.ascontiguousarray(result["pixels"], dtype=np.uint8))

    materials = sorted({m.name for m in configured.materials})
    manifest: dict[str, Any] = dict(
        model=name, upt=upt, views=len(angles), dither=settings.dither,
        stability=settings.stability, silhouette=settings.silhouette, materials=materials)
    if settings.zooms:
        manifest["zooms"] = list(settings.zooms)
    if settings.footprint:
        manifest["footprint"] = [settings.footprint.width, settings.footprint.length]
    if input_hash is not None:
        manifest["input_hash"] = input_hash
    manifest["settings_hash"] = settings.digest(materials)
    manifest["contact_sheet"] = f"{stem}_sheet.png"
    manifest["sprites"] = entries
    if settings.atlas:
        try:
            layout = pack([(e["width"], e["height"]) for e in entries], settings.atlas_size,
                          names=[e["file"] for e in entries])
        except ModelError as error:
            raise ModelError(f"{label}: {error}") from None
        manifest = with_atlas(manifest, layout, settings.atlas_size, settings.exports)
    return SpriteSet(images, manifest, warnings)


def _render(renderer: Renderer, model: Model, angles: list[float],
            on_view: Callable[[], Any] | None, label: str) -> list[dict[str, Any]]:
    try:
        return renderer.render(model, angles, on_view)
    except ModelError as error:
        raise ModelError(f"{label}: {error}") from None


def _sprite_file(stem: str, view: int, digits: int, zoom: float | None,
                 tile: tuple[int, int] | None) -> str:
    """A sprite's file name: the model's stem, the view, and the zoom level and tile when the
    run has them."""
    name = f"{stem}_{view:0{digits}d}"
    if zoom:
        name += f"_z{zoom:g}"
    if tile is not None:
        name += f"_t{tile[0]}_{tile[1]}"
    return name + ".png"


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
        if "atlas" in sprites.manifest:
            write_atlas(staging.path, sprites.images, sprites.manifest)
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
