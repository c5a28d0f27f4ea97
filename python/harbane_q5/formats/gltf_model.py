"""A glTF document's scene as mesh parts with their source materials: base colour factors and
textures (also of specular-glossiness materials), texture transforms, emissive colours and
textures, unlit materials and alpha modes. Textures that are missing or cannot be decoded give
their material the fallback colour and a warning; material features the tool cannot show are
named in one warning."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..files import shown_name
from ..surface.materials import ALPHA_MODES, MaterialTable
from ..surface.parts import MeshPart, SourceMaterial
from ..surface.textures import open_image
from . import animation, gltf

SPECULAR_GLOSSINESS = "KHR_materials_pbrSpecularGlossiness"
TEXTURE_TRANSFORM = "KHR_texture_transform"
UNLIT = "KHR_materials_unlit"
EMISSIVE_STRENGTH = "KHR_materials_emissive_strength"
# Material extensions whose effect a palette sprite cannot show; a model using them is told so.
UNSHOWN_EXTENSIONS = {
    "KHR_materials_transmission": "transmission",
    "KHR_materials_volume": "volume",
    "KHR_materials_clearcoat": "clearcoat",
    "KHR_materials_sheen": "sheen",
    "KHR_materials_iridescence": "iridescence",
    "KHR_materials_diffuse_transmission": "diffuse transmission",
    "KHR_materials_dispersion": "dispersion",
    "KHR_materials_anisotropy": "anisotropy",
}


def gltf_parts(rig: animation.Rig, referenced: Callable[[str], bytes | None],
               missing: list[str], table: MaterialTable, max_triangles: int) -> list[MeshPart]:
    """The scene of the rig's document: its triangle meshes placed by their nodes (those that
    skins or morph targets deform as the rest pose has them), with their materials; the table
    collects warnings. Refuses, before decoding anything, files that require an extension the
    tool does not read or hold more than `max_triangles` triangles (the rig's limit)."""
    document = rig.document
    problem = gltf.required_extensions_problem(document.json)
    if problem is not None:
        raise ModelError(problem)
    triangles, vertices = gltf.count_triangles(document)
    if triangles > max_triangles or vertices > gltf.VERTICES_PER_TRIANGLE_BOUND * max_triangles:
        raise ModelError(f"it has {triangles} triangles and {vertices} vertices, more than "
                         f"the {max_triangles} triangles a model may have (--max-triangles)")
    materials = GltfMaterials(document, referenced)
    element_limit = gltf.VERTICES_PER_TRIANGLE_BOUND * max_triangles
    rest: animation.Pose | None = None
    primitives: dict[int, list[gltf.Primitive]] = {}
    parts = []
    unshown: set[str] = set()
    for node in gltf.placed_nodes(document):
        mesh = document.item("nodes", node.index, "the scene").get("mesh")
        if mesh is None:
            continue
        if mesh not in primitives:
            primitives[mesh] = [
                p for number, entry in enumerate(gltf.mesh_primitives(
                    document, mesh, f"node {node.index}"))
                if (p := gltf.read_primitive(document, mesh, number, entry, element_limit))
                is not None]
        for primitive in primitives[mesh]:
            if not len(primitive.faces):
                continue
            if any(name.startswith("COLOR_") and name != "COLOR_0"
                   for name in primitive.attributes):
                unshown.add("vertex colour sets beyond the first")
            material, uvs = None, None
            if primitive.material is not None:
                material = materials.material(primitive.material)
                # Texture coordinates count only where a material can use them.
                uvs = primitive.uvs(*materials.texture_coordinates(primitive.material))
            positions, normals, transform = primitive.positions, primitive.normals, node.world
            if rig.deforms(node.index):  # skinned or morphed: placed as the rest pose has it
                rest = rest or rig.pose()
                positions, normals, transform = rig.place(rest, node.index, primitive)
            parts.append(MeshPart(positions, primitive.faces, transform, normals, uvs,
                                  primitive.colors, None, material, flat=True,
                                  source=animation.PoseSource(rig, node.index, primitive)))
    table.warnings += materials.warnings(missing)
    unshown |= materials.unshown
    if unshown:
        table.warnings.append(f"uses material features the tool cannot show: "
                              f"{', '.join(sorted(unshown))}")
    return parts


class GltfMaterials:
    """The materials of a glTF document as source materials, each image opened once."""

    def __init__(self, document: gltf.Document, referenced: Callable[[str], bytes | None]
                 ) -> None:
        self.document = document
        self.referenced = referenced
        self.unshown: set[str] = set()
        self._materials: dict[int, SourceMaterial] = {}
        self._coordinates: dict[int, tuple[int, npt.NDArray[np.float64] | None]] = {}
        self._images: dict[int, tuple[Any, str | None]] = {}
        self._problems: list[str] = []
        self._explained: set[str] = set()

    def material(self, index: int) -> SourceMaterial:
        if index not in self._materials:
            self._materials[index] = self._source(index)
        return self._materials[index]

    def texture_coordinates(self, index: int) -> tuple[int, npt.NDArray[np.float64] | None]:
        """The texture coordinate set the material's texture reads, and its transform."""
        self.material(index)
        return self._coordinates.get(index, (0, None))

    def _source(self, index: int) -> SourceMaterial:
        entry = self.document.item("materials", index, "a primitive")
        what = f"material {index}"
        name = entry.get("name") if isinstance(entry.get("name"), str) else None
        shown = repr(name) if name else str(index)
        extensions = _object(entry.get("extensions"), f"{what}: 'extensions'")
        self.unshown |= {label for key, label in UNSHOWN_EXTENSIONS.items() if key in extensions}
        glossy = extensions.get(SPECULAR_GLOSSINESS)
        if isinstance(glossy, dict):
            # The diffuse colour of a specular-glossiness material is its base colour.
            factor_value, texture_info = glossy.get("diffuseFactor"), glossy.get("diffuseTexture")
        else:
            pbr = _object(entry.get("pbrMetallicRoughness"), f"{what}: 'pbrMetallicRoughness'")
            factor_value, texture_info = pbr.get("baseColorFactor"), pbr.get("baseColorTexture")
        factor, alpha = _color_factor(factor_value, what)
        mode = entry.get("alphaMode", "OPAQUE")
        if mode not in ALPHA_MODES:
            raise ModelError(f"{what}: unknown alphaMode {mode!r}")
        source = SourceMaterial(
            ("gltf", index), name, factor, factor, double_sided=entry.get("doubleSided") is True,
            alpha_mode=mode, alpha_cutoff=_number(entry.get("alphaCutoff", 0.5), what),
            alpha_factor=alpha, unlit=UNLIT in extensions,
            emissive=_emissive(entry, extensions, what))
        if isinstance(texture_info, dict) and "index" in texture_info:
            source.image, problem = self._image(texture_info["index"], what)
            source.image_name = self._label(texture_info["index"])
            self._coordinates[index] = _coordinates(texture_info, what)
            if problem is not None:
                self._problems.append(f"texture {problem} of material {shown}; the material "
                                      "gets the fallback colour")
                source.fallback = True
        glow = entry.get("emissiveTexture")
        if isinstance(glow, dict) and "index" in glow and source.emissive.any():
            self._emissive_texture(index, source, glow, shown, what)
        return source

    def _emissive_texture(self, index: int, source: SourceMaterial, info: dict[str, Any],
                          shown: str, what: str) -> None:
        """Adds the emissive texture, to be baked into the colour texture; it must read the
        same texture coordinates as the colour texture, if there is one."""
        coordinates = _coordinates(info, what)
        if source.image is not None and not _same_coordinates(self._coordinates[index],
                                                              coordinates):
            self.unshown.add(f"an emissive texture on other texture coordinates (material "
                             f"{shown})")
            return
        image, problem = self._image(info["index"], what)
        if problem is not None:
            self._problems.append(f"emissive texture {problem} of material {shown}; it is "
                                  "not shown")
            return
        source.emissive_image = image
        source.emissive_name = self._label(info["index"])
        self._coordinates.setdefault(index, coordinates)

    def _label(self, texture_index: Any) -> str:
        texture = self.document.item("textures", texture_index, "a material")
        source = texture.get("source")
        if isinstance(source, int) and 0 <= source < len(self.document.items("images")):
            uri = self.document.items("images")[source].get("uri")
            if isinstance(uri, str) and gltf.EMBEDDED_DATA not in uri:
                return shown_name(uri)
        return f"image {source}"

    def _image(self, texture_index: Any, what: str) -> tuple[Any, str | None]:
        """The Pillow image of a texture, or None and what is wrong with it."""
        texture = self.document.item("textures", texture_index, what)
        source = texture.get("source")
        if source is None:
            return None, f"{texture_index} has no image"
        if source not in self._images:
            self._images[source] = self._open(source, f"texture {texture_index}")
        return self._images[source]

    def _open(self, index: Any, what: str) -> tuple[Any, str | None]:
        image = self.document.item("images", index, what)
        uri = image.get("uri")
        label = shown_name(uri) if isinstance(uri, str) and gltf.EMBEDDED_DATA not in uri \
            else f"image {index}"
        if "bufferView" in image:
            view, _ = gltf.view_bytes(self.document, image["bufferView"], f"image {index}")
            blob = bytes(view)
        elif isinstance(uri, str) and gltf.EMBEDDED_DATA in uri:
            blob = gltf.embedded_data(uri, f"image {index}")
        elif isinstance(uri, str):
            found = self.referenced(uri)
            if found is None:
                self._explained.add(uri)
                return None, f"{label} not found"
            blob = found
        else:
            return None, f"image {index} names no data"
        image, problem = open_image(blob)
        return image, None if problem is None else f"{label} cannot be decoded ({problem})"

    def warnings(self, missing: list[str]) -> list[str]:
        others = [f"referenced file {shown_name(n)} not found"
                  for n in dict.fromkeys(missing) if n not in self._explained]
        return self._problems + others


def _object(value: Any, what: str) -> dict[str, Any]:
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ModelError(f"{what} is not an object")
    return value


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value):
        raise ModelError(f"{what}: expected a number, got {value!r}")
    return float(value)


def _color_factor(value: Any, what: str) -> tuple[npt.NDArray[np.float64], float]:
    """A glTF colour factor's RGB (linear already) and alpha."""
    if value is None:
        return np.ones(3), 1.0
    if (not isinstance(value, list) or len(value) not in (3, 4)
            or not all(isinstance(v, int | float) and not isinstance(v, bool) for v in value)):
        raise ModelError(f"{what}: its colour factor must be 4 numbers")
    rgba = np.clip(np.nan_to_num(np.array([*value, 1.0][:4], dtype=np.float64),
                                 nan=0.0, posinf=1.0, neginf=0.0), 0.0, 1.0)
    return rgba[:3], float(rgba[3])


def _emissive(entry: dict[str, Any], extensions: dict[str, Any],
              what: str) -> npt.NDArray[np.float64]:
    """The emissive colour: its factor times the strength an extension may give it."""
    value = entry.get("emissiveFactor", [0.0, 0.0, 0.0])
    if (not isinstance(value, list) or len(value) != 3
            or not all(isinstance(v, int | float) and not isinstance(v, bool) for v in value)):
        raise ModelError(f"{what}: emissiveFactor must be 3 numbers")
    strength = _object(extensions.get(EMISSIVE_STRENGTH), what).get("emissiveStrength", 1.0)
    emissive = np.array(value, dtype=np.float64) * _number(strength, what)
    return np.clip(np.nan_to_num(emissive, nan=0.0, posinf=0.0, neginf=0.0), 0.0, None)


def _coordinates(info: dict[str, Any], what: str) -> tuple[int, npt.NDArray[np.float64] | None]:
    """The texture coordinate set a texture reference reads and the 3 x 3 transform of its
    KHR_texture_transform (offset, rotation counter-clockwise, scale), if any."""
    uv_set = info.get("texCoord", 0)
    transform = _object(_object(info.get("extensions"), what).get(TEXTURE_TRANSFORM), what)
    if not transform:
        return _uv_set(uv_set, what), None
    offset = _pair(transform.get("offset", [0.0, 0.0]), what)
    scale = _pair(transform.get("scale", [1.0, 1.0]), what)
    angle = _number(transform.get("rotation", 0.0), what)
    c, s = math.cos(angle), math.sin(angle)
    matrix = (np.array([[1.0, 0.0, offset[0]], [0.0, 1.0, offset[1]], [0.0, 0.0, 1.0]])
              @ np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
              @ np.diag([scale[0], scale[1], 1.0]))
    return _uv_set(transform.get("texCoord", uv_set), what), matrix


def _uv_set(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 16:
        raise ModelError(f"{what}: texCoord must be a small whole number, got {value!r}")
    return value


def _pair(value: Any, what: str) -> tuple[float, float]:
    if not isinstance(value, list) or len(value) != 2:
        raise ModelError(f"{what}: a texture transform needs pairs of numbers")
    return _number(value[0], what), _number(value[1], what)


def _same_coordinates(a: tuple[int, npt.NDArray[np.float64] | None],
                      b: tuple[int, npt.NDArray[np.float64] | None]) -> bool:
    if a[0] != b[0]:
        return False
    if a[1] is None or b[1] is None:
        return a[1] is None and b[1] is None
    return bool(np.array_equal(a[1], b[1]))
