"""The extension in Blender: its operator against the command on the same exported glTF, the
sprite's corner against a projection of Blender's axes written here, cancelling, and errors as
one report line each."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

bpy = pytest.importorskip("bpy")

import blender_scenes  # noqa: E402 (needs bpy)
from blender_scenes import SMALL_CENTRE, TALL_CENTRE  # noqa: E402

# The tool's manifest and what the operator's lacks: the path of the file rendered, which for
# the operator is a temporary export (the .blend file is the model's source).
MANIFEST = "sprites.json"
MODEL_PATH = "model_path"


def set_props(values: dict) -> None:
    props = bpy.context.scene.harbane_q5
    for name, value in values.items():
        setattr(props, name, value)


def render(output: Path, values: dict) -> set[str]:
    set_props(dict(output_folder=str(output), **values))
    return bpy.ops.harbane_q5.render_sprites()


def files_of(folder: Path) -> dict[str, bytes]:
    return {path.relative_to(folder).as_posix(): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


def without_model_path(manifest: bytes) -> bytes:
    """The command's manifest as the operator writes it: the same, less `model_path`."""
    data = json.loads(manifest)
    assert (json.dumps(data, indent=2) + "\n").encode() == manifest  # re-dumped alike
    del data[MODEL_PATH]
    return (json.dumps(data, indent=2) + "\n").encode()


def run_command(glb: Path, output: Path, args: list[str]) -> None:
    """`harbane-q5 render` of the extension's own copy of the tool, in Blender's Python."""
    import harbane_q5

    env = dict(os.environ, PYTHONPATH=str(Path(harbane_q5.__file__).parents[1]))
    subprocess.run([sys.executable, "-m", "harbane_q5", "render", str(glb), "-o", str(output),
                    "--quiet", *args], check=True, env=env, timeout=300)


# The panel's settings and the command line that says the same.
SAME_SETTINGS = {
    "still, atlas and every export": (
        dict(views=4, upt=0.5, dither="floyd-steinberg", atlas=True, zooms="1,2",
             exports={"texturepacker", "aseprite", "godot", "phaser", "palette", "rgba"}),
        ["--views", "4", "--upt", "0.5", "--dither", "floyd-steinberg", "--atlas",
         "--export", "texturepacker,aseprite,godot,phaser,palette,rgba", "--zoom", "1,2"]),
    "active action, size, footprint": (
        dict(views=2, scale_mode="SIZE", size=48, dither="bayer", animation="ACTIVE",
             frames=3, use_footprint=True, footprint_x=2, footprint_y=1),
        ["--views", "2", "--size", "48", "--dither", "bayer", "--animation", "Bob",
         "--frames", "3", "--footprint", "2x1"]),
    "all actions, silhouette": (
        dict(views=1, upt=0.3, dither="blue-noise", silhouette=True, animation="ALL",
             frames=2),
        ["--views", "1", "--upt", "0.3", "--dither", "blue-noise", "--silhouette",
         "--animation", "all", "--frames", "2"]),
}


@pytest.mark.parametrize("values, args", SAME_SETTINGS.values(), ids=SAME_SETTINGS.keys())
def test_operator_writes_what_the_command_writes(extension, tmp_path, values, args):
    blender_scenes.game_scene()
    assert render(tmp_path / "operator", values) == {"FINISHED"}
    glb = tmp_path / "export" / "Scene.glb"
    glb.parent.mkdir()
    extension.scene_export.export_glb(bpy.context, glb, selected_only=False,
                                      animations=values.get("animation", "NONE") != "NONE")
    run_command(glb, tmp_path / "command", args)

    ours = files_of(tmp_path / "operator" / "Scene")
    theirs = files_of(tmp_path / "command" / "Scene")
    assert sorted(ours) == sorted(theirs)
    theirs[MANIFEST] = without_model_path(theirs[MANIFEST])
    assert [name for name in ours if ours[name] != theirs[name]] == []
    assert (tmp_path / "operator" / "index.html").is_file()
    assert bpy.context.scene.harbane_q5.preview_page == str(tmp_path / "operator" / "index.html")
    assert bpy.ops.harbane_q5.open_preview.poll()


def test_warnings_and_the_counts_are_reports(extension, tmp_path, capfd):
    blender_scenes.corner_scene()
    assert render(tmp_path, dict(views=2, upt=100.0)) == {"FINISHED"}  # tiny sprites warn
    lines = [line for line in capfd.readouterr().out.splitlines() if "Harbane-Q5:" in line]
    warnings = [line for line in lines if line.startswith("Warning: Harbane-Q5: ")]
    assert warnings and all("the sprite would be only" in line for line in warnings), lines
    assert lines[-1].startswith(f"Info: Harbane-Q5: 2 sprites rendered, {len(warnings)} warning")


def test_a_second_run_of_the_same_scene_is_up_to_date(extension, tmp_path, capfd):
    blender_scenes.game_scene()
    settings = dict(views=1, upt=1.0)
    assert render(tmp_path, settings) == {"FINISHED"}
    capfd.readouterr()
    assert render(tmp_path, settings) == {"FINISHED"}
    assert "the sprites are up to date" in capfd.readouterr().out


# The game's projection as the user guide states it, in Blender's axes: glTF's +x is Blender's
# +X and glTF's +z Blender's -Y; +x runs down to the right and +z down to the left, a tile is
# 64 x 32 px, seen from 30 degrees up. A view's angle turns the model counter-clockwise seen
# from above.
TILE_HALF_WIDTH, TILE_HALF_HEIGHT = 32.0, 16.0
RISE = TILE_HALF_WIDTH * 2 ** 0.5 * 3 ** 0.5 / 2  # px a unit of height climbs, times upt


def projected(point: tuple[float, float, float], angle: float, upt: float) -> tuple[float, float]:
    """Pixels right of and below the origin's point where a Blender point is drawn."""
    import math

    turn = math.radians(angle)
    x = point[0] * math.cos(turn) - point[1] * math.sin(turn)
    y = point[0] * math.sin(turn) + point[1] * math.cos(turn)
    return ((x + y) * TILE_HALF_WIDTH / upt,
            ((x - y) * TILE_HALF_HEIGHT - point[2] * RISE) / upt)


def colour_centre(png: Path, entry: dict, channel: int) -> tuple[float, float]:
    """Where the pixels of one dominant colour channel (0 red, 2 blue) lie, around the
    origin's point."""
    import numpy as np
    from PIL import Image

    rgba = np.asarray(Image.open(png).convert("RGBA")).astype(int)
    others = [rgba[..., c] for c in range(3) if c != channel]
    mask = (rgba[..., 3] > 0) & (rgba[..., channel] > np.maximum(*others) + 60)
    rows, cols = np.nonzero(mask)
    assert len(rows) > 20, f"{png.name}: hardly any pixels of channel {channel}"
    return (cols.mean() + 0.5 + entry["x_offset"], rows.mean() + 0.5 + entry["y_offset"])


def test_sprites_show_blender_axes_from_the_stated_corner(extension, tmp_path):
    blender_scenes.corner_scene()
    upt = 0.5
    assert render(tmp_path, dict(views=4, upt=upt)) == {"FINISHED"}
    folder = tmp_path / "Scene"
    entries = json.loads((folder / MANIFEST).read_text())["sprites"]
    for entry in entries:
        for centre, channel in ((TALL_CENTRE, 0), (SMALL_CENTRE, 2)):
            seen = colour_centre(folder / entry["file"], entry, channel)
            expected = projected(centre, entry["angle"], upt)
            assert seen == pytest.approx(expected, abs=4), (entry["file"], channel)
    # Seen from the +X/-Y corner, +X is down-right and +Y up-right: a mirror image would
    # show the tall block on the left.
    assert projected(TALL_CENTRE, 0, upt)[0] > 0 and projected(SMALL_CENTRE, 90, upt)[0] < 0


def test_cancelling_stops_between_views_and_writes_nothing(extension, tmp_path):
    from harbane_q5 import SpriteSettings

    blender_scenes.game_scene()
    glb = tmp_path / "Scene.glb"
    extension.scene_export.export_glb(bpy.context, glb, selected_only=False, animations=False)
    runner = extension.runner
    run = runner.RenderRun(runner.model_job(glb, "Scene", SpriteSettings(views=8)),
                           tmp_path / "out")
    run.cancel()  # as Esc does: the run stops after the view it is rendering
    run.start()
    run.join()
    assert run.outcome.cancelled and run.progress.done_views == 1
    assert not (tmp_path / "out").exists()  # made by the run, left empty, removed


ERRORS = {
    "unsaved file, relative folder": (dict(output_folder="//sprites"), None,
                                      "save the .blend file first"),
    "zoom levels": (dict(zooms="1,x"), "", "zoom levels: '1,x' is not a list of numbers"),
    "active action without one": (dict(animation="ACTIVE"), "", "the active object has no "
                                  "action"),
    "nothing selected": (dict(selected_only=True), "", "no selected object has a surface"),
    "sprite too large": (dict(upt=0.001), "", "Scene.glb: the sprite would be "),
}


@pytest.mark.parametrize("values, output, message", ERRORS.values(), ids=ERRORS.keys())
def test_errors_are_one_report_line(extension, tmp_path, capfd, values, output, message):
    blender_scenes.corner_scene()
    for obj in bpy.context.selected_objects:
        obj.select_set(False)
    bpy.context.view_layer.objects.active = None
    if output is not None:
        values = dict(output_folder=str(tmp_path / output), **values)
    set_props(values)
    # Called from Python, an operator's error report comes back as a RuntimeError.
    with pytest.raises(RuntimeError) as raised:
        bpy.ops.harbane_q5.render_sprites()
    captured = capfd.readouterr()
    assert str(raised.value).startswith("Error: Harbane-Q5: ")
    assert message in str(raised.value) and "\n" not in str(raised.value).strip()
    assert "Traceback" not in captured.out + captured.err


def test_settings_are_saved_with_the_blend_file_and_name_the_sprites(extension, tmp_path):
    blender_scenes.game_scene()
    set_props(dict(output_folder="//sprites", views=2, dither="bayer", zooms="2"))
    blend = tmp_path / "ship.blend"
    bpy.ops.wm.save_as_mainfile(filepath=str(blend))
    bpy.ops.wm.read_homefile(use_empty=True)
    assert bpy.context.scene.harbane_q5.views != 2
    bpy.ops.wm.open_mainfile(filepath=str(blend))
    props = bpy.context.scene.harbane_q5
    assert (props.output_folder, props.views, props.dither, props.zooms) == (
        "//sprites", 2, "bayer", "2")
    assert bpy.ops.harbane_q5.render_sprites() == {"FINISHED"}
    manifest = json.loads((tmp_path / "sprites" / "ship" / MANIFEST).read_text())
    assert (manifest["model"], manifest["views"], manifest["zooms"]) == ("ship.glb", 2, [2])
