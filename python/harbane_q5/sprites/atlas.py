"""Packing a model's sprites into atlas pages: palette images (index 0 transparent) placed
without rotation on as few pages of at most `page_size` pixels a side as the packer finds,
each sprite keeping its exact pixels.

The packer is a shelf packer that also stacks: sprites sorted by height, tallest first, each
goes into the first free rectangle (of any page) it fits, a new page opening when none is
left. Placing a sprite at a free rectangle's top-left corner leaves two free rectangles: the
rest of its row to the right (a shelf as tall as the sprite) and everything below it, the full
width of the old one. So the first sprite of a page opens a shelf, and shorter sprites stack
in the room beside and below taller ones, where a plain shelf packer leaves it empty.
bench/bench_atlas.py measures it. Measured against it on the same sets: a plain shelf packer
packed single models of three zoom levels less densely (0.83 against 0.88) and large sets too
(0.96 against 0.98) in more pages; a skyline (bottom-left) packer about as densely on single
models (0.89) but less densely on large sets (0.94 to 0.98) and 20 to 30 times slower there.
This one takes under a second for 10,000 sprites.

A transparent gap of GAP pixels separates neighbouring sprites (not the page's border): with
nearest sampling nothing bleeds anyway, and an engine that filters samples transparency
beside a sprite's edge, as it would around a loose sprite, instead of its neighbour."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..errors import ModelError

DEFAULT_PAGE_SIZE = 2048
GAP = 1


@dataclass(frozen=True)
class Placement:
    """Where one sprite sits: its page and the top-left corner of its rectangle there."""

    page: int
    x: int
    y: int


@dataclass
class AtlasLayout:
    """The packer's result: one placement per sprite, in the order given, and each page's
    size (cropped to what its sprites use, so the last page is often smaller)."""

    placements: list[Placement]
    page_sizes: list[tuple[int, int]]


def pack(sizes: Sequence[tuple[int, int]], page_size: int = DEFAULT_PAGE_SIZE,
         gap: int = GAP, names: Sequence[str] | None = None) -> AtlasLayout:
    """Places rectangles of the given (width, height) on pages of at most `page_size` pixels
    a side. Raises ModelError naming (by `names`, else by number) the first rectangle larger
    than a page."""
    if page_size < 1 or gap < 0:
        raise ValueError(f"a page needs a positive size and a gap of 0 or more, got "
                         f"{page_size} and {gap}")
    for index, (width, height) in enumerate(sizes):
        if not (0 < width <= page_size and 0 < height <= page_size):
            name = names[index] if names is not None else index
            raise ModelError(f"sprite {name} is {width}x{height} px, larger than an atlas page "
                             f"of {page_size} px; raise --atlas-size")
    if not sizes:
        return AtlasLayout([], [])
    # Each rectangle claims its gap on its right and bottom; a page has room for the gap
    # after its last rectangle, which is cut off again when the page is cropped.
    room = page_size + gap
    order = sorted(range(len(sizes)), key=lambda i: (-sizes[i][1], -sizes[i][0], i))
    # Free rectangles narrower or lower than every sprite are dropped: they stay empty.
    least_w = min(w for w, _ in sizes) + gap
    least_h = min(h for _, h in sizes) + gap
    free = np.zeros((0, 5), np.int64)  # page, x, y, width, height: numpy for a fast first fit
    pages = 0
    placements: list[Placement | None] = [None] * len(sizes)
    for index in order:
        width, height = sizes[index][0] + gap, sizes[index][1] + gap
        fitting = np.flatnonzero((free[:, 3] >= width) & (free[:, 4] >= height))
        if len(fitting):
            number = int(fitting[0])
        else:
            free = np.vstack([free, [pages, 0, 0, room, room]])
            pages += 1
            number = len(free) - 1
        page, x, y, free_w, free_h = (int(v) for v in free[number])
        placements[index] = Placement(page, x, y)
        beside = [page, x + width, y, free_w - width, height]
        below = [page, x, y + height, free_w, free_h - height]
        kept = [r for r in (beside, below) if r[3] >= least_w and r[4] >= least_h]
        free = np.concatenate([free[:number], np.array(kept, np.int64).reshape(-1, 5),
                               free[number + 1:]])
    return AtlasLayout([p for p in placements if p is not None],
                       _page_sizes(sizes, placements, pages))


def _page_sizes(sizes: Sequence[tuple[int, int]], placements: Sequence[Placement | None],
                count: int) -> list[tuple[int, int]]:
    widths, heights = [0] * count, [0] * count
    for (width, height), placement in zip(sizes, placements, strict=True):
        assert placement is not None
        widths[placement.page] = max(widths[placement.page], placement.x + width)
        heights[placement.page] = max(heights[placement.page], placement.y + height)
    return list(zip(widths, heights, strict=True))


def page_pixels(images: Sequence[npt.NDArray[np.uint8]],
                layout: AtlasLayout) -> Iterator[npt.NDArray[np.uint8]]:
    """The pages in order as index arrays: their sprites copied to their places, transparent
    (0) around. One page at a time, as a model's pages together can take gigabytes."""
    on_page: list[list[int]] = [[] for _ in layout.page_sizes]
    for index, placement in enumerate(layout.placements):
        on_page[placement.page].append(index)
    for (width, height), indices in zip(layout.page_sizes, on_page, strict=True):
        pixels = np.zeros((height, width), np.uint8)
        for index in indices:
            rows, columns = images[index].shape
            x, y = layout.placements[index].x, layout.placements[index].y
            pixels[y:y + rows, x:x + columns] = images[index]
        yield pixels


def density(sizes: Sequence[tuple[int, int]], layout: AtlasLayout) -> float:
    """The share of the pages' area that sprites cover."""
    used = sum(width * height for width, height in sizes)
    return used / sum(width * height for width, height in layout.page_sizes)
