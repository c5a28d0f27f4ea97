"""Animated glTF: channels sampled as glTF 2.0 defines them, node hierarchies, skins and morph
targets. Each frame of a hand-built file is compared with a static file holding the pose worked
out by hand, both rendered by the tool."""

import math

import numpy as np
import pytest

from harbane_q5 import ModelError, SpriteSettings, load_model_files, render_sprite_set
from harbane_q5.animation import (CUBICSPLINE, LINEAR, STEP, Sampler, inverse_transposed,
                                  skinned)
from harbane_q5.frames import load_animated_model
from harbane_q5.gltf_writer import GltfWriter
from harbane_q5.loader import ModelFiles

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
    return np.array(positions, dtype=np.float64), np.array(faces)


def y_turn(degrees):
    """The rotation matrix and quaternion of a turn about y."""
    a = math.radians(degrees)
    matrix = np.array([[math.cos(a), 0, math.sin(a)], [0, 1, 0], [-math.sin(a), 0, math.cos(a)]])
    return matrix, [0.0, math.sin(a / 2), 0.0, math.cos(a / 2)]


def z_turn(degrees):
    a = math.radians(degrees)
    matrix = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    return matrix, [0.0, 0.0, math.sin(a / 2), math.cos(a / 2)]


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
    """A frame equals the static file posed by hand: the same faces, vertices and normals
    within one float32 step of the model's size (the file's keys are float32 numbers, and
    posing computes in another order than the test does), the same offsets, and the same
    pixels, exactly where the vertices are bit-identical."""
    np.testing.assert_array_equal(posed.faces, static.faces)
    step = float(np.spacing(np.abs(static.vertices).max()))
    np.testing.assert_allclose(posed.vertices, static.vertices, rtol=0, atol=step)
    np.testing.assert_allclose(posed.normals, static.normals, rtol=0, atol=2 ** -23)
    identical = (np.array_equal(posed.vertices, static.vertices)
                 and np.array_equal(posed.normals, static.normals))
    (images, offsets), (expected_images, expected_offsets) = sprites(posed), sprites(static)
    assert offsets == expected_offsets
    for image, expected in zip(images, expected_images):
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
    np.testing.assert_array_equal(model.model.vertices, positions.astype(np.float32))
