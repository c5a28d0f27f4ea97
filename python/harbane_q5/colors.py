"""sRGB <-> linear conversions, matching the renderer's own transfer functions."""

from __future__ import annotations

import colorsys
import functools
import re

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5


def srgb_to_linear(values: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """sRGB bytes (0..255, any shape) to linear floats in 0..1."""
    s = np.asarray(values, dtype=np.float64) / 255.0
    linear = np.where(s <= 0.04045, s / 12.92, ((s + 0.055) / 1.055) ** 2.4)
    return linear.astype(np.float32)


# Images are uint8, so a table lookup converts them without recomputing the power per texel.
_LUT = srgb_to_linear(np.arange(256))


def srgb_image_to_linear(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.float32]:
    """A (H, W, 3) uint8 sRGB image as a (H, W, 3) float32 linear image."""
    return _LUT[np.asarray(pixels, dtype=np.uint8)]


def parse_hex_color(text: str) -> tuple[int, int, int]:
    """'#rrggbb' (or 'rrggbb') to three sRGB bytes; ValueError otherwise."""
    if not re.fullmatch(r"#?[0-9a-fA-F]{6}", text):
        raise ValueError(text)
    value = int(text.lstrip("#"), 16)
    return (value >> 16) & 255, (value >> 8) & 255, value & 255


# A colour whose sRGB channels lie within this many levels of one another counts as a grey.
GREY_CHROMA = 16
# A texture counts as grey when this share of its texels are greys.
GREY_SHARE = 0.95
# Textures are judged by at most this many texels, spread evenly over the image.
GREY_SAMPLES = 1 << 16


def linear_to_srgb(values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Linear values (any shape) to sRGB levels 0..255, not rounded."""
    v = np.clip(np.asarray(values, dtype=np.float64), 0.0, 1.0)
    s = np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)
    result: npt.NDArray[np.float64] = s * 255.0
    return result


def grey_share(linear_rgb: npt.ArrayLike) -> float:
    """The share of the colours (rows of linear RGB) that are greys."""
    rows = np.asarray(linear_rgb, dtype=np.float64).reshape(-1, 3)
    if len(rows) > GREY_SAMPLES:
        rows = rows[:: len(rows) // GREY_SAMPLES]
    srgb = linear_to_srgb(rows)
    return float(np.mean(srgb.max(axis=1) - srgb.min(axis=1) <= GREY_CHROMA))


def is_grey(linear_rgb: npt.ArrayLike) -> bool:
    """Whether a colour, or an image of colours, reads as grey."""
    return grey_share(linear_rgb) >= GREY_SHARE


# The palette entries of the general colour region (0), as the module's palette data defines
# them. Its entry nearest to black is a dark red, so dark shades of every hue end there.
GENERAL_REGION_ENTRIES = [*range(10, 202), *range(214, 227), *range(240, 243)]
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
def _general_entries() -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64],
                                npt.NDArray[np.bool_]]:
    """Linear colours, hues (degrees) and neutrality of the general region's entries."""
    srgb = np.asarray(q5.palette_rgb(), dtype=np.float64)[GENERAL_REGION_ENTRIES] / 255.0
    hsv = np.array([colorsys.rgb_to_hsv(*rgb) for rgb in srgb])
    return srgb_to_linear(srgb * 255.0).astype(np.float64), hsv[:, 0] * 360.0, \
        hsv[:, 1] < NEUTRAL_SATURATION


def _hue_distance(a: npt.ArrayLike, b: npt.ArrayLike) -> npt.NDArray[np.float64]:
    d = np.abs(np.asarray(a, dtype=np.float64) - b) % 360.0
    result: npt.NDArray[np.float64] = np.minimum(d, 360.0 - d)
    return result


def _shades_keep_hue(colors: npt.NDArray[np.float64], hue: float) -> npt.NDArray[np.bool_]:
    """For each candidate colour (rows), whether all its shades match, by the module's rule
    (nearest in linear light), a general-region entry of the colour's hue or a neutral one."""
    linear, hues, neutral = _general_entries()
    shades = colors[:, None, :] * SHADE_FACTORS[None, :, None]
    distances = np.linalg.norm(shades[:, :, None, :] - linear[None, None], axis=-1)
    nearest = distances.argmin(axis=-1)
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
