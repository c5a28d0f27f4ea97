"""Batches of asset packs: files that share a stem get folders of their own, a folder stands
for the model files under it; the size error's suggestions pass; usage errors in one line
with a "did you mean", and --help with examples that parse."""

import json
import re
import shlex
from pathlib import Path

import numpy as np
import pytest
from model_files import cube, gltf, obj, run, unit_cube, write

from harbane_q5.batch import jobs as batch
from harbane_q5.front import cli

UPT = "0.5"


def cube_triangles():
    vertices, quads = cube((0, 0, 0), (1, 1, 1), first=0)
    return np.array(vertices, np.float32), [[q[0], q[i], q[i + 1]] for q in quads for i in (1, 2)]


def cube_ply():
    vertices, triangles = cube_triangles()
    return (f"ply\nformat ascii 1.0\nelement vertex {len(vertices)}\nproperty float x\n"
            f"property float y\nproperty float z\nelement face {len(triangles)}\n"
            "property list uchar int vertex_indices\nend_header\n"
            + "".join(f"{x} {y} {z}\n" for x, y, z in vertices)
            + "".join(f"3 {a} {b} {c}\n" for a, b, c in triangles))


def cube_stl():
    vertices, triangles = cube_triangles()
    facets = "".join("facet normal 0 0 0\nouter loop\n"
                     + "".join(f"vertex {x} {y} {z}\n" for x, y, z in vertices[t])
                     + "endloop\nendfacet\n" for t in triangles)
    return f"solid cube\n{facets}endsolid cube\n"


def cube_gltf():
    vertices, triangles = cube_triangles()
    return gltf([dict(positions=vertices, indices=triangles)])


def cube_obj():
    vertices, quads = cube((0, 0, 0), (1, 1, 1))
    return obj(vertices, quads)


# An asset pack whose files share stems, each with the folder it is rendered into.
PACK = {
    "Wuson.ply": ("Wuson_ply", cube_ply),
    "Wuson.stl": ("Wuson_stl", cube_stl),
    "trees/scene.gltf": ("trees_scene", cube_gltf),
    "rocks/scene.gltf": ("rocks_scene", cube_gltf),
    "box.obj": ("box", cube_obj),
}


@pytest.fixture
def pack(tmp_path):
    for name, (_, make) in PACK.items():
        write(tmp_path / "pack" / name, make())
    return tmp_path / "pack"


class TestPacks:
    @pytest.mark.parametrize("as_folder", [False, True], ids=["files", "folder"])
    def test_files_of_one_stem_render_into_folders_of_their_own(self, pack, tmp_path, capsys,
                                                               as_folder):
        models = [pack] if as_folder else [pack / name for name in PACK]
        out = tmp_path / "out"
        assert run("render", *models, "-o", out, "--upt", UPT, "--views", 1) == 0
        for name, (folder, _) in PACK.items():
            manifest = json.loads((out / folder / "sprites.json").read_text())
            assert (out / manifest["model_path"]).resolve() == (pack / name).resolve()
        assert sorted(p.name for p in out.iterdir() if not p.name.startswith(".")) == sorted(
            [folder for folder, _ in PACK.values()] + ["index.html"])
        # The names do not change from one run to the next: the batch resumes.
        capsys.readouterr()
        assert run("render", *models, "-o", out, "--upt", UPT, "--views", 1) == 0
        assert capsys.readouterr().err.endswith("5 models: 0 rendered, 0 failed, 5 skipped "
                                                "(up to date)\n")

    @pytest.mark.parametrize("paths, folders", [
        (["m/Wuson.ply", "m/Wuson.stl", "m/box.obj"], ["Wuson_ply", "Wuson_stl", "box"]),
        (["pack/trees/scene.gltf", "pack/rocks/scene.gltf"], ["trees_scene", "rocks_scene"]),
        # The nearest folders are alike: the next ones tell the files apart.
        (["a/x/s.obj", "b/x/s.obj"], ["a_x_s", "b_x_s"]),
        # Neither the suffix nor the folder alone does.
        (["a/x.obj", "a/x.stl", "b/x.obj"], ["a_x_obj", "a_x_stl", "b_x_obj"]),
        # A stem no other file has keeps its folder; the others go around it.
        (["trees/scene.gltf", "rocks/scene.gltf", "trees_scene.obj"],
         ["trees_scene_gltf", "rocks_scene_gltf", "trees_scene"]),
        # A name starting with '.' cannot name a folder.
        (["p/.hid/scene.obj", "p/b/scene.obj"], ["p_.hid_scene", "p_b_scene"]),
    ])
    def test_folder_names_are_told_apart_by_as_little_of_the_path_as_it_takes(self, paths,
                                                                              folders):
        assert batch.distinct_folders([Path(p) for p in paths]) == folders

    def test_one_file_given_twice_is_refused_in_one_line(self, pack, tmp_path, capsys):
        twice = pack / "trees" / ".." / "trees" / "scene.gltf"
        assert run("render", pack, twice, "-o", tmp_path / "out") == 2
        assert capsys.readouterr().err == (f"harbane-q5: error: {pack / 'trees' / 'scene.gltf'} "
                                           f"and {twice} are the same file; give it once\n")
        assert not (tmp_path / "out").exists()

    def test_a_folder_stands_for_its_model_files_in_natural_order(self, tmp_path, capsys):
        assets = tmp_path / "assets"
        for name in ["walk_10.obj", "walk_2.obj", "b/rock.PLY", ".cache/old.obj", ".old.obj"]:
            write(assets / name, cube_ply() if name.endswith("PLY") else cube_obj())
        write(assets / "notes.txt", "not a model")
        out = tmp_path / "out"
        assert run("render", assets, "-o", out, "--upt", UPT, "--views", 1) == 0
        sheets = capsys.readouterr().out.splitlines()
        assert sheets == [str(out / stem / f"{stem}_sheet.png")
                          for stem in ["rock", "walk_2", "walk_10"]]

    def test_a_folder_without_model_files_is_a_usage_error(self, tmp_path, capsys):
        empty = tmp_path / "empty"
        write(empty / "notes.txt", "not a model")
        write(empty / ".hidden" / "box.obj", cube_obj())
        assert run("render", empty, "-o", tmp_path / "out") == 2
        assert capsys.readouterr().err == (f"harbane-q5: error: {empty}: no model files in the "
                                           "folder (.obj, .gltf, .glb, .ply, .stl, .blend, .fbx)\n")
        assert not (tmp_path / "out").exists()


def thin_across_its_box(tmp_path):
    """A sliver along the box's diagonal: its sprites are far smaller than the box's views."""
    return write(tmp_path / "m" / "rod.obj", obj([(0, 0, 0), (40, 40, 40), (40, 40, 40.01)],
                                                 [[1, 2, 3]]))


@pytest.mark.parametrize("make, upt, more", [
    (lambda tmp_path: unit_cube(tmp_path, size=30), "1", []),
    (thin_across_its_box, "1", []),
    (unit_cube, "0.001", []),  # over the renderer's limit, not only the bound
    (lambda tmp_path: unit_cube(tmp_path, size=3), "1", ["--zoom", "1,16"]),
], ids=["large", "thin", "over the limit", "zoomed"])
def test_the_size_errors_suggestions_pass(tmp_path, capsys, make, upt, more):
    model = make(tmp_path)
    assert run("render", model, "-o", tmp_path / "out", "--upt", upt, "--views", 1,
               *more) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    suggestions = [["--upt", value] for value in re.findall(r"([\d.]+) gives about", err)]
    suggestions += [["--upt", value] for value in re.findall(r"at least ([\d.]+)", err)]
    suggestions += [["--size", value] for value in re.findall(r"--size (\d+)", err)]
    assert len(suggestions) >= 2, err
    for number, suggestion in enumerate(suggestions):
        out = tmp_path / f"out{number}"
        assert run("render", model, "-o", out, *suggestion, "--views", 1, "-q",
                   *more) == 0, suggestion


def usage_error(capsys, *args):
    with pytest.raises(SystemExit) as exited:
        run(*args)
    assert exited.value.code == 2
    return capsys.readouterr().err


SEE_RENDER = "; see harbane-q5 render --help\n"


@pytest.mark.parametrize("args, line", [
    (["render", "m.obj", "-o", "out", "--veiws", "2"],
     "render: unrecognized option --veiws (did you mean --views?)" + SEE_RENDER),
    (["render", "m.obj", "-o", "out", "--alow-large"],
     "render: unrecognized option --alow-large (did you mean --allow-large?)" + SEE_RENDER),
    (["render", "m.obj", "-o", "out", "--dither", "flyod"],
     "render: argument --dither: invalid choice: 'flyod' (did you mean floyd-steinberg?)"
     + SEE_RENDER),
    (["render", "m.obj", "-o", "out", "--up", "w"],
     "render: argument --up: invalid choice: 'w' (choose from auto, y, z)" + SEE_RENDER),
    (["render", "m.obj", "-o", "out", "n.obj"],
     "render: unrecognized argument 'n.obj' (give the MODEL files together, before or after "
     "the options)" + SEE_RENDER),
    (["demo", "-o", "out", "--dither", "bayr"],
     "demo: argument --dither: invalid choice: 'bayr' (did you mean bayer?); see harbane-q5 "
     "demo --help\n"),
    (["rendr", "m.obj", "-o", "out"],
     "unknown command 'rendr' (did you mean render?); see harbane-q5 --help\n"),
], ids=["option", "long option", "choice", "no close choice", "models apart", "demo",
        "command"])
def test_a_usage_error_is_one_line_with_what_was_meant(tmp_path, capsys, monkeypatch, args,
                                                       line):
    monkeypatch.chdir(tmp_path)
    assert usage_error(capsys, *args) == "harbane-q5: error: " + line
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command", [[], ["render"]], ids=["harbane-q5", "render"])
def test_help_shows_examples_that_parse(capsys, command):
    with pytest.raises(SystemExit) as exited:
        cli.main([*command, "--help"])
    assert exited.value.code == 0
    text = capsys.readouterr().out
    examples = text.split("\nexamples:\n")[1].split("\n\n")[0].splitlines()
    assert len(examples) >= 4
    for example in examples:
        words = shlex.split(re.split(r"\s{2,}", example.strip())[0])
        assert words[0] == "harbane-q5"
        cli.build_parser().parse(words[1:])  # exits on an error

