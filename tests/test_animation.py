"""Animated glTF: channels sampled as glTF 2.0 defines them, node hierarchies, skins and morph
targets. Each frame of a hand-built file is compared with a static file holding the pose worked
out by hand, both rendered by the tool."""

import json
import math
from pathlib import Path

import numpy as np
import pytest

from harbane_q5 import ModelError, SpriteSettings, load_model_files, render_sprite_set
from harbane_q5.files import ModelFiles
from harbane_q5.formats.animation import CUBICSPLINE, LINEAR, STEP, Sampler, skinned
from harbane_q5.formats.frames import load_animated_model
from harbane_q5.formats.gltf_writer import GltfWriter
from harbane_q5.front import cli

HALF_TURN_SINE = math.sin(math.pi / 8)  # a quaternion's components for 45 degrees
HALF_TURN_COSINE = math.cos(math.pi / 8)


def bar(heights, radius=0.2, sides=5):
    """A bar standing along y: a ring of `sides` vertices at each height, sides and caps. Its
    sides face no multiple of 45 degrees, here or turned by one: a face seen edge-on takes
    pixels on the last bits of its vertices."""
    angles = np.radians(10 + 360 / sides * np.arange(sides))
    ring = np.stack([radius * np.cos(angles), radius * np.sin(angles)], axis=1)
    positions = [(x, y, z) for y in heights for x, z in ring]
    faces = []
    for level in range(len(heights) - 1):
        for side in range(sides):
            a, b = sides * level + side, sides * level + (side + 1) % sides
            faces += [(a, b + sides, b), (a, a + sides, b + sides)]
    top = sides * (len(heights) - 1)
    for corner in range(1, sides - 1):
        faces += [(0, corner, corner + 1), (top, top + corner + 1, top + corner)]
    # As the file stores them, so that the test poses the same numbers.
    return np.array(positions, dtype=np.float32).astype(np.float64), np.array(faces)


def y_turn(degrees):
    """The rotation matrix and quaternion of a turn about y."""
    a = math.radians(degrees)
    matrix = np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
    return matrix, [0.0, math.sin(a / 2), 0.0, math.cos(a / 2)]


def z_turn(degrees):
    a = math.radians(degrees)
    matrix = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    return matrix, [0.0, 0.0, math.sin(a / 2), math.cos(a / 2)]


def corners(model):
    """Each face's corner positions: independent of how made normals split vertices."""
    return model.vertices[model.faces]


def files(writer, roots, name="model.glb"):
    return ModelFiles(name, writer.glb(roots))


def static_bar(positions, faces, **node):
    """A file of one node holding the bar as given."""
    writer = GltfWriter()
    writer.mesh(positions, faces)
    return load_model_files(files(writer, [writer.add("nodes", dict(mesh=0, **node))]))


def sprites(model):
    sprite_set = render_sprite_set(model, SpriteSettings(views=4))
    offsets = [(s["width"], s["height"], s["x_offset"], s["y_offset"])
               for s in sprite_set.manifest["sprites"]]
    return sprite_set.images, offsets


# Where posing and the static file round a coordinate differently in its last bit, a shade
# lying on the boundary between two neighbouring entries of a palette ramp may flip: at most
# this share of a sprite's pixels, each by one entry.
LAST_BIT_PIXEL_SHARE = 1e-3


def assert_same_frame(posed, static):
    """A frame equals the static file posed by hand: each face's corners and their normals
    within one float32 step of the model's size (the file's keys are float32 numbers, and
    posing computes in another order than the test does), the same offsets, and the same
    pixels, exactly where the corners are bit-identical. Corners rather than vertex arrays:
    flat normals split vertices by the bits of the faces' normals."""
    corners, expected_corners = posed.vertices[posed.faces], static.vertices[static.faces]
    step = float(np.spacing(np.abs(static.vertices).max()))
    np.testing.assert_allclose(corners, expected_corners, rtol=0, atol=step)
    normals, expected_normals = posed.normals[posed.faces], static.normals[static.faces]
    np.testing.assert_allclose(normals, expected_normals, rtol=0, atol=4 * 2 ** -23)
    identical = (np.array_equal(corners, expected_corners)
                 and np.array_equal(normals, expected_normals))
    (images, offsets), (expected_images, expected_offsets) = sprites(posed), sprites(static)
    assert offsets == expected_offsets
    for image, expected in zip(images, expected_images, strict=True):
        if identical:
            np.testing.assert_array_equal(image, expected)
            continue
        differ = image != expected
        assert differ.sum() <= LAST_BIT_PIXEL_SHARE * image.size
        steps = np.abs(image[differ].astype(int) - expected[differ])
        assert (steps == 1).all() and (image[differ] > 0).all() and (expected[differ] > 0).all()


# -- Sampling ------------------------------------------------------------------------------

TIMES = [-1.0, 0.0, 0.25, 1.0, 1.5, 3.0, 4.0]


@pytest.mark.parametrize("interpolation, values, expected", [
    # Held until the next key; before the first key and after the last the ends hold.
    (STEP, [[0.0], [4.0], [6.0]], [0, 0, 0, 4, 4, 6, 6]),
    (LINEAR, [[0.0], [4.0], [6.0]], [0, 0, 1, 4, 4.5, 6, 6]),
    # Zero tangents: smoothstep, 3u^2 - 2u^3 of the way (u = 0.25 at t = 0.25 and 1.5).
    (CUBICSPLINE, [[[0.0], [0.0], [0.0]], [[0.0], [4.0], [0.0]], [[0.0], [6.0], [0.0]]],
     [0, 0, 4 * (3 / 16 - 2 / 64), 4, 4 + 2 * (3 / 16 - 2 / 64), 6, 6]),
    # Out-tangent 1 of a key 2 s before the next: the tangent counts times the interval,
    # 2 * (u^3 - 2u^2 + u) at u = 0.25 for t = 1.5.
    (CUBICSPLINE, [[[0.0], [0.0], [0.0]], [[0.0], [4.0], [1.0]], [[0.0], [4.0], [0.0]]],
     [0, 0, 4 * (3 / 16 - 2 / 64), 4, 4 + 2 * (1 / 64 - 2 / 16 + 1 / 4), 4, 4]),
], ids=["step", "linear", "cubic-smoothstep", "cubic-tangent-times-interval"])
def test_samplers_interpolate_clamp_and_keep_key_values(interpolation, values, expected):
    sampler = Sampler(np.array([0.0, 1.0, 3.0]), np.array(values), interpolation)
    np.testing.assert_allclose(sampler.at(TIMES)[:, 0], expected, rtol=1e-15)
    # At a key its value comes out unchanged.
    key_values = np.array(values)[:, 1] if interpolation == CUBICSPLINE else np.array(values)
    assert sampler.at([0.0, 1.0, 3.0]).tolist() == key_values.tolist()


def rotation_of(quaternion):
    x, y, z, w = np.asarray(quaternion, dtype=np.float64) / np.linalg.norm(quaternion)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


@pytest.mark.parametrize("end_sign", [1.0, -1.0], ids=["stored", "stored-negated"])
@pytest.mark.parametrize("interpolation", [LINEAR, CUBICSPLINE])
def test_rotations_turn_the_short_way_and_stay_unit(interpolation, end_sign):
    # 0 to 90 degrees about y; the end key stored as -q (the same rotation) must not send
    # slerp the long way round (270 degrees).
    start, end = [0.0, 0.0, 0.0, 1.0], list(end_sign * np.array(y_turn(90)[1]))
    if interpolation == LINEAR:
        values = np.array([start, end])
        expected = y_turn(45)[0]
    else:
        zero = [0.0] * 4
        values = np.array([[zero, start, zero], [zero, end, zero]])
        expected = None
    sampler = Sampler(np.array([0.0, 1.0]), values, interpolation, rotation=True)
    halfway = sampler.at(0.5)[0]
    assert np.linalg.norm(halfway) == pytest.approx(1.0, abs=1e-15)
    if expected is not None:
        np.testing.assert_allclose(rotation_of(halfway), expected, atol=1e-15)
    elif end_sign > 0:
        # Hermite of zero tangents halfway is the mean of the keys, normalised: 45 degrees.
        np.testing.assert_allclose(rotation_of(halfway), y_turn(45)[0], atol=1e-15)


# -- Frames against static files -------------------------------------------------------------

BAR = bar([0.0, 1.0])


def turning_node(interpolation, times, values, path="rotation"):
    writer = GltfWriter()
    writer.mesh(*BAR)
    node = writer.add("nodes", dict(mesh=0))
    writer.animation("move", [(node, path, times, values, interpolation)])
    return load_animated_model(files(writer, [node]))


@pytest.mark.parametrize("animated, time, static", [
    # A node turning 0 -> 90 degrees about y, at half time: turned 45 degrees.
    (lambda: turning_node(LINEAR, [0, 1], [[0, 0, 0, 1], y_turn(90)[1]]), 0.5,
     dict(rotation=[0, HALF_TURN_SINE, 0, HALF_TURN_COSINE])),
    # Zero tangents move by smoothstep: a quarter of the way in time, 3/16 - 2/64 in space.
    (lambda: turning_node(CUBICSPLINE, [0, 1], [[0, 0, 0], [0, 0, 0], [0, 0, 0],
                                                 [0, 0, 0], [2, 0, 0], [0, 0, 0]],
                          "translation"), 0.25, dict(translation=[0.3125, 0, 0])),
    # A step holds its value until the next key, which it takes at once.
    (lambda: turning_node(STEP, [0, 1], [[0, 0, 0], [1, 0, 0]], "translation"), 0.999,
     dict(translation=[0, 0, 0])),
    (lambda: turning_node(STEP, [0, 1], [[0, 0, 0], [1, 0, 0]], "translation"), 1.0,
     dict(translation=[1, 0, 0])),
    (lambda: turning_node(LINEAR, [0, 2], [[1, 1, 1], [3, 1, 1]], "scale"), 0.5,
     dict(scale=[1.5, 1, 1])),
], ids=["linear-rotation", "cubic-translation", "step-before", "step-at-key", "scale"])
def test_a_frame_equals_the_static_file_in_that_pose(animated, time, static):
    model = animated()
    frame = model.posed(model.animation("move"), time)
    assert_same_frame(frame, static_bar(*BAR, **static))


def test_a_parent_channel_moves_its_child():
    _, quarter = y_turn(90)
    writer = GltfWriter()
    writer.mesh(*BAR)
    child = writer.add("nodes", dict(mesh=0, translation=[0.5, 0, 0], rotation=quarter))
    parent = writer.add("nodes", dict(children=[child]))
    writer.animation("move", [(parent, "translation", [0, 1], [[0, 0, 0], [0, 0, 4]], LINEAR)])
    model = load_animated_model(files(writer, [parent]))
    frame = model.posed(model.animation("move"), 0.25)
    assert_same_frame(frame, static_bar(*BAR, translation=[0.5, 0, 1], rotation=quarter))


def skinned_bar(animate_mesh_node=False):
    """A bar of rings at y = 0, 1, 2 on two joints, the second at y = 1 turning 0 -> 90
    degrees about z in 1 s; the middle ring is weighted half to each. The mesh's node has a
    transform of its own, which skinning ignores."""
    positions, faces = bar([0.0, 1.0, 2.0])
    joints = np.zeros((15, 4), np.uint8)
    joints[:, 1] = 1
    weights = np.zeros((15, 4), np.float32)
    weights[0:5, 0] = 1
    weights[5:10, :2] = 0.5
    weights[10:15, 1] = 1
    writer = GltfWriter()
    writer.mesh(positions, faces, JOINTS_0=writer.accessor(joints, np.uint8),
                WEIGHTS_0=writer.accessor(weights))
    upper = writer.add("nodes", dict(translation=[0, 1, 0]))
    lower = writer.add("nodes", dict(children=[upper]))
    binds = np.array([np.identity(4), np.identity(4)])
    binds[1, 1, 3] = -1  # the inverse of the upper joint's rest place
    skin = writer.add("skins", dict(joints=[lower, upper], inverseBindMatrices=writer.accessor(
        binds)))
    mesh_node = writer.add("nodes", dict(mesh=0, skin=skin, translation=[5, 0, 0],
                                         rotation=y_turn(30)[1]))
    writer.animation("bend", [(upper, "rotation", [0, 1], [[0, 0, 0, 1], z_turn(90)[1]],
                               LINEAR)])
    return load_animated_model(files(writer, [lower, mesh_node])), positions, faces


def test_a_skinned_bar_bends_as_posed_by_hand():
    model, positions, faces = skinned_bar()
    frame = model.posed(model.animation("bend"), 0.5)
    turn, _ = z_turn(45)
    pivot = np.array([0.0, 1.0, 0.0])
    bent = (positions - pivot) @ turn.T + pivot
    expected = positions.copy()
    expected[5:10] = 0.5 * positions[5:10] + 0.5 * bent[5:10]
    expected[10:15] = bent[10:15]
    assert_same_frame(frame, static_bar(expected, faces))
    # The rest pose (no animation) is the bind pose: the mesh node's transform is ignored.
    np.testing.assert_array_equal(corners(model.model), positions.astype(np.float32)[faces])


def morphing_bar(interpolation, weight_keys):
    """The bar with two morph targets: the first lifts its top ring by 1, the second moves
    everything along x by 1; weights animated from `weight_keys` (the sampler's output)."""
    positions, faces = BAR
    lift, shift = np.zeros_like(positions), np.zeros_like(positions)
    lift[5:, 1] = 1
    shift[:, 0] = 1
    writer = GltfWriter()
    writer.mesh(positions, faces, targets=[dict(POSITION=writer.accessor(lift)),
                                           dict(POSITION=writer.accessor(shift))])
    node = writer.add("nodes", dict(mesh=0))
    writer.animation("grow", [(node, "weights", [0, 1], weight_keys, interpolation)])
    return load_animated_model(files(writer, [node])), lift


@pytest.mark.parametrize("interpolation, weight_keys", [
    (LINEAR, [0, 0, 1, 0]),
    # Per key: both in-tangents, both values, both out-tangents; zero tangents halfway: half.
    (CUBICSPLINE, [0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]),
], ids=["linear", "cubic"])
def test_a_morph_target_half_applied(interpolation, weight_keys):
    model, lift = morphing_bar(interpolation, weight_keys)
    frame = model.posed(model.animation("grow"), 0.5)
    assert_same_frame(frame, static_bar(BAR[0] + 0.5 * lift, BAR[1]))


def test_two_sets_of_joints_and_weights_blend_eight_joints():
    # Eight joints at the origin, each moved to its own offset by 1 s; the lower ring is
    # weighted an eighth to each (four in each set), the upper ring a quarter to each joint
    # of the second set only. Inverse bind matrices are absent: the identity.
    positions, faces = BAR
    offsets = np.arange(24, dtype=np.float64).reshape(8, 3) / 8
    joints = np.tile(np.array([[0, 1, 2, 3, 4, 5, 6, 7]], np.uint16), (10, 1))
    weights = np.full((10, 8), 0.125, np.float32)
    weights[5:, :4], weights[5:, 4:] = 0, 0.25
    writer = GltfWriter()
    writer.mesh(positions, faces,
                JOINTS_0=writer.accessor(joints[:, :4], np.uint16),
                WEIGHTS_0=writer.accessor(weights[:, :4]),
                JOINTS_1=writer.accessor(joints[:, 4:], np.uint16),
                WEIGHTS_1=writer.accessor(weights[:, 4:]))
    joint_nodes = [writer.add("nodes", {}) for _ in range(8)]
    skin = writer.add("skins", dict(joints=joint_nodes))
    mesh_node = writer.add("nodes", dict(mesh=0, skin=skin))
    writer.animation("spread", [(node, "translation", [0, 1], [[0, 0, 0], offset], LINEAR)
                                for node, offset in zip(joint_nodes, offsets, strict=True)])
    model = load_animated_model(files(writer, [*joint_nodes, mesh_node]))
    frame = model.posed(model.animation("spread"), 0.5)
    expected = positions.copy()
    expected[:5] += 0.5 * offsets.mean(axis=0)
    expected[5:] += 0.5 * offsets[4:].mean(axis=0)
    assert_same_frame(frame, static_bar(expected, faces))


def rest_model(positions, faces, node=None, **mesh):
    writer = GltfWriter()
    writer.mesh(positions, faces, **{k: v(writer) if callable(v) else v
                                     for k, v in mesh.items()})
    return load_model_files(files(writer, [writer.add("nodes", dict(mesh=0, **(node or {})))]))


@pytest.mark.parametrize("mesh_weights, node_weights, applied", [
    ([0.25], None, 0.25),
    ([1.0], [0.5], 0.5),  # the node's weights win over the mesh's
    (None, None, 0.0),
])
def test_the_rest_pose_applies_the_morph_weights_of_node_else_mesh(mesh_weights, node_weights,
                                                                   applied):
    positions, faces = BAR
    lift = np.zeros_like(positions)
    lift[5:, 1] = 1
    model = rest_model(positions, faces, None if node_weights is None else
                       dict(weights=node_weights),
                       targets=lambda w: [dict(POSITION=w.accessor(lift))],
                       **({} if mesh_weights is None else dict(weights=mesh_weights)))
    np.testing.assert_array_equal(corners(model),
                                  (positions + applied * lift).astype(np.float32)[faces])


def test_morphed_normals_take_their_deltas_and_are_normalised():
    positions, faces = BAR
    up = np.tile([0.0, 1.0, 0.0], (10, 1))
    sideways = np.tile([1.0, -1.0, 0.0], (10, 1))  # at weight 1: (1, 0, 0)
    model = rest_model(positions, faces, dict(weights=[0.5]), weights=[0.0],
                       NORMAL=lambda w: w.accessor(up),
                       targets=lambda w: [dict(NORMAL=w.accessor(sideways))])
    halfway = np.array([0.5, 0.5, 0.0]) / math.sqrt(0.5)
    np.testing.assert_allclose(model.normals, np.tile(halfway, (10, 1)), atol=1e-7)


def test_vertices_without_weight_follow_their_node_and_others_are_normalised():
    # Ring 0 has no weight: its node moves it by 5 along x. Ring 1 is weighted 3 to the one
    # joint, 2 up: normalised, the joint alone moves it.
    positions, faces = BAR
    weights = np.zeros((10, 4), np.float32)
    weights[5:, 0] = 3
    writer = GltfWriter()
    writer.mesh(positions, faces, JOINTS_0=writer.accessor(np.zeros((10, 4)), np.uint8),
                WEIGHTS_0=writer.accessor(weights))
    joint = writer.add("nodes", dict(translation=[0, 2, 0]))
    skin = writer.add("skins", dict(joints=[joint]))
    mesh_node = writer.add("nodes", dict(mesh=0, skin=skin, translation=[5, 0, 0]))
    model = load_model_files(files(writer, [joint, mesh_node]))
    expected = positions.copy()
    expected[:5, 0] += 5
    expected[5:, 1] += 2
    np.testing.assert_array_equal(corners(model), expected.astype(np.float32)[faces])


@pytest.mark.parametrize("scale, normal, expected", [
    # Stretched along x: a 45-degree normal leans towards y (the inverse transpose).
    ([2, 1, 1], [1, 1, 0], [0.5, 1, 0]),
    # A mirror keeps normals pointing out of the mirrored surface.
    ([-1, 1, 1], [1, 0, 0], [-1, 0, 0]),
    ([1, 1, 1], [0, 0, 1], [0, 0, 1]),
    # Flattened to nothing: no inverse; the normal moves as a vector would.
    ([0, 1, 1], [1, 1, 0], [0, 1, 0]),
], ids=["stretch", "mirror", "identity", "singular"])
def test_skinned_normals_follow_the_inverse_transpose(scale, normal, expected):
    matrix = np.zeros((1, 3, 4))
    matrix[0, :, :3] = np.diag(scale)
    matrix[0, :, 3] = [1, 2, 3]
    positions, normals = skinned(np.array([[1.0, 1.0, 1.0]]), np.array([normal], float),
                                 np.zeros((1, 1), np.int64), np.ones((1, 1)), matrix)
    np.testing.assert_array_equal(positions, [np.array(scale) + [1, 2, 3]])
    direction = normals[0] / np.linalg.norm(normals[0])
    np.testing.assert_allclose(direction, np.array(expected) / np.linalg.norm(expected),
                               atol=1e-15)


# -- Names, spans and files the tool cannot play ---------------------------------------------

def test_animations_are_named_uniquely_and_span_their_keys():
    writer = GltfWriter()
    writer.mesh(*BAR)
    node = writer.add("nodes", dict(mesh=0))
    move = [(node, "translation", [0.5, 2.0], [[0, 0, 0], [1, 0, 0]], LINEAR)]
    for name in ["walk", None, "walk", "bad\nname"]:
        writer.animation(name, move)
    writer.animation("late", [*move, (node, "scale", [1.0, 3.0], [[1, 1, 1], [2, 2, 2]], STEP)])
    model = load_animated_model(files(writer, [node]))
    assert model.animation_names == ["walk", "animation_1", "walk_1", "bad?name", "late"]
    late = model.animation("late")
    assert (late.start, late.end, late.duration) == (0.5, 3.0, 2.5)
    with pytest.raises(ModelError, match=r"it has no animation 'run' \(its animations: walk, "
                                         r"animation_1, walk_1, bad\?name, late\)"):
        model.animation("run")


def test_channels_the_tool_cannot_play_are_ignored_with_a_warning():
    writer = GltfWriter()
    writer.mesh(*BAR)
    node = writer.add("nodes", dict(mesh=0))
    fixed = writer.add("nodes", dict(matrix=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1],
                                     mesh=0))
    animation = writer.animation("move", [
        (node, "translation", [0, 1], [[0, 0, 0], [1, 0, 0]], LINEAR),
        (fixed, "translation", [0, 1], [[0, 0, 0], [1, 0, 0]], LINEAR),
        (node, "translation", [0, 1], [[0, 0, 0], [1, 0, 0]], LINEAR)])
    channels = writer.document["animations"][animation]["channels"]
    channels[2]["target"]["path"] = "pointer"
    channels.append(dict(sampler=0, target=dict(path="translation")))  # no node: an extension's
    model = load_animated_model(files(writer, [node, fixed]))
    frame = model.posed(model.animation("move"), 1.0)
    assert frame.warnings == [
        "animation 'move': 1 channel on nodes given by a matrix cannot be played and is ignored",
        "animation 'move': 1 channel of path 'pointer' cannot be played and is ignored"]
    # The node given by a matrix (its part comes first: roots are read last first) stays
    # where it is; the other moves.
    rest, posed, faces = corners(model.model), corners(frame), len(BAR[1])
    np.testing.assert_array_equal(posed[:faces], rest[:faces])
    moved = rest[faces:].astype(np.float64) + [1, 0, 0]
    np.testing.assert_array_equal(posed[faces:], moved.astype(np.float32))


def broken(change):
    """A bar turning on one joint, with `change` applied to its document."""
    writer = GltfWriter()
    writer.mesh(*BAR, JOINTS_0=writer.accessor(np.zeros((10, 4)), np.uint8),
                WEIGHTS_0=writer.accessor(np.tile([1.0, 0, 0, 0], (10, 1))))
    joint = writer.add("nodes", {})
    writer.add("skins", dict(joints=[joint]))
    node = writer.add("nodes", dict(mesh=0, skin=0))
    writer.animation("move", [(joint, "rotation", [0, 1], [[0, 0, 0, 1], [0, 1, 0, 0]],
                               LINEAR)])
    change(writer, writer.document)
    return files(writer, [joint, node])


def accessor_of(path, values, dtype=np.float32, normalized=False):
    """A change pointing `path` (a function of the document giving the entry and key) at a
    new accessor."""
    def change(writer, document):
        entry, key = path(document)
        entry[key] = writer.accessor(values, dtype, normalized)
    return change


SAMPLER = lambda d: (d["animations"][0]["samplers"][0], "output")  # noqa: E731
KEYS = lambda d: (d["animations"][0]["samplers"][0], "input")  # noqa: E731
ATTRIBUTES = lambda d: d["meshes"][0]["primitives"][0]["attributes"]  # noqa: E731


@pytest.mark.parametrize("change, message", [
    (accessor_of(KEYS, [1.0, 0.5]), "its key times are not finite and increasing"),
    (accessor_of(SAMPLER, [[0, 0, 0, 1]] * 3), "3 rotation values do not fit 2 keys"),
    (accessor_of(SAMPLER, [[0, 0, 0, 1]] * 2, np.int16),
     "rotation values must be 4-vectors of floats or normalised integers"),
    (lambda w, d: d["animations"][0]["samplers"][0].update(interpolation="BEZIER"),
     "unknown interpolation 'BEZIER'"),
    (lambda w, d: d["animations"][0]["channels"][0].update(sampler=3),
     "channel 0 refers to sampler 3, which does not exist"),
    (accessor_of(lambda d: (ATTRIBUTES(d), "JOINTS_0"), np.full((10, 4), 7), np.uint8),
     "joint 7 of a skin of 1 joints"),
    (accessor_of(lambda d: (ATTRIBUTES(d), "JOINTS_1"), np.zeros((10, 4)), np.uint8),
     "has JOINTS_1 without WEIGHTS_1"),
    (accessor_of(lambda d: (ATTRIBUTES(d), "JOINTS_0"), np.zeros((10, 4)), np.float32),
     "JOINTS_0 must hold 4 unsigned byte or short joint indices per vertex"),
    (lambda w, d: d["skins"][0].update(joints=[5]), "refers to node 5, which does not exist"),
    (lambda w, d: d["skins"][0].update(joints=[w.add("nodes", {})]),
     "its skin's joint node 2 is not in the scene"),
    (accessor_of(lambda d: (d["skins"][0], "inverseBindMatrices"), np.zeros((1, 3)),
                 np.float32), "must be at least 1 float 4x4 matrices"),
], ids=["decreasing-keys", "values-do-not-fit", "integer-rotations", "interpolation",
        "sampler", "joint-index", "joints-without-weights", "float-joints", "joint-node",
        "joint-outside-scene", "inverse-binds"])
def test_files_that_cannot_be_posed_are_the_models_one_line_error(change, message):
    with pytest.raises(ModelError, match=message) as error:
        model = load_animated_model(broken(change))
        model.posed(model.animation("move"), 0.5)
    assert "\n" not in str(error.value)


def test_animation_data_is_bounded_before_it_is_decoded(monkeypatch):
    from harbane_q5.formats import animation

    monkeypatch.setattr(animation, "MAX_ANIMATION_VALUES", 5)
    model = load_animated_model(broken(lambda w, d: None))
    with pytest.raises(ModelError, match="takes the animations past the 5 numbers"):
        model.animation("move")


def test_skin_and_morph_data_is_bounded_by_the_models_vertices():
    # A model of at most 16 triangles may have 48 vertices, so 192 numbers of skins and
    # morph targets: 80 of joints and weights and four targets of 30 are more.
    model_files = broken(lambda w, d: d["meshes"][0]["primitives"][0].update(
        targets=[dict(POSITION=w.accessor(np.zeros((10, 3)))) for _ in range(4)]))
    with pytest.raises(ModelError, match="takes skins and morph targets past the 192 numbers"):
        load_animated_model(model_files, max_triangles=16)
    load_animated_model(model_files, max_triangles=17)


# -- A real sample -----------------------------------------------------------------------------

RIGGED = Path(__file__).parent / "data" / "rigged"


def rigged(name, change=lambda document: None):
    """A sample file as a model's files, its document changed by `change` first."""
    document = json.loads((RIGGED / f"{name}.gltf").read_text())
    change(document)
    buffer = f"{name}0.bin"
    return ModelFiles(f"{name}.gltf", json.dumps(document).encode(),
                      {buffer: (RIGGED / buffer).read_bytes()})


def played_together(document):
    """The file's animations (one per joint, as its converter wrote them) as one, "walk"."""
    walk = dict(name="walk", channels=[], samplers=[])
    for animation in document["animations"]:
        first = len(walk["samplers"])
        walk["samplers"] += animation["samplers"]
        walk["channels"] += [dict(c, sampler=c["sampler"] + first)
                             for c in animation["channels"]]
    document["animations"] = [walk]


def unskinned(document):
    for node in document["nodes"]:
        node.pop("skin", None)


@pytest.mark.parametrize("name", ["RiggedSimple", "RiggedFigure"])
def test_a_real_skin_at_rest_is_its_bind_pose(name):
    # Joint world transforms times inverse bind matrices give back where the mesh node alone
    # puts the mesh: the file's bind pose, to float32 precision.
    skinned = load_model_files(rigged(name))
    plain = load_model_files(rigged(name, unskinned))
    np.testing.assert_allclose(corners(skinned), corners(plain), rtol=0, atol=1e-6)


def test_a_real_sample_bends_frame_by_frame_on_its_fixed_base(tmp_path):
    # The cylinder's upper joint bends it over and back (animation_1), its base stays put:
    # every frame at one scale, standing on the same row at the same place.
    path = tmp_path / "RiggedSimple.gltf"
    path.write_bytes((RIGGED / "RiggedSimple.gltf").read_bytes())
    (tmp_path / "RiggedSimple0.bin").write_bytes((RIGGED / "RiggedSimple0.bin").read_bytes())
    assert cli.main(["render", str(path), "-o", str(tmp_path / "out"), "--animation",
                     "animation_1", "--frames", "6", "--views", "2", "--size", "64", "-q"]) == 0
    sprites = json.loads((tmp_path / "out" / "RiggedSimple" / "sprites.json").read_text())[
        "sprites"]
    front = [s for s in sprites if s["view"] == 0]
    assert {s["y_offset"] + s["height"] for s in sprites} == {32}
    assert {s["x_offset"] for s in front} == {-7}
    assert max(max(s["width"], s["height"]) for s in sprites) == 64
    # Bent furthest halfway: the sprite widens to frame 3 and narrows back.
    widths = [s["width"] for s in front]
    assert widths == sorted(widths[:4]) + sorted(widths[3:], reverse=True)[1:]
    assert widths[3] > widths[0] + 5


def test_a_real_figure_walks(tmp_path):
    model = load_animated_model(rigged("RiggedFigure", played_together))
    walk = model.animation("walk")
    assert len(walk.channels) == 57 and (walk.start, walk.end) == (0.0, 1.25)
    poses = [corners(model.posed(walk, t)) for t in np.arange(4) * walk.duration / 4]
    # Each quarter of the loop moves the limbs by a visible part of the figure's height (1.45).
    for a, b in zip(poses, poses[1:] + poses[:1], strict=True):
        assert 0.05 < np.abs(a - b).max() < 1.0
