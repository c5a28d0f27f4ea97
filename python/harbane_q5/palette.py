"""The module's palette as the tool sees it: the colour regions it chooses for materials, and
what the module's colour matching makes of a colour in them.

The module exposes the palette's colours (`palette_rgb`) but not its regions, so the entries
of the two regions the tool chooses are copied here from the module's palette data. A test
renders every palette colour in both regions through the module and checks that
`nearest_entries` predicts each match, so a change on either side fails it.
"""

from __future__ import annotations

import colorsys
import functools

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from .colors import linear_to_srgb, srgb_to_linear

# The regions the tool chooses when the configuration names none: the general colours, and
# the greys for grey surfaces.
GENERAL_REGION = 0
GREY_REGION = 4
# The palette entries of those regions. The general region's entry nearest to black is a
# dark red, so dark shades of every hue end there.
REGION_ENTRIES = {
    GENERAL_REGION: (*range(10, 202), *range(214, 227), *range(240, 243)),
    GREY_REGION: (*range(10, 22), 226, *range(240, 243)),
}

# What shading makes of a surface's colour under the default rig: from a side in shade with
# ambient occlusion, less what error diffusion takes off (0.15 of it), to a sunlit top (1.5).
SHADE_FACTORS = np.linspace(0.15, 1.5, 14)
# A shade keeps its hue on an entry within this many degrees of it, or on a near-neutral one
# (a dark grey reads as shadow on any colour).
HUE_TOLERANCE = 60.0
NEUTRAL_SATURATION = 0.45
# Lightening factors tried, smallest first; a colour that none of them saves stays as it is.
LIFTS = np.geomspace(1.0, 16.0, 49)


@functools.cache
def _entry_colors(region: int) -> npt.NDArray[np.float64]:
    """Linear colours of the region's entries (rows, in the order of REGION_ENTRIES)."""
    srgb = np.asarray(q5.palette_rgb(), dtype=np.float64)[list(REGION_ENTRIES[region])]
    return srgb_to_linear(srgb).astype(np.float64)


def nearest_entries(colors: npt.ArrayLike, region: int) -> npt.NDArray[np.intp]:
    """The palette index the module's matching picks for each colour (linear RGB in the last
    axis): the region's entry nearest in linear light, the first of equally near ones."""
    rows = np.asarray(colors, dtype=np.float64)
    distances = np.linalg.norm(rows[..., None, :] - _entry_colors(region), axis=-1)
    entries: npt.NDArray[np.intp] = np.array(REGION_ENTRIES[region])[distances.argmin(axis=-1)]
    return entries


@functools.cache
def _palette_hues() -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """Hue (degrees) and neutrality of every palette entry, by palette index."""
    hsv = np.array([colorsys.rgb_to_hsv(*rgb)
                    for rgb in np.asarray(q5.palette_rgb(), dtype=np.float64) / 255.0])
    return hsv[:, 0] * 360.0, hsv[:, 1] < NEUTRAL_SATURATION


def _hue_distance(a: npt.ArrayLike, b: float) -> npt.NDArray[np.float64]:
    d = np.abs(np.asarray(a, dtype=np.float64) - b) % 360.0
    result: npt.NDArray[np.float64] = np.minimum(d, 360.0 - d)
    return result


def _shades_keep_hue(colors: npt.NDArray[np.float64], hue: float) -> npt.NDArray[np.bool_]:
    """For each candidate colour (rows), whether all its shades match a general-region entry
    of the colour's hue or a neutral one."""
    hues, neutral = _palette_hues()
    nearest = nearest_entries(colors[:, None, :] * SHADE_FACTORS[None, :, None], GENERAL_REGION)
    kept = neutral[nearest] | (_hue_distance(hues[nearest], hue) <= HUE_TOLERANCE)
    result: npt.NDArray[np.bool_] = kept.all(axis=1)
    return result


@functools.cache
def hue_kept_in_shade(color: tuple[float, float, float]) -> tuple[float, float, float]:
    """A colour (linear RGB) of the general region, lightened by the smallest factor that keeps
    its shades in its own hue: dark greens, blues and the like would otherwise shade into the
    region's dark red. Colours that need nothing, or that nothing saves, come back as given."""
    rgb = np.asarray(color, dtype=np.float64)
    if not rgb.max() > 0:
        return color
    hue = colorsys.rgb_to_hsv(*linear_to_srgb(rgb) / 255.0)[0] * 360.0
    # Most colours need no lift: they are checked alone first (vertex colours make many).
    if _shades_keep_hue(rgb[None, :], hue)[0]:
        return color
    candidates = rgb[None, :] * LIFTS[1:, None]
    candidates = candidates[candidates.max(axis=1) <= 1.0]
    kept = np.flatnonzero(_shades_keep_hue(candidates, hue))
    if len(kept) == 0:
        return color
    r, g, b = (float(c) for c in candidates[kept[0]])
    return r, g, b
