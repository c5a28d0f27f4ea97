"""How the default colour choices treat dark surfaces: prints figures, asserts nothing.

For the demo scene and a dark scene like real assets (black rubber, dark asphalt, dark green
paint, dark wood, navy), rendered in four views, the number of pixels that the grey region for
grey surfaces, the lightening of dark colours and the bounce light of the default rig change,
and the number of pixels drawn with a red palette entry (hue within 15 degrees of red,
saturation over one half) although no surface is red, with the earlier choices (every surface
in the general region, no bounce light) and with the current ones.

Usage: dark_pixels.py   (make bench-dark)
"""

import colorsys
import dataclasses

import numpy as np

import _q5_renderer as q5
from harbane_q5 import DEFAULT_LIGHTS, Renderer, RenderSettings
from harbane_q5.colors import srgb_to_linear
from harbane_q5.front.demo import box, demo_config, demo_model, sphere
from harbane_q5.model import Material, merge
from harbane_q5.palette import GENERAL_REGION

ANGLES = [0.0, 90.0, 180.0, 270.0]
UPT = 0.5
# The default rig without the light bounced off the ground.
EARLIER_LIGHTS = tuple(light for light in DEFAULT_LIGHTS if light.direction[1] >= 0)


def red_hued() -> list[int]:
    found = []
    for index, rgb in enumerate(q5.palette_rgb()):
        hue, saturation, _ = colorsys.rgb_to_hsv(*(rgb / 255))
        if saturation > 0.5 and min(hue, 1 - hue) < 15 / 360:
            found.append(index)
    return found


def linear(*srgb: int) -> tuple[float, float, float]:
    r, g, b = (float(c) for c in srgb_to_linear(srgb))
    return r, g, b


def dark_scene():
    materials = [Material("asphalt", color=linear(40, 40, 42)),
                 Material("rubber", color=linear(13, 13, 13)),
                 Material("paint", color=linear(20, 60, 30)),
                 Material("wood", color=linear(70, 45, 25)),
                 Material("navy", color=linear(20, 25, 60))]
    return merge("dark", [
        box((-0.5, -0.05, -0.5), (0.5, 0.0, 0.5), 0),
        box((-0.3, 0.0, -0.3), (0.1, 0.3, 0.1), 2),
        sphere((0.25, 0.12, 0.25), 0.12, 1),
        box((-0.45, 0.0, 0.15), (-0.1, 0.15, 0.45), 3),
        box((0.15, 0.0, -0.45), (0.45, 0.2, -0.15), 4),
    ], materials)


def configured_demo():
    model = demo_model()
    demo_config().apply(model)
    return model


def render(model, lights, earlier_regions, dither):
    if earlier_regions:
        model = dataclasses.replace(model, materials=[
            dataclasses.replace(m, region=GENERAL_REGION if m.region is None else m.region)
            for m in model.materials])
    renderer = Renderer(RenderSettings(upt=UPT, dither=dither, lights=lights))
    return [result["pixels"] for result in renderer.render(model, ANGLES)]


def main() -> None:
    red = red_hued()
    print(f"{len(ANGLES)} views at --upt {UPT}; red palette entries: {len(red)}")
    for name, make in (("demo scene", configured_demo), ("dark scene", dark_scene)):
        for dither in ("none", "floyd-steinberg"):
            model = make()
            before = render(model, EARLIER_LIGHTS, True, dither)
            after = render(model, DEFAULT_LIGHTS, False, dither)
            covered = sum(int((p != 0).sum()) for p in after)
            changed = sum(int((a != b).sum()) for a, b in zip(before, after, strict=True))
            red_before = sum(int(np.isin(p, red).sum()) for p in before)
            red_after = sum(int(np.isin(p, red).sum()) for p in after)
            print(f"{name:10} {dither:15} covered {covered:6}  changed {changed:6} "
                  f"({100 * changed / covered:4.1f}%)  red {red_before:5} -> {red_after:5}")


if __name__ == "__main__":
    main()
