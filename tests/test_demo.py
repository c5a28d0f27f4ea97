"""The built-in demo: it renders, and each effect it is meant to show is really in it."""

import dataclasses
import json

import numpy as np
import pytest
from PIL import Image

import _q5_renderer as q5
from harbane_q5 import DEFAULT_LIGHTS, Renderer, RenderSettings
from harbane_q5.front import cli
from harbane_q5.front.demo import WINDMILL_FRAMES, demo_config, demo_model
from harbane_q5.render.renderer import DITHER_MODES

REMAP_RAMP = range(243, 255)  # colour region 1


def test_demo_command_renders_each_dither_mode(tmp_path, capsys):
    out = tmp_path / "demo"
    assert cli.main(["demo", "-o", str(out), "--upt", "1", "--views", "2"]) == 0
    captured = capsys.readouterr()
    sheets = [out / mode / "demo_sheet.png" for mode in DITHER_MODES]
    windmill = out / "windmill" / "windmill_sheet.png"
    assert captured.out.splitlines() == [str(s) for s in [*sheets, windmill]]
    assert captured.err == "harbane-q5: 5 models: 5 rendered, 0 failed, 0 skipped (up to date)\n"
    images = {}
    for mode, sheet in zip(DITHER_MODES, sheets, strict=True):
        with Image.open(sheet) as image:
            assert image.mode == "RGB"
        manifest = json.loads((sheet.parent / "sprites.json").read_text())
        assert manifest["dither"] == mode and manifest["model"] == "demo"
        assert [s["file"] for s in manifest["sprites"]] == ["demo_0.png", "demo_1.png"]
        with Image.open(sheet.parent / "demo_0.png") as image:
            assert image.mode == "P" and image.info["transparency"] == 0
            images[mode] = np.asarray(image)
    # The dither modes differ from one another on the same scene.
    assert len({a.tobytes() for a in images.values()}) == len(DITHER_MODES)


def test_the_windmills_sails_turn_frame_by_frame(tmp_path, capsys):
    out = tmp_path / "demo"
    assert cli.main(["demo", "-o", str(out), "--upt", "1", "--views", "2", "--dither",
                     "none", "-q"]) == 0
    manifest = json.loads((out / "windmill" / "sprites.json").read_text())
    sprites = manifest["sprites"]
    assert [(s["animation"], s["view"], s["frame"]) for s in sprites] == [
        ("turn", view, frame) for view in range(2) for frame in range(WINDMILL_FRAMES)]
    frames = []
    for entry in sprites[:WINDMILL_FRAMES]:
        with Image.open(out / "windmill" / entry["file"]) as image:
            frames.append(np.asarray(image))
    # Every frame differs from the one before it; the tower stands still under the sails, so
    # the sprites keep their feet: the lowest row and its offset stay.
    assert all(a.shape != b.shape or (a != b).any()
               for a, b in zip(frames, frames[1:], strict=False))
    bottoms = {(s["y_offset"] + s["height"]) for s in sprites[:WINDMILL_FRAMES]}
    assert len(bottoms) == 1


def configured_demo():
    model = demo_model()
    demo_config().apply(model)
    return model


def render(model, lights=DEFAULT_LIGHTS):
    renderer = Renderer(RenderSettings(upt=1.0, lights=lights))
    return renderer.render(model, [0.0])[0]["pixels"]


def mean_brightness(pixels):
    rgb = q5.palette_rgb().astype(np.float64)
    luma = rgb @ np.array([0.299, 0.587, 0.114])
    covered = pixels != 0
    return luma[pixels[covered]].mean()


def without(model, change):
    """A copy of the model with every material changed by `change`."""
    copy = dataclasses.replace(model)
    copy.materials = [change(dataclasses.replace(m)) for m in model.materials]
    return copy


def test_scene_has_a_texture_a_remappable_colour_and_an_outline():
    materials = {m.name: m for m in configured_demo().materials}
    texture = materials["flagstones"].texture
    assert texture.dtype == np.float32 and texture.ndim == 3 and texture.shape[2] == 3
    assert texture.std() > 0.01
    crate = materials["crate"]
    assert crate.flags & q5.MATERIAL_IS_REMAPPABLE and crate.region == 1
    assert materials["ball"].flags & q5.MATERIAL_BACKGROUND_AA


def test_remappable_crate_is_drawn_with_the_recolour_ramp():
    model = configured_demo()
    pixels = render(model)
    assert np.isin(pixels, REMAP_RAMP).sum() > 50
    hidden = without(model, lambda m: dataclasses.replace(m, region=255) if m.name == "crate"
                     else m)
    assert not np.isin(render(hidden), REMAP_RAMP).any()


def unshadowed(lights):
    return tuple(dataclasses.replace(light, shadow=False) for light in lights)


def no_ao(material):
    material.flags |= q5.MATERIAL_NO_AO
    return material


def flat_texture(material):
    if material.texture is not None:
        material.color = tuple(material.texture.reshape(-1, 3).mean(axis=0))
        material.texture = None
    return material


def no_outline(material):
    material.flags &= ~(q5.MATERIAL_BACKGROUND_AA | q5.MATERIAL_BACKGROUND_AA_DARK)
    return material


@pytest.mark.parametrize(
    "effect, take_away",
    [
        ("shadows", lambda model: (model, unshadowed(DEFAULT_LIGHTS))),
        ("ambient occlusion", lambda model: (without(model, no_ao), DEFAULT_LIGHTS)),
        ("anti-aliased outline", lambda model: (without(model, no_outline), DEFAULT_LIGHTS)),
    ],
)
def test_darkening_effects_show(effect, take_away):
    model = configured_demo()
    with_effect = render(model)
    plain_model, lights = take_away(model)
    plain = render(plain_model, lights)
    assert mean_brightness(with_effect) < mean_brightness(plain) - 1.0, effect


def test_texture_shows():
    # Replacing the flagstones by their average colour changes a good part of the floor.
    model = configured_demo()
    textured = render(model)
    flat = render(without(model, flat_texture))
    assert textured.shape == flat.shape
    assert (textured != flat).sum() > 0.1 * (textured != 0).sum()
