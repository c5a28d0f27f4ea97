"""What a model file refers to, read before the model is loaded: the names of the files it
needs (an OBJ's material library and its textures, a glTF document's buffers and images, a PLY
header's texture), an OBJ's material names, a glTF document's textures; and, after loading,
the one-line warnings about what was missing. Materials whose colour is missing take the
fallback colour (`model.DEFAULT_COLOR`), whether or not the faces have texture coordinates."""

from __future__ import annotations

import json
import re
import struct
from dataclasses import dataclass, field
from pathlib import PurePath
from typing import Any

from .errors import ModelError

GLB_MAGIC = b"glTF"
GLB_VERSION = 2
GLB_HEADER = struct.Struct("<4sII")
GLB_CHUNK = struct.Struct("<I4s")
GLB_JSON = b"JSON"

# A glTF URI holding its data itself rather than naming a file.
EMBEDDED_DATA = "base64,"
PLY_END_HEADER = b"end_header"
PLY_TEXTURE = "texturefile"

_USEMTL = re.compile(r"^[ \t]*usemtl[ \t]+(.*?)[ \t]*$", re.MULTILINE)


def _text(data: bytes) -> str:
    """Bytes decoded as the OBJ reader decodes them (UTF-8, else a detected encoding)."""
    from trimesh import util

    text: str = util.decode_text(data)
    return text.replace("\r\n", "\n")


@dataclass
class MaterialLibrary:
    """An OBJ file's material library (its first `mtllib`, the one the reader loads) and the
    names its `usemtl` statements use. Names the library does not define, or all of them
    when the library is missing, are defined for the reader as empty materials, so that every
    face keeps its material name (configurations refer to it) and gets the fallback colour."""

    name: str | None
    used: list[str]
    found: bool = True
    defined: list[str] = field(default_factory=list)
    textures: dict[str, str] = field(default_factory=dict)  # material -> its map_Kd
    double_sided: set[str] = field(default_factory=set)

    @classmethod
    def of(cls, obj: bytes) -> MaterialLibrary:
        text = _text(obj).replace("\\\n", "") + "\n"
        start = text.find("mtllib")
        name = text[start + 6:text.find("\n", start)].strip() if start >= 0 else None
        used = list(dict.fromkeys(m.group(1) for m in _USEMTL.finditer(text)))
        return cls(name or None, used)

    def completed(self, data: bytes | None) -> bytes:
        """The library's bytes (None when missing) with every used but undefined name
        defined; what it defines is noted on the way."""
        self.found = data is not None
        text = _text(data or b"")
        current = None
        for line in text.splitlines():
            words = line.strip().split()
            if len(words) < 2:
                continue
            key = words[0].lower()
            if key == "newmtl":
                current = " ".join(words[1:])
                self.defined.append(current)
            elif current is not None and key == "map_kd":
                self.textures[current] = line[line.lower().index("map_kd") + 6:].strip()
            elif current is not None and key == "double_sided":
                if words[1].lower() in ("1", "on", "true", "yes"):
                    self.double_sided.add(current)
                else:
                    self.double_sided.discard(current)
        undefined = [n for n in self.used if n not in self.defined]
        return (data or b"") + "".join(f"\nnewmtl {n}\n" for n in undefined).encode()

    def problems(self, missing: list[str]) -> tuple[list[str], set[str]]:
        """One-line warnings and the names of the materials that get the fallback colour,
        given the referenced files that were not found."""
        undefined = [n for n in self.used if n not in self.defined]
        shown = ", ".join(repr(n) for n in undefined)
        if self.name is None:
            return ([f"uses materials ({shown}) but names no material library (mtllib); they "
                     "get the fallback colour"] if undefined else []), set(undefined)
        if not self.found:
            used = f"; its materials ({shown}) get" if undefined else ""
            return ([f"material library {self.name!r} not found{used} the fallback colour"
                     if used else f"material library {self.name!r} not found"],
                    set(undefined))
        warnings = [f"material {n!r} is not defined in {self.name!r}; it gets the fallback "
                    "colour" for n in undefined]
        lost = {n: t for n, t in self.textures.items() if t in missing and n in self.used}
        warnings += [f"texture {t!r} of material {n!r} not found; the material gets the "
                     "fallback colour" for n, t in lost.items()]
        return warnings, set(undefined) | set(lost)


def glb_document(path: PurePath, data: bytes) -> dict[str, Any]:
    """The JSON document of a glTF binary; a ModelError says what makes a file no valid one."""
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
        raise invalid(f"version {version}; only version {GLB_VERSION} is read")
    if length != len(data):
        raise invalid(f"its header gives {length} bytes, the file has {len(data)}")
    size, kind = GLB_CHUNK.unpack_from(data, GLB_HEADER.size)
    start = GLB_HEADER.size + GLB_CHUNK.size
    if kind != GLB_JSON or start + size > len(data):
        raise invalid("its first chunk is no JSON document")
    return json_document(path, data[start:start + size], "glTF binary")


def json_document(path: PurePath, data: bytes, kind: str = "glTF") -> dict[str, Any]:
    """A glTF JSON document; a ModelError says when it cannot be read."""
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ModelError(f"{path}: not a valid {kind}: its JSON cannot be read "
                         f"({str(error).splitlines()[0]})") from None
    if not isinstance(document, dict):
        raise ModelError(f"{path}: not a valid {kind}: its JSON is no object")
    return document


def gltf_texture_problems(document: dict[str, Any],
                          missing: list[str]) -> tuple[list[str], set[str]]:
    """Warnings about the base colour textures of a glTF document that were not found, and
    the names of the materials that get the fallback colour instead."""
    def item(key: str, index: Any) -> dict[str, Any]:
        items = document.get(key)
        if isinstance(items, list) and isinstance(index, int) and 0 <= index < len(items) \
                and isinstance(items[index], dict):
            found: dict[str, Any] = items[index]
            return found
        return {}

    warnings, names = [], set()
    explained = set()
    for i, material in enumerate(document.get("materials") or []):
        if not isinstance(material, dict):
            continue
        pbr = material.get("pbrMetallicRoughness") or {}
        texture = item("textures", (pbr.get("baseColorTexture") or {}).get("index"))
        uri = item("images", texture.get("source")).get("uri")
        if uri in missing:
            # Unnamed materials cannot be told apart later: they keep their base colour.
            name = material.get("name")
            warnings.append(f"texture {uri!r} of material {name!r} not found; the "
                            "material gets the fallback colour" if name else
                            f"texture {uri!r} of material {i} not found")
            if name:
                names.add(name)
            explained.add(uri)
    warnings += [f"referenced file {n!r} not found" for n in missing if n not in explained]
    return warnings, names


def gltf_references(document: dict[str, Any]) -> list[str]:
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


def ply_texture(data: bytes) -> str | None:
    """The texture a PLY header names (`comment TextureFile NAME`), as the reader takes it:
    the last such line wins."""
    end = data.find(PLY_END_HEADER)
    name = None
    for raw in (data if end < 0 else data[:end]).split(b"\n"):
        line = raw.decode("utf-8", "replace").strip()
        at = line.lower().find(PLY_TEXTURE)
        if at >= 0:
            name = line[at + len(PLY_TEXTURE):].strip()
    return name or None
