"""Meshes as files give them: normals made where a file has none (hard edges, smooth curves),
texture coordinates kept for the faces that have them, and texture coordinates without a
texture."""

import numpy as np
from model_files import obj, png, same_sprites, sprites, write

from harbane_q5 import load_model
from harbane_q5.front.demo import sphere

CORNERS = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
# The box's quads by corner number (1-based, x major), wound outwards.
BOX_QUADS = [[1, 2, 4, 3], [5, 7, 8, 6], [1, 5, 6, 2], [3, 4, 8, 7], [1, 3, 7, 5], [2, 6, 8, 4]]
FACE_NORMALS = [(-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0), (0, 0, -1), (0, 0, 1)]


def test_a_box_without_normals_has_hard_edges(tmp_path):
    shared = write(tmp_path / "shared.obj", obj(CORNERS, BOX_QUADS))
    # The same box with a normal per face, given in the file.
    lines = [f"v {x} {y} {z}" for x, y, z in CORNERS]
    lines += [f"vn {x} {y} {z}" for x, y, z in FACE_NORMALS]
    lines += ["f " + " ".join(f"{v}//{n}" for v in quad)
              for n, quad in enumerate(BOX_QUADS, 1)]
    faced = write(tmp_path / "faced.obj", "\n".join(lines) + "\n")
    assert same_sprites(sprites(shared), sprites(faced))


def test_a_sphere_without_normals_stays_smooth(tmp_path):
    ball = sphere((0, 0, 0), 1.0, 0, rings=12, segments=24)
    path = write(tmp_path / "ball.obj", obj((ball.vertices).tolist(), (ball.faces + 1).tolist()))
    model = load_model(path)
    # No vertex was split: every corner keeps the average of the faces around it.
    assert len(model.vertices) == len(ball.vertices)


def test_faces_without_texture_coordinates_leave_the_others_theirs(tmp_path):
    # A checker texture: the quad's coordinates read its white texels; a second quad has none.
    checker = np.zeros((2, 2, 3), np.uint8)
    checker[0, 1] = checker[1, 0] = 255
    write(tmp_path / "checker.png", png(checker))
    write(tmp_path / "t.mtl", "newmtl top\nmap_Kd checker.png\n")
    top = [(0, 1, 0), (1, 1, 0), (1, 1, 1), (0, 1, 1)]
    leg = [(0, 0, 0), (0.2, 0, 0), (0.2, 1, 0), (0, 1, 0)]
    uvs = [(0.75, 0.75), (0.8, 0.75), (0.8, 0.8), (0.75, 0.8)]
    text = obj(top + leg, [], "mtllib t.mtl\nusemtl top", uvs)
    text += "f 1/1 4/4 3/3 2/2\nf 5 6 7 8\n"
    model = load_model(write(tmp_path / "table.obj", text))
    top_faces = np.isin(model.faces, np.flatnonzero(model.vertices[:, 1] == 1)).all(axis=1)
    sampled = model.uvs[model.faces[top_faces]].reshape(-1, 2)
    assert np.allclose(sampled.min(axis=0), [0.75, 0.75])


PLY_HEADER = ("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
              "property float z\n{uv}element face 2\nproperty list uchar int vertex_indices\n"
              "end_header\n")


def test_texture_coordinates_without_a_texture_take_the_fallback_colour(tmp_path):
    corners = ["0 0 0", "1 0 0", "1 0 1", "0 0 1"]
    faces = "3 0 2 1\n3 0 3 2\n"
    with_uvs = PLY_HEADER.format(uv="property float s\nproperty float t\n") + "".join(
        f"{c} {i % 2} {i // 2}\n" for i, c in enumerate(corners)) + faces
    without = PLY_HEADER.format(uv="") + "".join(f"{c}\n" for c in corners) + faces
    assert same_sprites(sprites(write(tmp_path / "a.ply", with_uvs)),
                        sprites(write(tmp_path / "b.ply", without)))
