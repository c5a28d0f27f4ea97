"""Readers of the atlas metadata formats as the engines see them, written from the formats'
descriptions and independent of the tool's writers: each returns what an engine would draw,
so that tests can compare it with the loose sprites and their offsets.

A frame as read: (page file, x, y, w, h) in the page, and the point of the frame that an
engine puts on the sprite's draw position (the model's origin), in pixels from the frame's
top-left."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image


@dataclass
class ReadFrame:
    page: str
    x: int
    y: int
    w: int
    h: int
    origin: tuple[float, float]  # the engine's anchor inside the frame, pixels
    duration_ms: float | None = None


def page_indices(folder: Path, name: str, palette: bytes) -> np.ndarray:
    """A page's palette indices; the page must be a full-palette 8-bit PNG with index 0 as the
    only transparent entry."""
    with Image.open(folder / name) as image:
        assert image.mode == "P", name
        assert image.info.get("transparency") == 0, name
        assert bytes(image.getpalette()) == palette, name
        return np.asarray(image).copy()


def cut(pages: dict[str, np.ndarray], frame: ReadFrame) -> np.ndarray:
    page = pages[frame.page]
    assert frame.x >= 0 and frame.y >= 0
    assert frame.x + frame.w <= page.shape[1] and frame.y + frame.h <= page.shape[0]
    return page[frame.y:frame.y + frame.h, frame.x:frame.x + frame.w]


# TexturePacker JSON hash, as Phaser 3's JSONHash parser and PixiJS's Spritesheet read it.

def read_texturepacker(folder: Path, name: str) -> tuple[dict[str, ReadFrame], dict[str, Any]]:
    data = json.loads((folder / name).read_text(encoding="utf-8"))
    assert isinstance(data["frames"], dict)  # PixiJS has no array parser
    meta = data["meta"]
    float(meta["scale"])  # PixiJS does parseFloat(meta.scale)
    assert isinstance(meta["scale"], str)
    frames = {}
    for frame_name, src in data["frames"].items():
        rect = src["frame"]
        assert src["rotated"] is False
        # An untrimmed frame: the source canvas is the frame itself.
        assert src["trimmed"] is False
        assert src["sourceSize"] == {"w": rect["w"], "h": rect["h"]}
        assert src["spriteSourceSize"] == {"x": 0, "y": 0, "w": rect["w"], "h": rect["h"]}
        # Phaser: pivot = src.anchor || src.pivot; PixiJS: anchor only. Both must agree.
        assert src["anchor"] == src["pivot"]
        pivot = src["anchor"]
        frames[frame_name] = ReadFrame(meta["image"], rect["x"], rect["y"], rect["w"], rect["h"],
                                       (pivot["x"] * rect["w"], pivot["y"] * rect["h"]))
    return frames, data


# Timing that JSON atlases carry in `meta.animations` for Phaser's `anims.create`: each entry's
# `key`, `frames` (frame names), `frameRate` (frames a second) and `repeat` (-1: without end).

@dataclass
class ReadAnimation:
    frames: list[str]
    fps: float
    loops: bool


def read_animation_configs(meta: dict[str, Any]) -> dict[str, ReadAnimation]:
    animations = {}
    for config in meta["animations"]:
        assert config["key"] not in animations
        assert isinstance(config["frameRate"], int | float) and config["frameRate"] > 0
        assert config["repeat"] in (-1, 0)  # forever or once: all this tool writes
        animations[config["key"]] = ReadAnimation(list(config["frames"]), config["frameRate"],
                                                  config["repeat"] == -1)
    return animations


def aseprite_tag_loops(tag: dict[str, Any]) -> bool:
    """Aseprite 1.3's `repeat`: a count as a string, "0" or none for without end."""
    repeat = tag.get("repeat", "0")
    assert isinstance(repeat, str) and repeat.isdigit()
    return int(repeat) == 0


# Phaser 3's multi-atlas JSON, as `this.load.multiatlas` reads it: `textures`, one entry per
# image, each image loaded from `image` and its `frames` parsed as a JSON array, all under the
# one key, so a frame name means one frame of all the images.

def read_phaser_multiatlas(folder: Path, name: str) -> tuple[dict[str, ReadFrame],
                                                             dict[str, Any]]:
    data = json.loads((folder / name).read_text(encoding="utf-8"))
    frames: dict[str, ReadFrame] = {}
    for texture in data["textures"]:
        assert (folder / texture["image"]).is_file(), texture["image"]
        assert set(texture["size"]) == {"w", "h"}
        for src in texture["frames"]:
            rect = src["frame"]
            assert src["rotated"] is False and src["trimmed"] is False
            assert src["sourceSize"] == {"w": rect["w"], "h": rect["h"]}
            assert src["spriteSourceSize"] == {"x": 0, "y": 0, "w": rect["w"], "h": rect["h"]}
            pivot = src.get("anchor") or src["pivot"]  # Phaser: src.anchor || src.pivot
            assert src["filename"] not in frames, "one key: frame names are unique"
            frames[src["filename"]] = ReadFrame(texture["image"], rect["x"], rect["y"],
                                                rect["w"], rect["h"],
                                                (pivot["x"] * rect["w"], pivot["y"] * rect["h"]))
    return frames, data


# Aseprite JSON (array), as Phaser's createFromAseprite reads it.

def read_aseprite(folder: Path, name: str) -> tuple[list[ReadFrame], list[dict[str, Any]],
                                                    dict[str, Any]]:
    """The frames in order and the tags, each tag checked to name frames of the file."""
    data = json.loads((folder / name).read_text(encoding="utf-8"))
    meta = data["meta"]
    entries = data["frames"]
    if isinstance(entries, dict):
        entries = [dict(src, filename=key) for key, src in entries.items()]
    frames = []
    for number, src in enumerate(entries):
        # createFromAseprite looks frames up by their number as a string.
        assert src["filename"] == str(number)
        rect = src["frame"]
        assert src["rotated"] is False
        assert isinstance(src["duration"], int) and src["duration"] > 0
        pivot = src.get("anchor") or src["pivot"]
        frames.append(ReadFrame(meta["image"], rect["x"], rect["y"], rect["w"], rect["h"],
                                (pivot["x"] * rect["w"], pivot["y"] * rect["h"]),
                                src["duration"]))
    tags = meta["frameTags"]
    for tag in tags:
        assert set(tag) >= {"name", "from", "to", "direction"}
        assert tag["direction"] == "forward"
        assert 0 <= tag["from"] <= tag["to"] < len(frames)
    return frames, tags, data


# Godot 4 text resources (.tres), read strictly: the section and value syntax of Godot's text
# resource format, every reference resolved to a resource declared before it.

TOKEN = re.compile(r"""
    (?P<space>[ \t\r\n]+|;[^\n]*)
  | (?P<string>&?"(?:[^"\\]|\\.)*")
  | (?P<number>[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[\[\]{}(),:=])
""", re.VERBOSE)


@dataclass(frozen=True)
class Call:
    """A constructor or reference: Rect2(...), Vector2(...), ExtResource("id"), ..."""

    name: str
    args: tuple[Any, ...]


@dataclass(frozen=True)
class StringName:
    text: str


class GodotSyntaxError(AssertionError):
    pass


def _tokens(text: str) -> list[tuple[str, str]]:
    tokens, position = [], 0
    while position < len(text):
        match = TOKEN.match(text, position)
        if match is None:
            raise GodotSyntaxError(f"unexpected {text[position:position + 20]!r}")
        position = match.end()
        if match.lastgroup != "space":
            tokens.append((match.lastgroup, match.group()))
    return tokens


def _unquote(literal: str) -> str:
    body = literal[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


class _Parser:
    def __init__(self, text: str) -> None:
        self.tokens = _tokens(text)
        self.at = 0

    def peek(self) -> tuple[str, str] | None:
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self, kind: str | None = None, value: str | None = None) -> str:
        token = self.peek()
        if token is None or (kind and token[0] != kind) or (value and token[1] != value):
            raise GodotSyntaxError(f"expected {value or kind}, got {token}")
        self.at += 1
        return token[1]

    def value(self) -> Any:
        kind, text = self.peek() or ("end", "")
        if kind == "string":
            self.at += 1
            return StringName(_unquote(text[1:])) if text.startswith("&") else _unquote(text)
        if kind == "number":
            self.at += 1
            return float(text) if re.search(r"[.eE]", text) else int(text)
        if kind == "name":
            self.at += 1
            if text in ("true", "false"):
                return text == "true"
            if text == "null":
                return None
            self.take("punct", "(")
            args = self._items(")", self.value)
            return Call(text, tuple(args))
        if text == "[":
            self.at += 1
            return self._items("]", self.value)
        if text == "{":
            self.at += 1
            return dict(self._items("}", self._pair))
        raise GodotSyntaxError(f"expected a value, got {text!r}")

    def _pair(self) -> tuple[str, Any]:
        key = self.value()
        if not isinstance(key, str):
            raise GodotSyntaxError(f"a dictionary key here is a string, got {key!r}")
        self.take("punct", ":")
        return key, self.value()

    def _items(self, close: str, item: Any) -> list[Any]:
        items = []
        while self.peek() != ("punct", close):
            if items:
                self.take("punct", ",")
            items.append(item())
        self.take("punct", close)
        return items

    def sections(self) -> list[tuple[str, dict[str, Any], dict[str, Any]]]:
        """(tag, header fields, properties) for each section in order."""
        sections: list[tuple[str, dict[str, Any], dict[str, Any]]] = []
        while self.peek() is not None:
            self.take("punct", "[")
            tag = self.take("name")
            fields = {}
            while self.peek() != ("punct", "]"):
                key = self.take("name")
                self.take("punct", "=")
                fields[key] = self.value()
            self.take("punct", "]")
            properties: dict[str, Any] = {}
            while self.peek() is not None and self.peek() != ("punct", "["):
                key = self.take("name")
                self.take("punct", "=")
                if key in properties:
                    raise GodotSyntaxError(f"{key} given twice")
                properties[key] = self.value()
            sections.append((tag, fields, properties))
        return sections


def _resolve(value: Any, known: dict[str, dict[str, Any]]) -> Any:
    """Replaces ExtResource/SubResource references by what they name; an unknown id (or one
    declared later) fails."""
    if isinstance(value, Call) and value.name in ("ExtResource", "SubResource"):
        (identifier,) = value.args
        table = known["ext" if value.name == "ExtResource" else "sub"]
        if identifier not in table:
            raise GodotSyntaxError(f"{value.name}({identifier!r}) is not declared before its use")
        return table[identifier]
    if isinstance(value, list):
        return [_resolve(v, known) for v in value]
    if isinstance(value, dict):
        return {k: _resolve(v, known) for k, v in value.items()}
    return value


def read_sprite_frames(path: Path) -> dict[str, Any]:
    """A SpriteFrames resource as Godot 4 loads it: {"header": fields, "animations": [...]},
    each animation's frames holding the AtlasTextures' properties (atlas = the ext_resource's
    fields)."""
    sections = _Parser(path.read_text(encoding="utf-8")).sections()
    tag, header, properties = sections[0]
    assert tag == "gd_resource" and not properties
    assert header["type"] == "SpriteFrames" and header["format"] == 3
    known: dict[str, dict[str, Any]] = {"ext": {}, "sub": {}}
    resource = None
    for tag, fields, properties in sections[1:]:
        assert resource is None, "nothing may follow [resource]"
        if tag == "ext_resource":
            assert not properties and set(fields) >= {"type", "path", "id"}
            assert fields["id"] not in known["ext"]
            known["ext"][fields["id"]] = fields
        elif tag == "sub_resource":
            assert fields["type"] == "AtlasTexture"
            assert set(properties) <= {"atlas", "region", "margin", "filter_clip"}
            assert fields["id"] not in known["sub"]
            known["sub"][fields["id"]] = _resolve(properties, known)
        else:
            assert tag == "resource"
            resource = _resolve(properties, known)
    assert resource is not None and set(resource) == {"animations"}
    # load_steps: every resource plus the main one (only progress reporting uses it).
    assert header["load_steps"] == len(known["ext"]) + len(known["sub"]) + 1
    for animation in resource["animations"]:
        # Godot's loader skips an animation without all four keys, a frame without both.
        assert set(animation) == {"frames", "loop", "name", "speed"}
        assert isinstance(animation["name"], StringName)
        assert isinstance(animation["speed"], float) and isinstance(animation["loop"], bool)
        for frame in animation["frames"]:
            assert set(frame) == {"duration", "texture"}
    return dict(header=header, animations=resource["animations"])


def godot_frame(texture: dict[str, Any]) -> ReadFrame:
    """An AtlasTexture as an AnimatedSprite2D with `centered` (its default) and no `offset`
    draws it: the padded frame (region + margin size) is centred on the node, and the region
    is drawn at margin.position inside it. The anchor is thus the padded frame's centre,
    measured from the region's top-left."""
    region, margin = texture["region"], texture["margin"]
    assert region.name == "Rect2" and margin.name == "Rect2"
    x, y, w, h = region.args
    left, top, extra_w, extra_h = margin.args
    assert extra_w >= left >= 0 and extra_h >= top >= 0  # the region lies inside the frame
    full_w, full_h = w + extra_w, h + extra_h
    return ReadFrame(texture["atlas"]["path"], x, y, w, h,
                     (full_w / 2 - left, full_h / 2 - top))


# Palette files, as paint programs and engines' palette importers read them.

def read_gimp_palette(path: Path) -> list[tuple[int, int, int]]:
    """GIMP's .gpl: a "GIMP Palette" line, optional "Name:" and "Columns:" lines, "#"
    comments, then one colour a line: three levels and an optional name, by whitespace."""
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "GIMP Palette"
    colours = []
    for line in lines[1:]:
        if not line.strip() or line.startswith("#") or re.match(r"(Name|Columns):", line):
            continue
        r, g, b = (int(v) for v in line.split(maxsplit=3)[:3])
        assert all(0 <= v <= 255 for v in (r, g, b))
        colours.append((r, g, b))
    return colours


def read_jasc_palette(path: Path) -> list[tuple[int, int, int]]:
    """Paint Shop Pro's .pal: "JASC-PAL", the version "0100", the colour count, then one
    colour a line as three levels."""
    lines = path.read_bytes().decode("ascii").splitlines()
    assert lines[:2] == ["JASC-PAL", "0100"]
    count = int(lines[2])
    colours = [tuple(int(v) for v in line.split()) for line in lines[3:]]
    assert len(colours) == count and all(len(c) == 3 for c in colours)
    return colours


def read_swatch(path: Path) -> list[tuple[int, int, int]]:
    """A swatch image's colours row by row, as an engine samples them (RGB)."""
    with Image.open(path) as image:
        rgb = np.asarray(image.convert("RGB"))
    return [tuple(int(v) for v in pixel) for pixel in rgb.reshape(-1, 3)]


# RGBA images, as engines that take no palette PNGs load them, and palette PNGs as an engine
# that converts them on import sees them.

def rgba_page(folder: Path, name: str) -> np.ndarray:
    """An 8-bit RGBA PNG's pixels, height x width x 4."""
    with Image.open(folder / name) as image:
        assert image.format == "PNG" and image.mode == "RGBA", name
        return np.asarray(image).copy()


def indexed_as_rgba(path: Path) -> np.ndarray:
    """A palette PNG converted through its own palette and transparency: each index's colour,
    alpha from the PNG's tRNS chunk; pixels without any alpha count as (0, 0, 0, 0), which is
    what a transparent pixel is to an engine that blends or filters."""
    with Image.open(path) as image:
        assert image.mode == "P", path
        rgba = np.asarray(image.convert("RGBA")).copy()
    rgba[rgba[..., 3] == 0] = 0
    return rgba
