"""OBJ (with its MTL), PLY and STL files read through trimesh into mesh parts with their
source materials. Counts are bounded before a file is parsed; faces without texture
coordinates beside faces with them keep the others'; an OBJ texture's alpha channel, or its
`map_d` coverage map, cuts the surface out."""

from __future__ import annotations

import io
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..colors import srgb_to_linear
from ..errors import ModelError, first_line
from ..files import ModelFiles, shown_name
from ..model import DEFAULT_COLOR
from ..surface.materials import MaterialTable
from ..surface.parts import MeshPart, SourceMaterial
from ..surface.textures import open_image
from .assets import MaterialLibrary, ObjScan, obj_with_all_texture_coordinates

# Upper bounds of the triangles text formats can hold, counted before they are parsed.
_PLY_FACES = re.compile(rb"^element[ \t]+face[ \t]+(\d+)", re.MULTILINE)
_STL_FACETS = re.compile(rb"facet[ \t]+normal", re.IGNORECASE)
_STL_BINARY_HEADER = 80


@dataclass(frozen=True)
class TrimeshFormat:
    """A format read through trimesh: its name there, and the lower bound of the triangles
    its bytes hold, counted without parsing them."""

    name: str
    declared_triangles: Callable[[ModelFiles], int]
    # An OBJ's scan: its material library, and the texture coordinates its faces may lack.
    scan: Callable[[ModelFiles], ObjScan] | None = None


def _obj_scan(files: ModelFiles) -> ObjScan:
    """What reading found in an OBJ file, found now for files made in memory (which are
    then scanned for their triangles and again when loaded)."""
    if isinstance(files.parsed, ObjScan):
        return files.parsed
    scan = ObjScan.of(files.data)
    if scan.library.name is not None:
        scan.library.complete(files.references.get(scan.library.name))
    return scan


def _ply_triangles(files: ModelFiles) -> int:
    data = files.data
    header = data[:data.find(b"end_header")] if b"end_header" in data else data[:65536]
    return sum(int(count) for count in _PLY_FACES.findall(header))


def _stl_triangles(files: ModelFiles) -> int:
    data = files.data
    if data[:5].lower() == b"solid" and _STL_FACETS.search(data[:4096]):
        return len(_STL_FACETS.findall(data))
    if len(data) >= _STL_BINARY_HEADER + 4:
        return int.from_bytes(data[_STL_BINARY_HEADER:_STL_BINARY_HEADER + 4], "little")
    return 0


def _obj_triangles(files: ModelFiles) -> int:
    return _obj_scan(files).faces


OBJ = TrimeshFormat("obj", _obj_triangles, _obj_scan)
PLY = TrimeshFormat("ply", _ply_triangles)
STL = TrimeshFormat("stl", _stl_triangles)


def obj_parts(files: ModelFiles, table: MaterialTable, max_triangles: int) -> list[MeshPart]:
    """The meshes of an OBJ file (see `trimesh_parts`)."""
    return trimesh_parts(files, OBJ, table, max_triangles)


def ply_parts(files: ModelFiles, table: MaterialTable, max_triangles: int) -> list[MeshPart]:
    return trimesh_parts(files, PLY, table, max_triangles)


def stl_parts(files: ModelFiles, table: MaterialTable, max_triangles: int) -> list[MeshPart]:
    return trimesh_parts(files, STL, table, max_triangles)


def trimesh_parts(files: ModelFiles, form: TrimeshFormat, table: MaterialTable,
                  max_triangles: int) -> list[MeshPart]:
    """The meshes of an OBJ, PLY or STL file placed in its scene, with their materials; the
    table collects warnings. Refuses files that declare more than `max_triangles` triangles
    before they are parsed."""
    triangles = form.declared_triangles(files)
    if triangles > max_triangles:
        raise ModelError(f"it has at least {triangles} triangles, more than the "
                         f"{max_triangles} a model may have (--max-triangles)")
    scan = form.scan(files) if form.scan is not None else None
    library = scan.library if scan is not None else None
    data = (obj_with_all_texture_coordinates(files.data, scan.texture_coordinates)
            if scan is not None else files.data)
    scene, missing = _load_scene(files, data, form.name, library)
    if library is not None:
        problems, fallbacks = library.problems(missing, files.references, _opened_textures(scene))
    else:
        problems, fallbacks = [f"referenced file {shown_name(n)} not found"
                               for n in missing], set()
    table.warnings += problems
    # A PLY file's material is its texture file; without one, the reader's placeholder
    # (a dark grey image) stands in, which the fallback colour replaces.
    names = ({*library.defined, *library.used} if library else
             None if any(data is not None for data in files.references.values()) else set())
    adapter = _TrimeshMaterials(fallbacks, names, library, files.references)
    import trimesh

    parts = []
    for node in scene.graph.nodes_geometry:
        transform, geometry_name = scene.graph[node]
        mesh = scene.geometry.get(geometry_name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        parts.append(adapter.part(mesh, np.asarray(transform, dtype=np.float64)))
    return parts


def _opened_textures(scene: Any) -> set[str]:
    """The names of the materials whose texture the reader opened as an image."""
    materials = (getattr(getattr(mesh, "visual", None), "material", None)
                 for mesh in scene.geometry.values())
    return {name for material in materials
            if getattr(material, "image", None) is not None
            and isinstance(name := getattr(material, "name", None), str)}


def _resolver(files: ModelFiles, library: MaterialLibrary | None) -> Any:
    """Serves the reader the files a model refers to from `files`, and notes in `missing`
    the names it asked for in vain. An OBJ's material library is served as `complete` made
    it (see `MaterialLibrary`), also when it is missing."""
    from trimesh.resolvers import Resolver

    class ReferencedFiles(Resolver):  # type: ignore[misc]
        def __init__(self) -> None:
            self.missing: list[str] = []

        def get(self, name: str) -> bytes:
            data = files.references.get(name)
            if data is None:
                self.missing.append(name)
            if library is not None and name == library.name and library.served is not None:
                return library.served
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


def _load_scene(files: ModelFiles, data: bytes, file_type: str,
                library: MaterialLibrary | None) -> tuple[Any, list[str]]:
    """The trimesh Scene of a model's `data` and the names of referenced files not found."""
    import trimesh

    resolver = _resolver(files, library)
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
                 library: MaterialLibrary | None, references: dict[str, bytes | None]) -> None:
        # Material names whose colour is missing (an undefined name, a missing texture or MTL).
        self.fallbacks = fallbacks
        # The names of the materials the file defines (others are the reader's own
        # placeholders), None when all are.
        self.obj_names = obj_names
        self.library = library or MaterialLibrary(None, [])
        self.references = references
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
            texture = self.library.textures.get(name) if name is not None else None
            image = getattr(material, "image", None)
            source = SourceMaterial(
                key, name, color, image=image,
                image_name=shown_name(texture) if texture else "a texture",
                double_sided=name in self.library.double_sided, fallback=name in self.fallbacks)
            coverage = self.library.coverage_maps.get(name) if name is not None else None
            data = self.references.get(coverage) if coverage else None
            if data is not None:
                source.alpha_mode, source.alpha_image = "MASK", _opened(data)
            elif image is not None:
                # An alpha channel in the colour texture cuts it out, unless it is blank
                # (some exporters store other data there).
                source.alpha_mode, source.blank_alpha_ignored = "MASK", True
            self._sources[key] = source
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




def _opened(data: bytes) -> Any:
    """A Pillow image of the bytes, opened lazily; None when they are no image (the library
    reports that)."""
    return open_image(data)[0]
