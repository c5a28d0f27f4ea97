"""The light rig: the records the renderer reads lights from, their kinds by the names the
configuration uses, and the default rig."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import _q5_renderer as q5

LIGHT_TYPES = {"hemi": q5.LIGHT_HEMI, "diffuse": q5.LIGHT_DIFFUSE, "specular": q5.LIGHT_SPECULAR}


@dataclass(frozen=True)
class Light:
    """A light as the renderer reads it (by attribute). `direction` points from the surface
    towards the light and is given relative to the view, so it stays put on screen while the
    model turns. With the identity view, +x is down-right on screen, +z down-left, +y up."""

    type: int
    direction: tuple[float, float, float]
    intensity: float = 1.0
    shadow: bool = False

    def __post_init__(self) -> None:
        # The renderer uses the direction as it is: a longer vector would scale the diffuse
        # term and blow up the specular power. Dividing by the largest component first keeps
        # the squares from overflowing (1e200) or vanishing (1e-200).
        largest = max(abs(c) for c in self.direction)
        if not 0 < largest < math.inf:
            raise ValueError("a light direction must be finite and not zero")
        scaled = [c / largest for c in self.direction]
        length = math.sqrt(sum(c * c for c in scaled))
        x, y, z = (c / length for c in scaled)
        object.__setattr__(self, "direction", (x, y, z))


# Sun from the upper left: tops brightest, left-facing sides half lit, right-facing sides in
# shade, shadows falling to the right. The sky light fills what the sun misses, and light
# bounced off the ground keeps surfaces facing down from going black: dark colours of the
# general region would otherwise end on its darkest entry, a dark red.
SUN = (-1.0, 1.4, 0.5)
DEFAULT_LIGHTS = (
    Light(q5.LIGHT_HEMI, (0.0, 1.0, 0.0), 0.5),
    Light(q5.LIGHT_HEMI, (0.0, -1.0, 0.0), 0.3),
    Light(q5.LIGHT_DIFFUSE, SUN, 0.8, shadow=True),
    Light(q5.LIGHT_SPECULAR, SUN, 0.6, shadow=True),
)


def unlit_light(lights: Sequence[Light]) -> float:
    """The light a surface without a normal receives from a rig: each hemisphere light gives
    half its intensity (its term is (n·l + 1) / 2 · intensity), other lights nothing."""
    return sum(0.5 * light.intensity for light in lights if light.type == q5.LIGHT_HEMI)
