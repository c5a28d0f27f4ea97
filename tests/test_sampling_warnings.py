"""Animations whose frames hide their motion, channels that cannot be placed, and glTF files of
other versions: each is named in one line instead of passing in silence."""

import hashlib
import json
import re

import numpy as np
import pytest
from model_files import gltf, run, write

from harbane_q5 import ModelError, ModelFiles, load_model
from harbane_q5.formats.frames import animation_plan, load_animated_model
from harbane_q5.formats.gltf_writer import GltfWriter

LINEAR, STEP, CUBIC = "LINEAR", "STEP", "CUBICSPLINE"
# Four sides and a top, standing on y = 0; a morph target lifts the top ring by 1.
RING = [(0.2, 0.0), (0.0, 0.2), (-0.2, 0.0), (0.0, -0.2)]
POSITIONS = np.array([[x, y, z] for y in (0.0, 1.0) for x, z in RING])
FACES = np.array([(0, 1, 5), (0, 5, 4), (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6),
                  (3, 0, 4), (3, 4, 7), (4, 5, 6), (4, 6, 7), (0, 2, 1), (0, 3, 2)])
# Still at 0 but for a pulse from 0.05 to 0.075 s of a 1 s loop: --frames 8 samples 0 and
# 0.125 s around it, and the first count to sample inside it is 14 (1/14 = 0.071 s).
PULSE_TIMES = [0.0, 0.05, 0.0625, 0.075, 1.0]
PULSE = [0.0, 0.0, 1.0, 0.0, 0.0]
PULSE_ALIKE = "its 8 frames are alike, but it moves between them (at 0.0625 s)"
PULSE_WARNING = f"animation 'pulse': {PULSE_ALIKE}; try --frames 14"


def up(values):
    return [[0.0, v, 0.0] for v in values]


def bar_file(channels, name="pulse"):
    """A GLB of the bar on one node, animated by (path, times, values, interpolation)
    channels on that node; the bar has a morph target when a channel animates weights."""
    writer = GltfWriter()
    lift = np.zeros_like(POSITIONS)
    lift[4:, 1] = 1
    morphed = any(path == "weights" for path, *_ in channels)
    writer.mesh(POSITIONS, FACES,
                **dict(targets=[dict(POSITION=writer.accessor(lift))]) if morphed else {})
    node = writer.add("nodes", dict(mesh=0))
    writer.animation(name, [(node, *channel) for channel in channels])
    return writer, node


def animated(channels, change=None):
    writer, node = bar_file(channels)
    if change is not None:
        change(writer.document["animations"][0]["channels"])
    return load_animated_model(ModelFiles("bar.glb", writer.glb([node])))


def frame_models(model, count):
    """The posed model of each of `count` frames of the model's one animation."""
    plan = animation_plan([model.animation(model.animation_names[0])], count, None)
    frames = model.frames(plan)
    return [frames.model_of(frame) for frame in plan.frames]


def suggested_count(warning):
    return int(re.search(r"try --frames (\d+)$", warning).group(1))


# A cubic spline whose keys at 0 and 0.125 s are both 0 but leave the first with a slope:
# it swings between them, where no key is.
SWING = [[0, 0, 0], [0, 0, 0], [0, 8, 0]] + [[0, 0, 0]] * 6
QUARTER = [0.0, 0.0, np.sin(np.pi / 8), np.cos(np.pi / 8)]


@pytest.mark.parametrize("channels, warning", [
    ([("translation", PULSE_TIMES, up(PULSE), LINEAR)], PULSE_ALIKE),
    ([("weights", PULSE_TIMES, PULSE, LINEAR)], PULSE_ALIKE),
    # A step held from 0.3 to 0.32 s, between the frames at 0.25 and 0.375 s.
    ([("translation", [0, 0.3, 0.32, 1], up([0, 1, 0, 0]), STEP)],
     "its 8 frames are alike, but it moves between them (at 0.3 s)"),
    ([("translation", [0, 0.125, 1], SWING, CUBIC)],
     "its 8 frames are alike, but it moves between them (at 0.0625 s)"),
    # Still from 0.375 to 0.5 s (frames 3 and 4) but for a hop at 0.4375 s.
    ([("scale", [0, 0.375, 0.5, 1], [[1, 1, 1], [2, 1, 1], [2, 1, 1], [3, 1, 1]], LINEAR),
      ("translation", [0.42, 0.4375, 0.45], up([0, 1, 0]), LINEAR)],
     "frames 3 and 4 are alike, but it moves between them (at 0.4375 s)"),
    # Still after its last frame until the loop ends, but for a hop at 0.95 s.
    ([("scale", [0, 0.875, 1], [[1, 1, 1], [2, 1, 1], [2, 1, 1]], LINEAR),
      ("translation", [0.9, 0.95, 0.99], up([0, 1, 0]), LINEAR)],
     "frame 7 and the animation's end are alike, but it moves between them (at 0.95 s)"),
    # Moving all along, or a pulse that a frame samples, or one too small to show: no word.
    ([("translation", [0, 1], up([0, 1]), LINEAR)], None),
    ([("translation", [0, 0.0625, 0.125, 0.1875, 1], up([0, 0, 1, 0, 0]), LINEAR)], None),
    ([("translation", PULSE_TIMES, up(np.multiply(PULSE, 1e-9)), LINEAR)], None),
    # q and -q are one rotation: turning to -q and back does not move.
    ([("rotation", [0, 0.0625, 0.125, 1], [QUARTER, np.negative(QUARTER), QUARTER, QUARTER],
       LINEAR)], None),
], ids=["hop", "morph", "step", "cubic-swing", "held-pair", "held-end", "moving",
        "pulse-sampled", "jitter", "rotation-sign"])
def test_frames_that_hide_motion_warn_with_a_count_that_shows_it(channels, warning):
    model = animated(channels)
    warnings = frame_models(model, 8)[0].warnings
    if warning is None:
        assert warnings == []
        return
    [given] = warnings
    assert given.startswith(f"animation 'pulse': {warning}; try --frames "), given
    # The suggested count hides nothing, and its frames are not all alike.
    shown = frame_models(model, suggested_count(given))
    assert shown[0].warnings == []
    assert any(not np.array_equal(m.vertices, shown[0].vertices) for m in shown[1:])


def test_one_frame_of_a_pulse_is_not_warned_of():
    assert frame_models(animated([("translation", PULSE_TIMES, up(PULSE), LINEAR)]),
                        1)[0].warnings == []


def sprite_digests(folder):
    manifest = json.loads((folder / "sprites.json").read_text())
    digests = [hashlib.sha256((folder / s["file"]).read_bytes()).hexdigest()
               for s in manifest["sprites"]]
    return manifest.get("warnings", []), digests


@pytest.mark.parametrize("path, values", [("translation", up(PULSE)), ("weights", PULSE)])
def test_the_tool_warns_of_a_hidden_pulse_and_the_count_it_names_shows_it(tmp_path, path,
                                                                           values):
    writer, node = bar_file([(path, PULSE_TIMES, values, LINEAR)])
    model = write(tmp_path / "pulse.glb", writer.glb([node]))
    options = ["--animation", "pulse", "--views", "1", "--upt", "1", "-q"]
    assert run("render", model, "-o", tmp_path / "eight", *options) == 0
    warnings, eight = sprite_digests(tmp_path / "eight" / "pulse")
    assert warnings == [PULSE_WARNING] and len(set(eight)) == 1
    assert run("render", model, "-o", tmp_path / "shown", *options, "--frames", "14") == 0
    warnings, shown = sprite_digests(tmp_path / "shown" / "pulse")
    assert warnings == [] and len(set(shown)) > 1
    assert run("render", model, "-o", tmp_path / "strict", *options, "--strict") != 0


def old_targets(*numbers):
    def change(channels):
        for number in numbers:
            target = channels[number]["target"]
            target["id"] = str(target.pop("node"))
    return change


def pointer_targets(channels):
    for channel in channels:
        channel["target"] = dict(path="pointer", extensions=dict(KHR_animation_pointer=dict(
            pointer="/nodes/0/translation")))


MOVE = ("translation", [0, 1], up([0, 1]), LINEAR)


@pytest.mark.parametrize("count, change, warning, duration", [
    (1, old_targets(0), "channel 0 targets no node ('id' is glTF 1.0's), skipped", 0.0),
    (3, old_targets(1, 2), "channels 1 and 2 target no node ('id' is glTF 1.0's), skipped",
     1.0),
    (7, old_targets(*range(7)), "channels 0, 1, 2, 3, 4 and 2 more target no node ('id' is "
     "glTF 1.0's), skipped", 0.0),
    # An extension's channels are skipped without a word unless no other channel moves.
    (2, pointer_targets, "channels 0 and 1 target no node (KHR_animation_pointer's, not "
     "read), skipped", 0.0),
], ids=["glTF-1.0-id", "some-ids", "many-ids", "extension-only"])
def test_channels_without_a_node_are_named_as_skipped(count, change, warning, duration):
    model = animated([MOVE] * count, change)
    animation = model.animation("pulse")
    assert animation.warnings == (f"animation 'pulse': {warning}",)
    assert animation.duration == duration
    assert f"animation 'pulse': {warning}" in frame_models(model, 8)[0].warnings


GLTF1 = ("glTF 1.0 is not read; re-export the model as glTF 2.0 (Blender, for example, "
         "imports 1.0 with an add-on and exports 2.0)")
# glTF 1.0 keeps its parts in objects keyed by id.
GLTF1_LAYOUT = dict(buffers=dict(data=dict(uri="model.bin", byteLength=4)),
                    meshes=dict(box=dict(primitives=[])), scene="main",
                    scenes=dict(main=dict(nodes=[])))
QUAD = [dict(positions=POSITIONS[:3], indices=[0, 1, 2])]


@pytest.mark.parametrize("name, content, message", [
    ("old.gltf", json.dumps(dict(asset=dict(version="1.0"), **GLTF1_LAYOUT)), GLTF1),
    ("old.gltf", json.dumps(GLTF1_LAYOUT), GLTF1),
    ("old.gltf", gltf(QUAD, asset=dict(version="1.1")), GLTF1),
    ("new.gltf", gltf(QUAD, asset=dict(version="3.0")), "glTF 3.x is not read; the tool "
     "reads glTF 2.x"),
    ("old.glb", b"glTF" + (1).to_bytes(4, "little") + (20).to_bytes(4, "little") + bytes(8),
     "not a valid glTF binary: version 1; only version 2 is read; version 1 holds glTF 1.0: "
     "re-export the model as glTF 2.0 (Blender, for example, imports 1.0 with an add-on and "
     "exports 2.0)"),
], ids=["1.0", "1.0-layout", "1.x", "3.0", "glb-1"])
def test_gltf_of_another_version_fails_in_one_line_saying_so(tmp_path, name, content, message):
    path = write(tmp_path / name, content)
    with pytest.raises(ModelError) as caught:
        load_model(path)
    assert str(caught.value) == f"{path}: {message}"
