"""Draws the palette entries of each colour region the tool chooses, for the user guide:

    palette_regions.py docs/palette-regions.png

One chart per region: a column per hue family of 30 degrees, named by its centre (greys and
near-greys in a column of their own), each column's entries from dark at the bottom to light
at the top, so that an artist sees which colours the palette has and where it has none (an
empty column is a hue that the region shows only through its neighbours).
"""

from __future__ import annotations

import colorsys
import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

import _q5_renderer as q5
from harbane_q5.palette import GENERAL_REGION, GREY_REGION, REGION_ENTRIES

REGION_NAMES = {GENERAL_REGION: "region 0: general colours", GREY_REGION: "region 4: greys"}
HUE_STEP = 30
# Entries less saturated than this go to the grey column.
GREY_SATURATION = 0.2
SWATCH = 12
GAP = 2
PITCH = 26  # pixels from one column to the next, room for its label
MARGIN = 8
LABEL = 14  # pixels of text above a chart and below its columns
BACKGROUND = (255, 255, 255)
TEXT = (0, 0, 0)


def columns(region: int) -> list[tuple[str, list[int]]]:
    """The region's entries by column (the greys, then each hue family), each column's from
    light to dark."""
    palette = np.asarray(q5.palette_rgb(), dtype=np.float64) / 255.0
    families: dict[str, list[int]] = {"grey": []}
    families.update({f"{hue}": [] for hue in range(0, 360, HUE_STEP)})
    for index in REGION_ENTRIES[region]:
        hue, saturation, _ = colorsys.rgb_to_hsv(*palette[index])
        key = "grey" if saturation < GREY_SATURATION else \
            f"{int(hue * 360 + HUE_STEP / 2) // HUE_STEP % (360 // HUE_STEP) * HUE_STEP}"
        families[key].append(index)
    lightness = palette @ np.array([0.2126, 0.7152, 0.0722])
    return [(name, sorted(entries, key=lambda i: -lightness[i]))
            for name, entries in families.items()]


def chart(region: int) -> Image.Image:
    laid = columns(region)
    tallest = max(len(entries) for _, entries in laid)
    width = 2 * MARGIN + len(laid) * PITCH
    height = 2 * MARGIN + 2 * LABEL + tallest * (SWATCH + GAP)
    image = Image.new("RGB", (width, height), BACKGROUND)
    draw = ImageDraw.Draw(image)
    draw.text((MARGIN, MARGIN), REGION_NAMES[region], fill=TEXT)
    palette = q5.palette_rgb()
    bottom = MARGIN + LABEL + tallest * (SWATCH + GAP)
    for number, (name, entries) in enumerate(laid):
        left = MARGIN + number * PITCH + (PITCH - SWATCH) // 2
        for row, index in enumerate(reversed(entries)):
            top = bottom - (row + 1) * (SWATCH + GAP)
            draw.rectangle((left, top, left + SWATCH - 1, top + SWATCH - 1),
                           fill=tuple(int(c) for c in palette[index]))
        draw.text((MARGIN + (number + 0.5) * PITCH, bottom + 2), name, fill=TEXT, anchor="ma")
    return image


def main(target: str) -> None:
    charts = [chart(region) for region in REGION_NAMES]
    image = Image.new("RGB", (sum(c.width for c in charts), max(c.height for c in charts)),
                      BACKGROUND)
    left = 0
    for part in charts:
        image.paste(part, (left, 0))
        left += part.width
    image.save(Path(target), optimize=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
