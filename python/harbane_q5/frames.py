"""A model's frames: its glTF animations posed at given times. A frame is the model with its
vertices, normals and faces made anew (normals the file does not give are made for each pose,
which may split vertices otherwise, and a node coming to mirror turns its faces); materials,
textures and face materials are the rest pose's, shared."""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import math
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .animation import Animation, Rig
from .errors import ModelError
from .loader import MAX_TRIANGLES, MeshPart, ModelFiles, gltf_rig, load_model_parts, \
    placed_geometry, turned_y_up
from .model import Model

ALL_ANIMATIONS = "all"
DEFAULT_FRAMES = 8
# Files of a sequence follow one another at this rate unless --fps says otherwise.
DEFAULT_SEQUENCE_FPS = 12.0
# Times within this many seconds of the animation's end are the end: the start of the next
# loop, not rendered again (0.1 s at 30 fps is 3 frames, not 3.0000000000000004).
TIME_TOLERANCE = 1e-9
# Characters that stay as they are in a sprite's file name.
_PLAIN = re.compile(r"[^A-Za-z0-9_-]+")


@dataclass(frozen=True)
class Frame:
    """One frame to render: of which animation (or sequence), its number and time."""

    animation: str
    index: int
    time: float


@dataclass
class Frames:
    """A model's frames in order, and how to make the model of each."""

    frames: list[Frame]
    model_of: Callable[[Frame], Model]
    durations: dict[str, float]  # each animation's span, by name, for the manifest


@dataclass
class AnimatedModel:
    """A loaded model with what posing it needs: `model` is its rest pose."""

    model: Model
    parts: list[MeshPart]
    axis: str  # the file's up axis

    @property
    def rig(self) -> Rig | None:
        sources = [part.source for part in self.parts if part.source is not None]
        return sources[0].rig if sources else None

    @property
    def animation_names(self) -> list[str]:
        rig = self.rig
        return list(rig.names) if rig is not None else []

    def animation(self, name: str) -> Animation:
        """The animation of that name; a ModelError names those the model has."""
        rig = self.rig
        if rig is None:
            raise ModelError(f"it has no animation {name!r} (its animations: none)")
        return rig.animation(name)

    def posed(self, animation: Animation, time: float) -> Model:
        """The model at `time` seconds of `animation`."""
        rig = self.rig
        assert rig is not None, "an animation comes from the model's rig"
        pose = rig.pose(animation, time)
        vertices, normals, uvs, faces = [], [], [], []
        base = 0
        for part in self.parts:
            source = part.source
            assert source is not None, "every part of an animated model has its source"
            positions, part_normals, transform = source.rig.place(pose, source.node,
                                                                  source.primitive)
            # Normals the file does not give are made for the posed vertices, which may split
            # them otherwise than at rest: texture coordinates follow the split.
            placed = placed_geometry(dataclasses.replace(
                part, vertices=positions, normals=part_normals, transform=transform))
            for arrays, array in zip((vertices, normals, uvs), placed):
                arrays.append(array)
            faces.append(placed[3] + base)
            base += len(placed[0])
        model = dataclasses.replace(
            self.model, vertices=np.concatenate(vertices), normals=np.concatenate(normals),
            uvs=np.concatenate(uvs), faces=np.concatenate(faces).astype(np.uint32),
            warnings=[*self.model.warnings, *animation.warnings])
        if not np.isfinite(model.vertices).all():
            raise ModelError(f"at {time:g} s of animation {animation.name!r} some vertex "
                             "coordinates are not finite numbers")
        if self.axis == "z":
            model.vertices, model.normals = turned_y_up(model.vertices), turned_y_up(model.normals)
        return model


def load_animated_model(files: ModelFiles, up: str = "auto",
                        max_triangles: int = MAX_TRIANGLES) -> AnimatedModel:
    """The model that `files` hold, ready to be posed (see `load_model_files`)."""
    return AnimatedModel(*load_model_parts(files, up, max_triangles))


@dataclass(frozen=True)
class FileSequence:
    """Model files that are the frames of one model, in order."""

    files: tuple[ModelFiles, ...]

    @functools.cached_property
    def digest(self) -> str:
        """A hash of the files' hashes, in order."""
        return hashlib.sha256("".join(f.digest for f in self.files).encode()).hexdigest()


def frame_count(files: ModelFiles, names: Sequence[str], count: int | None,
                fps: float | None) -> int:
    """How many frames the named animations of a model file have, found from its animations
    alone (no mesh is decoded); a ModelError when it lacks one of them. 0: it has none and
    all were asked for, so it is rendered still."""
    rig = gltf_rig(files)
    wanted = wanted_animations(names, rig.names if rig is not None else [])
    if wanted and rig is None:
        raise ModelError(f"it has no animation {wanted[0]!r} (its animations: none)")
    spans = [rig.animation(name) for name in wanted] if rig is not None else []
    return sum(len(frame_times(a.start, a.duration, count, fps)) for a in spans)


def frame_times(start: float, duration: float, count: int | None, fps: float | None
                ) -> list[float]:
    """The times of an animation's frames: `count` evenly over its span, or `fps` a second
    from its start; the end is the next loop's start and is not repeated. An animation
    without span has one frame."""
    if duration <= 0:
        return [start]
    if fps is not None:
        count = max(1, math.ceil(duration * fps - TIME_TOLERANCE * fps))
        return [start + k / fps for k in range(count)]
    count = count or DEFAULT_FRAMES
    return [start + k * duration / count for k in range(count)]


def wanted_animations(names: Sequence[str], have: Sequence[str]) -> list[str]:
    """The animations asked for by name, each once; ALL_ANIMATIONS asks for those the model
    has (perhaps none)."""
    return list(have) if list(names) == [ALL_ANIMATIONS] else list(dict.fromkeys(names))


def animation_frames(model: AnimatedModel, names: Sequence[str], count: int | None,
                     fps: float | None) -> Frames | None:
    """The frames of the named animations of a model (ALL_ANIMATIONS: every one), in order;
    None when all were asked for and it has none."""
    wanted = wanted_animations(names, model.animation_names)
    if not wanted:
        return None
    animations = {name: model.animation(name) for name in wanted}
    frames = [Frame(name, index, time) for name, animation in animations.items()
              for index, time in enumerate(frame_times(animation.start, animation.duration,
                                                       count, fps))]
    return Frames(frames, lambda frame: model.posed(animations[frame.animation], frame.time),
                  {name: animation.duration for name, animation in animations.items()})


def sequence_frames(name: str, models: Sequence[Model], fps: float | None) -> Frames:
    """Models loaded from a sequence of files as the frames of one animation."""
    rate = fps or DEFAULT_SEQUENCE_FPS
    frames = [Frame(name, index, index / rate) for index in range(len(models))]
    return Frames(frames, lambda frame: models[frame.index], {name: len(models) / rate})


def file_part(name: str) -> str:
    """A name as it may stand in a file name: runs of other characters than letters, digits,
    '_' and '-' become one '-'."""
    return _PLAIN.sub("-", name).strip("-") or "animation"


def natural_key(text: str) -> list[tuple[int, int | str]]:
    """Sorts names with numbers in them by the numbers' values: walk_2 before walk_10."""
    return [(0, int(part)) if part.isdigit() else (1, part.lower())
            for part in re.split(r"(\d+)", text) if part]
