"""The `harbane-q5 render` command, end to end, on tiny models written by the tests."""

import json
import math
import os
import subprocess
import sys
import tomllib
import types
from pathlib import Path

import numpy as np
import pytest
from model_files import unit_cube
from PIL import Image

import _q5_renderer as q5
from harbane_q5 import DEFAULT_LIGHTS, Renderer, load_model
from harbane_q5.batch import jobs as batch
from harbane_q5.batch import output_folder
from harbane_q5.config import load_config
from harbane_q5.front import cli
from harbane_q5.sprites.images import sprite_image

# Large enough units per tile that a unit box is a few dozen pixels: renders stay quick.
UPT = "3"

BOX_OBJ = """\
mtllib box.mtl
v -0.5 0 -0.5
v 0.5 0 -0.5
v 0.5 0 0.5
v -0.5 0 0.5
v -0.5 1 -0.5
v 0.5 1 -0.5
v 0.5 1 0.5
v -0.5 1 0.5
usemtl body
f 1 2 3
f 1 3 4
f 5 8 7
f 5 7 6
f 1 5 6
f 1 6 2
f 2 6 7
f 2 7 3
usemtl lid
f 3 7 8
f 3 8 4
f 4 8 5
f 4 5 1
"""


def shifted(obj_text, dx):
    """OBJ text with every vertex moved dx along x."""
    def move(line):
        if not line.startswith("v "):
            return line
        x, y, z = (float(c) for c in line.split()[1:])
        return f"v {x + dx!r} {y!r} {z!r}"
    return "\n".join(move(line) for line in obj_text.splitlines()) + "\n"


@pytest.fixture
def box(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    (folder / "box.mtl").write_text("newmtl body\nKd 0.8 0.3 0.2\nnewmtl lid\nKd 0.2 0.5 0.8\n")
    (folder / "box.obj").write_text(BOX_OBJ)
    return folder / "box.obj"


def run(*args):
    """main() in this process, with its exit code."""
    return cli.main([str(a) for a in args])


def files_under(folder):
    """Every path under `folder`; the preview page's data folder stands for the scripts in it,
    which are named by digests."""
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                  if p.parent.name != ".preview") if folder.exists() else []


def rotation(degrees):
    a = math.radians(degrees)
    return np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]],
                    np.float32)


# The module's projection mirrors; the tool hands it models mirrored in the plane x = -z,
# which maps (x, y, z) to (-z, y, -x), with the winding reversed and the turns reversed.
MIRROR = np.array([[0, 0, -1], [0, 1, 0], [-1, 0, 0]], np.float32)


def render_with_module(model_path, views, dither=q5.DITHER_NONE, stability=0.0,
                       silhouette=False, upt=float(UPT)):
    """What the module itself returns for the model, without the command in between."""
    model = load_model(model_path)
    lights = [types.SimpleNamespace(type=light.type, shadow=light.shadow,
                                    intensity=light.intensity,
                                    direction=MIRROR @ np.array(light.direction))
              for light in DEFAULT_LIGHTS]
    context = q5.Context(lights, dither, stability, upt)
    context.begin_render()
    context.add_mesh(model.vertices @ MIRROR, model.normals @ MIRROR, model.uvs,
                     model.faces[:, ::-1], model.face_materials,
                     [m.to_dict() for m in model.materials], np.eye(3), np.zeros(3))
    context.finalize_render()
    method = context.render_silhouette if silhouette else context.render_view
    results = [method(rotation(-360.0 * i / views)) for i in range(views)]
    context.end_render()
    return results


class TestOutput:
    @pytest.mark.parametrize(
        "options, dither, stability, silhouette",
        [
            ([], q5.DITHER_NONE, 0.0, False),
            (["--dither", "floyd-steinberg"], q5.DITHER_FLOYD_STEINBERG, 0.0, False),
            (["--dither", "bayer", "--stability", "8"], q5.DITHER_BAYER, 8.0, False),
            (["--dither", "blue-noise"], q5.DITHER_BLUE_NOISE, 0.0, False),
            (["--silhouette"], q5.DITHER_NONE, 0.0, True),
        ],
    )
    def test_sprites_and_manifest_match_the_module(self, box, tmp_path, options, dither,
                                                  stability, silhouette):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 3, "-q", *options) == 0
        manifest = json.loads((out / "box" / "sprites.json").read_text())
        expected = render_with_module(box, 3, dither, stability, silhouette)

        assert [s["view"] for s in manifest["sprites"]] == [0, 1, 2]
        assert [s["angle"] for s in manifest["sprites"]] == [0.0, 120.0, 240.0]
        for entry, result in zip(manifest["sprites"], expected, strict=True):
            for key in ("width", "height", "x_offset", "y_offset"):
                assert entry[key] == result[key], key
            with Image.open(out / "box" / entry["file"]) as image:
                assert image.size == (result["width"], result["height"])
                assert np.array_equal(np.asarray(image), result["pixels"])

    def test_png_is_palette_mode_with_the_full_palette_and_index_0_transparent(self, box,
                                                                               tmp_path):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 2, "-q") == 0
        pngs = sorted((out / "box").glob("box_*[0-9].png"))
        assert [p.name for p in pngs] == ["box_0.png", "box_1.png"]
        for png in pngs:
            with Image.open(png) as image:
                assert image.mode == "P"
                palette = image.getpalette()
                assert len(palette) == 768
                assert bytes(palette) == q5.palette_rgb().tobytes()
                assert image.info["transparency"] == 0
                pixels = np.asarray(image)
                # Both transparent background and coloured pixels are there.
                assert (pixels == 0).any() and (pixels != 0).any()

    def test_contact_sheet_shows_every_view_enlarged_on_a_neutral_background(self, box,
                                                                             tmp_path):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 4, "-q") == 0
        manifest = json.loads((out / "box" / "sprites.json").read_text())
        widest = max(s["width"] for s in manifest["sprites"])
        with Image.open(out / "box" / manifest["contact_sheet"]) as sheet:
            assert sheet.mode == "RGB"
            # Side by side and enlarged: wider than four sprites at their own size.
            assert sheet.width >= 2 * 4 * widest
            corner = sheet.getpixel((0, 0))
            assert corner[0] == corner[1] == corner[2]
            colours = {c for _, c in sheet.getcolors(1 << 20)}
        palette = {tuple(c) for c in q5.palette_rgb()}
        # Apart from the grey background, only palette colours appear.
        assert len(colours - palette) <= 2

    def test_views_option_sets_the_number_of_sprites(self, box, tmp_path):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 1, "-q") == 0
        assert files_under(out / "box") == ["box_0.png", "box_sheet.png", "sprites.json"]

    def test_each_model_gets_its_own_folder(self, box, tmp_path):
        other = box.with_name("crate.obj")
        other.write_text(BOX_OBJ)
        out = tmp_path / "out"
        assert run("render", box, other, "-o", out, "--upt", UPT, "--views", 1, "-q") == 0
        assert sorted(p.name for p in out.iterdir()) == [".preview", "box", "crate", "index.html"]
        manifest = json.loads((out / "crate" / "sprites.json").read_text())
        assert manifest["model"] == "crate.obj"
        assert manifest["sprites"][0]["file"] == "crate_0.png"

    def test_contact_sheet_does_not_grow_with_the_distance_from_the_origin(self, tmp_path):
        sizes = []
        for shift in (0, 100):
            model = tmp_path / f"box{shift}.obj"
            model.write_text(shifted(BOX_OBJ, shift))
            out = tmp_path / f"out{shift}"
            assert run("render", model, "-o", out, "--upt", UPT, "-q") == 0
            with Image.open(out / model.stem / f"{model.stem}_sheet.png") as sheet:
                sizes.append(np.array(sheet.size))
        # The views differ by a pixel of rounding at most; laid out by their offsets, the far
        # model's views would lie about 1000 px apart.
        assert (sizes[1] <= sizes[0] * 1.1).all(), sizes

    def test_rendering_again_replaces_the_old_output_whole(self, box, tmp_path):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 4, "-q") == 0
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 2, "-q") == 0
        assert files_under(out) == [".preview", "box", "box/box_0.png", "box/box_1.png",
                                    "box/box_sheet.png", "box/sprites.json", "index.html"]


def not_noted(err):
    """The lines of the console's error stream that are not notes."""
    return [line for line in err.splitlines() if not line.startswith("harbane-q5: note: ")]


class TestConsole:
    def test_prints_the_contact_sheet_path(self, box, tmp_path, capsys):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 2) == 0
        captured = capsys.readouterr()
        assert captured.out.splitlines() == [str(out / "box" / "box_sheet.png")]
        # Two views are done before a progress bar would say anything (the box's colours
        # are noted: the palette cannot show them).
        assert not_noted(captured.err) == []

    def test_progress_bar_on_a_terminal_only_and_quiet_silences_everything(
            self, box, tmp_path, capsys, monkeypatch):
        assert run("render", box, "-o", tmp_path / "a", "--upt", UPT, "--views", 6) == 0
        assert not_noted(capsys.readouterr().err) == []
        monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
        assert run("render", box, "-o", tmp_path / "b", "--upt", UPT, "--views", 6) == 0
        assert "6/6" in capsys.readouterr().err
        assert run("render", box, "-o", tmp_path / "c", "--upt", UPT, "--views", 6,
                   "--quiet") == 0
        assert capsys.readouterr() == ("", "")

    def test_version_is_the_one_pyproject_declares(self, capsys):
        pyproject = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
        with pytest.raises(SystemExit) as exit_info:
            run("--version")
        assert exit_info.value.code == 0
        assert capsys.readouterr().out == f"harbane-q5 {pyproject['project']['version']}\n"

    def test_module_and_console_script_entry_points(self, tmp_path):
        # Both run the same main(); a user error comes out as one line and status 1.
        script = Path(sys.executable).with_name("harbane-q5")
        for command in ([sys.executable, "-m", "harbane_q5"], [str(script)]):
            done = subprocess.run(
                [*command, "render", str(tmp_path / "nothing.obj"), "-o", str(tmp_path / "o")],
                capture_output=True, text=True, timeout=120,
            )
            assert done.returncode == 1, command
            assert done.stderr == f"harbane-q5: error: {tmp_path / 'nothing.obj'}: no such file\n"
            assert done.stdout == ""


def corrupt_glb(folder):
    path = folder / "broken.glb"
    path.write_bytes(b"glTF but not really")
    return path


def unsupported(folder):
    path = folder / "scene.3ds"
    path.write_bytes(b"MM")
    return path


class TestModelErrors:
    @pytest.mark.parametrize(
        "make, upt, message",
        [
            (lambda folder: folder / "missing.obj", UPT, "missing.obj: no such file"),
            (unsupported, UPT, "scene.3ds: unsupported format '.3ds'"),
            (corrupt_glb, UPT, "broken.glb: not a valid glTF binary"),
            (lambda folder: folder / "box.obj", "0.001",
             "over the 16384 px limit at --upt 0.001; use a larger --upt"),
        ],
    )
    def test_one_line_status_1_and_no_output(self, box, tmp_path, capsys, make, upt, message):
        model = make(box.parent)
        out = tmp_path / "out"
        assert run("render", model, "-o", out, "--upt", upt, "--views", 2) == 1
        captured = capsys.readouterr()
        assert captured.err.startswith("harbane-q5: error: ")
        assert message in captured.err
        assert captured.err.count("\n") == 1 and "Traceback" not in captured.err
        assert captured.out == ""
        # The output folder did not exist before, so nothing at all is left.
        assert not out.exists()

    def test_a_failed_model_leaves_the_others_and_existing_output_alone(self, box, tmp_path,
                                                                        capsys):
        out = tmp_path / "out"
        (out / "keep").mkdir(parents=True)
        (out / "keep" / "mine.txt").write_text("user data")
        assert run("render", box.parent / "gone.obj", box, "-o", out, "--upt", UPT,
                   "--views", 1, "-q") == 1
        assert "gone.obj: no such file" in capsys.readouterr().err
        assert files_under(out) == [".preview", "box", "box/box_0.png", "box/box_sheet.png",
                                    "box/sprites.json", "index.html", "keep", "keep/mine.txt"]

    def test_a_renderer_error_is_that_models_one_line_error(self, box, tmp_path, capsys,
                                                            monkeypatch):
        # Whatever the renderer raises for one model, by type and not by its text: that model
        # fails in one line and the next one is still written.
        crate = box.with_name("crate.obj")
        crate.write_text(BOX_OBJ)
        original = q5.Context
        failures = [RuntimeError("Embree error 3: out of memory\nsecond line")]

        class FailingOnce:
            def __init__(self, *args):
                self.inner = original(*args)

            def render_view(self, view):
                if failures:
                    raise failures.pop()
                return self.inner.render_view(view)

            def __getattr__(self, name):
                return getattr(self.inner, name)

        monkeypatch.setattr(q5, "Context", FailingOnce)
        out = tmp_path / "out"
        assert run("render", box, crate, "-o", out, "--upt", UPT, "--views", 1, "-q") == 1
        assert capsys.readouterr().err == (f"harbane-q5: error: {box}: cannot render the view at "
                                           "0 degrees: Embree error 3: out of memory\n")
        assert files_under(out) == [".preview", "crate", "crate/crate_0.png",
                                    "crate/crate_sheet.png", "crate/sprites.json", "index.html"]

    def test_failure_while_writing_leaves_nothing_half_written(self, box, tmp_path, capsys,
                                                               monkeypatch):
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 2, "-q") == 0
        before = {p: p.read_bytes() for p in (out / "box").iterdir()}

        def write_then_fail(folder, images, manifest):
            sprite_image(dict(manifest["sprites"][0], pixels=images[0])).save(
                folder / manifest["sprites"][0]["file"], transparency=0)
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(output_folder, "write_sprites", write_then_fail)
        assert run("render", box, "-o", out, "--upt", UPT, "--views", 4, "-q") == 1
        assert "No space left on device" in capsys.readouterr().err
        # The earlier, complete output is untouched and no staging folder is left over.
        assert {p: p.read_bytes() for p in (out / "box").iterdir()} == before
        assert sorted(p.name for p in out.iterdir()) == [".preview", "box", "index.html"]


# Where a bug of the tool can strike a model: the function that raises and its owner.
STAGES = {
    "reading": (batch, "read_model_files"),
    "loading": (batch, "load_model_files"),
    "rendering": (Renderer, "render"),
    "writing": (output_folder, "write_sprites"),
}
BUG = IndexError("index 7 is out of bounds for axis 0 with size 3")
HINT = "; run with --debug or HARBANE_Q5_DEBUG=1 for the traceback"


def fail_first_call(monkeypatch, stage, error):
    """The stage's function raises `error` the first time it is called: for the first model."""
    owner, name = STAGES[stage]
    original = getattr(owner, name)
    failures = [error]

    def failing(*args, **kwargs):
        if failures:
            raise failures.pop()
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing)


class TestUnexpectedErrors:
    """A bug of the tool, or memory running out, in one model: that model's one line."""

    @pytest.fixture
    def two(self, box):
        crate = box.with_name("crate.obj")
        crate.write_text(BOX_OBJ)
        return box, crate

    @pytest.mark.parametrize("stage", list(STAGES))
    def test_that_model_fails_in_one_line_and_the_next_is_written(self, two, tmp_path, capsys,
                                                                   monkeypatch, stage):
        fail_first_call(monkeypatch, stage, BUG)
        out = tmp_path / "out"
        assert run("render", *two, "-o", out, "--upt", UPT, "--views", 1, "-q") == 1
        assert capsys.readouterr().err == (f"harbane-q5: error: {two[0]}: internal error: "
                                           f"IndexError: {BUG}{HINT}\n")
        assert files_under(out) == [".preview", "crate", "crate/crate_0.png",
                                    "crate/crate_sheet.png", "crate/sprites.json", "index.html"]

    @pytest.mark.parametrize("error, line", [
        (MemoryError("Unable to allocate 3.07 EiB for an array with shape (1000000000, 3)"),
         "out of memory: MemoryError: Unable to allocate 3.07 EiB for an array with shape "
         "(1000000000, 3)"),
        (MemoryError(), "out of memory: MemoryError"),
        (AssertionError("\n\nfirst line\nsecond"), "internal error: AssertionError: first line"),
    ])
    def test_its_type_and_first_line_are_named(self, two, tmp_path, capsys, monkeypatch,
                                               error, line):
        fail_first_call(monkeypatch, "rendering", error)
        assert run("render", *two, "-o", tmp_path / "out", "--upt", UPT, "--views", 1,
                   "-q") == 1
        assert capsys.readouterr().err == f"harbane-q5: error: {two[0]}: {line}{HINT}\n"
        assert (tmp_path / "out" / "crate" / "sprites.json").is_file()

    @pytest.mark.parametrize("switch", ["--debug", "HARBANE_Q5_DEBUG=1"])
    def test_debug_shows_the_traceback_before_the_line(self, two, tmp_path, capsys,
                                                       monkeypatch, switch):
        fail_first_call(monkeypatch, "loading", BUG)
        options = ["--debug"] if switch == "--debug" else []
        if not options:
            monkeypatch.setenv(*switch.split("="))
        assert run("render", *two, "-o", tmp_path / "out", "--upt", UPT, "--views", 1, "-q",
                   *options) == 1
        lines = capsys.readouterr().err.splitlines()
        assert lines[0] == "Traceback (most recent call last):"
        assert "in failing" in "\n".join(lines) and lines[-2] == f"IndexError: {BUG}"
        assert lines[-1] == f"harbane-q5: error: {two[0]}: internal error: IndexError: {BUG}{HINT}"

    @pytest.mark.parametrize("stage", ["loading", "rendering"])
    def test_ctrl_c_still_stops_the_run(self, two, tmp_path, capsys, monkeypatch, stage):
        fail_first_call(monkeypatch, stage, KeyboardInterrupt())
        assert run("render", *two, "-o", tmp_path / "out", "--upt", UPT, "--views", 1) == 130
        assert capsys.readouterr().err == "harbane-q5: interrupted\n"
        assert not (tmp_path / "out").exists()

    def test_an_exit_still_exits(self, two, tmp_path, monkeypatch):
        fail_first_call(monkeypatch, "rendering", SystemExit(3))
        with pytest.raises(SystemExit) as exited:
            run("render", *two, "-o", tmp_path / "out", "--upt", UPT, "--views", 1)
        assert exited.value.code == 3


class TestUsageErrors:
    def test_one_model_given_twice(self, box, tmp_path, capsys):
        assert run("render", box, box, "-o", tmp_path / "out") == 2
        assert "are the same file; give it once" in capsys.readouterr().err
        assert not (tmp_path / "out").exists()

    def test_output_that_is_a_file(self, box, tmp_path, capsys):
        (tmp_path / "out").write_text("")
        assert run("render", box, "-o", tmp_path / "out") == 2
        assert "exists and is not a folder" in capsys.readouterr().err

    @pytest.mark.parametrize("option, value", [("--upt", "0"), ("--upt", "-1"), ("--upt", "x"),
                                               ("--views", "0"), ("--stability", "-2"),
                                               ("--dither", "random")])
    def test_bad_option_values(self, box, tmp_path, capsys, option, value):
        with pytest.raises(SystemExit) as exited:
            run("render", box, "-o", tmp_path / "out", option, value)
        assert exited.value.code == 2
        assert f"argument {option}" in capsys.readouterr().err
        assert not (tmp_path / "out").exists()


def render_with_config(box, folder, text):
    """The one view of `box` rendered with the configuration `text`, as palette indices."""
    folder.mkdir()
    config = folder / "c.toml"
    config.write_text(text)
    assert run("render", box, "-o", folder / "out", "--upt", UPT, "--views", 1, "-q",
               "--config", config) == 0
    with Image.open(folder / "out" / "box" / "box_0.png") as image:
        return np.asarray(image)


CONFIG_ERRORS = [
    ("[materials.body]\nregoin = 1\n", "materials.body.regoin: unknown key"),
    ("[materials.body]\nregion = 9\n", "materials.body.region: expected a colour region"),
    ("[materials.body]\nregion = 1.5\n", "materials.body.region: expected a colour region"),
    ("[materials.body]\nno_ao = 1\n", "materials.body.no_ao: expected true or false"),
    ("[materials.body]\nbackground_aa = \"soft\"\n", "materials.body.background_aa: expected"),
    ("[materials.body]\ncolor = \"red\"\n", "materials.body.color: expected an sRGB colour"),
    ("[materials.body]\nspecular_color = [1, 2]\n", "materials.body.specular_color: expected"),
    ("[materials.body]\nspecular_exponent = 0\n", "specular_exponent: expected a number"),
    ("[materials]\nbody = 3\n", "materials.body: expected a table"),
    ("upt = 2\n", "upt: unknown key"),
    ("[[lights]]\ntype = \"sun\"\ndirection = [0, 1, 0]\n", "lights[0].type: expected one of"),
    ("[[lights]]\ntype = \"hemi\"\n", "lights[0]: missing key 'direction'"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = [0, 0, 0]\n", "lights[0].direction: the dir"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = [0, 1, 0]\nshadows = true\n",
     "lights[0].shadows: unknown key"),
    ("lights = []\n", "lights: needs at least one light"),
    ("[materials.body\n", "not valid TOML"),
    # Numbers and nesting that Python or the TOML reader cannot hold.
    ("[[lights]]\ntype = \"hemi\"\ndirection = [0, 1, 0]\nintensity = " + "9" * 5000,
     "lights[0].intensity: an integer of 5000 digits is too long"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = [0, 1, 0]\nintensity = " + "9" * 400,
     "lights[0].intensity: expected a finite number, got an integer of about 400 digits"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = [" + "9" * 400 + ", 0, 0]",
     "lights[0].direction: expected a finite number"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = " + "[" * 1000 + "]" * 1000,
     "lights[0].direction: arrays or tables nested more than 32 deep"),
    ("[[lights]]\ntype = \"hemi\"\ndirection = " + "[" * 100 + "]" * 100,
     "lights[0].direction: expected three numbers [x, y, z], got [[[[...]]]]"),
    ("[materials.body]\nspecular_exponent = 1e300\n",
     "materials.body.specular_exponent: expected a number of at most 3.4e+38 in size"),
    ("[materials.body]\nregion = " + "1" * 4400,
     "materials.body.region: an integer of 4400 digits is too long"),
]


class TestConfig:
    @pytest.mark.parametrize("text, message", CONFIG_ERRORS)
    def test_bad_config_names_the_key_and_renders_nothing(self, box, tmp_path, capsys, text,
                                                          message):
        config = tmp_path / "c.toml"
        config.write_text(text)
        out = tmp_path / "out"
        assert run("render", box, "-o", out, "--config", config) == 2
        err = capsys.readouterr().err
        assert err.startswith(f"harbane-q5: error: {config}: ")
        assert message in err and err.count("\n") == 1
        assert not out.exists()

    def test_missing_config_file(self, box, tmp_path, capsys):
        assert run("render", box, "-o", tmp_path / "out", "--config", tmp_path / "no.toml") == 2
        assert "no.toml: no such file" in capsys.readouterr().err

    @pytest.mark.parametrize(
        "text, expected_pixels",
        [
            # Region 6 always draws with index 1; 255 hides the surface.
            ('[materials."*"]\nregion = 6\n', {1}),
            ('[materials."*"]\nregion = 255\n', set()),
            ("[materials.body]\nregion = 255\n[materials.lid]\nregion = 6\n", {1}),
            # No light, no ambient: black, the darkest colour of the general region.
            ('[[lights]]\ntype = "hemi"\ndirection = [0, 1, 0]\nintensity = 0\n', {58}),
        ],
    )
    def test_config_reaches_the_renderer(self, box, tmp_path, text, expected_pixels):
        pixels = render_with_config(box, tmp_path / "run", text)
        assert set(np.unique(pixels).tolist()) - {0} == expected_pixels

    def test_light_direction_length_does_not_matter(self, box, tmp_path):
        # The renderer takes directions as they are; the tool makes them unit length, so a
        # long vector neither brightens the diffuse light nor blows up the specular one.
        sprites = [render_with_config(box, tmp_path / str(scale), "".join(
            f'[[lights]]\ntype = "{kind}"\ndirection = [{-scale}, {2 * scale}, {scale}]\n'
            f"intensity = 0.6\n" for kind in ("hemi", "diffuse", "specular")))
            for scale in (1, 5)]
        assert np.array_equal(sprites[0], sprites[1])

    @pytest.mark.parametrize("direction", ["[1e-200, 0, 0]", "[1e200, 1, 0]"])
    def test_extreme_light_directions_keep_their_direction(self, box, tmp_path, direction):
        # Neither a traceback for the tiny one nor a zero light for the huge one: both light
        # the box as [1, 0, 0] does.
        sprites = [render_with_config(box, tmp_path / name,
                                      f'[[lights]]\ntype = "diffuse"\ndirection = {given}\n')
                   for name, given in (("given", direction), ("unit", "[1, 0, 0]"))]
        assert np.array_equal(sprites[0], sprites[1])

    def test_overrides_apply_to_all_then_by_name(self, box, tmp_path):
        config = tmp_path / "c.toml"
        config.write_text(
            '[materials."*"]\nbackground_aa = true\nno_ao = true\n'
            "[materials.lid]\n"
            'background_aa = "dark"\nremappable = true\nvisible_mask = true\nno_bleed = true\n'
            "ghost = true\nmask = true\ncolor = \"#336699\"\n"
            "specular_color = [0.5, 0.25, 0]\nspecular_exponent = 8\n"
            "ambient_color = [0.1, 0.1, 0.1]\n"
        )
        model = load_model(box)
        load_config(config).apply(model)
        materials = {m.name: m for m in model.materials}
        body, lid = materials["body"], materials["lid"]
        assert body.flags == q5.MATERIAL_BACKGROUND_AA | q5.MATERIAL_NO_AO
        assert (body.region, body.mesh_flags) == (None, 0)
        assert lid.flags == (q5.MATERIAL_BACKGROUND_AA_DARK | q5.MATERIAL_NO_AO
                             | q5.MATERIAL_IS_REMAPPABLE | q5.MATERIAL_IS_VISIBLE_MASK
                             | q5.MATERIAL_NO_BLEED)
        # Remappable without a region takes the first recolourable ramp.
        assert lid.region == 1
        assert lid.mesh_flags == q5.MESH_GHOST | q5.MESH_MASK
        np.testing.assert_allclose(lid.color, [0.0331048, 0.1328683, 0.3185468], atol=1e-6)
        assert (lid.specular_color, lid.specular_exponent) == ((0.5, 0.25, 0.0), 8.0)
        assert lid.ambient_color == (0.1, 0.1, 0.1)

    def test_mask_and_ghost_materials_become_separate_meshes(self, box, tmp_path, monkeypatch):
        config = tmp_path / "c.toml"
        config.write_text("[materials.lid]\nghost = true\n")
        calls = []
        original = q5.Context

        class Recording:
            def __init__(self, *args):
                self.inner = original(*args)

            def add_mesh(self, vertices, normals, uvs, faces, face_materials, materials,
                         matrix, translation, mask=0):
                calls.append((len(faces), [m["region"] for m in materials], mask))
                self.inner.add_mesh(vertices, normals, uvs, faces, face_materials, materials,
                                    matrix, translation, mask)

            def __getattr__(self, name):
                return getattr(self.inner, name)

        monkeypatch.setattr(q5, "Context", Recording)
        assert run("render", box, "-o", tmp_path / "out", "--upt", UPT, "--views", 1, "-q",
                   "--config", config) == 0
        # Eight body faces in an ordinary mesh, four lid faces in a ghost mesh.
        assert sorted(calls) == [(4, [0], q5.MESH_GHOST), (8, [0], 0)]

    def test_unknown_material_name_is_a_warning(self, box, tmp_path, capsys):
        config = tmp_path / "c.toml"
        config.write_text("[materials.lidd]\nregion = 2\n")
        assert run("render", box, "-o", tmp_path / "out", "--upt", UPT, "--views", 1,
                   "--config", config) == 0
        err = capsys.readouterr().err
        assert "warning" in err and "'lidd'" in err and "body, lid" in err


def square_gltf(folder, name, matrix=None):
    """A glTF unit square in the z = 0 plane, its node placed by `matrix` (column-major)."""
    positions = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    indices = np.array([0, 1, 2, 0, 2, 3], np.uint16)
    (folder / f"{name}.bin").write_bytes(positions.tobytes() + indices.tobytes())
    node = {"mesh": 0} if matrix is None else {"mesh": 0, "matrix": matrix}
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [node],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "buffers": [{"byteLength": 60, "uri": f"{name}.bin"}],
        "bufferViews": [{"buffer": 0, "byteLength": 48},
                        {"buffer": 0, "byteOffset": 48, "byteLength": 12}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                       "min": [0, 0, 0], "max": [1, 1, 0]},
                      {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}],
    }
    path = folder / f"{name}.gltf"
    path.write_text(json.dumps(document))
    return path


class TestNothingVisible:
    """A model that shows nothing in some views gets a warning naming them, and fails under
    --strict, instead of empty sprites without a word."""

    @pytest.mark.parametrize("make, views, empty, named", [
        # Degenerate triangles only.
        (lambda folder: write_text(folder / "flat.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nf 1 2 3\n"),
         4, [0, 1, 2, 3], "views 0..3"),
        # A node that scales its mesh to a point.
        (lambda folder: square_gltf(folder, "point", [0] * 16), 4, [0, 1, 2, 3], "views 0..3"),
        # A square seen edge-on from the views at 135 and 315 degrees only.
        (lambda folder: square_gltf(folder, "wall"), 8, [3, 7], "views 3, 7"),
        (lambda folder: square_gltf(folder, "wall"), 2, [], None),
    ])
    def test_a_warning_names_the_views_and_strict_fails(self, tmp_path, capsys, make, views,
                                                        empty, named):
        (tmp_path / "m").mkdir()
        model = make(tmp_path / "m")
        out = tmp_path / "out"
        assert run("render", model, "-o", out, "--upt", UPT, "--views", views) == 0
        manifest = json.loads((out / model.stem / "sprites.json").read_text())
        assert [s["view"] for s in manifest["sprites"] if s["width"] * s["height"] == 1] == empty
        if named is None:
            assert capsys.readouterr().err == ""
            return
        warning = f"no visible surface in {named}"
        assert capsys.readouterr().err == f"harbane-q5: warning: {model}: {warning}\n"
        assert manifest["warnings"] == [warning]
        assert run("render", model, "-o", tmp_path / "strict", "--upt", UPT, "--views", views,
                   "--strict") == 1
        assert capsys.readouterr().err == f"harbane-q5: error: {model}: {warning}\n"
        assert not (tmp_path / "strict").exists()


def write_text(path, text):
    path.write_text(text)
    return path


def test_an_output_folder_that_cannot_be_written_is_reported_before_rendering(
        tmp_path, capsys, monkeypatch):
    if os.geteuid() == 0:
        folder = Path("/sys")  # root may write anywhere but in the kernel's own folders
    else:
        folder = tmp_path / "locked"
        folder.mkdir(mode=0o555)
    monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
    assert run("render", unit_cube(tmp_path), "-o", folder) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"harbane-q5: error: {folder}: cannot write into the folder: ")
    assert err.count("\n") == 1
