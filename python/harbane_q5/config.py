"""The TOML configuration: per-material overrides and the light rig.

    [materials."*"]            # every material
    background_aa = true

    [materials.hull]           # materials by the name the model file gives them
    region = 1                 # colour region 0..7, or 255 to hide the surface; without
                               # it greys take region 4 and other colours region 0
    remappable = true          # shaded grey, drawn with a recolourable ramp
    no_ao = false
    background_aa = "dark"     # true, false or "dark": anti-aliased outline
    visible_mask = false
    no_bleed = false
    mask = false               # hides what lies behind it
    ghost = false              # casts shadows, not seen by the camera
    double_sided = false       # both sides shaded as the front (cloth, leaves, flags)
    color = "#a05030"          # sRGB, replaces the file's colour and texture
    specular_color = [0.2, 0.2, 0.2]   # linear RGB
    specular_exponent = 24.0
    ambient_color = [0.0, 0.0, 0.0]    # linear RGB

    [[lights]]                 # when present, replaces the default rig
    type = "diffuse"           # hemi, diffuse or specular
    direction = [-1.0, 1.4, 0.5]       # towards the light, relative to the view
    intensity = 0.75
    shadow = true
"""

from __future__ import annotations

import math
import re
import reprlib
import sys
import tomllib
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import _q5_renderer as q5

from .colors import parse_hex_color, srgb_to_linear
from .errors import ConfigError, first_line
from .files import irregular_kind
from .lights import LIGHT_TYPES, Light
from .model import Material, Model

ALL_MATERIALS = "*"

# The renderer keeps numbers in single precision; larger ones would become infinite there.
FLOAT32_MAX = 3.4028234663852886e38
# No value of the configuration nests deeper than this; past a few hundred levels the TOML
# reader itself gives up.
MAX_NESTING = 32


class _Invalid(Exception):
    """A bad value; the caller adds the file name and key."""


class _Shown(reprlib.Repr):
    """Values in messages, kept to one short line however long or deeply nested they are."""

    def repr_int(self, x: int, level: int) -> str:
        if x.bit_length() <= 64:
            return repr(x)
        # repr() of a very long integer raises; its length is what matters here.
        return f"an integer of about {int((x.bit_length() - 1) * math.log10(2)) + 1} digits"


def _short_repr() -> _Shown:
    # Python 3.11's Repr takes no limits when made.
    shown = _Shown()
    shown.maxlevel, shown.maxlist, shown.maxdict, shown.maxstring, shown.maxother = 3, 4, 4, 40, 40
    return shown


_shown = _short_repr().repr


def _boolean(value: Any) -> bool:
    if not isinstance(value, bool):
        raise _Invalid(f"expected true or false, got {_shown(value)}")
    return value


def _region(value: Any) -> int:
    if (isinstance(value, bool) or not isinstance(value, int)
            or not (0 <= value <= 7 or value == 255)):
        raise _Invalid(f"expected a colour region 0..7 or 255, got {_shown(value)}")
    return value


def _number(value: Any, minimum: float = 0.0, inclusive: bool = True,
            maximum: float = FLOAT32_MAX) -> float:
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise _Invalid(f"expected a number, got {_shown(value)}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise _Invalid(f"expected a finite number, got {_shown(value)}")
    if abs(number) > maximum:
        raise _Invalid(f"expected a number of at most {maximum:.3g} in size, got {_shown(value)}")
    if number < minimum or (not inclusive and number == minimum):
        relation = "at least" if inclusive else "greater than"
        raise _Invalid(f"expected a number {relation} {minimum:g}, got {_shown(value)}")
    return number


def _positive(value: Any) -> float:
    return _number(value, 0.0, inclusive=False)


def _rgb(value: Any) -> tuple[float, float, float]:
    if not isinstance(value, list) or len(value) != 3:
        raise _Invalid(f"expected three numbers [r, g, b], got {_shown(value)}")
    r, g, b = (_number(v) for v in value)
    return r, g, b


def _vector(value: Any) -> tuple[float, float, float]:
    if not isinstance(value, list) or len(value) != 3:
        raise _Invalid(f"expected three numbers [x, y, z], got {_shown(value)}")
    # Only the direction counts (the light makes it unit length): any finite size will do.
    x, y, z = (_number(v, -math.inf, maximum=math.inf) for v in value)
    if x == y == z == 0:
        raise _Invalid("the direction must not be zero")
    return x, y, z


def _background_aa(value: Any) -> str | bool:
    if isinstance(value, bool):
        return value
    if value == "dark":
        return "dark"
    raise _Invalid(f"expected true, false or \"dark\", got {_shown(value)}")


def _hex_color(value: Any) -> tuple[float, float, float]:
    try:
        rgb = parse_hex_color(value) if isinstance(value, str) else None
    except ValueError:
        rgb = None
    if rgb is None:
        raise _Invalid(f"expected an sRGB colour \"#rrggbb\", got {_shown(value)}")
    r, g, b = (float(c) for c in srgb_to_linear(rgb))
    return r, g, b


def _light_type(value: Any) -> int:
    if not isinstance(value, str) or value not in LIGHT_TYPES:
        raise _Invalid(f"expected one of {', '.join(LIGHT_TYPES)}, got {_shown(value)}")
    return LIGHT_TYPES[value]


# Applies a checked value to a material; the other overrides of the same table come along.
Apply = Callable[[Material, Any, Mapping[str, Any]], None]


@dataclass(frozen=True)
class MaterialKey:
    """A material key: how its value is checked, and how the checked value is applied."""

    check: Callable[[Any], Any]
    apply: Apply


def _field(name: str) -> Apply:
    def apply(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
        setattr(material, name, value)
    return apply


def _flag(bit: int) -> Apply:
    def apply(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
        material.flags = _set(material.flags, bit, value)
    return apply


def _mesh_flag(bit: int) -> Apply:
    def apply(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
        material.mesh_flags = _set(material.mesh_flags, bit, value)
    return apply


def _apply_remappable(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
    material.flags = _set(material.flags, q5.MATERIAL_IS_REMAPPABLE, value)
    # Region 0 has no recolourable ramp; the first remap ramp is the natural choice.
    if value and material.region in (None, 0) and "region" not in overrides:
        material.region = 1


def _apply_background_aa(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
    material.flags = _set(material.flags, q5.MATERIAL_BACKGROUND_AA, value is True)
    material.flags = _set(material.flags, q5.MATERIAL_BACKGROUND_AA_DARK, value == "dark")


def _apply_color(material: Material, value: Any, overrides: Mapping[str, Any]) -> None:
    material.color = value
    material.texture = None


MATERIAL_KEYS: dict[str, MaterialKey] = {
    "region": MaterialKey(_region, _field("region")),
    "remappable": MaterialKey(_boolean, _apply_remappable),
    "no_ao": MaterialKey(_boolean, _flag(q5.MATERIAL_NO_AO)),
    "background_aa": MaterialKey(_background_aa, _apply_background_aa),
    "visible_mask": MaterialKey(_boolean, _flag(q5.MATERIAL_IS_VISIBLE_MASK)),
    "no_bleed": MaterialKey(_boolean, _flag(q5.MATERIAL_NO_BLEED)),
    "mask": MaterialKey(_boolean, _mesh_flag(q5.MESH_MASK)),
    "ghost": MaterialKey(_boolean, _mesh_flag(q5.MESH_GHOST)),
    "double_sided": MaterialKey(_boolean, _field("double_sided")),
    "color": MaterialKey(_hex_color, _apply_color),
    "specular_color": MaterialKey(_rgb, _field("specular_color")),
    "specular_exponent": MaterialKey(_positive, _field("specular_exponent")),
    "ambient_color": MaterialKey(_rgb, _field("ambient_color")),
}

MATERIAL_CHECKS = {key: entry.check for key, entry in MATERIAL_KEYS.items()}

LIGHT_KEYS: dict[str, Callable[[Any], Any]] = {
    "type": _light_type,
    "direction": _vector,
    "intensity": _number,
    "shadow": _boolean,
}


def _key(*parts: str | int) -> str:
    out = ""
    for part in parts:
        if isinstance(part, int):
            out += f"[{part}]"
        else:
            text = part if re.fullmatch(r"[A-Za-z0-9_-]+", part) else f'"{part}"'
            out += f".{text}" if out else text
    return out


@dataclass
class Config:
    """Validated settings; `materials` maps a material name (or "*") to its overrides."""

    lights: tuple[Light, ...] | None = None
    materials: dict[str, dict[str, Any]] = field(default_factory=dict)
    source: str = "config"

    def apply(self, model: Model) -> None:
        """Change the model's materials in place: "*" first, then by name."""
        for material in model.materials:
            for name in (ALL_MATERIALS, material.name):
                overrides = self.materials.get(name)
                if overrides:
                    apply_overrides(material, overrides)

    def unknown_materials(self, names: set[str]) -> list[str]:
        """Configured material names that none of the given names match."""
        return sorted(n for n in self.materials if n != ALL_MATERIALS and n not in names)


def apply_overrides(material: Material, overrides: dict[str, Any]) -> None:
    """Applies checked overrides (a table of `Config.materials`) in their order."""
    for key, value in overrides.items():
        MATERIAL_KEYS[key].apply(material, value, overrides)


def _set(flags: int, bit: int, on: bool) -> int:
    return flags | bit if on else flags & ~bit


def load_config(path: str | Path) -> Config:
    """Read and check a TOML file; every problem is a ConfigError naming the key."""
    path = Path(path)
    try:
        kind = irregular_kind(path)
        if kind == "a folder":
            raise ConfigError(f"{path}: is a folder, not a TOML file")
        if kind is not None:
            raise ConfigError(f"{path}: is {kind}, not a regular file")
        text = path.read_bytes().decode("utf-8")
    except FileNotFoundError:
        raise ConfigError(f"{path}: no such file") from None
    except OSError as error:
        raise ConfigError(f"{path}: cannot read: {error.strerror or error}") from None
    except UnicodeDecodeError:
        raise ConfigError(f"{path}: not valid TOML: not UTF-8 text") from None
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: not valid TOML: {error}") from None
    except (ValueError, RecursionError) as error:
        # Integers too long to convert and values nested too deeply stop the reader itself,
        # without saying where: find the value, to name its key.
        found = unreadable_value(text)
        problem = f"{found[0]}: {found[1]}" if found else f"cannot be read: {first_line(error)}"
        raise ConfigError(f"{path}: {problem}") from None
    return parse_config(data, str(path))


_HEADER = re.compile(r"[ \t]*(\[\[?)[ \t]*([^\]\n]*?)[ \t]*\]\]?")
_KEY = re.compile(r"[ \t]*([^=\n#\[]+?)[ \t]*=")
_TOKENS = re.compile(r"""
    (?P<string>\"\"\"[\s\S]*?\"\"\"|'''[\s\S]*?'''|"(?:[^"\\\n]|\\.)*"|'[^'\n]*')
  | (?P<comment>\#[^\n]*)
  | (?P<open>[\[{]) | (?P<close>[\]}]) | (?P<newline>\n)
  | (?P<other>[^"'\#\[\]{}\n]+)
""", re.VERBOSE)
_DECIMAL = re.compile(r"[+-]?\d[\d_]*")


def unreadable_value(text: str) -> tuple[str, str] | None:
    """The key of the first value that the TOML reader cannot hold (nested deeper than
    MAX_NESTING, or an integer with more digits than Python converts) and what is wrong with
    it, or None. A light scan made for the message: it knows table headers, keys, strings,
    comments and brackets, which is all it needs to count depth and name keys."""
    header, key, depth, position = "", None, 0, 0
    tables: dict[str, int] = {}
    while position < len(text):
        if depth == 0 and key is None:
            found = _HEADER.match(text, position)
            if found:
                header = found[2]
                if found[1] == "[[":
                    tables[header] = tables.get(header, -1) + 1
                    header += f"[{tables[header]}]"
                position = found.end()
                continue
            found = _KEY.match(text, position)
            if found:
                key = ".".join(part for part in (header, found[1]) if part)
                position = found.end()
                continue
        token = _TOKENS.match(text, position)
        if token is None:
            return None
        position = token.end()
        if token.lastgroup == "newline" and depth == 0:
            key = None
        elif token.lastgroup == "open":
            depth += 1
            if depth > MAX_NESTING and key is not None:
                return key, f"arrays or tables nested more than {MAX_NESTING} deep"
        elif token.lastgroup == "close":
            depth = max(0, depth - 1)
        elif token.lastgroup == "other" and key is not None:
            for word in re.split(r"[\s,=]+", token[0]):
                digits = sum(c.isdigit() for c in word)
                if _DECIMAL.fullmatch(word) and digits > sys.get_int_max_str_digits():
                    return key, f"an integer of {digits} digits is too long"
    return None


def _check_table(table: dict[str, Any], checks: dict[str, Callable[[Any], Any]],
                 path: tuple[Any, ...], fail: Callable[[str, str], ConfigError]) -> dict[str, Any]:
    """Each value of `table` through the check its key names; unknown keys are errors."""
    checked = {}
    for key, value in table.items():
        check = checks.get(key)
        if check is None:
            raise fail(_key(*path, key), f"unknown key (known: {', '.join(checks)})")
        try:
            checked[key] = check(value)
        except _Invalid as error:
            raise fail(_key(*path, key), str(error)) from None
    return checked


def parse_config(data: dict[str, Any], source: str = "config") -> Config:
    """The configuration of a parsed TOML table (`lights`, `materials`), every key checked;
    ConfigError names the first that cannot be, after `source`."""

    def fail(key: str, problem: str) -> ConfigError:
        return ConfigError(f"{source}: {key}: {problem}")

    config = Config(source=source)
    for key in data:
        if key not in ("lights", "materials"):
            raise fail(_key(key), "unknown key (known: lights, materials)")

    materials = data.get("materials", {})
    if not isinstance(materials, dict):
        raise fail("materials", "expected a table of material names")
    for name, table in materials.items():
        if not isinstance(table, dict):
            raise fail(_key("materials", name), "expected a table of overrides")
        config.materials[name] = _check_table(table, MATERIAL_CHECKS, ("materials", name), fail)

    if "lights" in data:
        lights = data["lights"]
        if not isinstance(lights, list) or not all(isinstance(t, dict) for t in lights):
            raise fail("lights", "expected a list of [[lights]] tables")
        if not lights:
            raise fail("lights", "needs at least one light")
        rig = []
        for i, table in enumerate(lights):
            checked = _check_table(table, LIGHT_KEYS, ("lights", i), fail)
            for required in ("type", "direction"):
                if required not in checked:
                    raise fail(_key("lights", i), f"missing key '{required}'")
            rig.append(Light(**checked))
        config.lights = tuple(rig)
    return config
