"""Loading OBJ, glTF/GLB, PLY and STL files through trimesh into a `Model`."""

from __future__ import annotations

import contextlib
import functools
import hashlib
import io
import os
import warnings
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any

import numpy as np
import numpy.typing as npt

from .assets import (
    MaterialLibrary,
    glb_document,
    gltf_references,
    gltf_texture_problems,
    json_document,
    ply_texture,
)
from .colors import linear_to_srgb, srgb_image_to_linear, srgb_to_linear
from .errors import ModelError, first_line
from .files import irregular_kind
from .model import DEFAULT_COLOR, Material, Model, merge, normalized, vertex_normals

FORMATS = {".obj": "obj", ".gltf": "gltf", ".glb": "glb", ".ply": "ply", ".stl": "stl"}

# STL comes from CAD and printing tools, which keep z up; the others are y up by custom
# (glTF by definition).
AUTO_UP = {"stl": "z"}

# Turns z-up coordinates into the renderer's y-up scene: (x, y, z) -> (x, z, -y).
Z_UP_TO_Y_UP = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], dtype=np.float64)

# Textures are shrunk to this many texels on their longer side: more than a sprite (a few
# hundred pixels, 16384 at most) can show of one surface. Decoding needs the whole image in
# memory first, so larger images than MAX_DECODED_TEXELS are refused rather than decoded.
MAX_TEXTURE_SIDE = 4096
MAX_DECODED_TEXELS = 8192 * 8192

@dataclass(frozen=True)
class ModelFiles:
    """A model file and the files it refers to, read into memory: all that loading it needs,
    so that it loads alike in this process and on another machine."""

    path: str  # as the user gave it: messages name the model by it
    data: bytes
    # Each referenced file by the name the model file gives it; None when it was not found.
    references: dict[str, bytes | None] = field(default_factory=dict)

    @property
    def name(self) -> str:
        return PurePath(self.path).name

    @functools.cached_property
    def digest(self) -> str:
        """A hash of every byte loading reads and of the names it reads them by."""
        digest = hashlib.sha256()

        def add(part: bytes) -> None:
            digest.update(len(part).to_bytes(8, "little") + part)

        add(self.name.encode())
        add(self.data)
        for name, data in sorted(self.references.items()):
            add(name.encode())
            add(b"-" if data is None else b"+" + data)
        return digest.hexdigest()


def read_model_files(path: str | os.PathLike[str]) -> ModelFiles:
    """Reads a model file and every file it refers to. Raises ModelError with a one-line
    reason for a missing or unreadable file, an unknown format, an invalid glTF document or a
    referenced file that is no regular file; referenced files that are missing are noted (the
    loader warns about them)."""
    path = Path(path)
    if not path.exists():
        raise ModelError(f"{path}: no such file")
    if path.is_dir():
        raise ModelError(f"{path}: is a folder, not a model file")
    kind = irregular_kind(path)
    if kind is not None:
        raise ModelError(f"{path}: is {kind}, not a regular file")
    file_type = _file_type(path)
    try:
        data = path.read_bytes()
    except OSError as error:
        raise ModelError(f"{path}: cannot read: {error.strerror or error}") from error
    references: dict[str, bytes | None] = {}
    if file_type == "obj":
        library = MaterialLibrary.of(data)
        if library.name is not None:
            mtl = references[library.name] = _referenced_file(path, library.name)
            if mtl is not None:
                library.completed(mtl)
                for texture in library.textures.values():
                    references[texture] = _referenced_file(path, texture)
    else:
        names = (gltf_references(_document(path, file_type, data) or {})
                 if file_type in ("gltf", "glb") else
                 [n for n in [ply_texture(data)] if n] if file_type == "ply" else [])
        references = {name: _referenced_file(path, name) for name in names}
    return ModelFiles(str(path), data, references)


def load_model(path: str | os.PathLike[str], up: str = "auto") -> Model:
    """Read a model file. Raises ModelError with a one-line reason for anything a user can
    get wrong: a missing or unreadable file, an unknown format, a file without triangles."""
    return load_model_files(read_model_files(path), up)


def load_model_files(files: ModelFiles, up: str = "auto") -> Model:
    """The model that `files` hold; touches no file. Raises ModelError like `load_model`."""
    path = PurePath(files.path)
    file_type = _file_type(path)
    document = _document(path, file_type, files.data)
    library = MaterialLibrary.of(files.data) if file_type == "obj" else None

    with _images_checked_by_the_loader():
        scene, missing = _load_scene(files, file_type, library)
        if library is not None:
            problems, fallbacks = library.problems(missing)
        elif document is not None:
            problems, fallbacks = gltf_texture_problems(document, missing)
        else:
            problems, fallbacks = [f"referenced file {n!r} not found" for n in missing], set()
        try:
            model = scene_to_model(scene, path.stem, LoadedMaterials(
                fallbacks, {*library.defined, *library.used} if library else None,
                library.double_sided if library else set(),
                linear_vertex_colors=file_type in ("gltf", "glb")))
        except ModelError as error:
            raise ModelError(f"{path}: {error}") from error
    model.warnings = problems
    if not np.isfinite(model.vertices).all():
        raise ModelError(f"{path}: some vertex coordinates are not finite numbers")
    axis = AUTO_UP.get(file_type, "y") if up == "auto" else up
    if axis == "z":
        model.vertices = (model.vertices.astype(np.float64) @ Z_UP_TO_Y_UP.T).astype(np.float32)
        model.normals = (model.normals.astype(np.float64) @ Z_UP_TO_Y_UP.T).astype(np.float32)
    return model


def _file_type(path: PurePath) -> str:
    file_type = FORMATS.get(path.suffix.lower())
    if file_type is None:
        raise ModelError(
            f"{path}: unsupported format '{path.suffix or '(no extension)'}'"
            f" (supported: {', '.join(sorted(FORMATS))})"
        )
    return file_type


def _document(path: PurePath, file_type: str, data: bytes) -> dict[str, Any] | None:
    """A glTF file's JSON document (checked), None for other formats."""
    if file_type == "glb":
        return glb_document(path, data)
    return json_document(path, data) if file_type == "gltf" else None


def _referenced_file(source: Path, name: str) -> bytes | None:
    """The contents of a file that the model file `source` refers to by `name`, or None when
    it is not found. Only regular files inside the model's folder are read; names are tried
    as written, without a leading slash and as the bare file name, because exporters write
    absolute paths of the machine they ran on."""
    root = source.parent.resolve()
    stripped = name.strip()
    for candidate in dict.fromkeys((stripped, stripped.lstrip("/"), os.path.basename(stripped))):
        path = (root / candidate).resolve()
        if not path.is_relative_to(root) or not path.exists():
            continue
        kind = irregular_kind(path)
        if kind is not None:
            raise ModelError(f"{source}: refers to {name} ({kind}), which is not a regular file")
        try:
            return path.read_bytes()
        except OSError as error:
            raise ModelError(f"{source}: cannot read {name}: "
                             f"{error.strerror or error}") from error
    return None


@contextlib.contextmanager
def _images_checked_by_the_loader() -> Iterator[None]:
    """Pillow opens images lazily (the header only) and refuses or warns about large ones right
    there; trimesh would then drop the texture without a word. With Pillow's own bound lifted
    while a model loads, every texture reaches `_texture`, which bounds it itself. Library
    warnings (Pillow's about palette transparency, ...) are not the user's concern."""
    from PIL import Image

    bound = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        Image.MAX_IMAGE_PIXELS = bound


def _resolver(files: ModelFiles, library: MaterialLibrary | None) -> Any:
    """Serves the reader the files a model refers to from `files`, and notes in `missing`
    the names it asked for in vain. An OBJ's material library is served completed (see
    `MaterialLibrary`), also when it is missing."""
    from trimesh.resolvers import Resolver

    class ReferencedFiles(Resolver):  # type: ignore[misc]
        def __init__(self) -> None:
            self.missing: list[str] = []

        def get(self, name: str) -> bytes:
            data = files.references.get(name)
            if data is None:
                self.missing.append(name)
            if library is not None and name == library.name:
                return library.completed(data)
            if data is None:
                raise FileNotFoundError(name)
            return data

        def write(self, name: str, data: Any) -> None:
            raise OSError(f"{name}: the loader writes no files")

        def namespaced(self, namespace: str) -> Any:
            return self

        def keys(self) -> Iterator[str]:
            return (name for name, data in files.references.items() if data is not None)

    return ReferencedFiles()


def _load_scene(files: ModelFiles, file_type: str,
                library: MaterialLibrary | None) -> tuple[Any, list[str]]:
    """The trimesh Scene of a model and the names of referenced files not found."""
    import trimesh

    resolver = _resolver(files, library)
    stream = io.BytesIO(files.data)
    # Without process=False trimesh merges vertices across uv and normal seams.
    load_scene = getattr(trimesh, "load_scene", None)
    try:
        if load_scene is not None:
            scene = load_scene(stream, file_type=file_type, resolver=resolver, process=False)
        else:
            scene = trimesh.load(stream, file_type=file_type, resolver=resolver,
                                 process=False, force="scene")
    except Exception as error:  # trimesh raises anything from KeyError to struct.error
        raise ModelError(f"{files.path}: cannot load as {file_type.upper()}: "
                         f"{first_line(error)}") from error
    return scene, list(dict.fromkeys(resolver.missing))


@dataclass
class LoadedMaterials:
    """What the file itself does not tell the material conversion."""

    # Material names whose colour is missing (an undefined name, a missing texture or MTL).
    fallbacks: set[str] = field(default_factory=set)
    # OBJ: the names its material library defines or uses (others are the reader's own
    # placeholders), and those it marks `double_sided` (glTF says so itself).
    obj_names: set[str] | None = None
    double_sided: set[str] = field(default_factory=set)
    # glTF's vertex colours are linear; those of PLY and OBJ files are sRGB.
    linear_vertex_colors: bool = False


def scene_to_model(scene: Any, name: str, loaded: LoadedMaterials | None = None) -> Model:
    """Every triangle mesh of a trimesh Scene, placed in scene space, as one Model."""
    import trimesh

    materials = _MaterialTable(loaded or LoadedMaterials())
    parts = []
    for node in scene.graph.nodes_geometry:
        transform, geometry_name = scene.graph[node]
        mesh = scene.geometry.get(geometry_name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        parts.append(_mesh_part(mesh, np.asarray(transform, dtype=np.float64), materials, name))
    if not parts:
        raise ModelError("the file holds no triangles")
    return merge(name, parts, materials.materials)


def _mesh_part(mesh: Any, transform: npt.NDArray[np.float64], materials: _MaterialTable,
               name: str) -> Model:
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    faces = np.asarray(mesh.faces, dtype=np.int64)
    normals = _given_normals(mesh)
    if normals is None:
        normals = vertex_normals(vertices, faces)

    linear = transform[:3, :3]
    vertices = vertices @ linear.T + transform[:3, 3]
    # Normals follow the inverse transpose so that scaled nodes keep them perpendicular.
    normal_matrix = np.linalg.inv(linear).T if abs(np.linalg.det(linear)) > 1e-12 else linear
    normals = normalized(np.asarray(normals, dtype=np.float64) @ normal_matrix.T)
    if np.linalg.det(linear) < 0:
        # A mirroring node flips the winding; restore it so faces keep facing outwards.
        faces = faces[:, ::-1]

    visual = getattr(mesh, "visual", None)
    uvs = getattr(visual, "uv", None) if getattr(visual, "kind", None) == "texture" else None
    if uvs is None or len(uvs) != len(vertices):
        uvs = np.zeros((len(vertices), 2))
    face_materials = materials.for_mesh(mesh, name)
    return Model(
        name,
        vertices.astype(np.float32),
        normals,
        np.asarray(uvs, dtype=np.float32),
        faces.astype(np.uint32),
        face_materials,
        [],
    )


def _given_normals(mesh: Any) -> npt.NDArray[Any] | None:
    # trimesh keeps normals read from the file in its cache and computes them otherwise
    # (through scipy, which is not needed for anything else), so look there first.
    cache = getattr(mesh, "_cache", None)
    try:
        if cache is not None and "vertex_normals" in cache:
            normals = np.asarray(cache["vertex_normals"], dtype=np.float64)
            if normals.shape == np.shape(mesh.vertices) and np.isfinite(normals).all():
                return normals
    except Exception:
        pass
    return None


def _triple(values: Any) -> tuple[float, float, float]:
    r, g, b = (float(v) for v in values)
    return r, g, b


class _MaterialTable:
    """Materials shared by all meshes of one model, one entry per distinct source material
    (and per distinct face colour, for vertex colours)."""

    def __init__(self, loaded: LoadedMaterials) -> None:
        self.loaded = loaded
        self.materials: list[Material] = []
        self._by_key: dict[Any, int] = {}
        self._textures: dict[Any, npt.NDArray[np.float32]] = {}

    def _index(self, key: Any, make: Any) -> int:
        if key not in self._by_key:
            self._by_key[key] = len(self.materials)
            self.materials.append(make())
        return self._by_key[key]

    def for_mesh(self, mesh: Any, model_name: str) -> npt.NDArray[np.uint32]:
        visual: Any = getattr(mesh, "visual", None)
        material = getattr(visual, "material", None) \
            if getattr(visual, "kind", None) == "texture" else None
        if material is not None and not self._from_file(material):
            material = None
        colors = self._face_colors(mesh, visual)
        count = len(mesh.faces)
        if colors is None:
            key: tuple[Any, ...] = ("material", id(material)) if material is not None \
                else ("default",)
            index = self._index(key, lambda: self._convert(material, model_name))
            return np.full(count, index, dtype=np.uint32)
        # Vertex colours multiply the base colour; the module has flat colours only, so each
        # face takes its own colour, one material per distinct colour.
        levels = np.round(linear_to_srgb(colors)).astype(np.uint8)
        unique, inverse = np.unique(levels, axis=0, return_inverse=True)
        if material is not None and _has_texture(material):
            # A texture is multiplied by the mean colour: a copy per face colour would not fit.
            tint = _triple(colors.mean(axis=0))
            index = self._index(("material", id(material), tint),
                                lambda: self._convert(material, model_name, tint))
            return np.full(count, index, dtype=np.uint32)
        table = np.array([
            self._index(("material", id(material), tuple(int(c) for c in rgb)),
                        lambda rgb=rgb: self._convert(material, model_name,
                                                      _triple(srgb_to_linear(rgb)), "colors"))
            for rgb in unique
        ], dtype=np.uint32)
        return table[inverse.reshape(-1)]

    def _from_file(self, material: Any) -> bool:
        """False for the reader's placeholder of an OBJ mesh with texture coordinates but no
        material: such faces get the default colour, as they do without coordinates."""
        names = self.loaded.obj_names
        return names is None or getattr(material, "name", None) in names

    def _face_colors(self, mesh: Any, visual: Any) -> npt.NDArray[np.float64] | None:
        """Linear colours of the faces from vertex (or face) colours, or None without."""
        attributes = getattr(visual, "vertex_attributes", None) or {}
        kind = getattr(visual, "kind", None)
        if attributes.get("color") is not None:  # glTF COLOR_0 beside a material
            raw = np.asarray(attributes["color"])
            scale = np.iinfo(raw.dtype).max if raw.dtype.kind in "ui" else 1.0
            linear = np.clip(raw[:, :3].astype(np.float64) / scale, 0.0, 1.0)
        elif kind == "vertex":
            raw = np.asarray(visual.vertex_colors, dtype=np.uint8)[:, :3]
            linear = (raw / 255.0 if self.loaded.linear_vertex_colors
                      else srgb_to_linear(raw).astype(np.float64))
        elif kind == "face":
            return srgb_to_linear(np.asarray(visual.face_colors, np.uint8)[:, :3]).astype(
                np.float64)
        else:
            return None
        if len(linear) != len(mesh.vertices):
            return None
        result: npt.NDArray[np.float64] = linear[np.asarray(mesh.faces)].mean(axis=1)
        return result

    def _convert(self, material: Any, model_name: str,
                 tint: tuple[float, float, float] | None = None,
                 unnamed: str = "default") -> Material:
        """The tool's material for a trimesh material (None: the file gives none), its base
        colour multiplied by `tint` (vertex colours; without a material they are the colour)."""
        if material is None:
            return Material(unnamed, color=DEFAULT_COLOR if tint is None else tint)
        tint = tint or (1.0, 1.0, 1.0)
        name = getattr(material, "name", None) or model_name
        double_sided = (getattr(material, "doubleSided", None) is True
                        or name in self.loaded.double_sided)
        if name in self.loaded.fallbacks:
            return Material(name, double_sided=double_sided)
        if hasattr(material, "baseColorFactor") or hasattr(material, "baseColorTexture"):
            # glTF: the factor is linear already; the texture is sRGB and is multiplied by it.
            factor = getattr(material, "baseColorFactor", None)
            factor = (np.ones(3) if factor is None
                      else np.asarray(factor, dtype=np.float64)[:3] / 255.0) * tint
            image = getattr(material, "baseColorTexture", None)
            if image is not None:
                return Material(name, texture=self._texture(image, factor),
                                double_sided=double_sided)
            return Material(name, color=_triple(factor), double_sided=double_sided)
        # OBJ/MTL: a diffuse map replaces Kd; Kd alone is an sRGB colour.
        image = getattr(material, "image", None)
        if image is not None:
            return Material(name, texture=self._texture(image, np.asarray(tint)),
                            double_sided=double_sided)
        diffuse = getattr(material, "diffuse", None)
        color = (DEFAULT_COLOR if diffuse is None
                 else srgb_to_linear(np.asarray(diffuse, dtype=np.float64)[:3]))
        return Material(name, color=_triple(np.multiply(color, tint)), double_sided=double_sided)

    def _texture(self, image: Any, factor: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
        key = (id(image), tuple(factor))
        if key not in self._textures:
            rgb = _decoded(image)
            # Image rows run top down while trimesh's v runs bottom up; the renderer reads
            # row 0 at v = 0, so the rows are flipped.
            texture = srgb_image_to_linear(np.asarray(rgb, dtype=np.uint8)[::-1])
            texture *= factor.astype(np.float32)
            self._textures[key] = np.ascontiguousarray(texture, dtype=np.float32)
        return self._textures[key]


def _has_texture(material: Any) -> bool:
    return (getattr(material, "baseColorTexture", None) is not None
            or getattr(material, "image", None) is not None)


def _decoded(image: Any) -> Any:
    """A texture as an RGB image of at most MAX_TEXTURE_SIDE texels on a side."""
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
        # Shrunk in place: a copy of a large image would double what decoding costs.
        rgb = image if image.mode == "RGB" else image.convert("RGB")
        rgb.thumbnail((side, side), Image.Resampling.LANCZOS)
    except (OSError, ValueError, SyntaxError) as error:  # what Pillow raises for bad data
        raise ModelError(f"a texture of {width}x{height} texels cannot be decoded: "
                         f"{first_line(error)}") from error
    return rgb
