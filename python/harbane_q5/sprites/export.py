"""A model's atlas for game engines: the manifest's sprites placed on atlas pages, the pages
as palette PNGs and the metadata that engines read beside them.

Everything is derived from the manifest (`sprites.json`) once `with_atlas` has recorded each
sprite's page and rectangle in it, so metadata can be written again from an old output.

Formats (frames in manifest order, grouped by animation, view, zoom level and tile, as far as
the entries carry them):
- `texturepacker`: TexturePacker's JSON hash, one file per page named like the page
  (`<page>.json`, the multipack convention: `meta.related_multi_packs` names the others).
  Frames are named by their sprite files, untrimmed; `pivot` and `anchor` (the same values:
  Phaser reads either, PixiJS `anchor`) put the model's origin at
  (-x_offset / w, -y_offset / h) of the frame. `animations` lists each group's frames on
  that page, for PixiJS.
- `aseprite`: Aseprite's JSON array, one file per page (`<page>.aseprite.json`), frames named
  "0", "1", ... in their order on the page, as Phaser's createFromAseprite looks them up, each
  with its `duration`, and one `meta.frameTags` entry per group on the page. A group split
  over two pages has a tag of its name on each. The frames carry `pivot` and `anchor` too.
- `phaser`: Phaser 3's multi-atlas JSON, one file for all pages (`<model>_multiatlas.json`,
  a `textures` entry per page), frames named and anchored as in `texturepacker`.
- `godot`: a Godot 4 SpriteFrames resource (`<model>_frames.tres`), one AtlasTexture per
  frame and one animation per group. Every frame is padded by its AtlasTexture's `margin` to
  one canvas shared by all frames, with the model's origin at the canvas's centre: an
  AnimatedSprite2D with its default `centered = true` and `offset = (0, 0)` then draws every
  frame with the model's origin on the node's position.
- `rgba`: no metadata of its own: an RGBA copy `<name>_rgba.png` of every page (and of every
  loose sprite of a model's atlas), straight from the palette with index 0 fully transparent,
  for engines that cannot read palette PNGs; the other formats then name the RGBA pages.
"""

from __future__ import annotations

import io
import json
import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path, PurePath
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

import _q5_renderer as q5

from .._version import __version__
from ..errors import PROG
from ..files import output_name_problem
from ..palette import REGION_ENTRIES
from .atlas import GAP, AtlasLayout, Placement, page_pixels
from .images import palette_bytes, sprite_image

# Aseprite's frame duration without a frame rate, and Godot's matching speed.
DEFAULT_DURATION_MS = 100
MS_PER_SECOND = 1000
# Phaser's repeat counts, and Aseprite's (a string; "0" repeats without end).
PHASER_FOREVER, PHASER_ONCE = -1, 0
ASEPRITE_FOREVER, ASEPRITE_ONCE = "0", "1"
# Pixels are palette indices: Aseprite calls that format "I8"; its name for RGBA pages.
PIXEL_FORMAT = "I8"
RGBA_PIXEL_FORMAT = "RGBA8888"
# The format that writes RGBA copies of the images instead of metadata.
RGBA = "rgba"
RGBA_SUFFIX = "_rgba"

# The palette swatch: entry i at column i % 16 of row i // 16.
SWATCH_SIDE = 16
PALETTE_NAME = "Velmar"

Entry = dict[str, Any]
# The field of a run atlas's entries that names the model folder a sprite comes from.
RUN_MODEL = "model"


def page_names(model: str, count: int) -> list[str]:
    """The file names of a model's atlas pages."""
    stem = PurePath(model).stem
    return [f"{stem}_atlas_{page}.png" for page in range(count)]


def with_atlas(manifest: dict[str, Any], layout: AtlasLayout, page_size: int,
               exports: Sequence[str], loop: bool = True,
               sprite_copies: bool = True) -> dict[str, Any]:
    """The manifest with the atlas recorded: each sprite's page and rectangle
    ("atlas": {"page", "x", "y", "w", "h"}) and, at the top, the pages, their size limit, the
    gap between sprites, the metadata formats, whether their animations loop and the files
    they are written to: with `rgba` among the formats, the RGBA copies of the pages too, and
    of the loose sprites unless `sprite_copies` is off (a run's atlas holds none)."""
    names = page_names(manifest["model"], len(layout.page_sizes))
    sprites = [dict(entry, atlas=dict(page=names[placement.page], x=placement.x,
                                      y=placement.y, w=entry["width"], h=entry["height"]))
               for entry, placement in zip(manifest["sprites"], layout.placements, strict=True)]
    result = dict(manifest, sprites=sprites)
    result["atlas"] = dict(
        page_size=page_size, gap=GAP,
        pages=[dict(file=name, w=w, h=h) for name, (w, h) in zip(names, layout.page_sizes,
                                                                  strict=True)],
        exports=list(exports), loop=loop)
    copies = rgba_copies(result, sprite_copies)
    result["atlas"]["files"] = sorted([*metadata_files(result), *copies])
    if len(set(result["atlas"]["files"])) != len(result["atlas"]["files"]):
        raise ValueError("two atlas files would have one name")
    return result


def rgba_name(name: str) -> str:
    """The file name of an image's RGBA copy."""
    path = PurePath(name)
    return f"{path.stem}{RGBA_SUFFIX}{path.suffix}"


def has_rgba(manifest: dict[str, Any]) -> bool:
    return RGBA in manifest["atlas"]["exports"]


def rgba_copies(manifest: dict[str, Any], sprite_copies: bool = True) -> dict[str, str]:
    """The RGBA copies the manifest's atlas asks for, each by the name of the image it
    copies: every page's and, with `sprite_copies`, every loose sprite's."""
    if not has_rgba(manifest):
        return {}
    images = [page["file"] for page in manifest["atlas"]["pages"]]
    if sprite_copies:
        images += [entry["file"] for entry in manifest["sprites"]]
    return {rgba_name(image): image for image in images}


def engine_page(manifest: dict[str, Any], page: str) -> str:
    """The page file that the metadata names: its RGBA copy when there is one."""
    return rgba_name(page) if has_rgba(manifest) else page


def pixel_format(manifest: dict[str, Any]) -> str:
    return RGBA_PIXEL_FORMAT if has_rgba(manifest) else PIXEL_FORMAT


def rgba_pixels(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """Palette indices as RGBA: each index's colour, opaque, and index 0 fully transparent
    (0, 0, 0, 0), so that a filtering engine blends no colour in from around a sprite."""
    table = np.zeros((256, 4), np.uint8)
    table[1:, :3] = np.asarray(q5.palette_rgb(), np.uint8)[1:]
    table[1:, 3] = 255
    result: npt.NDArray[np.uint8] = table[pixels]
    return result


def save_rgba(path: Path, pixels: npt.NDArray[np.uint8]) -> None:
    Image.fromarray(rgba_pixels(pixels), "RGBA").save(path)


def atlas_layout(manifest: dict[str, Any]) -> AtlasLayout:
    """The layout that `with_atlas` recorded in the manifest."""
    pages = manifest["atlas"]["pages"]
    number = {page["file"]: index for index, page in enumerate(pages)}
    return AtlasLayout(
        [Placement(number[e["atlas"]["page"]], e["atlas"]["x"], e["atlas"]["y"])
         for e in manifest["sprites"]],
        [(page["w"], page["h"]) for page in pages])


def atlas_pages(images: Sequence[npt.NDArray[np.uint8]],
                manifest: dict[str, Any]) -> Iterator[tuple[str, npt.NDArray[np.uint8]]]:
    """Each page's file name and pixels, one page at a time."""
    names = [page["file"] for page in manifest["atlas"]["pages"]]
    yield from zip(names, page_pixels(images, atlas_layout(manifest)), strict=True)


def write_atlas(folder: Path, images: Sequence[npt.NDArray[np.uint8]],
                manifest: dict[str, Any], sprite_copies: bool = True) -> None:
    """Writes the atlas pages (palette PNGs, index 0 transparent), their RGBA copies and the
    loose sprites' (when the formats ask for them; the sprites' only with `sprite_copies`)
    and the metadata files that the manifest's atlas names into `folder`. Raises ValueError
    for a file name that is not one plain path segment: nothing is written outside
    `folder`."""
    files = metadata_files(manifest)
    copies = rgba_copies(manifest, sprite_copies)
    for name in [*(page["file"] for page in manifest["atlas"]["pages"]), *files, *copies]:
        problem = output_name_problem(name) if isinstance(name, str) else "it is not a string"
        if problem is not None:
            raise ValueError(f"{name!r} cannot name an atlas file ({problem})")
    palette = palette_bytes()
    for name, pixels in atlas_pages(images, manifest):
        result = dict(width=pixels.shape[1], height=pixels.shape[0], pixels=pixels)
        sprite_image(result, palette).save(folder / name, transparency=0)
        if copies:
            save_rgba(folder / rgba_name(name), pixels)
    if copies and sprite_copies:
        for entry, pixels in zip(manifest["sprites"], images, strict=True):
            save_rgba(folder / rgba_name(entry["file"]), pixels)
    for name, content in files.items():
        (folder / name).write_bytes(content if isinstance(content, bytes)
                                    else content.encode("utf-8"))


def metadata_files(manifest: dict[str, Any]) -> dict[str, str | bytes]:
    """Every metadata file of the formats the manifest's atlas names: file name -> text (or
    bytes, for images)."""
    files: dict[str, str | bytes] = {}
    for name in manifest["atlas"]["exports"]:
        if name in EXPORTERS:
            files.update(EXPORTERS[name](manifest))
    return files


def group_name(entry: Entry) -> str:
    """The animation, tag or group a sprite belongs to: its animation (when it has one), view,
    zoom level and tile (when the entry carries them). A run's atlas holds the sprites of
    many models: its entries carry their model's folder, which starts the name, and the
    parts are joined by '/' (model/animation/view...)."""
    parts = [str(entry["animation"])] if "animation" in entry else []
    parts.append(f"view{entry['view']}")
    if "zoom" in entry:
        parts.append(f"zoom{entry['zoom']:g}")
    if "tile" in entry:
        parts.append("tile{}_{}".format(*entry["tile"]))
    if RUN_MODEL in entry:
        return "/".join([str(entry[RUN_MODEL]), *parts])
    return "_".join(parts)


def grouped(sprites: Sequence[Entry]) -> list[Entry]:
    """The sprites with each group's frames together, groups in order of first appearance and
    frames in manifest order within them."""
    first: dict[str, int] = {}
    for index, entry in enumerate(sprites):
        first.setdefault(group_name(entry), index)
    return sorted(sprites, key=lambda entry: first[group_name(entry)])


def frame_steps(sprites: Sequence[Entry]) -> dict[str, float]:
    """The time from one frame to the next of each group whose frames were sampled at two
    times or more (frames are evenly spaced, and the last lasts as long as the others)."""
    times: dict[str, set[float]] = {}
    for entry in sprites:
        if isinstance(entry.get("time"), int | float):
            times.setdefault(group_name(entry), set()).add(float(entry["time"]))
    steps = {}
    for name, found in times.items():
        if len(found) > 1:
            first, second = sorted(found)[:2]
            steps[name] = second - first
    return steps


def frame_duration_ms(step: float | None) -> int:
    """A frame's duration in whole milliseconds, DEFAULT_DURATION_MS without a step."""
    return DEFAULT_DURATION_MS if step is None else max(1, round(MS_PER_SECOND * step))


def frame_rate(step: float | None) -> float:
    """Frames per second, to a millionth (1/24 s steps make 24.0, not 24.000000000000004)."""
    return MS_PER_SECOND / DEFAULT_DURATION_MS if step is None else round(1.0 / step, 6)


def loops(manifest: dict[str, Any]) -> bool:
    """Whether the animations loop; manifests written before the choice existed loop."""
    return bool(manifest["atlas"].get("loop", True))


def animation_configs(sprites: Sequence[Entry], steps: dict[str, float],
                      loop: bool) -> list[dict[str, Any]]:
    """Each group's frames (by sprite file), frame rate and repeat count as Phaser's
    `anims.create` takes them (`repeat` -1: without end, 0: played once)."""
    frames: dict[str, list[str]] = {}
    for entry in sprites:
        frames.setdefault(group_name(entry), []).append(entry["file"])
    return [dict(key=name, frames=names, frameRate=frame_rate(steps.get(name)),
                 repeat=PHASER_FOREVER if loop else PHASER_ONCE)
            for name, names in frames.items()]


def _rect(entry: Entry) -> dict[str, int]:
    atlas = entry["atlas"]
    return dict(x=atlas["x"], y=atlas["y"], w=atlas["w"], h=atlas["h"])


def _frame(entry: Entry) -> dict[str, Any]:
    """A frame's fields shared by TexturePacker and Aseprite: untrimmed, not rotated, with
    the model's origin as normalised pivot."""
    width, height = entry["width"], entry["height"]
    pivot = dict(x=-entry["x_offset"] / width, y=-entry["y_offset"] / height)
    return dict(frame=_rect(entry), rotated=False, trimmed=False,
                spriteSourceSize=dict(x=0, y=0, w=width, h=height),
                sourceSize=dict(w=width, h=height), pivot=pivot, anchor=dict(pivot))


def _meta(manifest: dict[str, Any], page: dict[str, Any]) -> dict[str, Any]:
    return dict(app=PROG, version=__version__, image=engine_page(manifest, page["file"]),
                format=pixel_format(manifest), size=dict(w=page["w"], h=page["h"]), scale="1")


def _pages(manifest: dict[str, Any]) -> Iterator[tuple[dict[str, Any], list[Entry]]]:
    """Each page with its sprites, grouped."""
    ordered = grouped(manifest["sprites"])
    for page in manifest["atlas"]["pages"]:
        yield page, [e for e in ordered if e["atlas"]["page"] == page["file"]]


def _json(data: Any) -> str:
    return json.dumps(data, indent=2, allow_nan=False) + "\n"


def texturepacker(manifest: dict[str, Any]) -> dict[str, str]:
    """TexturePacker JSON hash files, one per page."""
    names = [PurePath(page["file"]).stem + ".json" for page in manifest["atlas"]["pages"]]
    steps = frame_steps(manifest["sprites"])
    files = {}
    for name, (page, sprites) in zip(names, _pages(manifest), strict=True):
        animations: dict[str, list[str]] = {}
        for entry in sprites:
            animations.setdefault(group_name(entry), []).append(entry["file"])
        meta = _meta(manifest, page)
        if len(names) > 1:
            meta["related_multi_packs"] = [other for other in names if other != name]
        meta["animations"] = animation_configs(sprites, steps, loops(manifest))
        files[name] = _json(dict(frames={e["file"]: _frame(e) for e in sprites},
                                 animations=animations, meta=meta))
    return files


def aseprite(manifest: dict[str, Any]) -> dict[str, str]:
    """Aseprite JSON array files, one per page, with a tag per group; an animation's frames
    last as long as it was sampled apart."""
    steps = frame_steps(manifest["sprites"])
    files = {}
    for page, sprites in _pages(manifest):
        frames = [dict(filename=str(number), **_frame(entry),
                       duration=frame_duration_ms(steps.get(group_name(entry))))
                  for number, entry in enumerate(sprites)]
        tags: list[dict[str, Any]] = []
        for number, entry in enumerate(sprites):
            name = group_name(entry)
            if tags and tags[-1]["name"] == name:
                tags[-1]["to"] = number
            else:
                tags.append(dict(name=name, **{"from": number}, to=number, direction="forward",
                                 repeat=ASEPRITE_FOREVER if loops(manifest) else ASEPRITE_ONCE))
        meta = dict(_meta(manifest, page), frameTags=tags, layers=[], slices=[])
        files[PurePath(page["file"]).stem + ".aseprite.json"] = _json(
            dict(frames=frames, meta=meta))
    return files


def phaser(manifest: dict[str, Any]) -> dict[str, str]:
    """Phaser 3's multi-atlas JSON (`<model>_multiatlas.json`): every page in one file, so
    that `this.load.multiatlas` loads them all under one key."""
    textures = [dict(image=engine_page(manifest, page["file"]), format=pixel_format(manifest),
                     size=dict(w=page["w"], h=page["h"]), scale=1,
                     frames=[dict(filename=e["file"], **_frame(e)) for e in sprites])
                for page, sprites in _pages(manifest)]
    meta = dict(app=PROG, version=__version__, animations=animation_configs(
        grouped(manifest["sprites"]), frame_steps(manifest["sprites"]), loops(manifest)))
    return {f"{PurePath(manifest['model']).stem}_multiatlas.json": _json(
        dict(textures=textures, meta=meta))}


def godot_canvas(sprites: Sequence[Entry]) -> tuple[int, int]:
    """The width and height of the canvas shared by all frames: even, and large enough that
    every frame fits with the model's origin at the centre."""
    half_w = max(max(-e["x_offset"], e["x_offset"] + e["width"]) for e in sprites)
    half_h = max(max(-e["y_offset"], e["y_offset"] + e["height"]) for e in sprites)
    return 2 * half_w, 2 * half_h


def godot(manifest: dict[str, Any]) -> dict[str, str]:
    """A Godot 4 SpriteFrames resource: AtlasTextures padded to one canvas centred on the
    model's origin, one animation per group at the rate it was sampled at, looping unless
    the manifest says not to."""
    pages = manifest["atlas"]["pages"]
    sprites = grouped(manifest["sprites"])
    canvas_w, canvas_h = godot_canvas(sprites)
    page_ids = {page["file"]: f"{number + 1}_atlas" for number, page in enumerate(pages)}
    lines = [f"[gd_resource type=\"SpriteFrames\" load_steps={len(pages) + len(sprites) + 1} "
             "format=3]", "",
             f"; {PROG} {__version__}: every frame is padded to {canvas_w}x{canvas_h} px with the "
             "model's origin at the centre, so a centred AnimatedSprite2D stands on it.", ""]
    for page in pages:
        path = engine_page(manifest, page["file"])
        lines += [f"[ext_resource type=\"Texture2D\" path={_godot_string(path)} "
                  f"id=\"{page_ids[page['file']]}\"]", ""]
    frames: dict[str, list[str]] = {}
    for number, entry in enumerate(sprites):
        texture = f"AtlasTexture_{number}"
        atlas = entry["atlas"]
        left = entry["x_offset"] + canvas_w // 2
        top = entry["y_offset"] + canvas_h // 2
        lines += [f"[sub_resource type=\"AtlasTexture\" id=\"{texture}\"]",
                  f"atlas = ExtResource(\"{page_ids[atlas['page']]}\")",
                  f"region = Rect2({atlas['x']}, {atlas['y']}, {atlas['w']}, {atlas['h']})",
                  f"margin = Rect2({left}, {top}, {canvas_w - atlas['w']}, "
                  f"{canvas_h - atlas['h']})",
                  "filter_clip = true", ""]
        frames.setdefault(group_name(entry), []).append(texture)
    steps = frame_steps(sprites)
    animations = [_godot_animation(name, frames[name], frame_rate(steps.get(name)),
                                   loops(manifest)) for name in sorted(frames)]
    lines += ["[resource]", "animations = [" + ", ".join(animations) + "]", ""]
    return {f"{PurePath(manifest['model']).stem}_frames.tres": "\n".join(lines)}


def _godot_animation(name: str, textures: Sequence[str], speed: float, loop: bool) -> str:
    frames = ", ".join(f"{{\n\"duration\": 1.0,\n\"texture\": SubResource(\"{texture}\")\n}}"
                       for texture in textures)
    return (f"{{\n\"frames\": [{frames}],\n\"loop\": {str(loop).lower()},\n"
            f"\"name\": &{_godot_string(name)},\n\"speed\": {_godot_float(speed)}\n}}")


def _godot_string(text: str) -> str:
    """A string literal of Godot's text resources (C-like escapes)."""
    escaped = text.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")
    return f"\"{escaped}\""


def _godot_float(value: float) -> str:
    """A float as Godot writes one, with a decimal point (repr has one or an exponent)."""
    if not math.isfinite(value):
        raise ValueError(f"a frame rate must be finite, got {value}")
    return repr(float(value))


def palette_files(manifest: dict[str, Any]) -> dict[str, str | bytes]:
    """The palette for engines and shaders: a swatch PNG, GIMP's and JASC's palette files and
    the colour regions with the ramps a recolour chooses from."""
    stem = PurePath(manifest["model"]).stem + "_palette"
    colours = np.asarray(q5.palette_rgb(), np.uint8)
    return {f"{stem}.png": _swatch(), f"{stem}.gpl": _gimp_palette(colours),
            f"{stem}.pal": _jasc_palette(colours), f"{stem}_regions.json": _json(palette_regions())}


def _swatch() -> bytes:
    indices = np.arange(SWATCH_SIDE * SWATCH_SIDE, dtype=np.uint8).reshape(SWATCH_SIDE, -1)
    image = Image.fromarray(indices, mode="P")
    image.putpalette(palette_bytes())
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def _gimp_palette(colours: npt.NDArray[np.uint8]) -> str:
    lines = ["GIMP Palette", f"Name: {PALETTE_NAME}", f"Columns: {SWATCH_SIDE}", "#"]
    lines += [f"{r:3d} {g:3d} {b:3d}\tIndex {index}" for index, (r, g, b) in
              enumerate(colours.tolist())]
    return "\n".join(lines) + "\n"


def _jasc_palette(colours: npt.NDArray[np.uint8]) -> str:
    """Paint Shop Pro's palette file, with its CRLF line ends."""
    lines = ["JASC-PAL", "0100", str(len(colours)), *(f"{r} {g} {b}" for r, g, b in
                                                      colours.tolist())]
    return "\r\n".join(lines) + "\r\n"


def _ranges(entries: Sequence[int]) -> list[list[int]]:
    """Sorted entries as runs of consecutive ones, [first, last] each."""
    runs: list[list[int]] = []
    for entry in sorted(entries):
        if runs and runs[-1][1] == entry - 1:
            runs[-1][1] = entry
        else:
            runs.append([entry, entry])
    return runs


def palette_regions() -> dict[str, Any]:
    """The colour regions by number, each with its palette entries (runs [first, last]) and
    whether a recolour swaps them; and the ramps of RAMP_LENGTH shades, dark to light, that a
    recolour draws a remappable region's shade k with shade k of."""
    from ..palette import COLOUR_RAMPS, RAMP_LENGTH, REMAPPABLE_RAMPS  # what the page recolours

    regions = {region: dict(entries=_ranges(entries), remappable=False)
               for region, entries in REGION_ENTRIES.items()}
    regions.update({region: dict(entries=[[start, start + RAMP_LENGTH - 1]], remappable=True)
                    for region, start in REMAPPABLE_RAMPS.items()})
    return dict(transparent=0, ramp_length=RAMP_LENGTH,
                regions=[dict(region=region, **regions[region]) for region in sorted(regions)],
                ramps=[[start, start + RAMP_LENGTH - 1] for start in COLOUR_RAMPS])


EXPORTERS: dict[str, Callable[[dict[str, Any]], Mapping[str, str | bytes]]] = {
    "texturepacker": texturepacker,
    "aseprite": aseprite,
    "godot": godot,
    "phaser": phaser,
    "palette": palette_files,
}
# Every format --export takes: the metadata's and the RGBA copies.
EXPORT_FORMATS = (*EXPORTERS, RGBA)
