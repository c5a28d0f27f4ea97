"""A model's frames: its glTF animations posed at given times. A frame is the model with its
vertices, normals and faces made anew (normals the file does not give are made for each pose,
which may split vertices otherwise, and a node coming to mirror turns its faces); materials,
textures and face materials are the rest pose's, shared."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import numpy as np

from .animation import Animation, Rig
from .errors import ModelError
from .loader import MAX_TRIANGLES, MeshPart, ModelFiles, load_model_parts, placed_geometry, \
    turned_y_up
from .model import Model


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
