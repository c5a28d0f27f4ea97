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
from typing import Any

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
# Colours matched at a time, which bounds the temporary arrays (a few MB, not tens).
COLORS_PER_BATCH = 256


@functools.cache
def _entry_colors(region: int) -> npt.NDArray[np.float64]:
    """Linear colours of the region's entries (rows, in the order of REGION_ENTRIES)."""
    srgb = np.asarray(q5.palette_rgb(), dtype=np.float64)[list(REGION_ENTRIES[region])]
    return srgb_to_linear(srgb).astype(np.float64)


def nearest_entries(colors: npt.ArrayLike, region: int) -> npt.NDArray[np.intp]:
    """The palette index the module's matching picks for each colour (linear RGB in the last
    axis): the region's entry nearest in linear light, the first of equally near ones."""
    rows = np.asarray(colors, dtype=np.float64)
    flat = rows.reshape(-1, 3)
    entry_colors = _entry_colors(region)
    nearest = np.empty(len(flat), np.intp)
    # A batch at a time: the distances to every entry take 5 KB a colour. Summed axis by
    # axis, as np.linalg.norm sums them, at a sixth of its time.
    for start in range(0, len(flat), COLORS_PER_BATCH):
        batch = flat[start:start + COLORS_PER_BATCH]
        x, y, z = (batch[:, None, axis] - entry_colors[:, axis] for axis in range(3))
        nearest[start:start + len(batch)] = np.sqrt(x * x + y * y + z * z).argmin(axis=-1)
    entries: npt.NDArray[np.intp] = np.array(REGION_ENTRIES[region])[
        nearest.reshape(rows.shape[:-1])]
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


# Colours the palette cannot show. A source colour whose nearest entry in its region (under a
# neutral shade) lies further than GAP_DELTA_E from it in CIELAB (CIE76 ΔE, D65 white: about 2
# is a difference one just sees; half of all sRGB colours lie 16 or more from the nearest
# entry, an orange that turns red-orange 22, a mint that turns yellow-green 28) is a gap.
# Colours are told apart in bins of BIN_BITS bits per sRGB channel; the gaps that become one
# entry are reported together, at most MAX_GAPS of them, the largest first. Above
# GAP_NOTE_SHARE of a model's surface the command says so; a smaller patch of an off colour
# (the demo's blue ball, 5%) is left to the manifest and the preview page.
GAP_DELTA_E = 20.0
BIN_BITS = 4
MAX_GAPS = 8
GAP_NOTE_SHARE = 0.10
# Gaps the note line names (the manifest holds MAX_GAPS).
NOTED_GAPS = 3
_D65_WHITE = np.array([0.95047, 1.0, 1.08883])
_XYZ_OF_LINEAR = np.array([[0.4124564, 0.3575761, 0.1804375],
                           [0.2126729, 0.7151522, 0.0721750],
                           [0.0193339, 0.1191920, 0.9503041]])


def lab(linear: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """CIELAB (D65) of linear RGB colours (last axis)."""
    xyz = np.asarray(linear, dtype=np.float64) @ _XYZ_OF_LINEAR.T / _D65_WHITE
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    result: npt.NDArray[np.float64] = np.stack(
        [116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])],
        axis=-1)
    return result


def palette_gaps(srgb: npt.NDArray[np.uint8], weights: npt.NDArray[np.float64],
                 regions: npt.NDArray[np.integer]) -> tuple[list[dict[str, Any]], float]:
    """The colours of a surface that its regions' palette entries cannot show: `srgb` holds
    source colours (rows of sRGB levels), `weights` the surface area each stands for and
    `regions` the region (of REGION_ENTRIES) each is drawn from. Each gap: its colour (the
    area-weighted mean of the colours that become the same entry), its share of the whole
    area, the entry it becomes (`becomes`, `index`) and its mean ΔE to it. Returns the
    MAX_GAPS largest gaps, and the share of all of them."""
    total = float(weights.sum())
    if not len(srgb) or not total > 0:
        return [], 0.0
    shift = 8 - BIN_BITS
    coarse = (srgb.astype(np.int64) >> shift) @ np.array([1 << 2 * BIN_BITS, 1 << BIN_BITS, 1])
    keys = regions.astype(np.int64) << 3 * BIN_BITS | coarse
    bins, inverse = np.unique(keys, return_inverse=True)
    area = np.bincount(inverse, weights, len(bins))
    colors = np.stack([np.bincount(inverse, weights * srgb[:, c], len(bins))
                       for c in range(3)], axis=1) / np.maximum(area, 1e-300)[:, None]
    region_of = bins >> 3 * BIN_BITS
    entries = np.zeros(len(bins), np.intp)
    for region in np.unique(region_of):
        chosen = region_of == region
        entries[chosen] = nearest_entries(srgb_to_linear(colors[chosen]), int(region))
    palette = np.asarray(q5.palette_rgb(), dtype=np.float64)
    delta_e = np.linalg.norm(lab(srgb_to_linear(colors)) - lab(srgb_to_linear(palette[entries])),
                             axis=1)
    gaps: list[dict[str, Any]] = []
    far = (delta_e > GAP_DELTA_E) & (area > 0)
    for index in np.unique(entries[far]):
        group = far & (entries == index)
        share = float(area[group].sum())
        gaps.append(dict(
            color=[int(c) for c in np.round(colors[group].T @ area[group] / share)],
            share=share / total, becomes=[int(c) for c in palette[index]], index=int(index),
            delta_e=float(delta_e[group] @ area[group] / share)))
    gaps.sort(key=lambda gap: -gap["share"])
    return gaps[:MAX_GAPS], float(area[far].sum()) / total


def gaps_note(gaps: list[dict[str, Any]], total_share: float) -> list[str]:
    """The note for a model whose gaps cover more than GAP_NOTE_SHARE of its surface (none
    below): the share and the largest gaps' colours and what they become."""
    if not total_share > GAP_NOTE_SHARE:
        return []
    named = ", ".join(f"({','.join(map(str, gap['color']))}) becomes "
                      f"({','.join(map(str, gap['becomes']))})" for gap in gaps[:NOTED_GAPS])
    more = ", ..." if len(gaps) > NOTED_GAPS else ""
    return [f"{total_share:.0%} of its surface has colours the palette cannot show: "
            f"{named}{more}; see the user guide's colour regions"]


# The palette's ramps of twelve shades, dark to light, by their first index: a recolour draws
# a remappable region's shade k with shade k of another ramp. Regions 1, 2 and 3 are drawn
# with the ramps at 243, 202 and 46 (matched against the grey remap ramp by brightness).
RAMP_LENGTH = 12
COLOUR_RAMPS = (*range(10, 202, RAMP_LENGTH), 202, 214, 243)
REMAPPABLE_RAMPS = {1: 243, 2: 202, 3: 46}
