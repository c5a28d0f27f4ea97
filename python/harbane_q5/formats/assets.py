"""What an OBJ or PLY file refers to, read before the model is loaded: the names of the files
it needs (an OBJ's material library and its textures, a PLY header's texture), an OBJ's
material names; and, after loading, the one-line warnings about what was missing or cannot be
decoded. Materials whose colour is missing take the fallback colour (`model.DEFAULT_COLOR`),
whether or not the faces have texture coordinates. (glTF files: see `gltf`.)"""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from ..files import shown_name

PLY_END_HEADER = b"end_header"
PLY_TEXTURE = "texturefile"

_USEMTL = re.compile(r"^[ \t]*usemtl[ \t]+(.*?)[ \t]*$", re.MULTILINE)
# Face and texture coordinate lines, counted in one pass.
_FACE_OR_TEXTURE_COORDINATE = re.compile(rb"^[ \t]*(f|vt)[ \t]", re.MULTILINE)
FACE, TEXTURE_COORDINATE = b"f", b"vt"
_FACE = re.compile(rb"^([ \t]*f[ \t]+)(.*)$", re.MULTILINE)
# A face corner without a texture index: `v` or `v//n`.
_CORNER_WITHOUT_UV = re.compile(rb"^(-?\d+)(?://(-?\d+))?$")
_FACE_WITHOUT_UV = re.compile(rb"^[ \t]*f[ \t](?:.*[ \t])?-?\d+(?://-?\d+)?[ \t\r]*(?:[ \t]|$)",
                              re.MULTILINE)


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
    coverage_maps: dict[str, str] = field(default_factory=dict)  # material -> its map_d
    double_sided: set[str] = field(default_factory=set)
    # The bytes the reader is served as the library, once `complete` has read it.
    served: bytes | None = None

    @classmethod
    def of(cls, obj: bytes) -> MaterialLibrary:
        text = _text(obj).replace("\\\n", "") + "\n"
        start = text.find("mtllib")
        name = text[start + 6:text.find("\n", start)].strip() if start >= 0 else None
        used = list(dict.fromkeys(m.group(1) for m in _USEMTL.finditer(text)))
        return cls(name or None, used)

    def complete(self, data: bytes | None) -> None:
        """Reads the library's bytes (None when missing): what it defines, and the bytes the
        reader is served, with every used but undefined name defined."""
        self.found = data is not None
        self.defined, self.textures, self.coverage_maps, self.double_sided = [], {}, {}, set()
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
            elif current is not None and key in ("map_kd", "map_d"):
                maps = self.textures if key == "map_kd" else self.coverage_maps
                maps[current] = line[line.lower().index(key) + len(key):].strip()
            elif current is not None and key == "double_sided":
                if words[1].lower() in ("1", "on", "true", "yes"):
                    self.double_sided.add(current)
                else:
                    self.double_sided.discard(current)
        undefined = [n for n in self.used if n not in self.defined]
        self.served = (data or b"") + "".join(f"\nnewmtl {n}\n" for n in undefined).encode()

    def problems(self, missing: list[str], references: dict[str, bytes | None],
                 opened: set[str]) -> tuple[list[str], set[str]]:
        """One-line warnings and the names of the materials that get the fallback colour,
        given the referenced files that were not found, the bytes of those found and the
        materials whose texture the reader opened (the others' are opened here for why)."""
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
        warnings += [f"texture {shown_name(t)} of material {n!r} not found; the material "
                     "gets the fallback colour" for n, t in lost.items()]
        broken = {n: (t, problem) for n, t in self.textures.items()
                  if n in self.used and n not in lost and n not in opened
                  and (problem := image_problem(references.get(t))) is not None}
        warnings += [f"texture {shown_name(t)} of material {n!r} cannot be decoded "
                     f"({problem}); the material gets the fallback colour"
                     for n, (t, problem) in broken.items()]
        return warnings, set(undefined) | set(lost) | set(broken)


def image_problem(data: bytes | None) -> str | None:
    """Why the bytes of an image file cannot be read as an image, or None when they can (or
    are missing, which is reported apart). Only the header is read."""
    from ..surface.textures import open_image

    if data is None:
        return None
    image, problem = open_image(data)
    if image is not None:
        image.close()
    return problem


@dataclass
class ObjScan:
    """What reading an OBJ file finds before it is loaded: its material library, and its
    face and texture coordinate lines, counted in one pass."""

    library: MaterialLibrary
    faces: int  # a lower bound of its triangles
    texture_coordinates: int

    @classmethod
    def of(cls, data: bytes) -> ObjScan:
        kinds = _FACE_OR_TEXTURE_COORDINATE.findall(data)
        return cls(MaterialLibrary.of(data), kinds.count(FACE), kinds.count(TEXTURE_COORDINATE))


def obj_with_all_texture_coordinates(data: bytes, count: int) -> bytes:
    """An OBJ file's bytes (holding `count` texture coordinates) where faces without texture
    coordinates refer to an added one at (0, 0), when other faces have some: the reader drops
    every face's coordinates when they are mixed. Faces without coordinates sample at (0, 0),
    as all faces did before."""
    if not count or not _FACE_WITHOUT_UV.search(data):
        return data
    added = str(count + 1).encode()
    mixed = False

    def corner(token: bytes) -> bytes:
        nonlocal mixed
        plain = _CORNER_WITHOUT_UV.match(token)
        if plain is None:
            return token
        mixed = True
        return plain[1] + b"/" + added + (b"/" + plain[2] if plain[2] else b"")

    def face(line: re.Match[bytes]) -> bytes:
        return line[1] + b" ".join(corner(t) for t in line[2].split())

    rewritten = _FACE.sub(face, data)
    return rewritten + b"\nvt 0 0\n" if mixed else data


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
