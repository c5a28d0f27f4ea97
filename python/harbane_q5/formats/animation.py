"""glTF scenes posed at a time t: animation channels sampled as glTF 2.0 defines them, node
hierarchies, skins and morph targets, vectorised with NumPy over keys and vertices. No
maintained Python library evaluates skins and morph targets on the CPU, so this is our own.

A `Rig` reads what posing needs of one document: animations are decoded when first asked for,
skins and morph targets when a node that uses them is first placed. `Rig.pose` samples an
animation's channels at a time (none: the rest pose) into world transforms and morph weights;
`Rig.place` gives one primitive of one node its vertices in that pose. Per frame:
  1. channels overwrite their node's translation, rotation, scale or morph weights;
  2. local transforms T * R * S (a node given by `matrix` keeps it), world transforms top down;
  3. morph targets add their weighted deltas (node weights, else the mesh's, else zero);
  4. a skinned primitive is placed by its joints (world transform x inverse bind matrix),
     its node's own transform ignored; any other by its node's world transform.
"""

from __future__ import annotations

import functools
import math
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import ModelError
from . import gltf

Array = npt.NDArray[Any]

PATH_WIDTHS = {"translation": 3, "rotation": 4, "scale": 3, "weights": 1}
STEP, LINEAR, CUBICSPLINE = "STEP", "LINEAR", "CUBICSPLINE"
# A cubic spline key holds an in-tangent, a value and an out-tangent.
SPLINE_PARTS = 3
IN_TANGENT, VALUE, OUT_TANGENT = range(SPLINE_PARTS)

# Numbers all animations of one model may decode (keys and values): an hour of 60 Hz motion
# capture of a 60-joint skeleton fits; a few hundred bytes of JSON asking for more do not.
MAX_ANIMATION_VALUES = 1 << 25
# Skin influences and morph target deltas may hold this many numbers per vertex a model may
# have (see gltf.VERTICES_PER_TRIANGLE_BOUND), in all.
DEFORMATION_VALUES_PER_VERTEX = 4
# JOINTS_0 ... JOINTS_7: 32 influences per vertex, far more than exporters write.
MAX_INFLUENCE_SETS = 8
INFLUENCES_PER_SET = 4
# Joint indices are unsigned shorts: a skin cannot address more joints.
MAX_JOINTS = 1 << 16
MAX_MORPH_TARGETS = 1024
# Below this angle between two rotation keys slerp's divisions lose precision; lerp is exact
# enough there (the result is normalised anyway).
SLERP_MIN_SINE = 1e-6

IDENTITY = np.identity(4)
# Channel values this close (relative, or absolute near zero) pose frames alike.
ALIKE_TOLERANCE = 1e-6
# What one channel's calls cost `hidden_motion` beyond its values, counted in values.
PROBE_CALL_COST = 4000

# What glTF 1.0 named a channel's node by; 2.0 reads 'node' alone.
GLTF1_TARGET = " ('id' is glTF 1.0's)"
# Warnings list this many channels by number, then how many more.
MAX_CHANNELS_NAMED = 5


# -- Animations ----------------------------------------------------------------------------

@dataclass(frozen=True)
class Sampler:
    """Key times (n,) and values: (n, width) for STEP and LINEAR, (n, 3, width) for
    CUBICSPLINE (in-tangent, value, out-tangent per key)."""

    times: npt.NDArray[np.float64]
    values: npt.NDArray[np.float64]
    interpolation: str
    rotation: bool = False  # values are quaternions: slerp, and normalised cubic results

    @functools.cached_property
    def probes(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """Times that show how the channel moves, in order, and its values there: its keys,
        where linear and step values take their extremes (both values of a key repeated to
        jump), and for cubic splines, which may swing between keys, halfway between them."""
        if self.interpolation != CUBICSPLINE:
            return self.times, self.values
        halfway = (self.times[:-1] + self.times[1:]) / 2
        times = np.empty(2 * len(self.times) - 1)
        times[0::2], times[1::2] = self.times, halfway
        values = np.empty((len(times), self.values.shape[2]))
        values[0::2], values[1::2] = self.values[:, VALUE], self.at(halfway)
        return times, values

    @functools.cached_property
    def moves(self) -> bool:
        """Whether the channel takes another value than its first anywhere."""
        values = self.probes[1]
        return not _alike(values, values[:1], self.rotation).all()

    def at(self, times: Any) -> npt.NDArray[np.float64]:
        """The values at each of `times` (seconds), shape (len(times), width). Before the
        first key and after the last the end values hold; at a key its value, unchanged."""
        t = np.atleast_1d(np.asarray(times, dtype=np.float64))
        keys = self.times
        values = self.values[:, VALUE] if self.interpolation == CUBICSPLINE else self.values
        if len(keys) == 1:
            return np.repeat(values[:1], len(t), axis=0)
        if self.interpolation == STEP:
            held: npt.NDArray[np.float64] = values[
                np.clip(np.searchsorted(keys, t, side="right") - 1, 0, len(keys) - 1)]
            return held
        k = np.clip(np.searchsorted(keys, t, side="right") - 1, 0, len(keys) - 2)
        span = keys[k + 1] - keys[k]
        # Equal key times (which the format forbids but exporters write) span nothing.
        span = np.where(span > 0, span, 1.0)
        u = np.clip((t - keys[k]) / span, 0.0, 1.0)[:, None]
        if self.interpolation == CUBICSPLINE:
            return self._hermite(k, u, span[:, None])
        if self.rotation:
            return _slerp(values[k], values[k + 1], u)
        result: npt.NDArray[np.float64] = (1.0 - u) * values[k] + u * values[k + 1]
        return result

    def _hermite(self, k: Array, u: Array, span: Array) -> npt.NDArray[np.float64]:
        u2, u3 = u * u, u * u * u
        v = self.values
        result = ((2 * u3 - 3 * u2 + 1) * v[k, VALUE]
                  + span * (u3 - 2 * u2 + u) * v[k, OUT_TANGENT]
                  + (-2 * u3 + 3 * u2) * v[k + 1, VALUE]
                  + span * (u3 - u2) * v[k + 1, IN_TANGENT])
        if self.rotation:
            lengths = np.linalg.norm(result, axis=1, keepdims=True)
            result = np.divide(result, lengths, out=np.zeros_like(result), where=lengths > 0)
        hermite: npt.NDArray[np.float64] = result
        return hermite


def _slerp(q0: Array, q1: Array, u: Array) -> npt.NDArray[np.float64]:
    """Spherical linear interpolation of quaternion rows along the shorter arc."""
    dot = np.sum(q0 * q1, axis=1, keepdims=True)
    sign = np.where(dot < 0, -1.0, 1.0)
    angle = np.arccos(np.clip(np.abs(dot), 0.0, 1.0))
    sine = np.sin(angle)
    wide = sine > SLERP_MIN_SINE
    divisor = np.where(wide, sine, 1.0)
    w0 = np.where(wide, np.sin(angle * (1.0 - u)) / divisor, 1.0 - u)
    w1 = np.where(wide, np.sin(angle * u) / divisor, u)
    result: npt.NDArray[np.float64] = w0 * q0 + sign * w1 * q1
    return result


@dataclass(frozen=True)
class Channel:
    node: int
    path: str  # translation, rotation, scale or weights
    sampler: Sampler


@dataclass(frozen=True)
class Animation:
    """One animation: its channels, and the span of its key times (seconds)."""

    name: str
    channels: tuple[Channel, ...]
    start: float
    end: float
    # Problems that did not stop it (channels it cannot play), one line each.
    warnings: tuple[str, ...] = ()

    @property
    def duration(self) -> float:
        return self.end - self.start


def animation_names(document: gltf.Document) -> list[str]:
    """The names of the document's animations, in order and unique: an unnamed one is
    "animation_<index>", a repeated one gets "_<n>" appended; unprintable characters are
    replaced so that a name fits in one line of a message."""
    names: list[str] = []
    for index, entry in enumerate(document.items("animations")):
        given = entry.get("name") if isinstance(entry, dict) else None
        base = "".join(c if c.isprintable() else "?" for c in given) \
            if isinstance(given, str) and given.strip() else f"animation_{index}"
        name, repeat = base, 1
        while name in names:
            name, repeat = f"{base}_{repeat}", repeat + 1
        names.append(name)
    return names


class _Reader:
    """Accessors decoded once each, the numbers they hold counted against a bound."""

    def __init__(self, document: gltf.Document, limit: int, what: str) -> None:
        self.document = document
        self.remaining = limit
        self.limit = limit
        self.what = what
        self._decoded: dict[int, tuple[Array, gltf.AccessorLayout]] = {}

    def read(self, index: Any, what: str) -> tuple[Array, gltf.AccessorLayout]:
        if isinstance(index, int) and index in self._decoded:
            return self._decoded[index]
        layout = gltf.accessor_layout(self.document, index, what)
        size = layout.count * layout.width
        if size > self.remaining:
            raise ModelError(f"{what}: accessor {index} takes {self.what} past the "
                             f"{self.limit} numbers a model may have")
        values = gltf.read_accessor(self.document, index, what, layout.count, as_float=True)
        self.remaining -= size
        self._decoded[index] = (values, layout)
        return values, layout


def _read_animation(document: gltf.Document, index: int, name: str,
                    reader: _Reader) -> Animation:
    entry = document.item("animations", index, "the file")
    what = f"animation {name!r}"
    channels, samplers = entry.get("channels", []), entry.get("samplers", [])
    if not isinstance(channels, list) or not isinstance(samplers, list):
        raise ModelError(f"{what}: 'channels' and 'samplers' must be lists")
    decoded: dict[tuple[int, str], Sampler] = {}
    played: list[Channel] = []
    skipped: Counter[str] = Counter()
    # Channels without a node, by why: glTF 1.0's 'id', or an extension's target (or none).
    unplaced: dict[str, list[int]] = {}
    for number, channel in enumerate(channels):
        where = f"{what} channel {number}"
        target = channel.get("target") if isinstance(channel, dict) else None
        if not isinstance(target, dict):
            raise ModelError(f"{where} has no target")
        node, path = target.get("node"), target.get("path")
        if node is None:
            unplaced.setdefault(_unplaced_reason(target), []).append(number)
            continue
        node_entry = document.item("nodes", node, where)
        if not isinstance(path, str) or path not in PATH_WIDTHS:
            skipped[f"of path {str(path)[:40]!r}"] += 1
            continue
        if path != "weights" and "matrix" in node_entry:
            skipped["on nodes given by a matrix"] += 1
            continue
        sampler_index = channel.get("sampler")
        if isinstance(sampler_index, bool) or not isinstance(sampler_index, int) \
                or not 0 <= sampler_index < len(samplers):
            raise ModelError(f"{where} refers to sampler {str(sampler_index)[:40]}, which "
                             f"does not exist (the animation has {len(samplers)})")
        if (sampler_index, path) not in decoded:
            decoded[sampler_index, path] = _read_sampler(
                samplers[sampler_index], path, reader, f"{what} sampler {sampler_index}")
        played.append(Channel(node, path, decoded[sampler_index, path]))
    warnings = tuple(f"{what}: {count} channel{'s' if count > 1 else ''} {kind} "
                     f"cannot be played and {'are' if count > 1 else 'is'} ignored"
                     for kind, count in skipped.items())
    # An extension's channels are skipped without a word, as glTF asks, unless that leaves
    # the animation without motion; glTF 1.0's always say why.
    warnings += tuple(f"{what}: {_channels_target(numbers)} no node{reason}, skipped"
                      for reason, numbers in unplaced.items()
                      if reason == GLTF1_TARGET or not played)
    starts = [c.sampler.times[0] for c in played]
    ends = [c.sampler.times[-1] for c in played]
    return Animation(name, tuple(played), float(min(starts, default=0.0)),
                     float(max(ends, default=0.0)), warnings)


def _unplaced_reason(target: dict[str, Any]) -> str:
    """Why a channel's target names no node, as the warning shows it."""
    if "id" in target:
        return GLTF1_TARGET
    extensions = target.get("extensions")
    if isinstance(extensions, dict) and extensions:
        return f" ({', '.join(str(name)[:40] for name in extensions)}'s, not read)"
    return ""


def _channels_target(numbers: list[int]) -> str:
    """ "channel 2 targets" or "channels 0, 1 and 2 target", the list cut short."""
    if len(numbers) == 1:
        return f"channel {numbers[0]} targets"
    shown = [str(n) for n in numbers[:MAX_CHANNELS_NAMED]]
    rest = len(numbers) - len(shown)
    last = f"{rest} more" if rest else shown.pop()
    return f"channels {', '.join(shown)} and {last} target"


def _read_sampler(entry: Any, path: str, reader: _Reader, what: str) -> Sampler:
    if not isinstance(entry, dict):
        raise ModelError(f"{what} is not an object")
    interpolation = entry.get("interpolation", LINEAR)
    if interpolation not in (STEP, LINEAR, CUBICSPLINE):
        raise ModelError(f"{what}: unknown interpolation {str(interpolation)[:40]!r}")
    times, layout = reader.read(entry.get("input"), f"{what} input")
    if layout.type != "SCALAR" or layout.dtype != np.float32:
        raise ModelError(f"{what}: its key times are not float scalars")
    if not np.isfinite(times).all() or (np.diff(times) < 0).any():
        raise ModelError(f"{what}: its key times are not finite and increasing")
    values, layout = reader.read(entry.get("output"), f"{what} output")
    width = PATH_WIDTHS[path]
    if layout.width != width or not (layout.dtype == np.float32 or layout.normalized):
        raise ModelError(f"{what}: {path} values must be {layout_name(width)} of floats or "
                         "normalised integers")
    parts = SPLINE_PARTS if interpolation == CUBICSPLINE else 1
    keys = len(times)
    # Morph weights: one scalar per target and key, the targets of a key one after another.
    per_key = len(values) // (keys * parts) if path == "weights" else 1
    if per_key < 1 or len(values) != keys * parts * per_key:
        raise ModelError(f"{what}: {len(values)} {path} values do not fit {keys} keys"
                         + (" of 3 (in-tangent, value, out-tangent)" if parts > 1 else ""))
    components = width if path != "weights" else per_key
    shape = (keys, parts, components) if parts > 1 else (keys, components)
    shaped = np.asarray(values, dtype=np.float64).reshape(shape)
    if not np.isfinite(shaped).all():
        raise ModelError(f"{what}: its values are not all finite")
    return Sampler(np.asarray(times, dtype=np.float64), shaped, interpolation,
                   rotation=path == "rotation")


# -- Motion between frames -----------------------------------------------------------------

@dataclass(frozen=True)
class HiddenMotion:
    """Pairs of neighbouring frames that pose alike while the animation moves between them."""

    pairs: tuple[int, ...]  # i: frame i and the next one (after the last: the loop's end)
    times: tuple[float, ...]  # where it moves between them, in order
    all_alike: bool  # every frame poses as the first


def hidden_motion(animation: Animation, times: Sequence[float]) -> HiddenMotion | None:
    """Where the animation moves between frames at `times` (increasing, before its end) that
    pose alike, from its channels' values alone (see `Sampler.probes`); None when it does
    not."""
    bounds = np.append(np.asarray(times, dtype=np.float64), animation.end)
    alike, pairs = _alike_pairs(animation.channels, bounds)
    if not len(pairs):
        return None
    hidden: set[int] = set()
    moving: set[float] = set()
    for channel in animation.channels:
        sampler = channel.sampler
        if not sampler.moves:
            continue
        pair_values = sampler.at(bounds[pairs])
        probe_times, probe_values = sampler.probes
        inside, interval = _probes_between(probe_times, bounds[pairs], bounds[pairs + 1])
        leaves = ~_alike(probe_values[inside], pair_values[interval], sampler.rotation)
        hidden.update(pairs[interval[leaves]].tolist())
        moving.update(probe_times[inside[leaves]].tolist())
    if not moving:
        return None
    return HiddenMotion(tuple(sorted(hidden)), tuple(sorted(moving)), bool(alike[:-1].all()))


def motion_probe_cost(animation: Animation, frames: int) -> int:
    """A bound on the values `hidden_motion` compares for `frames` frames: what a search for
    a frame count may spend, the same on every machine."""
    return sum(frames + len(c.sampler.probes[0]) + PROBE_CALL_COST
               for c in animation.channels if c.sampler.moves)


def _alike_pairs(channels: Sequence[Channel], bounds: Array
                 ) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.intp]]:
    """Whether each frame at `bounds` poses as the next, and the indices of those that do."""
    alike = np.ones(len(bounds) - 1, dtype=bool)
    for channel in channels:
        values = channel.sampler.at(bounds)
        alike &= _alike(values[:-1], values[1:], channel.sampler.rotation)
    return alike, np.flatnonzero(alike)


def _alike(a: Array, b: Array, rotation: bool) -> npt.NDArray[np.bool_]:
    """Whether each row of `a` poses as the row of `b` does (q and -q are one rotation)."""
    def close(x: Array) -> npt.NDArray[np.bool_]:
        near: npt.NDArray[np.bool_] = np.isclose(
            x, b, rtol=ALIKE_TOLERANCE, atol=ALIKE_TOLERANCE).all(axis=1)
        return near
    return close(a) | close(-a) if rotation else close(a)


def _probes_between(probes: Array, starts: Array, ends: Array
                    ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """The indices of the sorted `probes` strictly inside each interval (starts[j], ends[j])
    and the interval j of each, without looking at the probes outside them."""
    first = np.searchsorted(probes, starts, side="right")
    counts = np.maximum(np.searchsorted(probes, ends, side="left") - first, 0)
    total = int(counts.sum())
    interval = np.repeat(np.arange(len(starts)), counts)
    # Each interval's run of indices, counted from its first probe.
    runs = np.arange(total) - np.repeat(np.cumsum(counts) - counts, counts)
    return first[interval] + runs, interval


def layout_name(width: int) -> str:
    return "scalars" if width == 1 else f"{width}-vectors"


# -- Skins and morph targets -----------------------------------------------------------------

@dataclass(frozen=True)
class Skin:
    joints: npt.NDArray[np.int64]  # node indices
    inverse_binds: npt.NDArray[np.float64]  # (joints, 4, 4)


@dataclass(frozen=True)
class Deformer:
    """How one primitive of one node deforms. Influences are normalised per vertex; a vertex
    without any weight takes the extra joint after the skin's, its node's world transform."""

    skin: Skin | None
    joints: npt.NDArray[np.int64]  # (vertices, influences)
    weights: npt.NDArray[np.float64]  # (vertices, influences)
    position_deltas: list[Array | None]  # per morph target, (vertices, 3) or None
    normal_deltas: list[Array | None]
    default_weights: npt.NDArray[np.float64]  # the node's morph weights without animation


@dataclass
class Pose:
    """The scene at one time: node world transforms and animated morph weights by node."""

    world: dict[int, gltf.Matrix]
    weights: dict[int, npt.NDArray[np.float64]] = field(default_factory=dict)
    # Each skin's joint matrices (rows 0..2), with the skinned node's world transform after
    # them, by (skin, node); made when first needed.
    joint_matrices: dict[tuple[int, int], npt.NDArray[np.float64]] = field(default_factory=dict)


@dataclass(frozen=True)
class PoseSource:
    """What posing a mesh part again needs: its file's rig, its node and primitive."""

    rig: Rig
    node: int
    primitive: gltf.Primitive


class Rig:
    """What posing the scene of one glTF document needs, each part decoded once when first
    needed. `element_limit` bounds the vertices of the model (see gltf.read_accessor)."""

    def __init__(self, document: gltf.Document, element_limit: int) -> None:
        self.document = document
        self.names = animation_names(document)
        self._keys = _Reader(document, MAX_ANIMATION_VALUES, "the animations")
        self._vertex_data = _Reader(document, DEFORMATION_VALUES_PER_VERTEX * element_limit,
                                    "skins and morph targets")
        self._animations: dict[str, Animation] = {}
        self._static: dict[int, gltf.Matrix] = {}
        self._skins: dict[int, Skin] = {}
        self._deformers: dict[tuple[int, int, int], Deformer] = {}

    def animation(self, name: str) -> Animation:
        """The animation of that name, decoded; a ModelError names those the file has."""
        if name not in self._animations:
            if name not in self.names:
                have = ", ".join(self.names) if self.names else "none"
                raise ModelError(f"it has no animation {name!r} (its animations: {have})")
            index = self.names.index(name)
            self._animations[name] = _read_animation(self.document, index, name, self._keys)
        return self._animations[name]

    def pose(self, animation: Animation | None = None, time: float = 0.0) -> Pose:
        """The scene at `time` seconds of `animation`, or at rest without one."""
        changed: dict[int, dict[str, npt.NDArray[np.float64]]] = {}
        for channel in animation.channels if animation is not None else ():
            changed.setdefault(channel.node, {})[channel.path] = channel.sampler.at(time)[0]
        weights = {node: paths.pop("weights") for node, paths in changed.items()
                   if "weights" in paths}

        def local(index: int, node: dict[str, Any]) -> gltf.Matrix:
            overrides = changed.get(index)
            if not overrides:
                if index not in self._static:
                    self._static[index] = gltf.local_matrix(node, f"node {index}")
                return self._static[index]
            trs: dict[str, Any] = dict(zip(("translation", "rotation", "scale"),
                                           gltf.node_trs(node, f"node {index}"), strict=True))
            trs.update(overrides)
            return gltf.trs_matrix(trs["translation"], trs["rotation"], trs["scale"])

        world = {placed.index: placed.world for placed in gltf.placed_nodes(self.document, local)}
        return Pose(world, weights)

    def deforms(self, node: int) -> bool:
        """Whether the node's mesh is skinned or has morph targets."""
        entry = self.document.item("nodes", node, "the scene")
        if "skin" in entry:
            return True
        mesh = entry.get("mesh")
        return mesh is not None and any(
            primitive.get("targets") for primitive in
            gltf.mesh_primitives(self.document, mesh, f"node {node}"))

    def place(self, pose: Pose, node: int, primitive: gltf.Primitive
              ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None, gltf.Matrix]:
        """A primitive of a node in a pose: its positions and normals (None: none given) and
        the transform that places them in the scene (the identity for skinned ones, which
        skinning has placed)."""
        deformer = self._deformer(node, primitive)
        positions, normals = primitive.positions, primitive.normals
        if deformer.position_deltas:
            weights = pose.weights.get(node, deformer.default_weights)
            if len(weights) != len(deformer.position_deltas):
                raise ModelError(f"node {node}: {len(weights)} morph weights for "
                                 f"{len(deformer.position_deltas)} morph targets")
            positions = morphed(positions, deformer.position_deltas, weights)
            if normals is not None:
                normals = morphed(normals, deformer.normal_deltas, weights)
        if deformer.skin is None:
            return positions, normals, pose.world[node]
        matrices = self._joint_matrices(pose, node, deformer.skin)
        positions, normals = skinned(positions, normals, deformer.joints, deformer.weights,
                                     matrices)
        return positions, normals, IDENTITY

    def _joint_matrices(self, pose: Pose, node: int, skin: Skin) -> npt.NDArray[np.float64]:
        key = (id(skin), node)
        if key not in pose.joint_matrices:
            missing = [int(j) for j in skin.joints if int(j) not in pose.world]
            if missing:
                raise ModelError(f"node {node}: its skin's joint node {missing[0]} is not in "
                                 "the scene")
            worlds = np.stack([pose.world[int(j)] for j in skin.joints] + [pose.world[node]])
            binds = np.concatenate([skin.inverse_binds, IDENTITY[None]])
            pose.joint_matrices[key] = (worlds @ binds)[:, :3, :]
        return pose.joint_matrices[key]

    def _deformer(self, node: int, primitive: gltf.Primitive) -> Deformer:
        key = (node, primitive.mesh, primitive.index)
        if key not in self._deformers:
            entry = self.document.item("nodes", node, "the scene")
            what = f"node {node} mesh {primitive.mesh} primitive {primitive.index}"
            stored = self.document.item("meshes", primitive.mesh, what)["primitives"][
                primitive.index]
            # Draco stores its own vertex order and joints: deltas and influences from
            # accessors would not match it.
            if gltf.DRACO in (stored.get("extensions") or {}) and (
                    entry.get("skin") is not None or stored.get("targets")):
                raise ModelError(f"{what}: a skinned or morphed mesh compressed with Draco "
                                 "cannot be posed")
            skin = None if entry.get("skin") is None else self._skin(entry["skin"], node)
            joints, weights = self._influences(primitive, skin, what)
            positions, normals = self._targets(primitive, what)
            default = self._default_weights(entry, primitive.mesh, len(positions), node)
            self._deformers[key] = Deformer(skin, joints, weights, positions, normals, default)
        return self._deformers[key]

    def _skin(self, index: Any, node: int) -> Skin:
        entry = self.document.item("skins", index, f"node {node}")
        if index not in self._skins:
            what = f"skin {index}"
            joints = entry.get("joints")
            if not isinstance(joints, list) or not joints:
                raise ModelError(f"{what}: 'joints' must be a list of nodes")
            if len(joints) > MAX_JOINTS:
                raise ModelError(f"{what} has {len(joints)} joints, more than the "
                                 f"{MAX_JOINTS} a skin can address")
            for joint in joints:
                self.document.item("nodes", joint, what)
            binds = np.broadcast_to(IDENTITY, (len(joints), 4, 4))
            if entry.get("inverseBindMatrices") is not None:
                what_binds = f"{what} inverseBindMatrices"
                layout = gltf.accessor_layout(self.document, entry["inverseBindMatrices"],
                                              what_binds)
                if layout.type != "MAT4" or layout.dtype != np.float32 \
                        or layout.count < len(joints):
                    raise ModelError(f"{what_binds}: must be at least {len(joints)} float "
                                     "4x4 matrices")
                values = gltf.read_accessor(self.document, entry["inverseBindMatrices"],
                                            what_binds, MAX_JOINTS, as_float=True)
                # Stored column by column.
                binds = values[:len(joints)].astype(np.float64).reshape(-1, 4, 4) \
                    .transpose(0, 2, 1)
                if not np.isfinite(binds).all():
                    raise ModelError(f"{what_binds}: not all numbers are finite")
            self._skins[index] = Skin(np.array(joints, dtype=np.int64), np.array(binds))
        return self._skins[index]

    def _influences(self, primitive: gltf.Primitive, skin: Skin | None, what: str
                    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """Joints and normalised weights of each vertex; a vertex of no weight (or a primitive
        without influences) takes the joint after the skin's: its node's transform."""
        count = len(primitive.positions)
        if skin is None:
            return np.zeros((count, 0), np.int64), np.zeros((count, 0))
        sets = []
        for number in range(MAX_INFLUENCE_SETS + 1):
            names = (f"JOINTS_{number}", f"WEIGHTS_{number}")
            present = [name in primitive.attributes for name in names]
            if not any(present):
                break
            if number == MAX_INFLUENCE_SETS:
                raise ModelError(f"{what} has more than {MAX_INFLUENCE_SETS} sets of joints "
                                 "and weights")
            if not all(present):
                raise ModelError(f"{what} has {names[present.index(True)]} without "
                                 f"{names[present.index(False)]}")
            sets.append(self._influence_set(primitive, names, count, what))
        if not sets:
            joints, weights = np.zeros((count, 0), np.int64), np.zeros((count, 0))
        else:
            joints = np.concatenate([s[0] for s in sets], axis=1)
            weights = np.concatenate([s[1] for s in sets], axis=1)
        weights = np.where(weights > 0, weights, 0.0)
        # Unused slots may hold any joint; a weighted one must be the skin's.
        joints = np.where(weights > 0, joints, 0)
        if (joints >= len(skin.joints)).any():
            raise ModelError(f"{what}: joint {int(joints.max())} of a skin of "
                             f"{len(skin.joints)} joints")
        used = (weights > 0).any(axis=0)
        joints, weights = joints[:, used], weights[:, used]
        total = weights.sum(axis=1, keepdims=True)
        weights = np.divide(weights, total, out=np.zeros_like(weights), where=total > 0)
        # Vertices of no weight follow their node: the extra joint after the skin's.
        return (np.concatenate([joints, np.full((count, 1), len(skin.joints))], axis=1),
                np.concatenate([weights, (total <= 0).astype(np.float64)], axis=1))

    def _influence_set(self, primitive: gltf.Primitive, names: tuple[str, str], count: int,
                       what: str) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        joints, joint_layout = self._vertex_data.read(primitive.attributes[names[0]],
                                                      f"{what} {names[0]}")
        weights, weight_layout = self._vertex_data.read(primitive.attributes[names[1]],
                                                        f"{what} {names[1]}")
        if joint_layout.width != INFLUENCES_PER_SET or joint_layout.normalized \
                or joint_layout.dtype not in (np.uint8, np.uint16) or len(joints) != count:
            raise ModelError(f"{what}: {names[0]} must hold 4 unsigned byte or short joint "
                             "indices per vertex")
        if weight_layout.width != INFLUENCES_PER_SET or len(weights) != count \
                or not (weight_layout.dtype == np.float32 or weight_layout.normalized):
            raise ModelError(f"{what}: {names[1]} must hold 4 float or normalised weights "
                             "per vertex")
        if not np.isfinite(weights).all():
            raise ModelError(f"{what}: {names[1]} holds numbers that are not finite")
        return joints.astype(np.int64), weights.astype(np.float64)

    def _targets(self, primitive: gltf.Primitive, what: str
                 ) -> tuple[list[Array | None], list[Array | None]]:
        mesh = self.document.item("meshes", primitive.mesh, what)
        targets = mesh["primitives"][primitive.index].get("targets") or []
        if not isinstance(targets, list):
            raise ModelError(f"{what}: 'targets' is not a list")
        if len(targets) > MAX_MORPH_TARGETS:
            raise ModelError(f"{what} has {len(targets)} morph targets, more than the "
                             f"{MAX_MORPH_TARGETS} the tool reads")
        positions: list[Array | None] = []
        normals: list[Array | None] = []
        for number, target in enumerate(targets):
            if not isinstance(target, dict):
                raise ModelError(f"{what} morph target {number} is not an object")
            positions.append(self._delta(target, "POSITION", primitive, f"{what} morph "
                                         f"target {number}"))
            normals.append(self._delta(target, "NORMAL", primitive, f"{what} morph "
                                       f"target {number}"))
        return positions, normals

    def _delta(self, target: dict[str, Any], name: str, primitive: gltf.Primitive,
               what: str) -> Array | None:
        if name not in target:
            return None
        values, layout = self._vertex_data.read(target[name], f"{what} {name}")
        if layout.width != 3 or len(values) != len(primitive.positions):
            raise ModelError(f"{what}: {name} does not hold one 3-vector per vertex")
        if not np.isfinite(values).all():
            raise ModelError(f"{what}: {name} holds numbers that are not finite")
        return values

    def _default_weights(self, node_entry: dict[str, Any], mesh: int, targets: int,
                         node: int) -> npt.NDArray[np.float64]:
        """Morph weights without animation: the node's, else the mesh's, else zero."""
        mesh_entry = self.document.item("meshes", mesh, f"node {node}")
        for owner, entry in ((f"node {node}", node_entry), (f"mesh {mesh}", mesh_entry)):
            given = entry.get("weights")
            if given is None:
                continue
            if not isinstance(given, list) or len(given) != targets or not all(
                    isinstance(w, int | float) and not isinstance(w, bool)
                    and math.isfinite(w) for w in given):
                raise ModelError(f"{owner}: 'weights' must be {targets} numbers, one per "
                                 "morph target")
            return np.array(given, dtype=np.float64)
        return np.zeros(targets)


# -- Deforming vertices ----------------------------------------------------------------------

def morphed(base: npt.NDArray[np.float64], deltas: list[Array | None],
            weights: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The base plus each target's deltas times its weight (targets without deltas and
    weights of zero add nothing; without either the base is returned as it is)."""
    result = base
    for weight, delta in zip(weights, deltas, strict=True):
        if weight != 0 and delta is not None:
            result = result + weight * delta
    return result


def skinned(positions: npt.NDArray[np.float64], normals: npt.NDArray[np.float64] | None,
            joints: npt.NDArray[np.int64], weights: npt.NDArray[np.float64],
            matrices: npt.NDArray[np.float64]
            ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]:
    """Positions and normals moved by the weighted sum of their joints' matrices (rows 0..2
    of each); normals by the inverse transpose of that sum, unnormalised."""
    blend = np.zeros((len(positions), 3, 4))
    for column in range(joints.shape[1]):
        blend += weights[:, column, None, None] * matrices[joints[:, column]]
    linear = blend[:, :, :3]
    posed = np.einsum("vij,vj->vi", linear, positions) + blend[:, :, 3]
    if normals is None:
        return posed, None
    return posed, inverse_transposed(linear, normals)


def inverse_transposed(linear: npt.NDArray[np.float64], normals: npt.NDArray[np.float64]
                       ) -> npt.NDArray[np.float64]:
    """Each normal times the inverse transpose of its 3x3 matrix, up to a positive factor:
    the cofactor matrix, whose columns are cross products of the matrix's columns, turned by
    the sign of the determinant. A singular matrix moves its normal as it is."""
    a0, a1, a2 = linear[:, :, 0], linear[:, :, 1], linear[:, :, 2]
    c0, c1, c2 = np.cross(a1, a2), np.cross(a2, a0), np.cross(a0, a1)
    determinant = np.einsum("vi,vi->v", a0, c0)
    turned = c0 * normals[:, 0:1] + c1 * normals[:, 1:2] + c2 * normals[:, 2:3]
    turned *= np.sign(determinant)[:, None]
    singular = determinant == 0
    if singular.any():
        turned[singular] = np.einsum("vij,vj->vi", linear[singular], normals[singular])
    return turned
