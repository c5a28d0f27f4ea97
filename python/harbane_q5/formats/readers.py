"""Loading model files into a `Model`: glTF/GLB by the tool's own reader (`gltf`,
`gltf_model`), OBJ, PLY and STL through trimesh (`trimesh_model`), .blend and .fbx converted
to GLB by Blender (`blender`). Each suffix has one `Reader` in `READERS`. Either way a file
becomes placed mesh parts with the materials the file describes, which one table
(`surface.materials`) turns into the renderer's materials; textured faces are then cut along
their texels.

Files a model refers to (an MTL, textures, glTF buffers) are looked for where their path leads,
relative to the model's folder or absolute, then by their bare name in the model's folder,
then by a name differing only in case (with a warning). Only regular files are read, each
under the size bound of its kind (see `files`)."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path, PurePath
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from ..checks import Choice, WholeNumber, check_value
from ..errors import ModelError
from ..files import ModelFiles, irregular_kind, read_bounded, shown_name
from ..model import Model, merge
from ..surface.cuts import TexelCuts, texel_cuts, with_cuts
from ..surface.materials import MaterialTable, placed
from ..surface.parts import MeshPart
from ..surface.textures import MAX_DECODED_TEXELS, MAX_TEXTURE_SIDE
from . import animation, blender, gltf, trimesh_model
from .assets import ObjScan, ply_texture
from .gltf_model import gltf_parts

__all__ = ["FORMATS", "MAX_DECODED_TEXELS", "MAX_TEXTURE_SIDE", "MAX_TRIANGLES", "READERS",
           "ModelFiles", "Reader", "irregular_kind", "load_model", "load_model_files",
           "read_model_files"]

# Turns z-up coordinates into the renderer's y-up scene: (x, y, z) -> (x, z, -y).
Z_UP_TO_Y_UP = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], dtype=np.float64)

MAX_TRIANGLES = gltf.MAX_TRIANGLES
TRIANGLE_BOUND = WholeNumber(1, 2**31 - 1)  # the module counts faces in 32 bits
UP_AXES = Choice(("auto", "y", "z"))

# The kind of bound each referenced file is read under, by its extension.
_REFERENCE_KINDS = {".mtl": "material library", ".bin": "buffer"}


def read_model_files(path: str | os.PathLike[str]) -> ModelFiles:
    """Reads a model file and every file it refers to. Raises ModelError with a one-line
    reason for a missing, unreadable or oversized file, an unknown format, an invalid glTF
    document, a referenced file that is no regular file, or a .blend or .fbx file without a
    Blender to convert it or that Blender cannot convert; referenced files that are missing
    are noted (the loader warns about them)."""
    path = Path(path)
    if not path.exists():
        raise ModelError(f"{path}: no such file")
    if path.is_dir():
        raise ModelError(f"{path}: is a folder, not a model file")
    kind = irregular_kind(path)
    if kind is not None:
        raise ModelError(f"{path}: is {kind}, not a regular file")
    reader = reader_of(path)
    try:
        data = read_bounded(path, "model", "the model file")
    except ModelError as error:
        raise ModelError(f"{path}: {error}") from None
    except OSError as error:
        raise ModelError(f"{path}: cannot read: {error.strerror or error}") from error
    return reader.files(path, data)


def load_model(path: str | os.PathLike[str], up: str = "auto",
               max_triangles: int = MAX_TRIANGLES) -> Model:
    """Read a model file. Raises ModelError with a one-line reason for anything a user can
    get wrong: a missing or unreadable file, an unknown format, a file without triangles."""
    return load_model_files(read_model_files(path), up, max_triangles)


def load_model_files(files: ModelFiles, up: str = "auto",
                     max_triangles: int = MAX_TRIANGLES,
                     guard: Callable[[Model], None] | None = None) -> Model:
    """The model that `files` hold; touches no file. Raises ModelError like `load_model`;
    models of more than `max_triangles` triangles are refused before they are decoded, and
    `guard` (raising ModelError) sees the model's faces before textured ones are cut."""
    return load_model_parts(files, up, max_triangles, guard).model


@dataclass
class LoadedModel:
    """A model with what it was made of, for making it again in another pose: its mesh parts
    in order, their faces' materials before textured faces were cut, the cut, and the file's
    up axis ("y" or "z")."""

    model: Model
    parts: list[MeshPart]
    face_materials: npt.NDArray[np.uint32]
    cuts: TexelCuts
    axis: str


def load_model_parts(files: ModelFiles, up: str = "auto",
                     max_triangles: int = MAX_TRIANGLES,
                     guard: Callable[[Model], None] | None = None) -> LoadedModel:
    """Like `load_model_files`, with what the model was made of."""
    check_value("up", up, UP_AXES)
    check_value("max_triangles", max_triangles, TRIANGLE_BOUND)
    path = PurePath(files.path)
    reader = reader_of(path)
    axis = reader.up if up == "auto" else up
    table = MaterialTable(path.stem)
    try:
        with _images_checked_by_the_loader():
            parts = reader.parts(files, table, max_triangles)
            pieces = [placed(part, table) for part in parts]
            if not pieces:
                raise ModelError("the file holds no triangles")
            merged = merge(path.stem, pieces, table.materials)
            if guard is not None and np.isfinite(merged.vertices).all():
                # A model too large to render is refused before its texels are cut.
                guard(_uncut(merged, table.hidden, axis))
            cuts = texel_cuts(merged, table)
            model = scene_model(merged, cuts, axis)
    except ModelError as error:
        raise ModelError(f"{path}: {error}") from None
    model.warnings = [*files.notes, *table.warnings]
    model.notes = [*table.notes, *table.blended_note()]
    return LoadedModel(model, parts, merged.face_materials, cuts, axis)


def scene_model(merged: Model, cuts: TexelCuts, axis: str) -> Model:
    """A model's merged parts as the renderer takes them, the rest pose's or a frame's: cut
    along texels where `cuts` says, and turned y-up when the file's up axis is z. Raises
    ModelError when a vertex coordinate is not a finite number."""
    model = with_cuts(merged, cuts)
    if not np.isfinite(model.vertices).all():
        raise ModelError("some vertex coordinates are not finite numbers")
    if axis == "z":
        model.vertices, model.normals = turned_y_up(model.vertices), turned_y_up(model.normals)
    return model


def _uncut(model: Model, hidden: set[int], axis: str) -> Model:
    """The model's faces as the renderer will place them, but for those of wholly transparent
    materials, before the texel cut (whose pieces lie within their faces)."""
    shown = ~np.isin(model.face_materials, sorted(hidden))
    vertices = turned_y_up(model.vertices) if axis == "z" else model.vertices
    return dataclasses.replace(model, vertices=vertices, faces=model.faces[shown],
                               face_materials=model.face_materials[shown])


def turned_y_up(vectors: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """Vectors of a z-up file in the renderer's y-up scene."""
    turned: npt.NDArray[np.float32] = (vectors.astype(np.float64) @ Z_UP_TO_Y_UP.T).astype(
        np.float32)
    return turned


def _referenced_files(files: ModelFiles, missing: list[str]) -> Callable[[str], bytes | None]:
    """The bytes of a file a glTF document refers to by URI; URIs not found go to `missing`."""
    def referenced(uri: str) -> bytes | None:
        for name in gltf.uri_candidates(uri):
            data = files.references.get(name)
            if data is not None:
                return data
        missing.append(uri)
        return None

    return referenced


def gltf_rig(files: ModelFiles, max_triangles: int = MAX_TRIANGLES) -> animation.Rig | None:
    """What posing a glTF model file needs, its meshes left undecoded: enough to read its
    animations. None for formats without animations."""
    reader = reader_of(PurePath(files.path))
    if reader.binary is None:
        return None
    return _rig(files, reader.binary, max_triangles, [])


def _rig(files: ModelFiles, binary: bool, max_triangles: int, missing: list[str]
         ) -> animation.Rig:
    """The glTF file's document and rig, built once for the files in this process, whoever
    asks first (planning frames, naming animations, loading); the buffers the document could
    not find go to `missing` each time."""
    key = ("rig", max_triangles)
    if key not in files.memo:
        unfound: list[str] = []
        document = gltf.document_of(files.path, _gltf_parsed(files, binary),
                                    _referenced_files(files, unfound))
        files.memo[key] = (animation.Rig(document, gltf.VERTICES_PER_TRIANGLE_BOUND
                                         * max_triangles), unfound)
    rig, unfound = cast(tuple[animation.Rig, list[str]], files.memo[key])
    missing += unfound
    return rig


def _gltf_parsed(files: ModelFiles, binary: bool) -> tuple[dict[str, Any], memoryview | None]:
    """The glTF document as reading parsed it, or parsed now for files made in memory."""
    if isinstance(files.parsed, tuple):
        return cast(tuple[dict[str, Any], memoryview | None], files.parsed)
    return gltf.parse(files.path, files.data, binary)


def _gltf_loader(binary: bool) -> Callable[[ModelFiles, MaterialTable, int], list[MeshPart]]:
    def load(files: ModelFiles, table: MaterialTable, max_triangles: int) -> list[MeshPart]:
        missing: list[str] = []
        rig = _rig(files, binary, max_triangles, missing)
        return gltf_parts(rig, _referenced_files(files, missing), missing, table, max_triangles)

    return load


def _gltf_reading(binary: bool) -> Callable[[Path, bytes], ModelFiles]:
    def read(path: Path, data: bytes) -> ModelFiles:
        parsed = gltf.parse(path, data, binary)
        return _with_references(path, data, gltf.references(parsed[0]), parsed)

    return read


def _obj_files(path: Path, data: bytes) -> ModelFiles:
    """An OBJ with its material library and the library's maps: the library is read first,
    as only it names the maps."""
    scan = ObjScan.of(data)
    library = scan.library
    if library.name is None:
        return ModelFiles(str(path), data, {}, scan)
    notes: list[str] = []
    mtl = _referenced_file(path, library.name, notes)
    library.complete(mtl)
    references = {library.name: mtl}
    for texture in [*library.textures.values(), *library.coverage_maps.values()]:
        references[texture] = _referenced_file(path, texture, notes)
    return ModelFiles(str(path), data, references, scan, tuple(notes))


def _ply_files(path: Path, data: bytes) -> ModelFiles:
    return _with_references(path, data, [name for name in [ply_texture(data)] if name])


def _stl_files(path: Path, data: bytes) -> ModelFiles:
    return ModelFiles(str(path), data)


def _with_references(path: Path, data: bytes, names: list[str], parsed: Any = None
                     ) -> ModelFiles:
    notes: list[str] = []
    references = {name: _referenced_file(path, name, notes) for name in names}
    return ModelFiles(str(path), data, references, parsed, tuple(notes))


@dataclass(frozen=True)
class Reader:
    """How files of one format are read and loaded."""

    # The model file's bytes with every file they refer to, read.
    files: Callable[[Path, bytes], ModelFiles]
    # The files' meshes placed in their scene, with their materials, refused past the bound.
    parts: Callable[[ModelFiles, MaterialTable, int], list[MeshPart]]
    up: str = "y"  # what an "auto" up axis means for the format
    binary: bool | None = None  # glTF: whether the model's bytes are a GLB; else None


_GLTF = Reader(_gltf_reading(False), _gltf_loader(False), binary=False)
_GLB = Reader(_gltf_reading(True), _gltf_loader(True), binary=True)


def _blender(importer: str) -> Reader:
    """Files Blender imports: the model's bytes are the GLB Blender wrote, y up."""
    return Reader(blender.converted_files(importer, _gltf_reading(True)), _gltf_loader(True),
                  binary=True)


# STL comes from CAD and printing tools, which keep z up; the others are y up by custom
# (glTF by definition).
READERS = {
    ".obj": Reader(_obj_files, trimesh_model.obj_parts),
    ".gltf": _GLTF,
    ".glb": _GLB,
    ".ply": Reader(_ply_files, trimesh_model.ply_parts),
    ".stl": Reader(_stl_files, trimesh_model.stl_parts, up="z"),
    ".blend": _blender("blend"),
    ".fbx": _blender("fbx"),
}
FORMATS = tuple(READERS)


def reader_of(path: PurePath) -> Reader:
    reader = READERS.get(path.suffix.lower())
    if reader is None:
        raise ModelError(
            f"{path}: unsupported format '{path.suffix or '(no extension)'}'"
            f" (supported: {', '.join(sorted(FORMATS))})"
        )
    return reader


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
    lifted while a model loads, every texture reaches `decode_image`, which bounds it itself.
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


