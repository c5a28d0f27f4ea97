"""Sizes foreseen from a model's bounds before rendering: models too large refused with a
suggestion, --size choosing the units per tile, tiny sprites warned of; and contact sheets of
many views laid out about square."""

import numpy as np
import pytest
from model_files import cube, obj, render_views, run, unit_cube, write

import _q5_renderer as q5
from harbane_q5 import ModelError, Renderer, load_model
from harbane_q5.render.sizing import SPRITE_LIMIT, check_sizes
from harbane_q5.sprites.images import draw_sheet, sheet_pages


class TestScale:
    def test_a_model_in_millimetres_is_refused_before_rendering(self, tmp_path, capsys,
                                                                monkeypatch):
        model = unit_cube(tmp_path, size=141.0)
        monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
        assert run("render", model, "-o", tmp_path / "out", "--views", 4) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1
        assert f"over the {SPRITE_LIMIT} px bound; --upt " in err and "--allow-large" in err
        # The suggested units per tile make a sprite of a typical size.
        upt = float(err.split("; --upt ")[1].split()[0])
        assert 100 < max(check_sizes(load_model(model), [0, 90, 180, 270], upt).largest_view) < 400

    def test_allow_large_lifts_the_bound_but_not_the_modules_limit(self, tmp_path):
        model = load_model(unit_cube(tmp_path))
        assert max(check_sizes(model, [0], 0.03, allow_large=True).largest_view) > SPRITE_LIMIT
        with pytest.raises(ModelError, match=f"over the {SPRITE_LIMIT} px bound"):
            check_sizes(model, [0], 0.03)
        with pytest.raises(ModelError, match="over the 16384 px limit"):
            check_sizes(model, [0], 0.003, allow_large=True)

    @pytest.mark.parametrize("pixels", [24, 61])
    def test_size_picks_the_units_per_tile(self, tmp_path, pixels):
        # A long bar: its longest view is the one looking across it.
        vertices, quads = cube((0, 0, 0), (3.0, 0.4, 0.4))
        model = write(tmp_path / "m" / "bar.obj", obj(vertices, quads))
        sprites = render_views(model, tmp_path, "--size", pixels, views=4)
        longest = max(max(e["width"], e["height"]) for e, _ in sprites)
        assert abs(longest - pixels) <= 1

    def test_a_tiny_sprite_is_a_warning_with_a_suggestion(self, tmp_path, capsys):
        model = unit_cube(tmp_path, size=0.001)
        assert run("render", model, "-o", tmp_path / "out", "--views", 1) == 0
        err = capsys.readouterr().err
        assert err.startswith(f"harbane-q5: warning: {model}: the sprite would be only ")
        assert "--upt 0.00" in err and err.count("\n") == 1

@pytest.mark.parametrize("count, size", [(4, (40, 30)), (360, (40, 30)), (12, (120, 20))])
def test_a_contact_sheet_of_many_views_is_about_square(count, size):
    width, height = size
    results = [dict(width=width, height=height, pixels=np.full((height, width), 20, np.uint8))
               for _ in range(count)]
    [layout], _ = sheet_pages(results)
    sheet = draw_sheet(results, layout, scale=1)
    assert 0.5 < sheet.width / sheet.height < 2
    # Every view is on it: count the cells by their top left corners.
    pixels = np.asarray(sheet)
    ink = (pixels == q5.palette_rgb()[20]).all(axis=-1)
    corners = ink[1:, 1:] & ~ink[:-1, 1:] & ~ink[1:, :-1]
    assert corners.sum() == count
