"""The table that turns the materials files give into the renderer's materials, decoding
each texture once."""

from __future__ import annotations

import dataclasses
import functools
from collections.abc import Callable
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from ..colors import is_grey, linear_to_srgb, srgb_image_to_linear, srgb_to_linear
from ..model import DEFAULT_COLOR, Material, Model
from .parts import MeshPart, SourceMaterial, check_faces, placed_geometry
from .textures import COLOURED_TEXELS, GREY_TEXELS, DecodedImage, TexelSource, decode_image, resized

ALPHA_MODES = ("OPAQUE", "MASK", "BLEND")
# Blended surfaces are drawn as cut-outs at this coverage: a palette has no translucency.
BLEND_CUTOFF = 0.5
# Rows of a texture converted to sRGB levels at a time.
SHOWN_ROWS = 256


def _triple(values: Any) -> tuple[float, float, float]:
    r, g, b = (float(v) for v in values)
    return r, g, b


class MaterialTable:
    """Materials shared by all meshes of one model, one entry per distinct source material
    (and per distinct face colour, for vertex colours), the warnings and notes met on the
    way, and the texels of textured materials that cut faces."""

    def __init__(self, model_name: str) -> None:
        self.model_name = model_name
        self.materials: list[Material] = []
        self.warnings: list[str] = []
        self.notes: list[str] = []
        self.texel_sources: dict[int, TexelSource] = {}
        self.hidden: set[int] = set()  # materials wholly transparent
        self._by_key: dict[Any, int] = {}
        self._decoded: dict[int, DecodedImage | None] = {}
        self._blended: list[str] = []

    def _index(self, key: Any, make: Callable[[int], Material]) -> int:
        if key not in self._by_key:
            self._by_key[key] = len(self.materials)
            self.materials.append(make(len(self.materials)))
        return self._by_key[key]

    def for_part(self, part: MeshPart) -> npt.NDArray[np.uint32]:
        """The index of each face's material."""
        source = part.material
        colors = _face_colors(part)
        count = len(part.faces)
        if colors is None:
            key: tuple[Any, ...] = ("material", source.key) if source is not None \
                else ("default",)
            index = self._index(key, lambda i: self._convert(i, source))
            return np.full(count, index, dtype=np.uint32)
        # Vertex colours multiply the base colour; the module has flat colours only, so each
        # face takes its own colour, one material per distinct colour.
        levels = np.round(linear_to_srgb(colors)).astype(np.uint8)
        unique, inverse = np.unique(levels, axis=0, return_inverse=True)
        if source is not None and source.image is not None:
            # A texture is multiplied by the mean colour: a copy per face colour would not fit.
            tint = _triple(colors.mean(axis=0))
            index = self._index(("material", source.key, tint),
                                lambda i: self._convert(i, source, tint))
            return np.full(count, index, dtype=np.uint32)
        key_of = source.key if source is not None else None
        table = np.array([self._index(("material", key_of, tuple(int(c) for c in rgb)),
                                      functools.partial(self._colored, source, rgb))
                          for rgb in unique], dtype=np.uint32)
        return table[inverse.reshape(-1)]

    def _colored(self, source: SourceMaterial | None, rgb: npt.NDArray[np.uint8],
                 index: int) -> Material:
        return self._convert(index, source, _triple(srgb_to_linear(rgb)), "colors")

    def blended_note(self) -> list[str]:
        if not self._blended:
            return []
        names = ", ".join(repr(n) for n in dict.fromkeys(self._blended))
        return [f"blended material{'s' if len(set(self._blended)) > 1 else ''} {names} "
                f"drawn as cut-outs at {BLEND_CUTOFF:g} coverage"]

    def _convert(self, index: int, source: SourceMaterial | None,
                 tint: tuple[float, float, float] | None = None,
                 unnamed: str = "default") -> Material:
        """The tool's material for a source material (None: the file gives none), its base
        colour multiplied by `tint` (vertex colours; without a material they are the colour)."""
        if source is None:
            return Material(unnamed, color=DEFAULT_COLOR if tint is None else tint)
        tint = tint or (1.0, 1.0, 1.0)
        name = source.name or self.model_name
        plain = Material(name, double_sided=source.double_sided, unlit=source.unlit)
        if source.fallback:
            return plain
        cutoff = self._cutoff(source, name)
        if cutoff is not None and source.image is None and source.alpha_image is None \
                and source.alpha_factor < cutoff:
            self.hidden.add(index)
        emissive = source.emissive
        texture = self._texture(index, source, tint, cutoff)
        if texture is not None:
            # An emissive texture is in the texture already; an emissive colour alone glows
            # as the material's own light, as on a material without a texture.
            glow = emissive if source.emissive_image is None else np.zeros(3)
            return dataclasses.replace(plain, texture=texture, ambient_color=_triple(glow))
        if source.image is not None or source.emissive_image is not None:
            return plain  # the texture could not be decoded
        color = _triple(np.multiply(source.color, tint))
        return dataclasses.replace(plain, color=color, ambient_color=_triple(emissive),
                                   texel_class=_glowing_class(color, emissive))

    def _cutoff(self, source: SourceMaterial, name: str) -> float | None:
        """The coverage below which the material's texels are holes; None when opaque."""
        if source.alpha_mode == "BLEND":
            self._blended.append(name)
            return BLEND_CUTOFF
        return source.alpha_cutoff if source.alpha_mode == "MASK" else None

    def _texture(self, index: int, source: SourceMaterial, tint: tuple[float, float, float],
                 cutoff: float | None) -> npt.NDArray[np.float32] | None:
        """The material's linear texture: its colour texture times the factor and `tint`, with
        the emissive texture added; or None when it has none (or it cannot be decoded)."""
        base = self._decode(source.image, source.image_name) if source.image is not None \
            else None
        glow = (self._decode(source.emissive_image, source.emissive_name)
                if source.emissive_image is not None else None)
        if base is None and glow is None:
            return None
        factor = np.multiply(source.texture_factor, tint)
        if base is not None:
            texture = srgb_image_to_linear(base.rgb)
            texture *= factor.astype(np.float32)
        else:
            assert glow is not None
            color = np.multiply(source.color, tint).astype(np.float32)
            texture = np.broadcast_to(color, glow.rgb.shape).copy()
        if glow is not None:
            texture += resized(srgb_image_to_linear(glow.rgb), texture.shape[:2]) \
                * source.emissive.astype(np.float32)
        coverage = self._coverage(source, base, texture.shape[:2], cutoff)
        # A glowing surface shows its light too: its texels' classes are those of the colours
        # shown (an emissive colour without a texture of it is the material's own light).
        light = source.emissive if glow is None else np.zeros(3)
        srgb = base.rgb if base is not None and glow is None and not light.any() \
            else _shown_levels(texture, light)
        self.texel_sources[index] = TexelSource(srgb, coverage, cutoff or 0.0)
        return np.ascontiguousarray(texture, dtype=np.float32)

    def _coverage(self, source: SourceMaterial, base: DecodedImage | None,
                  shape: tuple[int, ...], cutoff: float | None) -> npt.NDArray[np.float32] | None:
        if cutoff is None:
            return None
        if source.alpha_image is not None:
            mask = self._decode(source.alpha_image, "a coverage map", coverage=True)
            return None if mask is None or mask.alpha is None else \
                resized(mask.alpha, shape) * np.float32(source.alpha_factor)
        if base is not None and base.alpha is not None:
            coverage = base.alpha * np.float32(source.alpha_factor)
            if source.blank_alpha_ignored and not (coverage >= cutoff).any():
                self.warnings.append(f"texture {source.image_name} is transparent everywhere; "
                                     "its alpha channel is ignored")
                return None
            return cast(npt.NDArray[np.float32], coverage)
        if source.blank_alpha_ignored:
            return None
        return np.full(shape, source.alpha_factor, np.float32)

    def _decode(self, image: Any, name: str, coverage: bool = False) -> DecodedImage | None:
        if id(image) not in self._decoded:
            self._decoded[id(image)] = decode_image(image, name, self.warnings, coverage)
        return self._decoded[id(image)]


def _glowing_class(color: tuple[float, float, float], emissive: npt.NDArray[np.float64]
                   ) -> int | None:
    """The colour class of a flat colour that glows, from the colour it shows (its base plus
    its light: a red lamp on black is coloured), or None when it does not glow (its colour
    decides, as for any other material)."""
    if not emissive.any():
        return None
    return GREY_TEXELS if is_grey(np.add(color, emissive)) else COLOURED_TEXELS


def _shown_levels(texture: npt.NDArray[np.float32], light: npt.NDArray[np.float64]
                  ) -> npt.NDArray[np.uint8]:
    """The sRGB levels of a linear texture plus a light of its own, converted a band of rows
    at a time (a 4096 x 4096 texture in float64 at once would take 400 MB)."""
    levels = np.empty(texture.shape, np.uint8)
    for start in range(0, len(texture), SHOWN_ROWS):
        band = texture[start:start + SHOWN_ROWS] + light.astype(np.float32)
        levels[start:start + SHOWN_ROWS] = np.round(linear_to_srgb(band))
    return levels


def _face_colors(part: MeshPart) -> npt.NDArray[np.float64] | None:
    """Linear colours of the faces from vertex (or face) colours, or None without."""
    if part.face_colors is not None:
        return part.face_colors if len(part.face_colors) == len(part.faces) else None
    if part.vertex_colors is None or len(part.vertex_colors) != len(part.vertices):
        return None
    result: npt.NDArray[np.float64] = part.vertex_colors[part.faces].mean(axis=1)
    return result


def placed(part: MeshPart, table: MaterialTable) -> Model:
    """A mesh part in scene space, with the table's materials."""
    check_faces(part)
    part = part.with_normals()
    vertices, normals, uvs, faces = placed_geometry(part)
    return Model("part", vertices, normals, uvs, faces.astype(np.uint32), table.for_part(part),
                 [])
