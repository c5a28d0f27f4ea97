"""Loading model files into a `Model`: glTF/GLB by the tool's own reader (`gltf`), OBJ, PLY and
STL through trimesh. Either way a file becomes placed mesh parts with the materials the file
describes (`SourceMaterial`), which one table turns into the renderer's materials."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import hashlib
import io
import os
import re
import warnings
from collections.abc import Hashable, Iterator
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Any

import numpy as np
import numpy.typing as npt

from . import gltf
from .assets import MaterialLibrary, obj_with_all_texture_coordinates, ply_texture
from .colors import linear_to_srgb, srgb_image_to_linear, srgb_to_linear
from .errors import ModelError, first_line
from .files import irregular_kind, read_bounded, shown_name
from .model import DEFAULT_COLOR, Material, Model, merge
from .normals import FLAT, SMOOTHING_ANGLE, normalized, shading_normals

__all__ = ["FORMATS", "ModelFiles", "irregular_kind", "load_model", "load_model_files",
           "read_model_files"]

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

MAX_TRIANGLES = gltf.MAX_TRIANGLES

# The kind of bound each referenced file is read under, by its extension.
_REFERENCE_KINDS = {".mtl": "material library", ".bin": "buffer"}
# Upper bounds of the triangles text formats can hold, counted before they are parsed.
_OBJ_FACE = re.compile(rb"^[ \t]*f[ \t]", re.MULTILINE)
_PLY_FACES = re.compile(rb"^element[ \t]+face[ \t]+(\d+)", re.MULTILINE)
_STL_FACETS = re.compile(rb"facet[ \t]+normal", re.IGNORECASE)
_STL_BINARY_HEADER = 80


@dataclass(frozen=True)
class ModelFiles:
    """A model file and the files it refers to, read into memory: all that loading it needs,
    so that it loads alike in this process and on another machine."""

    path: str  # as the user gave it: messages name the model by it
    data: bytes
    # Each referenced file by the name the model file gives it; None when it was not found.
    references: dict[str, bytes | None] = field(default_factory=dict)
    # What reading found the references in (a glTF document, an OBJ's material library), so
    # that loading need not parse it again.
    parsed: Any = field(default=None, compare=False, repr=False)
    # Warnings about how referenced files were found.
    notes: tuple[str, ...] = ()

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
    reason for a missing, unreadable or oversized file, an unknown format, an invalid glTF
    document or a referenced file that is no regular file; referenced files that are missing
    are noted (the loader warns about them)."""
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
        data = read_bounded(path, "model", "the model file")
    except ModelError as error:
        raise ModelError(f"{path}: {error}") from None
    except OSError as error:
        raise ModelError(f"{path}: cannot read: {error.strerror or error}") from error
    references: dict[str, bytes | None] = {}
    notes: list[str] = []
    parsed: Any = None
    if file_type == "obj":
        parsed = MaterialLibrary.of(data)
        if parsed.name is not None:
            mtl = references[parsed.name] = _referenced_file(path, parsed.name, notes)
            parsed.completed(mtl)
            for texture in parsed.textures.values():
                references[texture] = _referenced_file(path, texture, notes)
    elif file_type in ("gltf", "glb"):
        parsed = gltf.parse(path, data, file_type == "glb")
        references = {name: _referenced_file(path, name, notes)
                      for name in gltf.references(parsed[0])}
    elif file_type == "ply":
        references = {name: _referenced_file(path, name, notes)
                      for name in [ply_texture(data)] if name}
    return ModelFiles(str(path), data, references, parsed, tuple(notes))


def load_model(path: str | os.PathLike[str], up: str = "auto",
               max_triangles: int = MAX_TRIANGLES) -> Model:
    """Read a model file. Raises ModelError with a one-line reason for anything a user can
    get wrong: a missing or unreadable file, an unknown format, a file without triangles."""
    return load_model_files(read_model_files(path), up, max_triangles)


def load_model_files(files: ModelFiles, up: str = "auto",
                     max_triangles: int = MAX_TRIANGLES) -> Model:
    """The model that `files` hold; touches no file. Raises ModelError like `load_model`;
    models of more than `max_triangles` triangles are refused before they are decoded."""
    path = PurePath(files.path)
    file_type = _file_type(path)
    table = _MaterialTable(path.stem)
    try:
        with _images_checked_by_the_loader():
            if file_type in ("gltf", "glb"):
                parts = _gltf_parts(files, file_type == "glb", table, max_triangles)
            else:
                parts = _trimesh_parts(files, file_type, table, max_triangles)
            placed = [_placed(part, table) for part in parts]
    except ModelError as error:
        raise ModelError(f"{path}: {error}") from None
    if not placed:
        raise ModelError(f"{path}: the file holds no triangles")
    model = merge(path.stem, placed, table.materials)
    model.warnings = [*files.notes, *table.warnings]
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


def _reference_candidates(folder: Path, name: str) -> Iterator[tuple[Path, bool]]:
    """Where a referenced file may be, in order, and whether the name's case had to be
    changed to find it: the path as written (relative to the model's folder, or absolute),
    then the bare file name in the model's folder (exporters write paths of the machine they
    ran on), then either of those with the case of its last part changed. Windows separators
    count as separators."""
    written = Path(name.strip().replace("\\", "/"))
    places = list(dict.fromkeys((folder / written, folder / written.name)))
    yield from ((place, False) for place in places)
    for place in places:
        try:
            entries = [entry for entry in place.parent.iterdir()
                       if entry.name.lower() == place.name.lower() and entry.name != place.name]
        except (OSError, ValueError):
            continue
        yield from ((entry, True) for entry in sorted(entries)[:1])


def _referenced_file(source: Path, name: str, notes: list[str]) -> bytes | None:
    """The contents of a file that the model file `source` refers to by `name`, or None when
    it is not found (see `_reference_candidates` for where it is looked for; a name that
    cannot be a file name, too long or holding a NUL, is not found). A match found only by
    changing the name's case adds a line to `notes`."""
    itself = source.resolve()
    kind = _REFERENCE_KINDS.get(PurePath(name.strip()).suffix.lower(), "texture")
    for path, case_changed in _reference_candidates(source.parent, name):
        try:
            if not path.exists():
                continue
            found = irregular_kind(path)
            resolved = path.resolve()
        except (OSError, ValueError):
            continue
        if found is not None:
            raise ModelError(f"{source}: refers to {shown_name(name, quoted=False)} ({found}), "
                             "which is not a regular file")
        if resolved == itself:
            raise ModelError(f"{source}: refers to itself as {shown_name(name)}")
        try:
            data = read_bounded(path, kind, f"the referenced file {shown_name(name)}")
        except ModelError as error:
            raise ModelError(f"{source}: {error}") from None
        except OSError as error:
            raise ModelError(f"{source}: cannot read {shown_name(name, quoted=False)}: "
                             f"{error.strerror or error}") from error
        if case_changed:
            notes.append(f"{shown_name(name)} was found as {shown_name(path.name)}, whose "
                         "name differs in case")
        return data
    return None


@contextlib.contextmanager
def _images_checked_by_the_loader() -> Iterator[None]:
    """Pillow opens images lazily (the header only) and refuses or warns about large ones right
    there; the loader would then lose the texture without a word. With Pillow's own bound
    lifted while a model loads, every texture reaches `_decoded`, which bounds it itself.
    Library warnings (Pillow's about palette transparency, ...) are not the user's concern."""
    from PIL import Image

    bound = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        Image.MAX_IMAGE_PIXELS = bound


# -- What files describe -------------------------------------------------------------------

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


@dataclass
class MeshPart:
    """One mesh of a file, in its own coordinates, with its place in the scene."""

    vertices: npt.NDArray[np.float64]
    faces: npt.NDArray[np.int64]
    transform: npt.NDArray[np.float64]
    normals: npt.NDArray[np.float64] | None = None
    uvs: npt.NDArray[Any] | None = None
    # Vertex colours (linear, one row per vertex) or face colours (one row per face).
    vertex_colors: npt.NDArray[np.float64] | None = None
    face_colors: npt.NDArray[np.float64] | None = None
    material: SourceMaterial | None = None
    # Without normals in the file: flat faces (glTF says so) or smoothed up to an angle.
    flat: bool = False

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


def _placed(part: MeshPart, table: _MaterialTable) -> Model:
    """A mesh part in scene space, with the table's materials."""
    if len(part.faces) and (part.faces.min() < 0 or part.faces.max() >= len(part.vertices)):
        bad = int(part.faces.max() if part.faces.max() >= len(part.vertices)
                  else part.faces.min())
        raise ModelError(f"a face refers to vertex {bad}, but the mesh has "
                         f"{len(part.vertices)}")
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
    return Model("part", vertices.astype(np.float32), normals, np.asarray(uvs, dtype=np.float32),
                 faces.astype(np.uint32), table.for_part(part), [])


# -- glTF ----------------------------------------------------------------------------------

def _gltf_parts(files: ModelFiles, binary: bool, table: _MaterialTable,
                max_triangles: int) -> list[MeshPart]:
    missing: list[str] = []

    def referenced(uri: str) -> bytes | None:
        for name in gltf.uri_candidates(uri):
            data = files.references.get(name)
            if data is not None:
                return data
        missing.append(uri)
        return None

    parsed = files.parsed or gltf.parse(files.path, files.data, binary)
    document = gltf.document_of(files.path, parsed, referenced)
    problem = gltf.required_extensions_problem(document.json)
    if problem is not None:
        raise ModelError(problem)
    triangles, vertices = gltf.count_triangles(document)
    if triangles > max_triangles or vertices > gltf.VERTICES_PER_TRIANGLE_BOUND * max_triangles:
        raise ModelError(f"it has {triangles} triangles and {vertices} vertices, more than "
                         f"the {max_triangles} triangles a model may have (--max-triangles)")
    images = _GltfImages(document, referenced, table)
    element_limit = gltf.VERTICES_PER_TRIANGLE_BOUND * max_triangles
    primitives: dict[int, list[gltf.Primitive]] = {}
    parts = []
    for placed in gltf.placed_nodes(document):
        mesh = document.item("nodes", placed.index, "the scene").get("mesh")
        if mesh is None:
            continue
        if mesh not in primitives:
            primitives[mesh] = [
                p for number, entry in enumerate(gltf.mesh_primitives(
                    document, mesh, f"node {placed.index}"))
                if (p := gltf.read_primitive(document, mesh, number, entry, element_limit))
                is not None]
        for primitive in primitives[mesh]:
            if not len(primitive.faces):
                continue
            material = (None if primitive.material is None
                        else images.material(primitive.material))
            # Texture coordinates count only where a material can use them.
            uvs = primitive.uvs if material is not None else None
            parts.append(MeshPart(primitive.positions, primitive.faces, placed.world,
                                  primitive.normals, uvs, primitive.colors, None, material,
                                  flat=True))
    table.warnings += images.warnings(missing)
    return parts


class _GltfImages:
    """The materials of a glTF document with their colour textures, each image decoded once;
    textures that are missing or cannot be decoded give their material the fallback colour
    and a warning."""

    def __init__(self, document: gltf.Document, referenced: Any, table: _MaterialTable) -> None:
        self.document = document
        self.referenced = referenced
        self.table = table
        self._materials: dict[int, SourceMaterial] = {}
        self._images: dict[int, tuple[Any, str | None]] = {}
        self._problems: list[str] = []
        self._explained: set[str] = set()

    def material(self, index: int) -> SourceMaterial:
        if index not in self._materials:
            self._materials[index] = self._source(index)
        return self._materials[index]

    def _source(self, index: int) -> SourceMaterial:
        entry = self.document.item("materials", index, "a primitive")
        name = entry.get("name") if isinstance(entry.get("name"), str) else None
        pbr = entry.get("pbrMetallicRoughness") or {}
        if not isinstance(pbr, dict):
            raise ModelError(f"material {index}: 'pbrMetallicRoughness' is not an object")
        factor = _color_factor(pbr.get("baseColorFactor"), f"material {index}")
        source = SourceMaterial(("gltf", index), name, factor, factor,
                                double_sided=entry.get("doubleSided") is True)
        texture = pbr.get("baseColorTexture")
        if isinstance(texture, dict) and "index" in texture:
            image, problem = self._image(texture["index"], f"material {index}")
            if problem is not None:
                shown = repr(name) if name else str(index)
                self._problems.append(f"texture {problem} of material {shown}; the material "
                                      "gets the fallback colour")
                source.fallback = True
            source.image = image
        return source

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
        from PIL import Image, UnidentifiedImageError

        image = self.document.item("images", index, what)
        uri = image.get("uri")
        label = shown_name(uri) if isinstance(uri, str) and gltf.EMBEDDED_DATA not in uri \
            else f"image {index}"
        if "bufferView" in image:
            view, _ = gltf._view_bytes(self.document, image["bufferView"], f"image {index}")
            blob: bytes | None = bytes(view)
        elif isinstance(uri, str) and gltf.EMBEDDED_DATA in uri:
            blob = gltf.embedded_data(uri, f"image {index}")
        elif isinstance(uri, str):
            blob = self.referenced(uri)
            if blob is None:
                self._explained.add(uri)
                return None, f"{label} not found"
        else:
            return None, f"image {index} names no data"
        try:
            return Image.open(io.BytesIO(blob)), None
        except (UnidentifiedImageError, OSError, ValueError, SyntaxError) as error:
            return None, f"{label} cannot be decoded ({first_line(error)})"

    def warnings(self, missing: list[str]) -> list[str]:
        others = [f"referenced file {shown_name(n)} not found"
                  for n in dict.fromkeys(missing) if n not in self._explained]
        return self._problems + others


def _color_factor(value: Any, what: str) -> npt.NDArray[np.float64]:
    """A glTF colour factor's RGB (linear already)."""
    if value is None:
        return np.ones(3)
    if (not isinstance(value, list) or len(value) not in (3, 4)
            or not all(isinstance(v, int | float) and not isinstance(v, bool) for v in value)):
        raise ModelError(f"{what}: baseColorFactor must be 4 numbers")
    rgb = np.array(value[:3], dtype=np.float64)
    return np.clip(np.nan_to_num(rgb, nan=0.0, posinf=1.0, neginf=0.0), 0.0, 1.0)


# -- OBJ, PLY, STL through trimesh ---------------------------------------------------------

def _trimesh_parts(files: ModelFiles, file_type: str, table: _MaterialTable,
                   max_triangles: int) -> list[MeshPart]:
    triangles = _declared_triangles(file_type, files.data)
    if triangles > max_triangles:
        raise ModelError(f"it has at least {triangles} triangles, more than the "
                         f"{max_triangles} a model may have (--max-triangles)")
    library = None
    if file_type == "obj":
        library = files.parsed
        if library is None:
            library = MaterialLibrary.of(files.data)
            if library.name is not None:
                library.completed(files.references.get(library.name))
    scene, missing = _load_scene(files, file_type, library)
    if library is not None:
        problems, fallbacks = library.problems(missing, files.references)
    else:
        problems, fallbacks = [f"referenced file {shown_name(n)} not found"
                               for n in missing], set()
    table.warnings += problems
    # A PLY file's material is its texture file; without one, the reader's placeholder
    # (a dark grey image) stands in, which the fallback colour replaces.
    names = ({*library.defined, *library.used} if library else
             None if any(data is not None for data in files.references.values()) else set())
    adapter = _TrimeshMaterials(fallbacks, names, library.double_sided if library else set(),
                                library.textures if library else {})
    import trimesh

    parts = []
    for node in scene.graph.nodes_geometry:
        transform, geometry_name = scene.graph[node]
        mesh = scene.geometry.get(geometry_name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        parts.append(adapter.part(mesh, np.asarray(transform, dtype=np.float64)))
    return parts


def _declared_triangles(file_type: str, data: bytes) -> int:
    """A lower bound of the triangles a text or binary mesh file holds, read without parsing
    it: its face lines, its header's face count, or its facets."""
    if file_type == "obj":
        return len(_OBJ_FACE.findall(data))
    if file_type == "ply":
        header = data[:data.find(b"end_header")] if b"end_header" in data else data[:65536]
        return sum(int(count) for count in _PLY_FACES.findall(header))
    if file_type == "stl":
        if data[:5].lower() == b"solid" and _STL_FACETS.search(data[:4096]):
            return len(_STL_FACETS.findall(data))
        if len(data) >= _STL_BINARY_HEADER + 4:
            return int.from_bytes(data[_STL_BINARY_HEADER:_STL_BINARY_HEADER + 4], "little")
    return 0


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
    data = obj_with_all_texture_coordinates(files.data) if file_type == "obj" else files.data
    stream = io.BytesIO(data)
    # Without process=False trimesh merges vertices across uv and normal seams.
    load_scene = getattr(trimesh, "load_scene", None)
    try:
        if load_scene is not None:
            scene = load_scene(stream, file_type=file_type, resolver=resolver, process=False)
        else:
            scene = trimesh.load(stream, file_type=file_type, resolver=resolver,
                                 process=False, force="scene")
    except MemoryError:
        raise ModelError(f"cannot load as {file_type.upper()}: it needs more memory than "
                         "the machine has") from None
    except Exception as error:  # trimesh raises anything from KeyError to struct.error
        raise ModelError(f"cannot load as {file_type.upper()}: {type(error).__name__}: "
                         f"{first_line(error)}" if not str(error).strip() else
                         f"cannot load as {file_type.upper()}: {first_line(error)}") from error
    return scene, list(dict.fromkeys(resolver.missing))


class _TrimeshMaterials:
    """Turns trimesh's meshes and materials into mesh parts and source materials."""

    def __init__(self, fallbacks: set[str], obj_names: set[str] | None,
                 double_sided: set[str], textures: dict[str, str]) -> None:
        # Material names whose colour is missing (an undefined name, a missing texture or MTL).
        self.fallbacks = fallbacks
        # The names of the materials the file defines (others are the reader's own
        # placeholders), None when all are; OBJ: those it marks `double_sided`.
        self.obj_names = obj_names
        self.double_sided = double_sided
        self.textures = textures  # material name -> its texture's file name
        self._sources: dict[int, SourceMaterial] = {}

    def part(self, mesh: Any, transform: npt.NDArray[np.float64]) -> MeshPart:
        visual = getattr(mesh, "visual", None)
        textured = getattr(visual, "kind", None) == "texture"
        material = getattr(visual, "material", None) if textured else None
        if material is not None and not self._from_file(material):
            material = None
        vertex_colors, face_colors = _trimesh_colors(visual)
        return MeshPart(np.asarray(mesh.vertices, dtype=np.float64),
                        np.asarray(mesh.faces, dtype=np.int64), transform,
                        _given_normals(mesh), getattr(visual, "uv", None) if textured else None,
                        vertex_colors, face_colors,
                        None if material is None else self._source(material))

    def _from_file(self, material: Any) -> bool:
        """False for the reader's placeholder of a mesh with texture coordinates but no
        material: such faces get the default colour, as they do without coordinates."""
        return self.obj_names is None or getattr(material, "name", None) in self.obj_names

    def _source(self, material: Any) -> SourceMaterial:
        key = id(material)
        if key not in self._sources:
            name = getattr(material, "name", None)
            diffuse = getattr(material, "diffuse", None)
            # Kd is an sRGB colour; a diffuse map replaces it.
            color = (np.asarray(DEFAULT_COLOR) if diffuse is None
                     else srgb_to_linear(np.asarray(diffuse, dtype=np.float64)[:3]))
            texture = self.textures.get(name)
            self._sources[key] = SourceMaterial(
                key, name, color, image=getattr(material, "image", None),
                image_name=shown_name(texture) if texture else "a texture",
                double_sided=name in self.double_sided, fallback=name in self.fallbacks)
        return self._sources[key]


def _trimesh_colors(visual: Any) -> tuple[npt.NDArray[np.float64] | None,
                                          npt.NDArray[np.float64] | None]:
    """Linear vertex or face colours of a trimesh visual (sRGB in OBJ and PLY files)."""
    kind = getattr(visual, "kind", None)
    if kind == "vertex":
        raw = np.asarray(visual.vertex_colors, dtype=np.uint8)[:, :3]
        return srgb_to_linear(raw).astype(np.float64), None
    if kind == "face":
        return None, srgb_to_linear(np.asarray(visual.face_colors, np.uint8)[:, :3]).astype(
            np.float64)
    return None, None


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


# -- The renderer's materials --------------------------------------------------------------

def _triple(values: Any) -> tuple[float, float, float]:
    r, g, b = (float(v) for v in values)
    return r, g, b


class _MaterialTable:
    """Materials shared by all meshes of one model, one entry per distinct source material
    (and per distinct face colour, for vertex colours), and the warnings met on the way."""

    def __init__(self, model_name: str) -> None:
        self.model_name = model_name
        self.materials: list[Material] = []
        self.warnings: list[str] = []
        self._by_key: dict[Any, int] = {}
        self._textures: dict[Any, npt.NDArray[np.float32]] = {}

    def _index(self, key: Any, make: Any) -> int:
        if key not in self._by_key:
            self._by_key[key] = len(self.materials)
            self.materials.append(make())
        return self._by_key[key]

    def for_part(self, part: MeshPart) -> npt.NDArray[np.uint32]:
        """The index of each face's material."""
        source = part.material
        colors = _face_colors(part)
        count = len(part.faces)
        if colors is None:
            key: tuple[Any, ...] = ("material", source.key) if source is not None \
                else ("default",)
            index = self._index(key, lambda: self._convert(source))
            return np.full(count, index, dtype=np.uint32)
        # Vertex colours multiply the base colour; the module has flat colours only, so each
        # face takes its own colour, one material per distinct colour.
        levels = np.round(linear_to_srgb(colors)).astype(np.uint8)
        unique, inverse = np.unique(levels, axis=0, return_inverse=True)
        if source is not None and source.image is not None:
            # A texture is multiplied by the mean colour: a copy per face colour would not fit.
            tint = _triple(colors.mean(axis=0))
            index = self._index(("material", source.key, tint),
                                lambda: self._convert(source, tint))
            return np.full(count, index, dtype=np.uint32)
        key_of = source.key if source is not None else None
        table = np.array([
            self._index(("material", key_of, tuple(int(c) for c in rgb)),
                        lambda rgb=rgb: self._convert(source, _triple(srgb_to_linear(rgb)),
                                                      "colors"))
            for rgb in unique
        ], dtype=np.uint32)
        return table[inverse.reshape(-1)]

    def _convert(self, source: SourceMaterial | None,
                 tint: tuple[float, float, float] | None = None,
                 unnamed: str = "default") -> Material:
        """The tool's material for a source material (None: the file gives none), its base
        colour multiplied by `tint` (vertex colours; without a material they are the colour)."""
        if source is None:
            return Material(unnamed, color=DEFAULT_COLOR if tint is None else tint)
        tint = tint or (1.0, 1.0, 1.0)
        name = source.name or self.model_name
        if source.fallback:
            return Material(name, double_sided=source.double_sided)
        if source.image is not None:
            texture = self._texture(source.image, source.image_name,
                                    np.multiply(source.texture_factor, tint))
            if texture is not None:
                return Material(name, texture=texture, double_sided=source.double_sided)
            return Material(name, double_sided=source.double_sided)
        return Material(name, color=_triple(np.multiply(source.color, tint)),
                        double_sided=source.double_sided)

    def _texture(self, image: Any, name: str, factor: npt.NDArray[np.float64]
                 ) -> npt.NDArray[np.float32] | None:
        """The linear texture of an image times `factor`, or None (and a warning) when the
        image cannot be decoded."""
        key = (id(image), tuple(factor))
        if key not in self._textures:
            rgb = _decoded(image, name, self.warnings)
            if rgb is None:
                return None
            # Image rows run top down while v runs bottom up; the renderer reads row 0 at
            # v = 0, so the rows are flipped.
            texture = srgb_image_to_linear(np.asarray(rgb, dtype=np.uint8)[::-1])
            texture *= factor.astype(np.float32)
            self._textures[key] = np.ascontiguousarray(texture, dtype=np.float32)
        return self._textures[key]


def _face_colors(part: MeshPart) -> npt.NDArray[np.float64] | None:
    """Linear colours of the faces from vertex (or face) colours, or None without."""
    if part.face_colors is not None:
        return part.face_colors if len(part.face_colors) == len(part.faces) else None
    if part.vertex_colors is None or len(part.vertex_colors) != len(part.vertices):
        return None
    result: npt.NDArray[np.float64] = part.vertex_colors[part.faces].mean(axis=1)
    return result


def _decoded(image: Any, name: str, warnings: list[str]) -> Any:
    """A texture as an RGB image of at most MAX_TEXTURE_SIDE texels on a side, or None (with a
    warning) when its data cannot be decoded; an image too large to decode is the model's
    error."""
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
        warnings.append(f"texture {name} ({width}x{height} texels) cannot be decoded "
                        f"({first_line(error)}); its material gets the fallback colour")
        return None
    return rgb
