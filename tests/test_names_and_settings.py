"""Settings are checked where they are made, by the library as by the command line, and no
sprite or page is lost to a name: zoom levels that would share file names and models whose
folder would take the preview page's place are refused before anything renders."""

import dataclasses
import math

import pytest
from model_files import run, unit_cube

from harbane_q5 import (
    Job,
    ModelFiles,
    RenderSettings,
    SpriteSettings,
    UsageError,
    load_model_files,
    render_batch,
    view_matrix,
)
from harbane_q5.sprites.footprint import Footprint

BAD_SETTINGS = [
    ("views", dict(views=0)),
    ("views", dict(views=361)),
    ("views", dict(views=4.0)),
    ("views", dict(views=True)),
    ("upt", dict(upt=-1)),
    ("upt", dict(upt=0)),
    ("upt", dict(upt=math.nan)),
    ("upt", dict(upt=math.inf)),
    ("upt", dict(upt="1")),
    ("upt", dict(upt=10**400)),
    ("size", dict(size=-5)),
    ("size", dict(size=0)),
    ("size", dict(size=16385)),
    ("dither", dict(dither="x")),
    ("stability", dict(stability=math.nan)),
    ("stability", dict(stability=-1)),
    ("silhouette", dict(silhouette="yes")),
    ("up", dict(up="x")),
    ("config", dict(config=None)),
    ("max_triangles", dict(max_triangles=0)),
    ("zooms", dict(zooms=(-1,))),
    ("zooms", dict(zooms=(0,))),
    ("zooms", dict(zooms=(1, math.nan))),
    ("zooms", dict(zooms=2)),
    ("zooms", dict(zooms=(2, 2.0))),
    ("zooms", dict(zooms=(2, 2.0000001))),
    ("footprint", dict(views=3, footprint=Footprint(2, 2))),
    ("footprint", dict(footprint="2x2")),
    ("footprint", dict(footprint=Footprint(65, 1))),
    ("atlas_size", dict(atlas=True, atlas_size=0)),
    ("exports", dict(atlas=True, exports=("x",))),
    ("exports", dict(exports=("godot",))),
    ("animations", dict(animations=("walk", 1))),
    ("frames", dict(animations=("walk",), frames=0)),
    ("frames", dict(animations=("walk",), frames=1001)),
    ("frames", dict(animations=("walk",), frames=3, fps=10.0)),
    ("frames", dict(animations=("walk",), sequence=True, frames=3)),
    ("fps", dict(animations=("walk",), fps=0.0)),
    ("fps", dict(animations=("walk",), fps=math.inf)),
    ("fps", dict(animations=("walk",), fps=1e20)),
]


@pytest.mark.parametrize(("field", "settings"), BAD_SETTINGS,
                         ids=[f"{field}:{settings}"[:60] for field, settings in BAD_SETTINGS])
def test_bad_settings_are_one_line_usage_errors_naming_the_field(field, settings):
    with pytest.raises(UsageError) as raised:
        SpriteSettings(**settings)
    message = str(raised.value)
    assert message.startswith(f"{field}: ") and "\n" not in message and len(message) < 200


@pytest.mark.parametrize("settings", [
    dict(views=360, size=16384, stability=0.0, zooms=(1, 2.5, 2.00001)),
    dict(views=4, footprint=Footprint(3, 2), atlas=True, exports=("godot", "aseprite")),
    dict(animations=("all",), fps=1e-3),
])
def test_settings_at_the_bounds_are_accepted(settings):
    made = SpriteSettings(**settings)
    assert all(getattr(made, name) == value for name, value in settings.items())


@pytest.mark.parametrize(("field", "make"), [
    ("upt", lambda: RenderSettings(upt=-1)),
    ("upt", lambda: RenderSettings(upt=math.nan)),
    ("dither", lambda: RenderSettings(dither="x")),
    ("stability", lambda: RenderSettings(stability=math.inf)),
    ("silhouette", lambda: RenderSettings(silhouette=1)),
    ("lights", lambda: RenderSettings(lights=[None])),
    ("degrees", lambda: view_matrix(math.nan)),
    ("degrees", lambda: view_matrix("90")),
    ("up", lambda: load_model_files(ModelFiles("m.obj", b""), up="q")),
    ("max_triangles", lambda: load_model_files(ModelFiles("m.obj", b""), max_triangles=-1)),
], ids=lambda case: case if isinstance(case, str) else "")
def test_the_other_entry_points_check_their_settings_too(field, make):
    with pytest.raises(UsageError) as raised:
        make()
    message = str(raised.value)
    assert message.startswith(f"{field}: ") and "\n" not in message


def test_settings_changed_with_replace_are_checked_again():
    with pytest.raises(UsageError, match="^dither: "):
        dataclasses.replace(SpriteSettings(), dither="all")


@pytest.mark.parametrize(("options", "message"), [
    (["--zoom", "2,2.0000001"], "--zoom: zoom levels 2 and 2.0000001 would both name sprites _z2"),
    (["--views", "3", "--footprint", "2x2"], "--footprint: a footprint needs views a quarter"),
])
def test_the_command_refuses_settings_in_one_line_naming_the_option(tmp_path, capsys, options,
                                                                     message):
    model = unit_cube(tmp_path, name="tet")
    try:
        code = run("render", model, "-o", tmp_path / "out", "-q", *options)
    except SystemExit as stopped:  # argparse's own errors
        code = stopped.code
    err = capsys.readouterr().err
    assert code == 2 and message in err and not (tmp_path / "out").exists()
    assert len(err.splitlines()) == 1 or err.startswith("usage:")


@pytest.mark.parametrize("quiet", [[], ["-q"]])
def test_a_model_in_the_preview_pages_place_is_refused_before_anything_renders(
        tmp_path, capsys, quiet):
    page_model = unit_cube(tmp_path, name="index.html")
    other = unit_cube(tmp_path, name="tet")
    out = tmp_path / "out"
    assert run("render", other, page_model, "-o", out, "--views", "1", *quiet) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "index.html.obj" in err and str(out / "index.html") in err
    assert not out.exists()
    with pytest.raises(UsageError, match="preview page"):
        render_batch([Job.of_file(page_model, SpriteSettings(views=1))], out)
    assert not out.exists()


def test_the_page_is_written_beside_models_named_like_it(tmp_path, capsys):
    models = [unit_cube(tmp_path, name=name) for name in ("index", "index.htm", "tet")]
    out = tmp_path / "out"
    assert run("render", *models, "-o", out, "--views", "1", "-q") == 0
    assert capsys.readouterr().err == ""
    assert (out / "index.html").is_file()
    assert {"index", "index.htm", "tet"} <= {entry.name for entry in out.iterdir()}


def test_every_name_the_page_writes_is_one_no_model_can_take(tmp_path):
    from harbane_q5.batch.jobs import PAGE_NAMES
    from harbane_q5.files import output_name_problem

    out = tmp_path / "out"
    assert run("render", unit_cube(tmp_path, name="tet"), "-o", out, "--views", "1", "-q") == 0
    written = {entry.name for entry in out.iterdir()} - {"tet"}
    assert written and all(name in PAGE_NAMES or output_name_problem(name) is not None
                           for name in written)
