"""What model files describe, on the way to the renderer's arrays: mesh parts in their own
coordinates with their place in the scene (`MeshPart`), materials as the files give them
(`SourceMaterial`), and the table that turns them into the renderer's materials, decoding each
texture once. Textured faces are then cut where their texels turn into holes (cut-outs) or
change colour class, so that grey texels draw from the greys and coloured ones keep their hue
(`cut_by_texels`)."""

from __future__ import annotations

import dataclasses
import functools
import io
from collections.abc import Callable, Hashable
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import numpy.typing as npt

import _q5_renderer as q5

from . import animation, texels
from .colors import (
    GREY_CHROMA,
    is_grey,
    linear_to_srgb,
    srgb_image_to_linear,
    srgb_to_linear,
)
from .errors import ModelError, first_line
from .model import DEFAULT_COLOR, Material, Model
from .normals import FLAT, SMOOTHING_ANGLE, normalized, shading_normals
from .palette import REGION_ENTRIES, palette_gaps

# Textures are shrunk to this many texels on their longer side: more than a sprite (a few
# hundred pixels, 16384 at most) can show of one surface. Decoding needs the whole image in
# memory first, so larger images than MAX_DECODED_TEXELS are refused rather than decoded.
MAX_TEXTURE_SIDE = 4096
MAX_DECODED_TEXELS = 8192 * 8192
# Cutting faces along texels may add at most this many triangles to a model; past it the
# texels are taken at half the resolution, again and again, until the cut fits.
MAX_CUT_TRIANGLES = 250_000
# Texel classes: grey texels draw from the grey region, coloured ones from the general one.
GREY_TEXELS, COLOURED_TEXELS = 0, 1
# A texel with at most this many of its 8 neighbours in its class is noise: it takes the
# other class.
LONE_NEIGHBOURS = 1
ALPHA_MODES = ("OPAQUE", "MASK", "BLEND")
# Blended surfaces are drawn as cut-outs at this coverage: a palette has no translucency.
BLEND_CUTOFF = 0.5
# Rows of a texture converted to sRGB levels at a time.
SHOWN_ROWS = 256
# A model's colours, as `palette_gaps` judges them: a face covering a whole texture samples
# it at this many points, a model at most at about MAX_COLOR_SAMPLES (a face at least once).
TEXTURE_SAMPLES = 4096
MAX_COLOR_SAMPLES = 1 << 18
R2_STEPS = (0.7548776662466927, 0.5698402909980532)
UV_REACH = float(1 << 24)
# Faces of these materials show no palette colour.
MASK_FLAGS = q5.MATERIAL_IS_MASK


@dataclass
class SourceMaterial:
    """A material as the file describes it, before the tool's conversion. Colours are linear;
    `color` keeps the precision the file's format gives it."""

    key: Hashable  # tells the file's materials apart
    name: str | None
    color: npt.NDArray[Any]  # the base colour
    texture_factor: npt.NDArray[np.float64] = field(
        default_factory=lambda: np.ones(3))  # multiplies the texture
    image: Any = None  # a Pillow image of the colour texture (sRGB), opened lazily
    image_name: str = "a texture"  # how warnings name it
    double_sided: bool = False
    fallback: bool = False  # its colour is missing: it takes the fallback colour
    # Coverage: OPAQUE ignores it; MASK keeps texels whose coverage (texture alpha times
    # `alpha_factor`, or `alpha_image`) reaches the cutoff; BLEND is drawn as MASK at 0.5.
    alpha_mode: str = "OPAQUE"
    alpha_cutoff: float = 0.5
    alpha_factor: float = 1.0
    alpha_image: Any = None
    # A colour texture whose alpha is nowhere opaque is taken as opaque (OBJ exporters may
    # store other data in the alpha channel).
    blank_alpha_ignored: bool = False
    # Light the surface gives off itself (linear), and a texture of it (sRGB).
    emissive: npt.NDArray[np.float64] = field(default_factory=lambda: np.zeros(3))
    emissive_image: Any = None
    emissive_name: str = "an emissive texture"
    unlit: bool = False  # shown in its base colour, without shading


@dataclass
class MeshPart:
    """One mesh of a file, in its own coordinates, with its place in the scene."""

    vertices: npt.NDArray[np.float64]
    faces: npt.NDArray[np.int64]
    transform: npt.NDArray[np.float64]
    normals: npt.NDArray[np.floating[Any]] | None = None
    uvs: npt.NDArray[Any] | None = None
    # Vertex colours (linear, one row per vertex) or face colours (one row per face).
    vertex_colors: npt.NDArray[np.float64] | None = None
    face_colors: npt.NDArray[np.float64] | None = None
    material: SourceMaterial | None = None
    # Without normals in the file: flat faces (glTF says so) or smoothed up to an angle.
    flat: bool = False
    source: animation.PoseSource | None = None  # glTF: what posing the part again needs

    def with_normals(self) -> MeshPart:
        """The part with shading normals: its own when usable, else made, splitting the
        vertices where faces meet at an edge."""
        normals = self.normals
        if (normals is not None and normals.shape == self.vertices.shape
                and np.isfinite(normals).all()):
            return self
        source, faces, normals = shading_normals(self.vertices, self.faces,
                                                 FLAT if self.flat else SMOOTHING_ANGLE)

        def copied(values: npt.NDArray[Any] | None) -> npt.NDArray[Any] | None:
            return None if values is None or len(values) != len(self.vertices) \
                else values[source]

        return dataclasses.replace(self, vertices=self.vertices[source], faces=faces,
                                   normals=normals, uvs=copied(self.uvs),
                                   vertex_colors=copied(self.vertex_colors))


def placed(part: MeshPart, table: MaterialTable) -> Model:
    """A mesh part in scene space, with the table's materials."""
    _check_faces(part)
    part = part.with_normals()
    vertices, normals, uvs, faces = placed_geometry(part)
    return Model("part", vertices, normals, uvs, faces.astype(np.uint32), table.for_part(part),
                 [])


def _check_faces(part: MeshPart) -> None:
    if len(part.faces) and (part.faces.min() < 0 or part.faces.max() >= len(part.vertices)):
        bad = int(part.faces.max() if part.faces.max() >= len(part.vertices)
                  else part.faces.min())
        raise ModelError(f"a face refers to vertex {bad}, but the mesh has "
                         f"{len(part.vertices)}")


def placed_geometry(part: MeshPart) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32],
                                              npt.NDArray[np.float32], npt.NDArray[np.int64]]:
    """The vertices, normals (made where the part has none), texture coordinates and faces
    of a mesh part in scene space."""
    _check_faces(part)
    part = part.with_normals()
    vertices, faces, normals = part.vertices, part.faces, part.normals

    linear = part.transform[:3, :3]
    vertices = vertices @ linear.T + part.transform[:3, 3]
    # Normals follow the inverse transpose so that scaled nodes keep them perpendicular.
    normal_matrix = np.linalg.inv(linear).T if abs(np.linalg.det(linear)) > 1e-12 else linear
    normals = normalized(np.asarray(normals, dtype=np.float64) @ normal_matrix.T)
    if np.linalg.det(linear) < 0:
        # A mirroring node flips the winding; restore it so faces keep facing outwards.
        faces = faces[:, ::-1]

    uvs = part.uvs
    if uvs is None or len(uvs) != len(vertices):
        uvs = np.zeros((len(vertices), 2))
    return vertices.astype(np.float32), normals, np.asarray(uvs, dtype=np.float32), faces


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
    coloured = (srgb.max(axis=2) - srgb.min(axis=2) > GREY_CHROMA).astype(np.uint8)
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


def _triple(values: Any) -> tuple[float, float, float]:
    r, g, b = (float(v) for v in values)
    return r, g, b


@dataclass
class _Decoded:
    rgb: npt.NDArray[np.uint8]  # rows flipped: row 0 at v = 0
    alpha: npt.NDArray[np.floating[Any]] | None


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
        self._decoded: dict[int, _Decoded | None] = {}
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
            texture += _resized(srgb_image_to_linear(glow.rgb), texture.shape[:2]) \
                * source.emissive.astype(np.float32)
        coverage = self._coverage(source, base, texture.shape[:2], cutoff)
        # A glowing surface shows its light too: its texels' classes are those of the colours
        # shown (an emissive colour without a texture of it is the material's own light).
        light = source.emissive if glow is None else np.zeros(3)
        srgb = base.rgb if base is not None and glow is None and not light.any() \
            else _shown_levels(texture, light)
        self.texel_sources[index] = TexelSource(srgb, coverage, cutoff or 0.0)
        return np.ascontiguousarray(texture, dtype=np.float32)

    def _coverage(self, source: SourceMaterial, base: _Decoded | None,
                  shape: tuple[int, ...], cutoff: float | None) -> npt.NDArray[np.float32] | None:
        if cutoff is None:
            return None
        if source.alpha_image is not None:
            mask = self._decode(source.alpha_image, "a coverage map", coverage=True)
            return None if mask is None or mask.alpha is None else \
                _resized(mask.alpha, shape) * np.float32(source.alpha_factor)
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

    def _decode(self, image: Any, name: str, coverage: bool = False) -> _Decoded | None:
        if id(image) not in self._decoded:
            self._decoded[id(image)] = _decoded(image, name, self.warnings, coverage)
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


def _resized(values: npt.NDArray[Any], shape: tuple[int, ...]) -> npt.NDArray[Any]:
    """An image brought to another size by nearest texels (for maps at other resolutions
    than the colour texture they go with)."""
    height, width = values.shape[:2]
    if (height, width) == tuple(shape[:2]):
        return values
    rows = (np.arange(shape[0]) * height) // shape[0]
    columns = (np.arange(shape[1]) * width) // shape[1]
    result: npt.NDArray[Any] = values[rows][:, columns]
    return result


def _face_colors(part: MeshPart) -> npt.NDArray[np.float64] | None:
    """Linear colours of the faces from vertex (or face) colours, or None without."""
    if part.face_colors is not None:
        return part.face_colors if len(part.face_colors) == len(part.faces) else None
    if part.vertex_colors is None or len(part.vertex_colors) != len(part.vertices):
        return None
    result: npt.NDArray[np.float64] = part.vertex_colors[part.faces].mean(axis=1)
    return result


def _decoded(image: Any, name: str, warnings: list[str], coverage: bool = False
             ) -> _Decoded | None:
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
    return _Decoded(np.asarray(rgb, dtype=np.uint8)[::-1],
                    None if alpha is None else
                    (np.asarray(alpha, dtype=np.float32) / np.float32(255.0))[::-1])


@dataclass(frozen=True)
class TexelCuts:
    """How `cut_by_texels` cut a model, found from its faces' texture coordinates alone, so
    that the same cut applies to the model in another pose (see `with_cuts`): the faces kept
    whole, each face's material, and the pieces cut from faces (the faces they come from,
    their materials and their corners' barycentric weights)."""

    keep: npt.NDArray[np.bool_]
    face_materials: npt.NDArray[Any]
    added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]]


def cut_by_texels(model: Model, table: MaterialTable) -> Model:
    """The model with textured faces cut where their texels turn into holes or change colour
    class, each class getting its own copy of the material; faces of wholly transparent
    materials are dropped. Faces on one class alone keep their vertices."""
    return with_cuts(model, texel_cuts(model, table))


def with_cuts(model: Model, cuts: TexelCuts) -> Model:
    """The model (with the materials the cut gave it) cut as `cuts` says."""
    return _with_pieces(model, cuts.keep, cuts.face_materials, cuts.added)


def texel_cuts(model: Model, table: MaterialTable) -> TexelCuts:
    """Where the model's textured faces are cut (see `cut_by_texels`); the copies of
    materials for further colour classes are added to the model's materials."""
    keep = np.ones(len(model.faces), bool)
    keep[np.isin(model.face_materials, sorted(table.hidden))] = False
    face_materials = model.face_materials.copy()
    added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]] = []
    budget = MAX_CUT_TRIANGLES
    for index, source in table.texel_sources.items():
        selected = np.flatnonzero((model.face_materials == index) & keep)
        if not len(selected):
            continue
        labels: npt.NDArray[np.integer] = source.labels()
        shown = np.unique(labels[labels != texels.HOLE])
        if len(shown) <= 1 and not (labels == texels.HOLE).any():
            _set_class(model.materials[index], shown)
            continue
        uvs = model.uvs[model.faces[selected]]
        result = texels.cut(uvs, labels, budget)
        while result is None:
            labels = texels.coarser(labels)
            table.notes.append(f"material {model.materials[index].name!r}: its texels are cut "
                               f"at {labels.shape[1]}x{labels.shape[0]}, to keep within "
                               f"{MAX_CUT_TRIANGLES} added triangles")
            result = texels.cut(uvs, labels, budget)
        face_labels, pieces = result
        budget -= len(pieces.faces)
        variants = _class_variants(model, index, face_labels, pieces.labels)
        whole = face_labels >= 0
        face_materials[selected[whole]] = variants[face_labels[whole]]
        keep[selected[face_labels < 0]] = False
        drawn = pieces.labels != texels.HOLE
        added.append((selected[pieces.faces[drawn]], variants[pieces.labels[drawn]],
                      pieces.barycentric[drawn]))
    return TexelCuts(keep, face_materials, added)


def _set_class(material: Material, shown: npt.NDArray[np.integer]) -> None:
    if len(shown) == 1:
        material.texel_class = int(shown[0])


def _class_variants(model: Model, index: int, face_labels: npt.NDArray[np.int64],
                    piece_labels: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """For each colour class, the index of the material drawing it: the material itself for
    the first class used, a copy for the other."""
    used = sorted({int(v) for v in np.r_[face_labels, piece_labels] if v >= 0})
    variants = np.full(2, index, dtype=np.int64)
    original = model.materials[index]
    for number, label in enumerate(used):
        if number == 0:
            original.texel_class = label
            continue
        variants[label] = len(model.materials)
        model.materials.append(dataclasses.replace(original, texel_class=label))
    return variants


def _blend(values: npt.NDArray[Any], corners: npt.NDArray[Any],
           weights: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Per-vertex values at the corners of pieces: their faces' corner values weighted."""
    result: npt.NDArray[np.float64] = np.einsum(
        "nij,njd->nid", weights, values[corners].astype(np.float64))
    return result.reshape(-1, values.shape[1])


def _with_pieces(model: Model, keep: npt.NDArray[np.bool_], face_materials: npt.NDArray[Any],
                 added: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                   npt.NDArray[np.float64]]]) -> Model:
    """The model's kept faces and the pieces cut from faces, each piece with three vertices
    of its own interpolated from its face's corners."""
    if keep.all() and not added:
        return dataclasses.replace(model, face_materials=face_materials.astype(np.uint32))
    faces: list[npt.NDArray[Any]] = [model.faces[keep]]
    materials: list[npt.NDArray[Any]] = [face_materials[keep]]
    vertices, normals, uvs = [model.vertices], [model.normals], [model.uvs]
    count = len(model.vertices)
    for source_faces, piece_materials, weights in added:
        corners = model.faces[source_faces]  # (n, 3)
        vertices.append(_blend(model.vertices, corners, weights).astype(np.float32))
        normals.append(normalized(_blend(model.normals, corners, weights)))
        uvs.append(_blend(model.uvs, corners, weights).astype(np.float32))
        faces.append(count + np.arange(3 * len(source_faces), dtype=np.int64).reshape(-1, 3))
        materials.append(piece_materials)
        count += 3 * len(source_faces)
    return dataclasses.replace(
        model, vertices=np.concatenate(vertices).astype(np.float32),
        normals=np.concatenate(normals).astype(np.float32),
        uvs=np.concatenate(uvs).astype(np.float32),
        faces=np.concatenate(faces).astype(np.uint32),
        face_materials=np.concatenate(materials).astype(np.uint32))


@dataclass(frozen=True)
class SurfaceColors:
    """The colours a model's surface shows under a neutral light (base plus its own light),
    each with the surface area it stands for and the colour region it is drawn from."""

    srgb: npt.NDArray[np.uint8]
    area: npt.NDArray[np.float64]
    regions: npt.NDArray[np.int64]


def surface_colors(model: Model) -> SurfaceColors:
    """The colours of the faces drawn from the regions the tool chooses (not masks, ghosts,
    hidden or recolourable surfaces, whose colours the palette need not show): a flat
    material's colour over its faces' area, a texture's texels where its faces sample it,
    each sample standing for an equal part of its face's area (a face takes samples by the
    share of the texture its texture coordinates cover, TEXTURE_SAMPLES for all of it, within
    MAX_COLOR_SAMPLES for the model)."""
    corners = model.vertices[model.faces].astype(np.float64)
    areas = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0],
                                          corners[:, 2] - corners[:, 0]), axis=1)
    count = len(model.materials)
    # Faces grouped by material once: vertex colours make a material per colour.
    order = np.argsort(model.face_materials, kind="stable")
    starts = np.searchsorted(model.face_materials[order], np.arange(count + 1))
    area_of = np.bincount(model.face_materials, areas, minlength=count)
    shown = {index: region for index, material in enumerate(model.materials)
             if area_of[index] > 0 and (region := _drawn_region(material)) is not None}
    flat = [index for index in shown if model.materials[index].texture is None]
    linear = [np.array([np.add(model.materials[i].color, model.materials[i].ambient_color)
                        for i in flat]).reshape(-1, 3)]
    weights, regions = [area_of[flat]], [np.array([shown[i] for i in flat], np.int64)]
    for index, region in shown.items():
        material = model.materials[index]
        if material.texture is None:
            continue
        texels, texel_weights = _texel_samples(model, order[starts[index]:starts[index + 1]],
                                               material.texture, areas)
        linear.append(texels + np.asarray(material.ambient_color, np.float64))
        weights.append(texel_weights)
        regions.append(np.full(len(texels), region, np.int64))
    return SurfaceColors(np.round(linear_to_srgb(np.concatenate(linear))).astype(np.uint8),
                         np.concatenate(weights), np.concatenate(regions))


def _drawn_region(material: Material) -> int | None:
    """The region a material's colours are drawn from, when it is one the tool chooses and
    the material is seen."""
    if material.mesh_flags or material.flags & MASK_FLAGS:
        return None
    region = material.module_region()
    return region if region in REGION_ENTRIES else None


def _texel_samples(model: Model, faces: npt.NDArray[np.intp],
                   texture: npt.NDArray[np.float32], areas: npt.NDArray[np.float64]
                   ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The texels the faces show (linear) at points spread over each face, each with its
    part of the face's area; texels are found as the renderer finds them."""
    # Coordinates that are no numbers, or far beyond any texel a float tells apart, are
    # taken at the texture's corner.
    uvs = model.uvs[model.faces[faces]].astype(np.float64)  # (n, 3, 2)
    uvs[~(np.abs(uvs) <= UV_REACH)] = 0.0
    edges = uvs[:, 1:] - uvs[:, :1]
    uv_areas = 0.5 * np.abs(edges[:, 0, 0] * edges[:, 1, 1] - edges[:, 0, 1] * edges[:, 1, 0])
    wanted = np.minimum(uv_areas, 1.0) * TEXTURE_SAMPLES
    scale = min(1.0, MAX_COLOR_SAMPLES / max(float(wanted.sum()), 1.0))
    counts = np.maximum(1, np.ceil(wanted * scale)).astype(np.int64)
    face = np.repeat(np.arange(len(faces)), counts)
    step = np.arange(len(face)) - np.repeat(np.cumsum(counts) - counts, counts)
    # An R2 sequence of points in the unit square from the centroid on, folded into the
    # triangle (off its edges, where pieces cut along texels meet).
    a, b = (np.modf(1 / 3 + step * alpha)[0] for alpha in R2_STEPS)
    outside = a + b > 1
    a[outside], b[outside] = 1 - a[outside], 1 - b[outside]
    uv = uvs[face, 0] + a[:, None] * edges[face, 0] + b[:, None] * edges[face, 1]
    height, width = texture.shape[:2]
    columns = np.minimum((np.modf(uv[:, 0] - np.floor(uv[:, 0]))[0] * width).astype(np.intp),
                         width - 1)
    rows = np.minimum((np.modf(uv[:, 1] - np.floor(uv[:, 1]))[0] * height).astype(np.intp),
                      height - 1)
    weights = (areas[faces] / counts)[face]
    return texture[rows, columns].astype(np.float64), weights


def palette_report(model: Model) -> tuple[list[dict[str, Any]], float]:
    """The model's colours that the palette cannot show (see `palette.palette_gaps`): the
    largest gaps, and the share of its surface all gaps cover."""
    colors = surface_colors(model)
    return palette_gaps(colors.srgb, colors.area, colors.regions)
