"""A model's frames: its glTF animations posed at given times, or model files that are its
frames. A frame of an animation is the model with its vertices, normals and faces made anew
(normals the file does not give are made for each pose, which may split vertices otherwise;
a node coming to mirror turns its faces; textured faces are cut as at rest); its materials and
textures are the rest pose's, shared.

What frames a model has is planned before it is rendered (`FramePlan`: which animation, which
frame, what time), from its animations alone, so that a batch knows its work and can hand out
parts of it; rendering follows the plan."""

from __future__ import annotations

import dataclasses
import functools
import gc
import hashlib
import math
import re
from collections.abc import Callable, Collection, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..errors import ModelError
from ..files import ModelFiles
from ..model import Material, Model, merge
from ..surface.parts import placed_geometry
from .animation import (
    Animation,
    HiddenMotion,
    PoseSource,
    Rig,
    hidden_motion,
    motion_probe_cost,
)
from .readers import (
    MAX_TRIANGLES,
    LoadedModel,
    gltf_rig,
    load_model_files,
    load_model_parts,
    read_model_files,
    scene_model,
)

ALL_ANIMATIONS = "all"
DEFAULT_FRAMES = 8
# A few seconds of a smooth animation; more frames are more likely a mistyped number. Every
# way to a count of frames (--frames, --fps times a span, the files of a sequence) meets it
# before a frame is planned.
MAX_FRAMES = 1000
# Files of a sequence follow one another at this rate unless --fps says otherwise.
DEFAULT_SEQUENCE_FPS = 12.0
# Times within this many seconds of the animation's end are the end: the start of the next
# loop, not rendered again (0.1 s at 30 fps is 3 frames, not 3.0000000000000004).
TIME_TOLERANCE = 1e-9
# Frame rates the times are made from: slower is a frame every few weeks, and faster puts
# more than MAX_FRAMES frames into every animation longer than twice the tolerance above.
MIN_FPS = 1e-6
MAX_FPS = MAX_FRAMES / TIME_TOLERANCE
# Values the search for a frame count that shows hidden motion may compare (see
# `motion_probe_cost`), at most: a tenth of a second or so; counts up to hundreds for a
# channel or two of sparse keys, the first few for a skeleton of dense ones.
MOTION_SEARCH_VALUES = 4_000_000
# A warning of hidden motion names this many of the times it moves at.
MOVING_TIMES_SHOWN = 3
# Characters that stay as they are in a sprite's file name.
_PLAIN = re.compile(r"[^A-Za-z0-9_-]+")


@dataclass(frozen=True)
class Frame:
    """One frame to render: of which animation (or sequence), its number and time."""

    animation: str
    index: int
    time: float


@dataclass(frozen=True)
class FramePlan:
    """A model's frames in order, animation by animation, and each animation's length in
    seconds (a loop's: the next loop starts at its end)."""

    frames: tuple[Frame, ...]
    durations: tuple[tuple[str, float], ...]

    def share(self, part: int, parts: int) -> tuple[Frame, ...]:
        """The frames of one of `parts` runs of about equal length."""
        count = len(self.frames)
        return self.frames[part * count // parts:(part + 1) * count // parts]


@dataclass
class Frames:
    """A model's planned frames and how to make the model of each."""

    plan: FramePlan
    model_of: Callable[[Frame], Model]


class AnimatedModel:
    """A loaded model with what posing it needs: `model` is its rest pose."""

    def __init__(self, loaded: LoadedModel) -> None:
        self.loaded = loaded
        self.model = loaded.model
        sources = [part.source for part in loaded.parts if isinstance(part.source, PoseSource)]
        self.rig: Rig | None = sources[0].rig if sources else None

    @property
    def animation_names(self) -> list[str]:
        return list(self.rig.names) if self.rig is not None else []

    def animation(self, name: str) -> Animation:
        """The animation of that name; a ModelError names those the model has."""
        if self.rig is None:
            raise ModelError(f"it has no animation {name!r} (its animations: none)")
        return self.rig.animation(name)

    def posed(self, animation: Animation, time: float) -> Model:
        """The model at `time` seconds of `animation`."""
        assert self.rig is not None, "an animation comes from the model's rig"
        pose = self.rig.pose(animation, time)
        pieces = []
        for part in self.loaded.parts:
            source = part.source
            assert isinstance(source, PoseSource), "every part of an animated model has its source"
            positions, posed_normals, transform = source.rig.place(pose, source.node,
                                                                   source.primitive)
            vertices, normals, uvs, faces = placed_geometry(dataclasses.replace(
                part, vertices=positions, normals=posed_normals, transform=transform))
            pieces.append(Model("part", vertices, normals, uvs, faces.astype(np.uint32),
                                np.zeros(len(faces), np.uint32)))
        rest = self.model
        merged = merge(rest.name, pieces, rest.materials)
        merged.face_materials = self.loaded.face_materials
        try:
            model = scene_model(merged, self.loaded.cuts, self.loaded.axis)
        except ModelError as error:
            raise ModelError(f"at {time:g} s of animation {animation.name!r} {error}") from None
        model.warnings = [*rest.warnings, *animation.warnings]
        model.notes = list(rest.notes)
        return model

    def frames(self, plan: FramePlan) -> Frames:
        """The planned frames of the model's animations, each warning too when its
        animation's frames hide its motion (see `sampling_warnings`)."""
        animations = {name: self.animation(name) for name, _ in plan.durations}
        warnings = {name: sampling_warnings(animation, [frame.time for frame in plan.frames
                                                        if frame.animation == name])
                    for name, animation in animations.items()}

        def model_of(frame: Frame) -> Model:
            model = self.posed(animations[frame.animation], frame.time)
            model.warnings += warnings[frame.animation]
            return model

        return Frames(plan, model_of)


def load_animated_model(files: ModelFiles, up: str = "auto",
                        max_triangles: int = MAX_TRIANGLES) -> AnimatedModel:
    """The model that `files` hold, ready to be posed (see `load_model_files`)."""
    return AnimatedModel(load_model_parts(files, up, max_triangles))


@dataclass(frozen=True)
class SequenceFile:
    """One file of a sequence: where it is and the digest of what was read there, and its
    files when they travel with the task to another machine."""

    path: Path
    digest: str
    files: ModelFiles | None = None

    def read(self) -> ModelFiles:
        """The files, carried or read again; a file that changed since its digest was taken
        fails, as the output would record the other digest."""
        if self.files is not None:
            return self.files
        files = read_model_files(self.path)
        if files.digest != self.digest:
            raise ModelError(f"{files.path}: changed while the sequence was rendered; run again")
        return files


@dataclass(frozen=True)
class FileSequence:
    """Model files that are the frames of one model, in order. Only their digests are held:
    each file is read, loaded, rendered and let go in turn."""

    files: tuple[SequenceFile, ...]

    @classmethod
    def read(cls, paths: Sequence[Path]) -> FileSequence:
        """The files at `paths`, each read once for its digest."""
        return cls(tuple(SequenceFile(path, read_model_files(path).digest) for path in paths))

    @functools.cached_property
    def digest(self) -> str:
        """A hash of the files' hashes, in order."""
        return hashlib.sha256("".join(f.digest for f in self.files).encode()).hexdigest()

    def carried(self, wanted: Collection[int] | None = None) -> FileSequence:
        """The sequence with the bytes of every file (or of the `wanted` ones, by index), for
        a machine that has none of them."""
        return FileSequence(tuple(
            dataclasses.replace(file, files=file.read()) if wanted is None or i in wanted
            else file for i, file in enumerate(self.files)))

    def frames(self, plan: FramePlan, up: str = "auto",
               max_triangles: int = MAX_TRIANGLES) -> Frames:
        """The planned frames, each loaded from its file when it is asked for."""
        materials: dict[int, list[Material]] = {}

        def model_of(frame: Frame) -> Model:
            # The loader leaves cycles (trimesh's meshes and their caches) that would keep
            # the previous frame's arrays until the collector happens to run.
            gc.collect()
            model = load_model_files(self.files[frame.index].read(), up, max_triangles)
            # A file loads the same materials each time: its first list is kept, so that what
            # is made of them once (found by their ids) stays theirs.
            model.materials = materials.setdefault(frame.index, model.materials)
            return model

        return Frames(plan, model_of)


def stand_in(name: str) -> Model:
    """A model without faces where one model is asked for by a sequence, whose frames are
    loaded one at a time."""
    return Model(name, np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32),
                 np.zeros((0, 2), np.float32), np.zeros((0, 3), np.uint32),
                 np.zeros(0, np.uint32))


def file_plan(files: ModelFiles, names: Sequence[str], count: int | None,
              fps: float | None, max_triangles: int = MAX_TRIANGLES) -> FramePlan | None:
    """The frames of the named animations (ALL_ANIMATIONS: every one) of a model file, found
    from its animations alone (no mesh is decoded); None when all were asked for and it has
    none (it is rendered still). A ModelError names the animations it has when it lacks
    one."""
    rig = gltf_rig(files, max_triangles)
    wanted = wanted_animations(names, rig.names if rig is not None else [])
    if not wanted:
        return None
    if rig is None:
        raise ModelError(f"it has no animation {wanted[0]!r} (its animations: none)")
    return animation_plan([rig.animation(name) for name in wanted], count, fps)


def animation_names_of(files: ModelFiles) -> list[str]:
    """The names of a model file's animations (none for other formats than glTF)."""
    rig = gltf_rig(files)
    return list(rig.names) if rig is not None else []


def animation_plan(animations: Sequence[Animation], count: int | None,
                   fps: float | None) -> FramePlan:
    """The frames of the animations, one after another (see `frame_times`)."""
    frames: list[Frame] = []
    for animation in animations:
        try:
            times = frame_times(animation.start, animation.duration, count, fps)
        except ModelError as error:
            raise ModelError(f"animation {animation.name!r}: {error}") from None
        frames += [Frame(animation.name, index, time) for index, time in enumerate(times)]
    return FramePlan(tuple(frames), tuple((a.name, a.duration) for a in animations))


def sequence_plan(name: str, count: int, fps: float | None) -> FramePlan:
    """The frames of a sequence of `count` files at `fps` (by default DEFAULT_SEQUENCE_FPS)."""
    if count > MAX_FRAMES:
        raise ModelError(f"its {count} files are more than the {MAX_FRAMES} frames an "
                         "animation may have; give fewer files")
    rate = fps or DEFAULT_SEQUENCE_FPS
    _check_fps(rate)
    return FramePlan(tuple(Frame(name, index, index / rate) for index in range(count)),
                     ((name, count / rate),))


def fps_problem(fps: float) -> str | None:
    """Why frames cannot be timed at `fps` frames a second, or None."""
    if not MIN_FPS <= fps <= MAX_FPS:
        return f"must be a number from {MIN_FPS:g} to {MAX_FPS:g}, got {fps:g}"
    return None


def _check_fps(fps: float) -> None:
    problem = fps_problem(fps)
    if problem is not None:
        raise ModelError(f"--fps {problem}")


def frame_times(start: float, duration: float, count: int | None, fps: float | None
                ) -> list[float]:
    """The times of an animation's frames: `count` evenly over its span, or `fps` a second
    from its start; the end is the next loop's start and is not repeated. An animation
    without span has one frame. One that would have more than MAX_FRAMES frames fails
    before any time is made."""
    if duration <= 0:
        return [start]
    if fps is not None:
        _check_fps(fps)
        frames = duration * fps - TIME_TOLERANCE * fps
        if frames > MAX_FRAMES:
            raise ModelError(f"{duration:g} s at --fps {fps:g} are {frames:.4g} frames, more "
                             f"than the {MAX_FRAMES} an animation may have; use a smaller "
                             "--fps or --frames N")
        return [start + k / fps for k in range(max(1, math.ceil(frames)))]
    count = count or DEFAULT_FRAMES
    if not 1 <= count <= MAX_FRAMES:
        raise ModelError(f"--frames must be from 1 to {MAX_FRAMES}, got {count}")
    return [start + k * duration / count for k in range(count)]


def sampling_warnings(animation: Animation, times: Sequence[float]) -> list[str]:
    """A warning when frames at `times` pose alike while the animation moves between them,
    naming the smallest --frames that shows the motion (none when they are one frame)."""
    hidden = hidden_motion(animation, times) if len(times) > 1 else None
    if hidden is None:
        return []
    shown = ", ".join(f"{time:g} s" for time in hidden.times[:MOVING_TIMES_SHOWN])
    more = len(hidden.times) - MOVING_TIMES_SHOWN
    count = showing_count(animation, len(times))
    advice = f"try --frames {count}" if count is not None else "more --frames may show it"
    return [f"animation {animation.name!r}: {_alike_frames(hidden, len(times))}, but it moves "
            f"between them (at {shown}{f' and {more} more times' if more > 0 else ''}); "
            f"{advice}"]


def _alike_frames(hidden: HiddenMotion, count: int) -> str:
    if hidden.all_alike:
        return f"its {count} frames are alike"
    first = hidden.pairs[0]
    if first == count - 1:
        return f"frame {first} and the animation's end are alike"
    return f"frames {first} and {first + 1} are alike"


def showing_count(animation: Animation, count: int) -> int | None:
    """The smallest frame count above `count` whose frames hide none of the animation's
    motion, up to MAX_FRAMES; None when none does, or finding it would compare more than
    MOTION_SEARCH_VALUES values."""
    # Channels that never move pose every frame alike: they need not be sampled again.
    moving = dataclasses.replace(animation, channels=tuple(
        channel for channel in animation.channels if channel.sampler.moves))
    budget = MOTION_SEARCH_VALUES
    for frames in range(count + 1, MAX_FRAMES + 1):
        budget -= motion_probe_cost(moving, frames)
        if budget < 0:
            return None
        if hidden_motion(moving, frame_times(moving.start, moving.duration, frames,
                                             None)) is None:
            return frames
    return None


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
    return model.frames(animation_plan([model.animation(n) for n in wanted], count, fps))


def file_part(name: str) -> str:
    """A name as it may stand in a file name: runs of other characters than letters, digits,
    '_' and '-' become one '-'."""
    return _PLAIN.sub("-", name).strip("-") or "animation"
