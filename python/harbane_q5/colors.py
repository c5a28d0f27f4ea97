"""sRGB <-> linear conversions, matching the renderer's own transfer functions, and what
reads as grey."""

from __future__ import annotations

import re

import numpy as np
import numpy.typing as npt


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
