"""Small glTF binaries written in code: the demo's animated model, and files with a known
answer for the tests. Arrays go into one buffer, each behind its own view and accessor."""

from __future__ import annotations

import json
from typing import Any

import numpy as np

from ..colors import srgb_to_linear
from .gltf import GLB_BIN, GLB_CHUNK, GLB_HEADER, GLB_JSON, GLB_MAGIC, GLB_VERSION

COMPONENTS = {np.dtype(np.int8): 5120, np.dtype(np.uint8): 5121, np.dtype(np.int16): 5122,
              np.dtype(np.uint16): 5123, np.dtype(np.uint32): 5125,
              np.dtype(np.float32): 5126}
VECTOR_TYPES = {1: "SCALAR", 2: "VEC2", 3: "VEC3", 4: "VEC4"}
ALIGNMENT = 4


class GltfWriter:
    """A glTF document under construction; every method returns the index of what it adds."""

    def __init__(self) -> None:
        self.document: dict[str, Any] = dict(asset=dict(version="2.0"))
        self.data = bytearray()

    def add(self, key: str, entry: dict[str, Any]) -> int:
        items = self.document.setdefault(key, [])
        items.append(entry)
        return len(items) - 1

    def accessor(self, values: Any, dtype: Any = np.float32, normalized: bool = False) -> int:
        """An accessor of the values: scalars (n,), vectors (n, k) or 4x4 matrices (n, 4, 4),
        stored as `dtype` (matrices column by column)."""
        array = np.asarray(values)
        if array.ndim == 3:
            kind, flat = "MAT4", array.transpose(0, 2, 1).reshape(len(array), 16)
        else:
            flat = array.reshape(len(array), -1)
            kind = VECTOR_TYPES[flat.shape[1]]
        raw = np.ascontiguousarray(flat, dtype=np.dtype(dtype).newbyteorder("<")).tobytes()
        self.data += bytes(-len(self.data) % ALIGNMENT)
        view = self.add("bufferViews", dict(buffer=0, byteOffset=len(self.data),
                                            byteLength=len(raw)))
        self.data += raw
        entry: dict[str, Any] = dict(bufferView=view, componentType=COMPONENTS[np.dtype(dtype)],
                                     type=kind, count=len(array))
        if normalized:
            entry["normalized"] = True
        if kind == "VEC3" and np.dtype(dtype) == np.float32:  # positions need their bounds
            entry["min"] = [float(v) for v in flat.min(axis=0)]
            entry["max"] = [float(v) for v in flat.max(axis=0)]
        return self.add("accessors", entry)

    def mesh(self, positions: Any, indices: Any, **attributes: Any) -> int:
        """A mesh of one triangle list; `attributes` name further accessors (NORMAL=...,
        JOINTS_0=..., ...); `targets` (a list of {attribute: accessor}), `material` and
        `weights` pass through."""
        targets = attributes.pop("targets", None)
        weights = attributes.pop("weights", None)
        material = attributes.pop("material", None)
        primitive: dict[str, Any] = dict(
            attributes=dict(POSITION=self.accessor(positions), **attributes),
            indices=self.accessor(np.asarray(indices).reshape(-1), np.uint16))
        if targets is not None:
            primitive["targets"] = targets
        if material is not None:
            primitive["material"] = material
        mesh: dict[str, Any] = dict(primitives=[primitive])
        if weights is not None:
            mesh["weights"] = list(weights)
        return self.add("meshes", mesh)

    def material(self, name: str, srgb: int) -> int:
        """A plain material of an sRGB colour (0xRRGGBB), stored linear as glTF has it."""
        rgb = srgb_to_linear(np.array([srgb >> 16, srgb >> 8 & 255, srgb & 255]))
        return self.add("materials", dict(name=name, pbrMetallicRoughness=dict(
            baseColorFactor=[*(float(c) for c in rgb), 1.0])))

    def animation(self, name: str | None, channels: list[tuple[int, str, Any, Any, str]]) -> int:
        """An animation of (node, path, key times, values, interpolation) channels; values
        as the sampler's output holds them (cubic splines: in-tangent, value, out-tangent of
        each key in turn)."""
        entry: dict[str, Any] = dict(channels=[], samplers=[])
        for node, path, times, values, interpolation in channels:
            entry["samplers"].append(dict(
                input=self.accessor(np.asarray(times, dtype=np.float64)),
                output=values if isinstance(values, int) else self.accessor(values),
                interpolation=interpolation))
            entry["channels"].append(dict(sampler=len(entry["samplers"]) - 1,
                                          target=dict(node=node, path=path)))
        if name is not None:
            entry["name"] = name
        return self.add("animations", entry)

    def glb(self, roots: list[int]) -> bytes:
        """The file: a scene of the given root nodes."""
        document = dict(self.document, scenes=[dict(nodes=roots)], scene=0,
                        buffers=[dict(byteLength=len(self.data))])
        text = json.dumps(document).encode()
        text += b" " * (-len(text) % ALIGNMENT)
        data = bytes(self.data) + bytes(-len(self.data) % ALIGNMENT)
        length = GLB_HEADER.size + 2 * GLB_CHUNK.size + len(text) + len(data)
        return (GLB_HEADER.pack(GLB_MAGIC, GLB_VERSION, length)
                + GLB_CHUNK.pack(len(text), GLB_JSON) + text
                + GLB_CHUNK.pack(len(data), GLB_BIN) + data)
