"""sRGB <-> linear conversions, matching the renderer's own transfer functions."""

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
