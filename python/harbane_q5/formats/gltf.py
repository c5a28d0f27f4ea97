"""Reading glTF 2.0 files (a JSON document with its buffers, or a GLB) into placed triangle
meshes, with every count, offset and index checked against the data before anything is
allocated: a file of a few hundred bytes must not be able to ask for gigabytes.

The nodes of the scene are walked once, depth first, each world transform made from its
parent's (linear in the number of nodes); deeper trees than MAX_NODE_DEPTH are refused.
"""

from __future__ import annotations

import base64
import binascii
import math
import struct
import urllib.parse
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import PurePath
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from ..files import shown_name
from .draco import CORNERS, DracoCounts, draco_counts

GLB_MAGIC = b"glTF"
GLB_VERSION = 2
GLB_HEADER = struct.Struct("<4sII")
GLB_CHUNK = struct.Struct("<I4s")
GLB_JSON = b"JSON"
GLB_BIN = b"BIN\0"
GLTF_MAJOR_VERSION = "2"
GLTF1_ADVICE = ("re-export the model as glTF 2.0 (Blender, for example, imports 1.0 with an "
                "add-on and exports 2.0)")
GLTF1_NOT_READ = f"glTF 1.0 is not read; {GLTF1_ADVICE}"
# glTF 1.0 keeps these as objects keyed by id where 2.0 has lists.
GLTF1_KEYED_BY_ID = ("accessors", "buffers", "bufferViews", "meshes", "nodes")
# A glTF URI holding its data itself rather than naming a file.
EMBEDDED_DATA = "base64,"

COMPONENT_TYPES: dict[int, type[np.generic]] = {
    5120: np.int8, 5121: np.uint8, 5122: np.int16, 5123: np.uint16, 5125: np.uint32,
    5126: np.float32,
}
# Normalised integers map to [0, 1] or [-1, 1] by these divisors; signed ones clamp at -1.
NORMALIZED_DIVISORS: dict[type[np.generic], float] = {
    np.int8: 127.0, np.uint8: 255.0, np.int16: 32767.0, np.uint16: 65535.0}
TYPE_WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}
# Matrices of small components pad each column to 4 bytes.
MATRIX_COLUMNS = {"MAT2": 2, "MAT3": 3, "MAT4": 4}
INDEX_TYPES = {5121, 5123, 5125}

TRIANGLES, TRIANGLE_STRIP, TRIANGLE_FAN = 4, 5, 6
# Points and lines show nothing in a sprite.
NOT_TRIANGLES = {0: "points", 1: "lines", 2: "line loops", 3: "line strips"}

# A model has at most this many triangles unless the caller allows more: 20 million take
# about 2 GB in the tool and the module together. Vertices are bounded alike.
MAX_TRIANGLES = 20_000_000
VERTICES_PER_TRIANGLE_BOUND = 3
# Real scenes nest a few dozen nodes deep; a deeper tree is a broken or hostile file.
MAX_NODE_DEPTH = 1000

# Extensions a file may require: the reader understands these. Any other one it requires
# refuses the file, since it would be drawn wrong.
UNDERSTOOD_EXTENSIONS = {
    "KHR_mesh_quantization", "KHR_draco_mesh_compression", "KHR_texture_transform",
    "KHR_materials_unlit", "KHR_materials_emissive_strength",
    "KHR_materials_pbrSpecularGlossiness",
}
DRACO = "KHR_draco_mesh_compression"
# Compressed buffer views: no maintained decoder for Python was found.
MESHOPT = "EXT_meshopt_compression"

Matrix = npt.NDArray[np.float64]


@dataclass
class Document:
    """A glTF document and the bytes of its buffers (None where a file was not found)."""

    json: dict[str, Any]
    buffers: list[bytes | memoryview | None]
    path: str  # how messages name the file
    # What messages call each buffer: its file name, or where its data is.
    buffer_names: list[str] = field(default_factory=list)

    def items(self, key: str) -> list[Any]:
        found = self.json.get(key, [])
        if not isinstance(found, list):
            raise ModelError(f"'{key}' is not a list")
        return found

    def item(self, key: str, index: Any, what: str) -> dict[str, Any]:
        """The `index`th entry of the document's list `key`, checked."""
        items = self.items(key)
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < len(items):
            raise ModelError(f"{what} refers to {key[:-1] if key.endswith('s') else key} "
                             f"{_shown(index)}, which does not exist (the file has "
                             f"{len(items)})")
        entry = items[index]
        if not isinstance(entry, dict):
            raise ModelError(f"{key[:-1]} {index} is not an object")
        return entry


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _whole(entry: dict[str, Any], key: str, what: str, default: int | None = None,
           low: int = 0) -> int:
    """A non-negative whole number field of an entry."""
    value = entry.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ModelError(f"{what}: '{key}' must be a whole number of at least {low}, "
                         f"got {_shown(value)}")
    return value


# -- The container -------------------------------------------------------------------------

def glb_chunks(path: PurePath | str, data: bytes) -> tuple[dict[str, Any], memoryview | None]:
    """The JSON document and the binary chunk (None without one, a view into `data`, not a
    copy) of a glTF binary; a ModelError says what makes a file no valid one."""
    def invalid(reason: str) -> ModelError:
        return ModelError(f"{path}: not a valid glTF binary: {reason}")

    if not data:
        raise invalid("the file is empty")
    if len(data) < GLB_HEADER.size + GLB_CHUNK.size:
        raise invalid(f"the file is {len(data)} bytes long, shorter than its headers")
    magic, version, length = GLB_HEADER.unpack_from(data)
    if magic != GLB_MAGIC:
        raise invalid(f"it starts with {magic!r} instead of {GLB_MAGIC!r}")
    if version != GLB_VERSION:
        advice = f"; version 1 holds glTF 1.0: {GLTF1_ADVICE}" if version == 1 else ""
        raise invalid(f"version {version}; only version {GLB_VERSION} is read{advice}")
    if length != len(data):
        raise invalid(f"its header gives {length} bytes, the file has {len(data)}")
    size, kind = GLB_CHUNK.unpack_from(data, GLB_HEADER.size)
    start = GLB_HEADER.size + GLB_CHUNK.size
    if kind != GLB_JSON or start + size > len(data):
        raise invalid("its first chunk is no JSON document")
    document = json_document(path, data[start:start + size], "glTF binary")
    binary = None
    position = start + size
    while position + GLB_CHUNK.size <= len(data):
        size, kind = GLB_CHUNK.unpack_from(data, position)
        position += GLB_CHUNK.size
        if position + size > len(data):
            raise invalid(f"a chunk of {size} bytes runs past the end of the file")
        if kind == GLB_BIN and binary is None:
            binary = memoryview(data)[position:position + size]
        position += size
    return document, binary


def json_document(path: PurePath | str, data: bytes, kind: str = "glTF") -> dict[str, Any]:
    """A glTF JSON document; a ModelError says when it cannot be read."""
    import json

    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise ModelError(f"{path}: not a valid {kind}: its JSON cannot be read "
                         f"({reason})") from None
    if not isinstance(document, dict):
        raise ModelError(f"{path}: not a valid {kind}: its JSON is no object")
    return document


def references(document: dict[str, Any]) -> list[str]:
    """The files a glTF document names: buffers and images given by URI, unless the URI holds
    the data itself."""
    names = []
    for key in ("buffers", "images"):
        items = document.get(key)
        for item in items if isinstance(items, list) else []:
            uri = item.get("uri") if isinstance(item, dict) else None
            if isinstance(uri, str) and EMBEDDED_DATA not in uri:
                names.append(uri)
    return list(dict.fromkeys(names))


def embedded_data(uri: str, what: str) -> bytes:
    """The bytes a `data:` URI holds."""
    try:
        return base64.b64decode(uri[uri.index(EMBEDDED_DATA) + len(EMBEDDED_DATA):],
                                validate=False)
    except (binascii.Error, ValueError) as error:
        raise ModelError(f"{what}: its data URI is not valid base64 ({error})") from None


def uri_candidates(uri: str) -> list[str]:
    """The names a URI may be found by: as written and with its %-escapes decoded."""
    return list(dict.fromkeys((uri, urllib.parse.unquote(uri))))


def parse(path: PurePath | str, data: bytes, binary_file: bool
          ) -> tuple[dict[str, Any], memoryview | None]:
    """The JSON document of a .gltf or .glb file, and a GLB's binary chunk; a document of
    another glTF version than 2 is refused before anything else is read from it."""
    parsed = glb_chunks(path, data) if binary_file else (json_document(path, data), None)
    problem = version_problem(parsed[0])
    if problem is not None:
        raise ModelError(f"{path}: {problem}")
    return parsed


def version_problem(document: dict[str, Any]) -> str | None:
    """Why the document is of a glTF version the reader does not read, or None: glTF 1.0 by
    its asset's version, or by its layout (objects keyed by id) when that gives none, or
    another major version."""
    asset = document.get("asset")
    version = asset.get("version") if isinstance(asset, dict) else None
    major = version.split(".")[0] if isinstance(version, str) else None
    if major == GLTF_MAJOR_VERSION:
        return None
    if major == "1" or any(isinstance(document.get(key), dict) for key in GLTF1_KEYED_BY_ID):
        return GLTF1_NOT_READ
    if major is not None and major.isascii() and major.isdigit():
        return f"glTF {major[:8]}.x is not read; the tool reads glTF {GLTF_MAJOR_VERSION}.x"
    return None


def document_of(path: PurePath | str, parsed: tuple[dict[str, Any], memoryview | None],
                files: Callable[[str], bytes | None]) -> Document:
    """The document of a .gltf or .glb file (as `parse` gives it) with its buffers; `files`
    gives the bytes of a referenced file by its URI (None when missing)."""
    json_part, binary = parsed
    document = Document(json_part, [], str(path))
    for index, buffer in enumerate(document.items("buffers")):
        if not isinstance(buffer, dict):
            raise ModelError(f"buffer {index} is not an object")
        uri = buffer.get("uri")
        if uri is None:
            document.buffers.append(binary if index == 0 else None)
            document.buffer_names.append("the file's binary chunk")
        elif not isinstance(uri, str):
            raise ModelError(f"buffer {index}: its uri is not text")
        elif EMBEDDED_DATA in uri:
            document.buffers.append(embedded_data(uri, f"buffer {index}"))
            document.buffer_names.append("its data URI")
        else:
            document.buffers.append(files(uri))
            document.buffer_names.append(shown_name(uri))
    return document


def required_extensions_problem(document: dict[str, Any]) -> str | None:
    """The extensions a file requires that the reader does not understand, as a message."""
    required = document.get("extensionsRequired") or []
    if not isinstance(required, list):
        return "'extensionsRequired' is not a list"
    unknown = [str(name) for name in required if name not in UNDERSTOOD_EXTENSIONS]
    if unknown:
        return (f"it requires the glTF extension{'s' if len(unknown) > 1 else ''} "
                f"{', '.join(unknown)}, which {'are' if len(unknown) > 1 else 'is'} not "
                "supported")
    return None


# -- Accessors -----------------------------------------------------------------------------

@dataclass(frozen=True)
class AccessorLayout:
    """What an accessor says of its elements, checked."""

    count: int
    dtype: type[np.generic]
    width: int  # components per element
    normalized: bool
    type: str


def accessor_layout(document: Document, index: Any, what: str) -> AccessorLayout:
    accessor = document.item("accessors", index, what)
    name = f"accessor {index}"
    component = accessor.get("componentType")
    if component not in COMPONENT_TYPES:
        raise ModelError(f"{name}: unknown componentType {_shown(component)}")
    kind = accessor.get("type")
    if kind not in TYPE_WIDTHS:
        raise ModelError(f"{name}: unknown type {_shown(kind)}")
    normalized = accessor.get("normalized", False)
    if not isinstance(normalized, bool):
        raise ModelError(f"{name}: 'normalized' must be true or false")
    dtype = COMPONENT_TYPES[component]
    if normalized and dtype not in NORMALIZED_DIVISORS:
        raise ModelError(f"{name}: a {np.dtype(dtype).name} accessor cannot be normalized")
    return AccessorLayout(_whole(accessor, "count", name, low=1), dtype, TYPE_WIDTHS[kind],
                          normalized, kind)


def read_accessor(document: Document, index: int, what: str, limit: int,
                  as_float: bool = False) -> npt.NDArray[Any]:
    """An accessor's elements as an array of shape (count,) or (count, width). Every byte it
    reads is checked to lie inside its buffer view and buffer, and the count against `limit`
    elements, before anything is allocated. Normalised integers (and, with `as_float`, all
    integers) come as float64."""
    layout = accessor_layout(document, index, what)
    name = f"accessor {index}"
    if layout.count > limit:
        raise ModelError(f"{name} holds {layout.count} elements, more than the "
                         f"{limit} the model may have")
    accessor = document.item("accessors", index, what)
    if "bufferView" in accessor:
        values = _strided_elements(document, accessor, layout, name)
    else:
        values = np.zeros((layout.count, layout.width), layout.dtype)
    sparse = accessor.get("sparse")
    if sparse is not None:
        _apply_sparse(document, sparse, layout, values, name)
    result: npt.NDArray[Any] = values
    if layout.normalized:
        divisor = NORMALIZED_DIVISORS[layout.dtype]
        result = np.maximum(values.astype(np.float64) / divisor, -1.0)
    elif as_float and layout.dtype != np.float32:
        result = values.astype(np.float64)
    return result[:, 0] if layout.width == 1 else result


def _is_meshopt_fallback(buffer: dict[str, Any]) -> bool:
    """Whether a buffer stands in for the data that meshopt-compressed views decode to (and
    may have no bytes of its own)."""
    extensions = buffer.get("extensions")
    found = extensions.get(MESHOPT) if isinstance(extensions, dict) else None
    return isinstance(found, dict) and found.get("fallback") is True


def view_bytes(document: Document, view_index: Any, what: str) -> tuple[memoryview, int | None]:
    """The bytes of a buffer view (checked to lie inside its buffer) and its stride."""
    view = document.item("bufferViews", view_index, what)
    name = f"bufferView {view_index}"
    buffer_index = view.get("buffer")
    entry = document.item("buffers", buffer_index, name)
    assert isinstance(buffer_index, int)  # item() checked it
    buffer = document.buffers[buffer_index]
    if buffer is None and _is_meshopt_fallback(entry):
        raise ModelError(f"buffer {buffer_index} holds no data: its views are compressed with "
                         f"the glTF extension {MESHOPT}, which is not supported")
    if buffer is None:
        raise ModelError(f"buffer {buffer_index} ({document.buffer_names[buffer_index]}) "
                         "was not found")
    offset = _whole(view, "byteOffset", name, default=0)
    length = _whole(view, "byteLength", name, low=1)
    if offset + length > len(buffer):
        raise ModelError(f"{name} reaches byte {offset + length} of a {len(buffer)}-byte "
                         f"buffer")
    stride = view.get("byteStride")
    if stride is not None:
        stride = _whole(view, "byteStride", name, low=4)
    return memoryview(buffer)[offset:offset + length], stride


def _element_size(layout: AccessorLayout) -> tuple[int, int, int]:
    """Bytes per element as stored, and per stored column and its used bytes (matrices of
    1- and 2-byte components pad each column to 4 bytes)."""
    item = np.dtype(layout.dtype).itemsize
    columns = MATRIX_COLUMNS.get(layout.type, 1)
    rows = layout.width // columns
    column_bytes = rows * item
    padded = -(-column_bytes // 4) * 4 if columns > 1 else column_bytes
    return padded * columns, padded, column_bytes


def _strided_elements(document: Document, accessor: dict[str, Any], layout: AccessorLayout,
                      name: str) -> npt.NDArray[Any]:
    data, stride = view_bytes(document, accessor["bufferView"], name)
    offset = _whole(accessor, "byteOffset", name, default=0)
    size, column_stride, column_bytes = _element_size(layout)
    stride = stride or size
    if stride < size:
        raise ModelError(f"{name}: its elements of {size} bytes overlap at a stride of "
                         f"{stride}")
    end = offset + stride * (layout.count - 1) + size
    if end > len(data):
        raise ModelError(f"{name}: its {layout.count} elements reach byte {end} of a "
                         f"{len(data)}-byte bufferView")
    raw = np.frombuffer(data, np.uint8, count=end - offset, offset=offset)
    rows: npt.NDArray[np.uint8] = np.lib.stride_tricks.as_strided(raw, (layout.count, size),
                                                                  (stride, 1))
    if column_stride != column_bytes:  # padded matrix columns: drop the padding
        columns = MATRIX_COLUMNS[layout.type]
        rows = rows.reshape(layout.count, columns, column_stride)[:, :, :column_bytes]
    packed = np.ascontiguousarray(rows).reshape(layout.count, -1)
    little = np.dtype(layout.dtype).newbyteorder("<")
    return packed.view(little).astype(layout.dtype).reshape(layout.count, layout.width)


def _apply_sparse(document: Document, sparse: Any, layout: AccessorLayout,
                  values: npt.NDArray[Any], name: str) -> None:
    """Sparse elements replace some of the base elements, in place."""
    if not isinstance(sparse, dict):
        raise ModelError(f"{name}: 'sparse' is not an object")
    count = _whole(sparse, "count", f"{name} sparse", low=1)
    if count > layout.count:
        raise ModelError(f"{name}: {count} sparse elements for an accessor of {layout.count}")
    indices, values_part = sparse.get("indices"), sparse.get("values")
    if not isinstance(indices, dict) or not isinstance(values_part, dict):
        raise ModelError(f"{name}: sparse 'indices' and 'values' must be objects")
    component = indices.get("componentType")
    if component not in INDEX_TYPES:
        raise ModelError(f"{name}: sparse indices of componentType {_shown(component)}")
    index_layout = AccessorLayout(count, COMPONENT_TYPES[component], 1, False, "SCALAR")
    positions = _strided_elements(document, indices, index_layout, f"{name} sparse indices")
    replacements = _strided_elements(
        document, values_part, AccessorLayout(count, layout.dtype, layout.width, False,
                                              layout.type), f"{name} sparse values")
    positions = positions[:, 0].astype(np.int64)
    if positions.size and int(positions.max()) >= layout.count:
        raise ModelError(f"{name}: sparse index {int(positions.max())} is past its "
                         f"{layout.count} elements")
    values[positions] = replacements


# -- Nodes ---------------------------------------------------------------------------------

def quaternion_matrix(xyzw: Any) -> Matrix:
    """The rotation of a unit quaternion (x, y, z, w), normalised first."""
    x, y, z, w = (float(c) for c in xyzw)
    q: npt.NDArray[np.float64] = np.array([w, x, y, z], dtype=np.float64)
    length2 = float(q @ q)
    if length2 < np.finfo(np.float64).eps * 4:
        return np.identity(4)
    q *= math.sqrt(2.0 / length2)
    q = np.outer(q, q)
    return np.array([
        [1.0 - q[2, 2] - q[3, 3], q[1, 2] - q[3, 0], q[1, 3] + q[2, 0], 0.0],
        [q[1, 2] + q[3, 0], 1.0 - q[1, 1] - q[3, 3], q[2, 3] - q[1, 0], 0.0],
        [q[1, 3] - q[2, 0], q[2, 3] + q[1, 0], 1.0 - q[1, 1] - q[2, 2], 0.0],
        [0.0, 0.0, 0.0, 1.0]])


def _numbers(node: dict[str, Any], key: str, count: int, what: str) -> list[float] | None:
    values = node.get(key)
    if values is None:
        return None
    if (not isinstance(values, list) or len(values) != count
            or not all(isinstance(v, int | float) and not isinstance(v, bool) for v in values)):
        raise ModelError(f"{what}: '{key}' must be {count} numbers")
    numbers = [float(v) for v in values]
    if not all(math.isfinite(v) for v in numbers):
        raise ModelError(f"{what}: '{key}' holds a number that is not finite")
    return numbers


def trs_matrix(translation: Any = None, rotation: Any = None, scale: Any = None) -> Matrix:
    """T · R · S: scale first, then rotation, then translation."""
    matrix = np.identity(4)
    if translation is not None:
        step = np.identity(4)
        step[:3, 3] = translation
        matrix = matrix @ step
    if rotation is not None:
        matrix = matrix @ quaternion_matrix(rotation)
    if scale is not None:
        matrix = matrix @ np.diag([*scale, 1.0])
    return matrix


def local_matrix(node: dict[str, Any], what: str) -> Matrix:
    """A node's transform relative to its parent: its `matrix` (column-major), then its
    translation, rotation and scale."""
    given = _numbers(node, "matrix", 16, what)
    matrix = np.identity(4) if given is None else np.array(given).reshape(4, 4).T
    trs = trs_matrix(*node_trs(node, what))
    return matrix @ trs if given is not None else trs


def node_trs(node: dict[str, Any], what: str) -> tuple[list[float] | None, ...]:
    """A node's translation, rotation and scale, each None where the node gives none."""
    return (_numbers(node, "translation", 3, what), _numbers(node, "rotation", 4, what),
            _numbers(node, "scale", 3, what))


@dataclass(frozen=True)
class PlacedNode:
    index: int
    world: Matrix


def scene_roots(document: Document) -> list[Any]:
    """The root nodes of the scene to show: the default scene's, or the first scene's; a file
    without scenes shows every node that is no other node's child."""
    scenes = document.items("scenes")
    if scenes:
        index = document.json.get("scene", 0)
        scene = document.item("scenes", index, "the file's 'scene'")
        roots = scene.get("nodes", [])
        if not isinstance(roots, list):
            raise ModelError(f"scene {index}: 'nodes' is not a list")
        return roots
    children = {child for node in document.items("nodes") if isinstance(node, dict)
                for child in node.get("children", []) if isinstance(child, int)}
    return [i for i in range(len(document.items("nodes"))) if i not in children]


def placed_nodes(document: Document, local: Callable[[int, dict[str, Any]], Matrix]
                 | None = None) -> Iterator[PlacedNode]:
    """Every node of the scene with its world transform, each made from its parent's in one
    depth-first walk; `local` gives a node's own transform (by default its static one). A
    node reached twice (the nodes must form trees) or a tree deeper than MAX_NODE_DEPTH is
    refused."""
    local = local or (lambda index, node: local_matrix(node, f"node {index}"))
    # Roots are visited last first and children likewise: the order meshes have always
    # been read in, so that sprites of earlier versions stay byte for byte.
    stack: list[tuple[Any, Matrix, int, str]] = [
        (root, np.identity(4), 1, "the scene") for root in scene_roots(document)]
    seen: set[int] = set()
    while stack:
        index, parent, depth, what = stack.pop()
        node = document.item("nodes", index, what)
        if index in seen:
            raise ModelError(f"node {index} is reached twice: the nodes do not form a tree")
        if depth > MAX_NODE_DEPTH:
            raise ModelError(f"the nodes nest more than {MAX_NODE_DEPTH} deep")
        seen.add(index)
        world = parent @ local(index, node)
        yield PlacedNode(index, world)
        children = node.get("children", [])
        if not isinstance(children, list):
            raise ModelError(f"node {index}: 'children' is not a list")
        stack.extend((child, world, depth + 1, f"node {index}") for child in children)


# -- Primitives ----------------------------------------------------------------------------

@dataclass
class Primitive:
    """One triangle primitive of a mesh, in the mesh's own coordinates."""

    mesh: int
    index: int
    positions: npt.NDArray[np.float64]
    faces: npt.NDArray[np.int64]
    normals: npt.NDArray[np.float64] | None
    # Texture coordinates by set (TEXCOORD_n), as the file gives them: v runs down.
    uv_sets: dict[int, npt.NDArray[np.float32]]
    colors: npt.NDArray[np.float64] | None  # linear RGB per vertex (COLOR_0)
    material: int | None
    attributes: dict[str, int] = field(default_factory=dict)

    def uvs(self, uv_set: int, transform: Matrix | None) -> npt.NDArray[np.float32] | None:
        """One set of texture coordinates, transformed by the texture's 3 x 3 matrix when it
        has one, and turned so that v runs up from the image's last row, as the renderer
        and the other formats have it."""
        values = self.uv_sets.get(uv_set)
        if values is None:
            return None
        uvs = values.copy()
        if transform is not None:
            uvs = (np.column_stack([uvs.astype(np.float64), np.ones(len(uvs))])
                   @ transform.T)[:, :2].astype(np.float32)
        uvs[:, 1] = 1.0 - uvs[:, 1]
        return uvs


def triangle_faces(mode: int, indices: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """Triangles of a list, strip or fan of vertex indices. Every second triangle of a strip
    is turned so that all face the same way."""
    if mode == TRIANGLES:
        usable = len(indices) - len(indices) % 3
        return indices[:usable].reshape(-1, 3)
    count = max(0, len(indices) - 2)
    if mode == TRIANGLE_STRIP:
        first = np.arange(count)
        faces = np.stack([indices[first], indices[first + 1], indices[first + 2]], axis=1)
        # Odd triangles are reversed (c, b, a): the way strips have always been read here.
        faces[1::2] = faces[1::2, ::-1]
        return faces
    first = np.arange(1, count + 1)
    return np.stack([np.full(count, indices[0] if count else 0), indices[first],
                     indices[first + 1]], axis=1)


def mesh_primitives(document: Document, mesh_index: int, what: str) -> Iterator[dict[str, Any]]:
    mesh = document.item("meshes", mesh_index, what)
    primitives = mesh.get("primitives", [])
    if not isinstance(primitives, list):
        raise ModelError(f"mesh {mesh_index}: 'primitives' is not a list")
    for number, primitive in enumerate(primitives):
        if not isinstance(primitive, dict):
            raise ModelError(f"mesh {mesh_index} primitive {number} is not an object")
        yield primitive


def count_triangles(document: Document) -> tuple[int, int]:
    """The triangles and vertices the scene's meshes declare, counted from the accessors'
    counts alone (nothing is decoded); meshes used by several nodes count once per node."""
    triangles = vertices = 0
    uses: dict[int, int] = {}
    for placed in placed_nodes(document, lambda index, node: np.identity(4)):
        mesh = document.item("nodes", placed.index, "the scene").get("mesh")
        if mesh is not None:
            uses[mesh] = uses.get(mesh, 0) + 1
    for mesh, times in uses.items():
        for primitive in mesh_primitives(document, mesh, "a node"):
            mode = primitive.get("mode", TRIANGLES)
            attributes = primitive.get("attributes")
            if mode in NOT_TRIANGLES or not isinstance(attributes, dict) \
                    or "POSITION" not in attributes:
                continue
            count = accessor_layout(document, attributes["POSITION"], f"mesh {mesh}").count
            if "indices" in primitive:
                count_indices = accessor_layout(document, primitive["indices"],
                                                f"mesh {mesh}").count
            else:
                count_indices = count
            corners = count_indices if mode == TRIANGLES else 3 * max(0, count_indices - 2)
            triangles += times * (corners // 3)
            vertices += times * count
    return triangles, vertices


def read_primitive(document: Document, mesh: int, number: int, primitive: dict[str, Any],
                   limit: int) -> Primitive | None:
    """A primitive's triangles and vertex attributes, every index checked; None for points
    and lines."""
    what = f"mesh {mesh} primitive {number}"
    mode = primitive.get("mode", TRIANGLES)
    if mode in NOT_TRIANGLES:
        return None
    if mode not in (TRIANGLES, TRIANGLE_STRIP, TRIANGLE_FAN):
        raise ModelError(f"{what}: unknown mode {_shown(mode)}")
    attributes = primitive.get("attributes")
    if not isinstance(attributes, dict) or "POSITION" not in attributes:
        raise ModelError(f"{what} has no POSITION attribute")
    draco = (primitive.get("extensions") or {}).get(DRACO)
    source = (_DracoAttributes(document, draco, primitive, what, limit) if draco is not None
              else _AccessorAttributes(document, attributes, what, limit))
    positions = source.values("POSITION", 3)
    if positions is None:
        raise ModelError(f"{what} has no POSITION attribute")
    positions = positions[:, :3].astype(np.float64)
    indices = source.indices(primitive)
    if indices.size and int(indices.max()) >= len(positions):
        raise ModelError(f"{what}: index {int(indices.max())} is past its "
                         f"{len(positions)} vertices")
    faces = source.faces(mode, indices)
    normals = source.values("NORMAL", 3)
    uv_sets = {}
    for name in attributes:
        if isinstance(name, str) and name.startswith("TEXCOORD_") and name[9:].isdigit():
            values = source.values(name, 2)
            if values is not None:
                uv_sets[int(name[9:])] = values[:, :2].astype(np.float32)
    colors = source.values("COLOR_0", 3)
    if colors is not None:
        colors = np.clip(colors[:, :3].astype(np.float64), 0.0, 1.0)
    material = primitive.get("material")
    if material is not None:
        document.item("materials", material, what)
    return Primitive(mesh, number, positions, faces,
                     None if normals is None else normals[:, :3].astype(np.float64),
                     uv_sets, colors, material,
                     {k: v for k, v in attributes.items() if isinstance(v, int)})


class _AccessorAttributes:
    """A primitive's vertex attributes and indices read from its accessors."""

    def __init__(self, document: Document, attributes: dict[str, Any], what: str,
                 limit: int) -> None:
        self.document, self.attributes, self.what, self.limit = document, attributes, what, limit
        self.count: int | None = None

    def values(self, name: str, width: int) -> npt.NDArray[Any] | None:
        if name not in self.attributes:
            return None
        values = read_accessor(self.document, self.attributes[name], f"{self.what} {name}",
                               self.limit, as_float=True)
        if self.count is None:
            self.count = len(values)
        if values.ndim != 2 or values.shape[1] < width or len(values) != self.count:
            raise ModelError(f"{self.what}: {name} does not hold one {width}-vector per vertex")
        return values

    def indices(self, primitive: dict[str, Any]) -> npt.NDArray[np.int64]:
        if "indices" not in primitive:
            return np.arange(self.count or 0, dtype=np.int64)
        indices = read_accessor(self.document, primitive["indices"], self.what, self.limit)
        if indices.ndim != 1 or indices.dtype.kind != "u":
            raise ModelError(f"{self.what}: its indices are not unsigned integer scalars")
        return indices.astype(np.int64)

    def faces(self, mode: int, indices: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return triangle_faces(mode, indices)


class _DracoAttributes:
    """A Draco-compressed primitive's vertex attributes and triangles, decoded once. The counts
    its header gives must match what the file's accessors declare (checked against the bound
    first) before it is decoded, and the decoded mesh must hold just as many."""

    def __init__(self, document: Document, draco: Any, primitive: dict[str, Any], what: str,
                 limit: int) -> None:
        self.what = what
        if not isinstance(draco, dict) or not isinstance(draco.get("attributes"), dict):
            raise ModelError(f"{what}: its {DRACO} extension is not valid")
        self.ids = draco["attributes"]
        attributes = primitive["attributes"]
        self.layouts = {name: accessor_layout(document, index, what)
                        for name, index in attributes.items() if name in self.ids}
        for name, layout in self.layouts.items():
            if layout.count > limit:
                raise ModelError(f"{what}: {name} holds {layout.count} elements, more than "
                                 f"the {limit} the model may have")
        points = self.layouts.get("POSITION")
        corners = (accessor_layout(document, primitive["indices"], what).count
                   if "indices" in primitive else points.count if points else 0)
        view, _ = view_bytes(document, draco.get("bufferView"), what)
        data = bytes(view)
        try:
            counts = draco_counts(data)
        except ModelError as error:
            raise ModelError(f"{what}: {error}") from None
        self.faces_declared = _checked_draco_faces(counts, corners, points, what)
        try:
            import DracoPy
        except ImportError:
            raise ModelError(f"{what} is compressed with {DRACO}, and DracoPy, which "
                             "decodes it, is not installed") from None
        try:
            self.mesh = DracoPy.decode(data)
        except Exception as error:  # the decoder raises its own types
            raise ModelError(f"{what}: its Draco data cannot be decoded "
                             f"({type(error).__name__})") from None
        decoded = len(self.mesh.faces)
        if decoded != self.faces_declared:
            raise ModelError(f"{what}: its Draco data decodes to {decoded} triangles, the file "
                             f"declares {self.faces_declared}")

    def values(self, name: str, width: int) -> npt.NDArray[Any] | None:
        if name not in self.ids or name not in self.layouts:
            return None
        found = self.mesh.get_attribute_by_unique_id(self.ids[name])
        if found is None:
            raise ModelError(f"{self.what}: its Draco data has no attribute {name}")
        values = np.asarray(found["data"]).reshape(len(found["data"]), -1)
        layout = self.layouts[name]
        if len(values) != layout.count:
            raise ModelError(f"{self.what}: its Draco {name} holds {len(values)} elements, the "
                             f"file declares {layout.count}")
        if values.shape[1] < width:
            raise ModelError(f"{self.what}: its Draco {name} has {values.shape[1]} components, "
                             f"not {width}")
        if layout.normalized and values.dtype.kind in "iu":
            values = np.maximum(values / NORMALIZED_DIVISORS[layout.dtype], -1.0)
        return values.astype(np.float64) if values.dtype != np.float32 else values

    def indices(self, primitive: dict[str, Any]) -> npt.NDArray[np.int64]:
        return np.asarray(self.mesh.faces, dtype=np.int64).reshape(-1)

    def faces(self, mode: int, indices: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        # The decoder gives triangles whatever the primitive's mode.
        return indices.reshape(-1, 3)


def _checked_draco_faces(counts: DracoCounts, corners: int, points: AccessorLayout | None,
                         what: str) -> int:
    """The triangles a Draco primitive declares (its indices' count over 3, or its vertices'
    without indices), refused unless its Draco header gives as many, and as many points as
    its POSITION accessor declares."""
    if counts.faces * CORNERS != corners:
        raise ModelError(f"{what}: its Draco data holds {counts.faces} triangles "
                         f"({counts.faces * CORNERS} indices), the file declares {corners} "
                         "indices")
    if points is not None and not counts.fewest_points <= points.count <= counts.most_points:
        held = (str(counts.fewest_points) if counts.fewest_points == counts.most_points
                else f"between {counts.fewest_points} and {counts.most_points}")
        raise ModelError(f"{what}: its Draco data holds {held} vertices, the file declares "
                         f"{points.count}")
    return counts.faces
