"""Textures decoded once, bounded before decoding, and their texels sorted into the classes
that decide a face's palette region."""

from __future__ import annotations

import io
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..colors import GREY_CHROMA
from ..errors import ModelError, first_line
from . import texels

# Textures are shrunk to this many texels on their longer side: more than a sprite (a few
# hundred pixels, 16384 at most) can show of one surface. Decoding needs the whole image in
# memory first, so larger images than MAX_DECODED_TEXELS are refused rather than decoded.
MAX_TEXTURE_SIDE = 4096
MAX_DECODED_TEXELS = 8192 * 8192
# Texel classes: grey texels draw from the grey region, coloured ones from the general one.
GREY_TEXELS, COLOURED_TEXELS = 0, 1
# A texel with at most this many of its 8 neighbours in its class is noise: it takes the
# other class.
LONE_NEIGHBOURS = 1


@dataclass(frozen=True)
class TexelSource:
    """What a textured material's texels say beyond their colour: their sRGB values (for the
    colour classes) and coverage, rows running up from v = 0 as the renderer reads them."""

    srgb: npt.NDArray[np.uint8]
    coverage: npt.NDArray[np.float32] | None
    cutoff: float

    def labels(self) -> npt.NDArray[np.int8]:
        """Per texel: texels.HOLE where coverage is below the cutoff, else its colour class
        (in bytes: a texture's labels are as many as its texels)."""
        labels = texel_classes(self.srgb)
        if self.coverage is not None:
            labels[self.coverage < self.cutoff] = texels.HOLE
        return labels


def texel_classes(srgb: npt.NDArray[np.uint8]) -> npt.NDArray[np.int8]:
    """GREY_TEXELS or COLOURED_TEXELS per texel: coloured where its channels lie further
    apart than a grey's, except lone texels (of JPEG noise), which take their neighbours'
    class. Strokes, the edges between regions and the corners where regions meet stay where
    they are; a majority of each neighbourhood would move corners into the other class (a
    black texel where red and green meet would be drawn red)."""
    # In bytes throughout: a 4096 x 4096 texture's classes take a few arrays of 16 MB each.
    # Channel by channel: a reduction over an axis of three is ten times as slow.
    red, green, blue = srgb[..., 0], srgb[..., 1], srgb[..., 2]
    spread = np.maximum(np.maximum(red, green), blue) - np.minimum(np.minimum(red, green), blue)
    coloured = (spread > GREY_CHROMA).astype(np.uint8)
    coloured_neighbours = _box_sum(coloured) - coloured
    alike = np.where(coloured == 1, coloured_neighbours, 8 - coloured_neighbours)
    lone = alike <= LONE_NEIGHBOURS
    classes: npt.NDArray[np.int8] = ((coloured == 1) != lone).astype(np.int8)
    return classes


def _box_sum(values: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """The sum of each texel's 3 x 3 neighbourhood of 0s and 1s (wrapping, as texture
    coordinates do)."""
    padded = np.pad(values, 1, mode="wrap")
    rows = padded[:-2] + padded[1:-1] + padded[2:]
    result: npt.NDArray[np.uint8] = rows[:, :-2] + rows[:, 1:-1] + rows[:, 2:]
    return result


def open_image(data: bytes) -> tuple[Any, str | None]:
    """A Pillow image of the bytes, opened lazily (only its header is read), or None and why
    they cannot be read as one."""
    from PIL import Image, UnidentifiedImageError

    try:
        return Image.open(io.BytesIO(data)), None
    except UnidentifiedImageError:
        return None, "it is in no image format the tool reads"
    except (OSError, ValueError, SyntaxError) as error:
        return None, first_line(error)


def resized(values: npt.NDArray[Any], shape: tuple[int, ...]) -> npt.NDArray[Any]:
    """An image brought to another size by nearest texels (for maps at other resolutions
    than the colour texture they go with)."""
    height, width = values.shape[:2]
    if (height, width) == tuple(shape[:2]):
        return values
    rows = (np.arange(shape[0]) * height) // shape[0]
    columns = (np.arange(shape[1]) * width) // shape[1]
    result: npt.NDArray[Any] = values[rows][:, columns]
    return result


@dataclass
class DecodedImage:
    """A texture decoded to sRGB levels, with its coverage when it has one."""

    rgb: npt.NDArray[np.uint8]  # rows flipped: row 0 at v = 0
    alpha: npt.NDArray[np.floating[Any]] | None


def decode_image(image: Any, name: str, warnings: list[str], coverage: bool = False
             ) -> DecodedImage | None:
    """A texture's sRGB texels and coverage (alpha), at most MAX_TEXTURE_SIDE texels on a
    side, rows flipped so that row 0 lies at v = 0 (image rows run top down, v bottom up); or
    None (with a warning) when its data cannot be decoded. An image too large to decode is
    the model's error. A coverage map without alpha gives its grey level as coverage."""
    from PIL import Image

    side = MAX_TEXTURE_SIDE
    image.draft("RGB", (side, side))  # JPEG decodes at a fraction of its size
    width, height = image.size
    if width * height > MAX_DECODED_TEXELS:
        raise ModelError(f"a texture of {width}x{height} texels is larger than the tool "
                         f"decodes ({MAX_DECODED_TEXELS} texels); scale it down to "
                         f"{side} texels on its longer side, all that a sprite shows")
    try:
        image.load()
        alpha = None
        if image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info:
            alpha = (image if image.mode in ("RGBA", "LA") else image.convert("RGBA")) \
                .getchannel("A")
        elif coverage:
            alpha = image.convert("L")
        # Shrunk in place: a copy of a large image would double what decoding costs.
        rgb = image if image.mode == "RGB" else image.convert("RGB")
        rgb.thumbnail((side, side), Image.Resampling.LANCZOS)
        if alpha is not None:
            alpha = alpha.resize(rgb.size, Image.Resampling.NEAREST)
    except (OSError, ValueError, SyntaxError) as error:  # what Pillow raises for bad data
        warnings.append(f"texture {name} ({width}x{height} texels) cannot be decoded "
                        f"({first_line(error)}); its material gets the fallback colour")
        return None
    return DecodedImage(np.asarray(rgb, dtype=np.uint8)[::-1],
                    None if alpha is None else
                    (np.asarray(alpha, dtype=np.float32) / np.float32(255.0))[::-1])
