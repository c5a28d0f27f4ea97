"""Files a model refers to: one warning and the fallback colour for each one missing or
undecodable (an error under --strict), and the rule by which they are looked for."""

import json

import numpy as np
import pytest
from model_files import (
    FLAT,
    FLAT_FACES,
    FULL_UVS,
    cube,
    gltf,
    obj,
    png,
    run,
    textured,
    unit_cube,
    write,
)

from harbane_q5 import load_model

MISSING = [
    # (files beside the OBJ, header, with texture coordinates, warning)
    ({}, "mtllib gone.mtl\nusemtl hull", "material library 'gone.mtl' not found"),
    ({"m.mtl": "newmtl other\nKd 1 0 0\n"}, "mtllib m.mtl\nusemtl hull",
     "material 'hull' is not defined in 'm.mtl'"),
    ({"m.mtl": "newmtl hull\nKd 1 0 0\nmap_Kd gone.png\n"}, "mtllib m.mtl\nusemtl hull",
     "texture 'gone.png' of material 'hull' not found"),
]

class TestMissingAssets:
    @pytest.mark.parametrize("files, header, warning", MISSING)
    @pytest.mark.parametrize("with_uvs", [False, True])
    def test_one_warning_and_the_fallback_colour(self, tmp_path, capsys, files, header,
                                                 warning, with_uvs):
        for name, text in files.items():
            write(tmp_path / "m" / name, text)
        vertices, quads = cube((0, 0, 0), (1, 1, 1))
        uvs = [(0, 0), (1, 0), (1, 1), (0, 1)] * 2 if with_uvs else ()
        model = write(tmp_path / "m" / "ship.obj", obj(vertices, quads, header, uvs))
        loaded = load_model(model)
        assert [warning in w for w in loaded.warnings] == [True]
        assert [(m.name, m.color, m.texture) for m in loaded.materials] == \
            [("hull", (0.45, 0.45, 0.45), None)]
        assert run("render", model, "-o", tmp_path / "out", "--upt", "2", "--views", 1) == 0
        err = capsys.readouterr().err
        assert err == f"harbane-q5: warning: {model}: {loaded.warnings[0]}\n"
        assert warning in err

    def test_strict_makes_a_warning_the_models_error(self, tmp_path, capsys):
        vertices, quads = cube((0, 0, 0), (1, 1, 1))
        model = write(tmp_path / "m" / "ship.obj", obj(vertices, quads, "mtllib x.mtl"))
        other = unit_cube(tmp_path, name="crate")
        out = tmp_path / "out"
        assert run("render", model, other, "-o", out, "--upt", "2", "--views", 1, "--strict") == 1
        assert capsys.readouterr().err == (f"harbane-q5: error: {model}: material library "
                                           "'x.mtl' not found\n"
                                           "harbane-q5: 2 models: 1 rendered, 1 failed, "
                                           "0 skipped (up to date)\n")
        assert sorted(p.name for p in out.iterdir()) == [".preview", "crate", "index.html"]


RED = np.full((2, 2, 3), (200, 30, 30), np.uint8)
QUAD_OBJ = obj([(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)], [[1, 4, 3, 2]],
               "mtllib q.mtl\nusemtl skin", [(0, 0), (1, 0), (1, 1), (0, 1)])


@pytest.mark.parametrize("texture, written, found_as", [
    # Beside the model's folder, as modelling tools write it.
    ("textures/red.png", "../textures/red.png", None),
    # Windows separators.
    ("m/sub/red.png", ".\\sub\\red.png", None),
    # An absolute path of another machine: the bare name in the model's folder.
    ("m/red.png", "C:\\Users\\artist\\red.png", None),
    # The name differs in case only: found, with a warning.
    ("m/Red.PNG", "red.png", "'red.png' was found as 'Red.PNG', whose name differs in case"),
])
def test_referenced_files_are_found_where_their_paths_lead(tmp_path, texture, written,
                                                           found_as):
    write(tmp_path / texture, png(RED))
    write(tmp_path / "m" / "q.mtl", f"newmtl skin\nmap_Kd {written}\n")
    model = load_model(write(tmp_path / "m" / "q.obj", QUAD_OBJ))
    [material] = model.materials
    assert material.texture is not None
    assert model.warnings == ([found_as] if found_as else [])


@pytest.mark.parametrize("kind", ["obj", "gltf"])
def test_a_texture_that_cannot_be_decoded_is_a_warning_like_a_missing_one(tmp_path, capsys,
                                                                        kind):
    broken = b"\x89PNG\r\n\x1a\n" + bytes(64)
    write(tmp_path / "m" / "skin.png", broken)
    if kind == "obj":
        write(tmp_path / "m" / "q.mtl", "newmtl skin\nmap_Kd skin.png\n")
        path = write(tmp_path / "m" / "q.obj", QUAD_OBJ)
    else:
        document = json.loads(gltf(
            [dict(positions=FLAT, indices=FLAT_FACES, uvs=FULL_UVS, material=0)],
            [dict(name="skin", pbrMetallicRoughness=textured())]))
        document.update(images=[dict(uri="skin.png")], textures=[dict(source=0)])
        path = write(tmp_path / "m" / "q.gltf", json.dumps(document))
    loaded = load_model(path)
    [warning] = loaded.warnings
    assert "'skin.png'" in warning and "cannot be decoded" in warning
    assert [(m.name, m.color, m.texture) for m in loaded.materials] == \
        [("skin", (0.45, 0.45, 0.45), None)]
    assert run("render", path, "-o", tmp_path / "out", "--upt", "2", "--strict", "-q") == 1
    assert capsys.readouterr().err == f"harbane-q5: error: {path}: {warning}\n"
