"""Sprites as palette PNGs and the contact sheet that shows them together."""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path, PurePath
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
from PIL import Image

import _q5_renderer as q5

from ..files import output_name_problem
from .footprint import composite, sheet_spread
from .names import MANIFEST

SHEET_BACKGROUND = (136, 136, 136)
SHEET_GAP = (112, 112, 112)
SHEET_PADDING = 4
SHEET_GAP_WIDTH = 2
# Small sheets are enlarged until their largest cell is about this many pixels.
SHEET_TARGET_CELL = 384
SHEET_MAX_SCALE = 8
# A contact sheet, or each page of one, is at most this large (16 Mpx, 48 MiB as RGB), so that
# its memory stays small beside the sprites it shows: one that would be larger is enlarged
# less, and one larger even at 1x is split into pages.
SHEET_MAX_SIDE = 16384
SHEET_MAX_PIXELS = 2**24
# The manifest's list of a paged sheet's files, the first being its "contact_sheet".
SHEET_PAGES = "contact_sheet_pages"

_T = TypeVar("_T")


def palette_bytes() -> bytes:
    """All 768 palette values: with fewer, Pillow would lower the PNG's bit depth."""
    return np.asarray(q5.palette_rgb(), dtype=np.uint8).tobytes()


def sprite_image(result: dict[str, Any], palette: bytes | None = None) -> Image.Image:
    """The module's result as a palette image ('P'); index 0 is the transparent one."""
    pixels = np.ascontiguousarray(result["pixels"], dtype=np.uint8)
    image = Image.frombytes("P", (int(result["width"]), int(result["height"])), pixels.tobytes())
    image.putpalette(palette if palette is not None else palette_bytes())
    return image


def sheet_columns(widths: Sequence[int], height: int) -> int:
    """How many cells a row of the contact sheet holds: the count whose grid comes out
    closest to square, for cells of the given widths and one height."""
    count = len(widths)
    mean = sum(widths) / count

    def squareness(columns: int) -> float:
        return abs(math.log(columns * mean / (math.ceil(count / columns) * height)))

    return min(range(1, count + 1), key=squareness)


@dataclass(frozen=True)
class SheetLayout:
    """Where a contact sheet, or a page of it, puts its cells before it is enlarged: `rows` of
    indices into the cells, each column as wide as its widest cell and every row as high as
    the highest cell of the sheet (padding included)."""

    rows: Sequence[Sequence[int]]
    column_widths: list[int]
    cell_height: int

    @property
    def width(self) -> int:
        return sum(self.column_widths) + SHEET_GAP_WIDTH * (len(self.column_widths) + 1)

    @property
    def height(self) -> int:
        return len(self.rows) * (self.cell_height + SHEET_GAP_WIDTH) + SHEET_GAP_WIDTH


def _layout(widths: Sequence[int], cell_height: int,
            rows: Sequence[Sequence[int]]) -> SheetLayout:
    columns = max(len(row) for row in rows)
    column_widths = [max(widths[row[column]] for row in rows if column < len(row))
                     for column in range(columns)]
    return SheetLayout(rows, column_widths, cell_height)


def _fitting_scale(width: int, height: int) -> int:
    """The largest enlargement that keeps a sheet within the bounds; 0 when even 1x does not."""
    return min(SHEET_MAX_SIDE // max(width, height),
               math.isqrt(SHEET_MAX_PIXELS // (width * height)))


def sheet_pages(results: Sequence[dict[str, Any]],
                rows: Sequence[Sequence[int]] | None = None) -> tuple[list[SheetLayout], int]:
    """The contact sheet's layout and enlargement: all views in an about square grid, in order
    row by row (or in the given `rows` of indices into `results`), enlarged until the largest
    cell is about SHEET_TARGET_CELL pixels, less when the sheet would outgrow its bounds. A
    sheet past them even at 1x is split into pages at 1x: its rows cut into lines that fit
    the width and the lines into pages, each alike in length (a page holds one cell at
    least). The layout depends on the views' sizes only, so a model far from its origin gets
    no larger sheet."""
    widths = [int(r["width"]) + 2 * SHEET_PADDING for r in results]
    cell_height = max(int(r["height"]) for r in results) + 2 * SHEET_PADDING
    if rows is None:
        columns = sheet_columns(widths, cell_height)
        rows = [range(first, min(first + columns, len(results)))
                for first in range(0, len(results), columns)]
    whole = _layout(widths, cell_height, rows)
    fitting = _fitting_scale(whole.width, whole.height)
    if fitting:
        wanted = SHEET_TARGET_CELL // max(*whole.column_widths, cell_height)
        return [whole], max(1, min(SHEET_MAX_SCALE, wanted, fitting))
    return _paged(widths, cell_height, rows), 1


def _paged(widths: Sequence[int], cell_height: int,
           rows: Sequence[Sequence[int]]) -> list[SheetLayout]:
    """Pages at 1x within the bounds, found as if every cell were as wide as the widest."""
    gap = SHEET_GAP_WIDTH
    cell_step, line_step = max(widths) + gap, cell_height + gap
    per_line = min((SHEET_MAX_SIDE - gap) // cell_step,
                   (SHEET_MAX_PIXELS // (line_step + gap) - gap) // cell_step)
    lines = [line for row in rows for line in _even_parts(row, per_line)]
    page_width = max(len(line) for line in lines) * cell_step + gap
    per_page = min((SHEET_MAX_SIDE - gap) // line_step,
                   (SHEET_MAX_PIXELS // page_width - gap) // line_step)
    return [_layout(widths, cell_height, page) for page in _even_parts(lines, per_page)]


def _even_parts(items: Sequence[_T], most: int) -> list[Sequence[_T]]:
    """`items` in as few parts of at most `most` (at least one) as can be, alike in length."""
    size = math.ceil(len(items) / math.ceil(len(items) / max(1, most)))
    return [items[first:first + size] for first in range(0, len(items), size)]


def draw_sheet(results: Sequence[dict[str, Any]], layout: SheetLayout, scale: int,
               palette: bytes | None = None) -> Image.Image:
    """The cells of `layout` on a neutral background, each centred in its column and standing
    on its row's baseline, enlarged `scale` times by nearest neighbour."""
    raw = np.frombuffer(palette if palette is not None else palette_bytes(), np.uint8)
    rgb = raw.reshape(256, 3)
    gap, cell_h, column_widths = SHEET_GAP_WIDTH, layout.cell_height, layout.column_widths
    lefts = np.cumsum([gap] + [w + gap for w in column_widths])
    sheet = np.empty((layout.height, layout.width, 3), np.uint8)
    sheet[...] = SHEET_GAP
    for row, indices in enumerate(layout.rows):
        for column, index in enumerate(indices):
            top = gap + row * (cell_h + gap)
            left = int(lefts[column])
            sheet[top:top + cell_h, left:left + column_widths[column]] = SHEET_BACKGROUND
            pixels = np.asarray(results[index]["pixels"])
            y = top + cell_h - SHEET_PADDING - pixels.shape[0]
            x = left + (column_widths[column] - pixels.shape[1]) // 2
            region = sheet[y:y + pixels.shape[0], x:x + pixels.shape[1]]
            covered = pixels != 0
            region[covered] = rgb[pixels[covered]]
    image = Image.fromarray(sheet, "RGB")
    del sheet  # Pillow holds a copy: one fewer while it is enlarged
    if scale == 1:  # resizing would only copy it
        return image
    return image.resize((image.width * scale, image.height * scale), Image.Resampling.NEAREST)


def sheet_page_names(sheet: str, count: int) -> list[str]:
    """The files of a contact sheet of `count` pages: the sheet's own name, then <name>_2 ..."""
    path = PurePath(sheet)
    return [sheet, *(f"{path.stem}_{page}{path.suffix}" for page in range(2, count + 1))]


def sheet_cells(sprites: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """The contact sheet's cells: each sprite, or, for sprites of tiles, each view (at each
    zoom level, of each frame) with its tiles drawn in order at their offsets, moved slightly
    apart. A cell keeps its sprites' animation, frame, zoom level and view."""
    if not sprites or "tile" not in sprites[0]:
        return list(sprites)
    groups: dict[tuple[Any, ...], list[dict[str, Any]]] = {}
    for sprite in sprites:
        groups.setdefault(tuple(sprite.get(key) for key in _CELL_KEYS), []).append(sprite)
    return [dict(composite(tiles, [sheet_spread(tuple(t["tile"])) for t in tiles]),
                 **{key: tiles[0][key] for key in _CELL_KEYS if key in tiles[0]})
            for tiles in groups.values()]


# What tells the contact sheet's cells apart.
_CELL_KEYS = ("animation", "frame", "zoom", "view")


def sheet_rows(cells: Sequence[dict[str, Any]]) -> list[list[int]] | None:
    """The contact sheet's rows for sprites of animation frames: each animation's frames of
    one view (at one zoom level), in order (None for sprites of no animation: the sheet lays
    them out)."""
    if not cells or "animation" not in cells[0]:
        return None
    rows: dict[tuple[Any, ...], list[int]] = {}
    for index, cell in enumerate(cells):
        rows.setdefault((cell["animation"], cell.get("zoom"), cell["view"]), []).append(index)
    return list(rows.values())


def write_sprites(folder: Path, images: Sequence[npt.NDArray[np.uint8]],
                  manifest: dict[str, Any]) -> None:
    """One model's PNGs (named by the manifest's entries), contact sheet and manifest into
    `folder`; the manifest written lists the pages of a sheet split into pages. Raises
    ValueError for a file name that is not one plain path segment: whatever the manifest
    holds, nothing is written outside `folder`."""
    for name in [*(entry["file"] for entry in manifest["sprites"]), manifest["contact_sheet"]]:
        problem = output_name_problem(name) if isinstance(name, str) else "it is not a string"
        if problem is not None:
            raise ValueError(f"{name!r} cannot name a sprite file ({problem})")
    palette = palette_bytes()
    views = [dict(entry, pixels=image) for entry, image in zip(manifest["sprites"], images,
                                                               strict=True)]
    for view in views:
        sprite_image(view, palette).save(folder / view["file"], transparency=0)
    cells = sheet_cells(views)
    pages = write_contact_sheet(folder, manifest["contact_sheet"], cells, palette)
    if len(pages) > 1:
        manifest = _with_sheet_pages(manifest, pages)
    # A number that is no JSON number (an infinite time) is an error here, not a broken file.
    (folder / MANIFEST).write_text(json.dumps(manifest, indent=2, allow_nan=False) + "\n",
                                   encoding="utf-8")


def write_contact_sheet(folder: Path, sheet: str, cells: Sequence[dict[str, Any]],
                        palette: bytes) -> list[str]:
    """Writes the contact sheet of `cells` as `sheet` in `folder`, or its pages as `sheet` and
    the names after it, one page at a time; returns the names written."""
    layouts, scale = sheet_pages(cells, sheet_rows(cells))
    names = sheet_page_names(sheet, len(layouts))
    for name, layout in zip(names, layouts, strict=True):
        draw_sheet(cells, layout, scale, palette).save(folder / name)
    return names


def _with_sheet_pages(manifest: dict[str, Any], pages: list[str]) -> dict[str, Any]:
    """The manifest with the sheet's pages listed right after its first."""
    placed: dict[str, Any] = {}
    for key, value in manifest.items():
        placed[key] = value
        if key == "contact_sheet":
            placed[SHEET_PAGES] = pages
    return placed
