"""The colours a surface shows decide its colour region (a red lamp on a black base stays red),
and the colours the palette cannot show are reported: in the manifest's `palette_gaps`, and
as one note line when they cover much of the model."""

import colorsys
import json

import numpy as np
import pytest
from model_files import (
    FULL_UVS,
    QUAD_FACES,
    UPRIGHT,
    gltf,
    obj,
    png,
    run,
    sprites,
    textured,
    write,
)

import _q5_renderer as q5
from harbane_q5 import load_model
from harbane_q5.batch.jobs import Task, render_task
from harbane_q5.batch.results import checked_sprite_set
from harbane_q5.colors import srgb_to_linear
from harbane_q5.errors import ModelError
from harbane_q5.palette import (
    GAP_DELTA_E,
    GAP_NOTE_SHARE,
    GENERAL_REGION,
    GREY_REGION,
    REGION_ENTRIES,
    nearest_entries,
)
from harbane_q5.sprites.settings import SpriteSettings

PALETTE = q5.palette_rgb().astype(np.int64)
MINT, MAGENTA, BLACK = (97, 203, 139), (255, 0, 255), (0, 0, 0)
# General-region entries far apart: a texture of them has nothing the palette cannot show.
SHOWN = [tuple(int(c) for c in PALETTE[i]) for i in REGION_ENTRIES[GENERAL_REGION][::40]]


def quad(tmp_path, name="quad.gltf", colors=None, image=None, glow=None, **material):
    """An upright unit quad, textured with `image` (an sRGB array) when given, and with an
    emissive texture `glow` after it."""
    primitive = dict(positions=UPRIGHT, indices=QUAD_FACES, uvs=FULL_UVS, material=0)
    if colors is not None:
        primitive["colors"] = np.tile(np.asarray(colors, np.float32), (4, 1))
    if image is not None:
        material.setdefault("pbrMetallicRoughness", textured())
    if glow is not None:
        material["emissiveTexture"] = dict(index=1)
    images = [png(i) for i in (image, glow) if i is not None]
    return write(tmp_path / name, gltf([primitive], [material], images))


def stripes(*colors, width=4, rows=8):
    """An image of vertical stripes, `width` texels each, of the given sRGB colours."""
    return np.concatenate([np.tile(np.array(c, np.uint8), (rows, width, 1)) for c in colors],
                          axis=1)


def drawn_hue(sprite_set):
    """The hue (degrees) and saturation of the mean colour of the drawn pixels."""
    pixels = np.concatenate([PALETTE[image[image != 0]] for image in sprite_set.images])
    hue, saturation, _ = colorsys.rgb_to_hsv(*pixels.mean(axis=0) / 255)
    return hue * 360, saturation


def hue_distance(a, b):
    return min(abs(a - b), 360 - abs(a - b))


BLACK_BASE = dict(baseColorFactor=[0, 0, 0, 1])


class TestGlowingSurfaces:
    @pytest.mark.parametrize("material, hue", [
        (dict(pbrMetallicRoughness=BLACK_BASE, emissiveFactor=[1, 0, 0]), 0),
        (dict(pbrMetallicRoughness=BLACK_BASE, emissiveFactor=[0, 0.6, 0]), 120),
        (dict(emissiveFactor=[0, 0.6, 0], image=stripes(BLACK, BLACK)), 120),
        (dict(emissiveFactor=[1, 0, 0], image=stripes(BLACK, BLACK),
              glow=stripes((255, 255, 255), (200, 200, 200))), 0),
    ], ids=["red lamp", "green lamp", "green screen on a black texture",
            "red emissive texture on a black texture"])
    def test_a_glow_on_a_dark_base_keeps_its_hue(self, tmp_path, material, hue):
        drawn, saturation = drawn_hue(sprites(quad(tmp_path, **material), views=1, upt=0.1))
        assert hue_distance(drawn, hue) < 20 and saturation > 0.5

    def test_a_black_surface_that_does_not_glow_is_drawn_from_the_greys(self, tmp_path):
        model = load_model(quad(tmp_path, pbrMetallicRoughness=BLACK_BASE))
        assert [m.module_region() for m in model.materials] == [GREY_REGION]
        drawn = np.concatenate([image[image != 0] for image in sprites(model, views=1).images])
        assert set(drawn.tolist()) <= set(REGION_ENTRIES[GREY_REGION])


def gaps_of(path):
    return sprites(path, views=1, upt=0.5).manifest["palette_gaps"]


def by_color(gaps):
    return {tuple(gap["color"]): gap for gap in gaps}


class TestPaletteGaps:
    @pytest.mark.parametrize("source", ["texture", "material colour", "vertex colours"])
    def test_colours_the_palette_cannot_show_are_named_with_their_share(self, tmp_path,
                                                                        source):
        if source == "texture":
            path = quad(tmp_path, image=stripes(MINT, MAGENTA, *[SHOWN[0]] * 2))
            expected = {MINT: 0.25, MAGENTA: 0.25}
        else:
            linear = [float(c) for c in srgb_to_linear(MAGENTA)]
            path = (quad(tmp_path, colors=linear) if source == "vertex colours" else
                    quad(tmp_path, pbrMetallicRoughness=dict(baseColorFactor=[*linear, 1])))
            expected = {MAGENTA: 1.0}
        gaps = by_color(gaps_of(path))
        assert sorted(gaps) == sorted(expected)
        for color, share in expected.items():
            gap = gaps[color]
            assert gap["share"] == pytest.approx(share, abs=0.02)
            index = int(nearest_entries(srgb_to_linear(color), GENERAL_REGION))
            assert gap["index"] == index and gap["becomes"] == PALETTE[index].tolist()
            assert gap["delta_e"] > GAP_DELTA_E

    def test_the_largest_gap_comes_first(self, tmp_path):
        gaps = gaps_of(quad(tmp_path, image=stripes(MINT, MAGENTA, MAGENTA, SHOWN[0])))
        assert [tuple(gap["color"]) for gap in gaps] == [MAGENTA, MINT]

    @pytest.mark.parametrize("image", [stripes(*SHOWN), stripes((128, 128, 128), BLACK)],
                             ids=["palette colours", "greys"])
    def test_colours_the_palette_shows_are_no_gaps(self, tmp_path, image):
        assert gaps_of(quad(tmp_path, image=image)) == []

    @pytest.mark.parametrize("bad", [np.nan, np.inf, 1e30])
    def test_texture_coordinates_beyond_numbers_are_sampled_at_a_corner(self, tmp_path, bad):
        uvs = np.array([[0, 1], [bad, 1], [1, 0], [0, 0]], np.float32)
        path = write(tmp_path / "bad.gltf", gltf(
            [dict(positions=UPRIGHT, indices=QUAD_FACES, uvs=uvs, material=0)],
            [dict(pbrMetallicRoughness=textured())], [png(stripes(MAGENTA, SHOWN[0]))]))
        assert all(0 <= gap["share"] <= 1 for gap in gaps_of(path))

    def test_a_model_without_colours_has_none(self, tmp_path):
        box = write(tmp_path / "box.obj", obj(UPRIGHT, [[1, 2, 3], [1, 3, 4]]))
        assert gaps_of(box) == []

    def test_a_worker_cannot_send_gaps_that_are_no_gaps(self, tmp_path):
        model = load_model(quad(tmp_path, image=stripes(MINT)))
        task = Task(0, "quad", "quad.gltf", SpriteSettings(views=1, upt=0.5), model)
        good = render_task(task)
        assert checked_sprite_set(good, task).manifest["palette_gaps"] == good.palette_gaps
        for field, value in [("share", 1.5), ("color", [0, 0, 256]), ("index", "3"),
                             ("delta_e", float("nan"))]:
            bad = render_task(task)
            bad.palette_gaps[0][field] = value
            with pytest.raises(ModelError, match=f"palette_gaps\\[0\\]\\['{field}'\\]"):
                checked_sprite_set(bad, task)


class TestNote:
    # Magenta on 1 of 32 columns (3%, below GAP_NOTE_SHARE) or 8 of them (25%).
    @pytest.mark.parametrize("columns", [1, 8])
    def test_a_note_above_the_share_only_and_none_when_quiet(self, tmp_path, capsys,
                                                             columns):
        image = stripes(*[MAGENTA] * columns, *[SHOWN[0]] * (32 - columns), width=1)
        path = quad(tmp_path, name="lamp.gltf", image=image)
        out = tmp_path / "out"
        assert run("render", path, "-o", out, "--upt", "0.5", "--views", "1") == 0
        notes = [line for line in capsys.readouterr().err.splitlines() if "palette" in line]
        gap = json.loads((out / "lamp" / "sprites.json").read_text())["palette_gaps"][0]
        assert gap["share"] == pytest.approx(columns / 32, abs=0.01)
        if gap["share"] <= GAP_NOTE_SHARE:
            assert notes == []
        else:
            becomes = ",".join(map(str, gap["becomes"]))
            assert notes == [f"harbane-q5: note: {path}: 25% of its surface has colours the "
                             f"palette cannot show: (255,0,255) becomes ({becomes}); see the "
                             "user guide's colour regions"]
        assert run("render", path, "-o", out, "--upt", "0.5", "--views", "1", "--force",
                   "-q") == 0
        assert capsys.readouterr().err == ""
