"""Frames of animated models through the tool: frame times, one scale for all frames, the
manifest's animation, frame and time, the contact sheet's rows, file sequences, notes, errors,
resumed runs and frames rendered in parts."""

import json
import math
import pickle

import numpy as np
import pytest
from PIL import Image

from harbane_q5 import Job, SpriteSettings, load_model_files, read_model_files
from harbane_q5.batch.jobs import Reporter, Task, render_batch, render_task
from harbane_q5.batch.results import checked_sprite_set
from harbane_q5.errors import ModelError
from harbane_q5.files import natural_key
from harbane_q5.formats.frames import file_part, file_plan, frame_times
from harbane_q5.formats.gltf_writer import GltfWriter
from harbane_q5.front import cli
from harbane_q5.sprites.footprint import parse_footprint
from harbane_q5.sprites.images import sheet_rows
from harbane_q5.sprites.making import joined_sprites
from harbane_q5.sprites.names import MANIFEST

FAST = ["--upt", "2", "--views", "2", "-q"]


def run(*args):
    return cli.main([str(a) for a in args])


def turn(degrees):
    return [0.0, math.sin(math.radians(degrees) / 2), 0.0, math.cos(math.radians(degrees) / 2)]


def box(writer, size=(1.0, 1.0, 0.4)):
    """A box mesh with its corner at the origin, sides wound outwards."""
    x, y, z = size
    corners = [(x * (i >> 2 & 1), y * (i >> 1 & 1), z * (i & 1)) for i in range(8)]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces = [(q[0], q[1], q[2]) for q in quads] + [(q[0], q[2], q[3]) for q in quads]
    return writer.mesh(np.array(corners), np.array(faces))


def animated(path, static=None):
    """A door turning 0 -> 80 degrees about y in 2 s ("open": no face of a frame is seen
    edge-on, where the last bits of a vertex decide pixels), and growing to twice its
    height in 1 s ("grow"); with `static` (node fields), a still file of that pose instead."""
    writer = GltfWriter()
    box(writer)
    node = writer.add("nodes", dict(mesh=0, **(static or {})))
    if static is None:
        writer.animation("open", [(node, "rotation", [0, 2], [[0, 0, 0, 1], turn(80)], "LINEAR")])
        writer.animation("grow", [(node, "scale", [0, 1], [[1, 1, 1], [1, 2, 1]], "LINEAR")])
    path.write_bytes(writer.glb([node]))
    return path


def manifest(folder):
    return json.loads((folder / MANIFEST).read_text())


@pytest.mark.parametrize("start, duration, count, fps, expected", [
    (0.0, 2.0, 4, None, [0.0, 0.5, 1.0, 1.5]),  # the end is the next loop's start
    (0.5, 1.0, 2, None, [0.5, 1.0]),
    (0.0, 0.30000000000000004, None, 10.0, [0.0, 0.1, 0.2]),  # not a 4th frame at the end
    (0.0, 0.25, None, 10.0, [0.0, 0.1, 0.2]),
    (1.0, 0.0, 4, None, [1.0]),  # no span: one frame
])
def test_frames_sample_one_loop(start, duration, count, fps, expected):
    np.testing.assert_allclose(frame_times(start, duration, count, fps), expected, rtol=1e-15)


def test_names_sort_naturally_and_become_plain_file_name_parts():
    names = ["walk_10.obj", "walk_2.obj", "Walk_1.obj"]
    assert sorted(names, key=natural_key) == ["Walk_1.obj", "walk_2.obj", "walk_10.obj"]
    assert [file_part(n) for n in ["walk", "Run Fast!", "../x", "..."]] == [
        "walk", "Run-Fast", "x", "animation"]


def test_each_frame_is_the_still_file_of_its_pose_at_one_origin(tmp_path):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--animation", "open", "--frames", "4",
               *FAST) == 0
    folder = tmp_path / "out" / "door"
    sprites = manifest(folder)["sprites"]
    # Rows of the sheet: view 0's frames, then view 1's.
    assert [(s["view"], s["frame"], s["time"]) for s in sprites] == [
        (v, f, f * 0.5) for v in range(2) for f in range(4)]
    assert [s["file"] for s in sprites[:2]] == ["door_open_f0_v0.png", "door_open_f1_v0.png"]
    assert {s["animation"] for s in sprites} == {"open"}
    assert manifest(folder)["animations"] == [dict(name="open", frames=4, duration=2.0)]
    for frame in range(4):
        still = animated(tmp_path / f"still{frame}.glb", dict(rotation=turn(80 * frame / 4)))
        assert run("render", still, "-o", tmp_path / "still", *FAST) == 0
        still_sprites = manifest(tmp_path / "still" / still.stem)["sprites"]
        for view, expected in enumerate(still_sprites):
            entry = sprites[view * 4 + frame]
            assert [entry[k] for k in ("width", "height", "x_offset", "y_offset")] == [
                expected[k] for k in ("width", "height", "x_offset", "y_offset")]
            assert (folder / entry["file"]).read_bytes() == \
                (tmp_path / "still" / still.stem / expected["file"]).read_bytes()


def test_size_makes_the_largest_frame_that_size_and_keeps_one_scale(tmp_path):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--animation", "grow", "--frames", "2",
               "--size", "96", *FAST) == 0
    sprites = manifest(tmp_path / "out" / "door")["sprites"]
    heights = {s["frame"]: s["height"] for s in sprites if s["view"] == 0}
    # Frame 1 is 1.5 high, frame 0 is 1 high: the grown frame has the size, the other less.
    assert max(s["height"] for s in sprites) in (96, 97, 98)
    assert heights[0] < heights[1]


def test_the_sheet_has_a_row_of_frames_per_animation_and_view(tmp_path):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--animation", "all", "--frames", "3",
               *FAST) == 0
    folder = tmp_path / "out" / "door"
    sprites = manifest(folder)["sprites"]
    rows = sheet_rows(sprites)
    assert [[(sprites[i]["animation"], sprites[i]["view"], sprites[i]["frame"]) for i in row]
            for row in rows] == [[(a, v, f) for f in range(3)]
                                 for a in ("open", "grow") for v in range(2)]
    with Image.open(folder / "door_sheet.png") as sheet:
        assert sheet.height > sheet.width  # four rows of three


def test_a_model_with_animations_renders_at_rest_with_a_note(tmp_path, capsys):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--upt", "2", "--views", "2",
               "--strict") == 0
    assert capsys.readouterr().err == (
        f"harbane-q5: note: {door}: it has 2 animations (open, grow), rendered at rest; "
        "--animation NAME (or all) renders frames of them\n")
    assert "animation" not in manifest(tmp_path / "out" / "door")["sprites"][0]


@pytest.mark.parametrize("options, code, message", [
    (["--animation", "walk"], 1, "door.glb: it has no animation 'walk' (its animations: open, "
                                 "grow)"),
    (["--frames", "4"], 2, "--frames and --fps go with --animation or --sequence"),
    (["--sequence", "s", "--frames", "2"], 2, "--frames does not go with --sequence"),
])
def test_what_cannot_be_framed_is_one_line(tmp_path, capsys, options, code, message):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", *FAST, *options) == code
    error = capsys.readouterr().err
    assert message in error and error.count("\n") == 1


def test_files_of_a_sequence_are_the_frames_of_one_model_in_natural_order(tmp_path):
    paths = []
    for number, height in ((10, 3.0), (2, 2.0), (1, 1.0)):
        writer = GltfWriter()
        box(writer, (1.0, height, 1.0))
        path = tmp_path / f"walk_{number}.glb"
        path.write_bytes(writer.glb([writer.add("nodes", dict(mesh=0))]))
        paths.append(path)
    assert run("render", *paths, "-o", tmp_path / "out", "--sequence", "walk", "--fps", "4",
               *FAST) == 0
    sprites = manifest(tmp_path / "out" / "walk")["sprites"]
    ordered = [s for s in sprites if s["view"] == 0]
    assert [(s["animation"], s["frame"], s["time"]) for s in ordered] == [
        ("walk", 0, 0.0), ("walk", 1, 0.25), ("walk", 2, 0.5)]
    heights = [s["height"] for s in ordered]
    assert heights == sorted(heights) and heights[0] < heights[2]


def test_animation_settings_decide_whether_an_output_is_up_to_date(tmp_path, capsys):
    door = animated(tmp_path / "door.glb")
    out = tmp_path / "out"

    def rendered(*options):
        assert run("render", door, "-o", out, "--upt", "2", "--views", "2", *options) == 0
        return "skipped" not in capsys.readouterr().err

    assert rendered("--animation", "open", "--frames", "2")
    assert not rendered("--animation", "open", "--frames", "2")
    assert rendered("--animation", "open", "--frames", "3")
    assert rendered("--animation", "open", "--fps", "3")
    assert rendered()  # still sprites again


def test_progress_counts_frames_times_views(tmp_path):
    door = animated(tmp_path / "door.glb")
    events = []

    class Recorder(Reporter):
        def planned(self, index, views):
            events.append(("planned", views))

        def views(self, index, done):
            events.append(("done", done))

    settings = SpriteSettings(views=2, upt=2.0, animations=("all",), frames=3)
    render_batch([Job.of_file(door, settings)], tmp_path / "out", reporter=Recorder())
    assert events[0] == ("planned", 2 * 2 * 3)
    assert events[-1] == ("done", 12)


@pytest.mark.parametrize("more", [
    {},
    # Zoom levels, tiles and an atlas: a frame's sprites are those of a still model.
    dict(zooms=(1.0, 2.0), footprint=parse_footprint("2x1"), atlas=True),
], ids=["views", "zooms-tiles-atlas"])
def test_frames_rendered_in_parts_join_into_the_whole(tmp_path, more):
    door = animated(tmp_path / "door.glb")
    settings = SpriteSettings(views=2, upt=2.0, animations=("all",), frames=3, **more)
    files = read_model_files(door)
    task = Task(0, "door", "door.glb", settings, files,
                plan=file_plan(files, settings.animations, settings.frames, None))
    whole = render_task(task)
    parts = [render_task(part) for part in task.parts(4)]
    per_frame = settings.sprite_count  # frames 0 | 1-2 | 3 | 4-5 below
    assert [len(p.images) for p in parts] == [per_frame, 2 * per_frame] * 2
    joined = joined_sprites(parts, settings, task.plan, "door")
    assert checked_sprite_set(joined, task).manifest == checked_sprite_set(whole, task).manifest
    for image, expected in zip(joined.images, whole.images, strict=True):
        np.testing.assert_array_equal(image, expected)
    assert len(task.parts(10)) == 6  # no more parts than frames


@pytest.mark.parametrize("scales, warning", [
    ([[1, 1, 1], [0, 0, 0], [0, 0, 0]], None),  # shown in the first frame, gone after it
    ([[0, 0, 0], [0, 0, 0], [0, 0, 0]], "no visible surface in views 0..3"),
])
def test_frames_that_show_nothing_are_warned_of_whole_or_in_parts(tmp_path, capsys, scales,
                                                                  warning):
    writer = GltfWriter()
    box(writer)
    node = writer.add("nodes", dict(mesh=0))
    writer.animation("vanish", [(node, "scale", [0, 0.1, 1], scales, "STEP")])
    door = tmp_path / "door.glb"
    door.write_bytes(writer.glb([node]))
    options = ["--upt", "1", "--views", "4", "--animation", "vanish", "--frames", "2"]
    assert run("render", door, "-o", tmp_path / "out", *options, "--strict") == (
        0 if warning is None else 1)
    assert capsys.readouterr().err == ("" if warning is None else
                                       f"harbane-q5: error: {door}: {warning}\n")
    assert run("render", door, "-o", tmp_path / "out", *options) == 0
    assert manifest(tmp_path / "out" / "door").get("warnings", []) == ([] if warning is None
                                                               else [warning])
    # Rendered in parts, a frame each, only the joined whole can tell.
    for strict in (False, True):
        settings = SpriteSettings(views=4, upt=1.0, animations=("vanish",), frames=2,
                                  strict=strict)
        files = read_model_files(door)
        task = Task(0, "door", "door.glb", settings, files,
                    plan=file_plan(files, settings.animations, settings.frames, None))
        parts = [render_task(part) for part in task.parts(2)]
        assert [part.warnings for part in parts] == [[], []]
        if strict and warning is not None:
            with pytest.raises(ModelError, match=f"^door: {warning}$"):
                joined_sprites(parts, settings, task.plan, "door")
        else:
            joined = joined_sprites(parts, settings, task.plan, "door")
            assert joined.warnings == ([] if warning is None else [warning])


def test_frames_share_their_materials_made_once(tmp_path, monkeypatch):
    # A material's dictionary for the module (a large texture's takes seconds) is made once
    # for all frames, not once a frame.
    from harbane_q5.model import Material

    made = []
    to_dict = Material.to_dict
    monkeypatch.setattr(Material, "to_dict", lambda self, *light: made.append(self.name) or
                        to_dict(self, *light))
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--animation", "open", "--frames", "4",
               *FAST) == 0
    assert made == ["default"]


def test_frames_of_zoom_levels_and_tiles_through_the_tool(tmp_path):
    door = animated(tmp_path / "door.glb")
    assert run("render", door, "-o", tmp_path / "out", "--animation", "open", "--frames", "2",
               "--zoom", "1,2", "--footprint", "2x1", "--atlas", *FAST) == 0
    manifest = json.loads((tmp_path / "out" / "door" / MANIFEST).read_text())
    sprites = manifest["sprites"]
    assert len(sprites) == 2 * 2 * 2 * 2  # frames, zoom levels, views, tiles
    # Animation by animation, each zoom level's views in turn, each view's frames.
    assert [(s["zoom"], s["view"], s["frame"]) for s in sprites][::2] == [
        (z, v, f) for z in (1, 2) for v in range(2) for f in range(2)]
    assert [s["file"] for s in sprites[:2]] == ["door_open_f0_v0_z1_t0_0.png",
                                                 "door_open_f0_v0_z1_t1_0.png"]
    assert "atlas" in manifest  # made for all the frames' sprites


def test_materials_made_once_keep_their_own_dictionaries():
    # A frame's copies of materials (a tile's ghosts) are freed after it; a later copy may get
    # the same id, and must not find the dictionary of the one before.
    from harbane_q5.model import Material
    from harbane_q5.render.renderer import ModuleMaterials

    made = ModuleMaterials()
    colours = []
    for number in range(50):
        colour = (number / 50, 0.5, 0.5)
        colours.append(made.of(Material(f"copy {number}", color=colour), 0.5)["color"])
    assert len(set(colours)) == 50


def test_a_glb_files_travel_by_plain_pickle_and_load_alike(tmp_path):
    # Reading keeps the GLB's parse, views of its bytes that pickle refuses: a copy parses again.
    files = read_model_files(animated(tmp_path / "door.glb"))
    copy = pickle.loads(pickle.dumps(files))
    assert copy == files and copy.digest == files.digest and copy.parsed is None
    here, there = load_model_files(files), load_model_files(copy)
    np.testing.assert_array_equal(here.vertices, there.vertices)
    np.testing.assert_array_equal(here.faces, there.faces)
