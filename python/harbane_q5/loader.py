"""Loading OBJ, glTF/GLB, PLY and STL files through trimesh into a `Model`."""

from __future__ import annotations

import contextlib
import os
import stat
import warnings
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .colors import srgb_image_to_linear, srgb_to_linear
from .errors import ModelError, first_line
from .model import Material, Model, merge, normalized, vertex_normals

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

NOT_REGULAR = {stat.S_IFIFO: "a named pipe", stat.S_IFCHR: "a device", stat.S_IFBLK: "a device",
               stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder"}


def irregular_kind(path: Path) -> str | None:
    """What `path` is when it is not a regular file ("a named pipe", ...), else None. Reading
    a pipe or a device could wait forever or never end, so such files are never opened."""
    mode = path.stat().st_mode
    return None if stat.S_ISREG(mode) else NOT_REGULAR.get(stat.S_IFMT(mode), "not a file")


def load_model(path: str | os.PathLike[str], up: str = "auto") -> Model:
    """Read a model file. Raises ModelError with a one-line reason for anything a user can
    get wrong: a missing or unreadable file, an unknown format, a file without triangles."""
    path = Path(path)
    if not path.exists():
        raise ModelError(f"{path}: no such file")
    if path.is_dir():
        raise ModelError(f"{path}: is a folder, not a model file")
    kind = irregular_kind(path)
    if kind is not None:
        raise ModelError(f"{path}: is {kind}, not a regular file")
    file_type = FORMATS.get(path.suffix.lower())
    if file_type is None:
        raise ModelError(
            f"{path}: unsupported format '{path.suffix or '(no extension)'}'"
            f" (supported: {', '.join(sorted(FORMATS))})"
        )
    try:
        with open(path, "rb") as stream:
            stream.read(1)
    except OSError as error:
        raise ModelError(f"{path}: cannot read: {error.strerror or error}") from error

    with _images_checked_by_the_loader():
        scene = _load_scene(path, file_type)
        try:
            model = scene_to_model(scene, path.stem)
        except ModelError as error:
            raise ModelError(f"{path}: {error}") from error
    if not np.isfinite(model.vertices).all():
        raise ModelError(f"{path}: some vertex coordinates are not finite numbers")
    axis = AUTO_UP.get(file_type, "y") if up == "auto" else up
    if axis == "z":
        model.vertices = (model.vertices.astype(np.float64) @ Z_UP_TO_Y_UP.T).astype(np.float32)
        model.normals = (model.normals.astype(np.float64) @ Z_UP_TO_Y_UP.T).astype(np.float32)
    return model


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


class _NotRegular(OSError):
    pass


def _referenced_files(source: Path) -> Any:
    """A resolver for the files a model refers to (MTL, buffers, textures) that refuses
    anything but regular files inside the model's folder. Loaders swallow a resolver's
    exceptions, so what was refused is kept in `refused` for the error message."""
    from trimesh.resolvers import FilePathResolver

    class ReferencedFiles(FilePathResolver):  # type: ignore[misc]
        def __init__(self) -> None:
            super().__init__(str(source))
            self.root = Path(self.parent).resolve()
            self.refused: list[str] = []

        def get(self, name: str) -> bytes:
            # Names as written, without a leading slash, or only the file name: exporters
            # write absolute paths of the machine they ran on.
            stripped = name.strip()
            for candidate in dict.fromkeys((stripped, stripped.lstrip("/"),
                                            os.path.basename(stripped))):
                path = (self.root / candidate).resolve()
                if not path.is_relative_to(self.root) or not path.exists():
                    continue
                kind = irregular_kind(path)
                if kind is not None:
                    self.refused.append(f"{name} ({kind})")
                    raise _NotRegular(f"{name}: is {kind}")
                return path.read_bytes()
            raise FileNotFoundError(name)

    return ReferencedFiles()


def _load_scene(path: Path, file_type: str) -> Any:
    import trimesh

    resolver = _referenced_files(path)
    # Without process=False trimesh merges vertices across uv and normal seams.
    load_scene = getattr(trimesh, "load_scene", None)
    try:
        if load_scene is not None:
            scene = load_scene(str(path), file_type=file_type, resolver=resolver, process=False)
        else:
            scene = trimesh.load(str(path), file_type=file_type, resolver=resolver,
                                 process=False, force="scene")
    except Exception as error:  # trimesh raises anything from KeyError to struct.error
        _check_references(path, resolver)
        raise ModelError(f"{path}: cannot load as {file_type.upper()}: "
                         f"{first_line(error)}") from error
    _check_references(path, resolver)
    return scene


def _check_references(path: Path, resolver: Any) -> None:
    if resolver.refused:
        raise ModelError(f"{path}: refers to {resolver.refused[0]}, which is not a regular file")


def scene_to_model(scene: Any, name: str) -> Model:
    """Every triangle mesh of a trimesh Scene, placed in scene space, as one Model."""
    import trimesh

    materials = _MaterialTable()
    parts = []
    for node in scene.graph.nodes_geometry:
        transform, geometry_name = scene.graph[node]
        mesh = scene.geometry.get(geometry_name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        parts.append(_mesh_part(mesh, np.asarray(transform, dtype=np.float64), materials, name))
    if not parts:
        raise ModelError("the file holds no triangles")
    model = merge(name, parts)
    model.materials = materials.materials
    # merge() appended each part's (empty) list; the faces already index the shared table.
    return model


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
    """Materials shared by all meshes of one model, one entry per distinct source material."""

    def __init__(self) -> None:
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
        kind = getattr(visual, "kind", None)
        count = len(mesh.faces)
        if kind == "texture" and getattr(visual, "material", None) is not None:
            material = visual.material
            index = self._index(("material", id(material)),
                                lambda: self._convert(material, model_name))
            return np.full(count, index, dtype=np.uint32)
        if kind in ("vertex", "face"):
            # Vertex or face colours: one flat material per distinct face colour.
            colors = np.asarray(visual.face_colors, dtype=np.uint8)[:, :3]
            unique, inverse = np.unique(colors, axis=0, return_inverse=True)
            table = np.array([
                self._index(("color", tuple(int(c) for c in rgb)),
                            lambda rgb=rgb: Material("colors", color=_triple(srgb_to_linear(rgb))))
                for rgb in unique
            ], dtype=np.uint32)
            return table[inverse.reshape(-1)]
        index = self._index(("default",), lambda: Material("default"))
        return np.full(count, index, dtype=np.uint32)

    def _convert(self, material: Any, model_name: str) -> Material:
        name = getattr(material, "name", None) or model_name
        if hasattr(material, "baseColorFactor") or hasattr(material, "baseColorTexture"):
            # glTF: the factor is linear already; the texture is sRGB and is multiplied by it.
            factor = getattr(material, "baseColorFactor", None)
            factor = (np.ones(3) if factor is None
                      else np.asarray(factor, dtype=np.float64)[:3] / 255.0)
            image = getattr(material, "baseColorTexture", None)
            if image is not None:
                return Material(name, texture=self._texture(image, factor))
            return Material(name, color=_triple(factor))
        # OBJ/MTL: a diffuse map replaces Kd; Kd alone is an sRGB colour.
        image = getattr(material, "image", None)
        if image is not None:
            return Material(name, texture=self._texture(image, np.ones(3)))
        diffuse = getattr(material, "diffuse", None)
        if diffuse is None:
            return Material(name)
        rgb = np.asarray(diffuse, dtype=np.float64)[:3]
        return Material(name, color=_triple(srgb_to_linear(rgb)))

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
