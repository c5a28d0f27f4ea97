"""The run's atlas (--atlas run) and the RGBA copies (--export rgba), read back by the readers
of engine_readers (written apart from the writers): every frame of the shared pages is the
loose sprite of its model with the anchor on that model's origin, groups are named
model/animation/view and hold their model's frames in order, the atlas is packed again
exactly when a model's output changed, and every RGBA copy is its palette PNG converted
through the palette."""

from __future__ import annotations

import errno
import json

import numpy as np
import pytest
from engine_readers import (
    cut,
    godot_frame,
    indexed_as_rgba,
    read_animation_configs,
    read_aseprite,
    read_phaser_multiatlas,
    read_sprite_frames,
    read_texturepacker,
    rgba_page,
)
from test_atlas import SLAB_OBJ, by_place, check_frame, loose_sprites, read_pages, render

from harbane_q5.front import cli
from harbane_q5.sprites.names import MANIFEST

ATLAS = "atlas"  # OUT/atlas/
RECORD = "atlas.json"
FORMATS = ["texturepacker", "aseprite", "godot", "phaser"]
# Two models of one file name (folders a_slab and b_slab), the second one taller.
TALL_SLAB_OBJ = SLAB_OBJ.replace(" 0.5 ", " 0.9 ")
# Small pages, so that the two models' zoom levels take several.
RUN_OPTIONS = ("--upt", "1", "--zoom", "1,2", "--atlas", "run", "--atlas-size", "200")


def slabs(root):
    """The two models, written under `root`."""
    paths = [root / "a" / "slab.obj", root / "b" / "slab.obj"]
    for path, text in zip(paths, (SLAB_OBJ, TALL_SLAB_OBJ), strict=True):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return paths


def run_sprites(out):
    """Every model folder's sprites as the run atlas names its frames, <folder>/<file>: the
    entry and the indices read from the loose PNG."""
    sprites = {}
    for folder in sorted(out.iterdir()):
        if (folder / MANIFEST).is_file():
            _, by_file = loose_sprites(folder)
            sprites.update({f"{folder.name}/{name}": value for name, value in by_file.items()})
    return sprites


def record_of(out):
    return json.loads((out / ATLAS / RECORD).read_text(encoding="utf-8"))


def expected_groups(sprites):
    """The groups a run's engine metadata should have: model/animation/view, then zoom and
    tile when the sprites have them, each with its frames in its model's manifest order."""
    groups = {}
    for name, (entry, _) in sprites.items():
        parts = [name.split("/")[0], *([entry["animation"]] if "animation" in entry else []),
                 f"view{entry['view']}"]
        parts += [f"zoom{entry['zoom']:g}"] if "zoom" in entry else []
        parts += ["tile{}_{}".format(*entry["tile"])] if "tile" in entry else []
        groups.setdefault("/".join(parts), []).append(name)
    return groups


@pytest.fixture(scope="module")
def run_atlas(tmp_path_factory):
    """A run of the two models with every metadata format: its output folder."""
    root = tmp_path_factory.mktemp("run")
    assert render(*slabs(root), "-o", root / "out", *RUN_OPTIONS, "--export",
                  ",".join(FORMATS)) == 0
    return root / "out"


@pytest.fixture(scope="module")
def demo_atlas(tmp_path_factory):
    """The demo (its dither modes and the animated windmill) in a run atlas."""
    out = tmp_path_factory.mktemp("demo") / "out"
    assert cli.main(["demo", "-o", str(out), "-q", "--views", "2", "--atlas", "run",
                     "--export", ",".join(FORMATS)]) == 0
    return out


def test_every_frame_is_its_models_loose_sprite_in_every_format(run_atlas):
    folder, record, sprites = run_atlas / ATLAS, record_of(run_atlas), run_sprites(run_atlas)
    pages = read_pages(folder, record)
    assert len(pages) > 1 and {name.split("/")[0] for name in sprites} == {"a_slab", "b_slab"}
    places = by_place(record)
    seen = {}
    for page in pages:
        frames, _ = read_texturepacker(folder, page.removesuffix(".png") + ".json")
        seen["texturepacker"] = [*seen.get("texturepacker", []), *frames]
        for name, frame in frames.items():
            check_frame(frame, *sprites[name], pages)
        frames, _, _ = read_aseprite(folder, page.removesuffix(".png") + ".aseprite.json")
        for frame in frames:
            name = places[(frame.page, frame.x, frame.y)]["file"]
            check_frame(frame, *sprites[name], pages)
            seen["aseprite"] = [*seen.get("aseprite", []), name]
    frames, _ = read_phaser_multiatlas(folder, "run_multiatlas.json")
    for name, frame in frames.items():
        check_frame(frame, *sprites[name], pages)
    seen["phaser"] = list(frames)
    for animation in read_sprite_frames(folder / "run_frames.tres")["animations"]:
        for texture in animation["frames"]:
            frame = godot_frame(texture["texture"])
            name = places[(frame.page, frame.x, frame.y)]["file"]
            check_frame(frame, *sprites[name], pages)
            seen["godot"] = [*seen.get("godot", []), name]
    assert {key: sorted(names) for key, names in seen.items()} == {
        key: sorted(sprites) for key in FORMATS}
    assert 0 < record["atlas"]["density"] <= 1


@pytest.mark.parametrize("output", ["run_atlas", "demo_atlas"])
def test_groups_are_named_model_animation_view_and_keep_their_frames_in_order(request, output):
    out = request.getfixturevalue(output)
    folder, record = out / ATLAS, record_of(out)
    groups = expected_groups(run_sprites(out))
    places = by_place(record)
    resource = read_sprite_frames(folder / "run_frames.tres")
    godot = {animation["name"].text: [places[(f.page, f.x, f.y)]["file"] for f in
                                      map(godot_frame, (t["texture"] for t in
                                                        animation["frames"]))]
             for animation in resource["animations"]}
    _, multiatlas = read_phaser_multiatlas(folder, "run_multiatlas.json")
    phaser = {key: animation.frames
              for key, animation in read_animation_configs(multiatlas["meta"]).items()}
    tagged = {}
    for page in record["atlas"]["pages"]:
        frames, tags, _ = read_aseprite(folder, page["file"].removesuffix(".png")
                                        + ".aseprite.json")
        for tag in tags:  # a group split over pages has a tag on each, in order
            tagged.setdefault(tag["name"], []).extend(
                places[(f.page, f.x, f.y)]["file"] for f in frames[tag["from"]:tag["to"] + 1])
    assert godot == phaser == groups
    assert {name: sorted(files) for name, files in tagged.items()} == {
        name: sorted(files) for name, files in groups.items()}
    if output == "demo_atlas":
        assert any(name.startswith("windmill/turn/view") for name in groups)


def test_the_atlas_is_packed_again_exactly_when_a_models_output_changes(tmp_path, capsys):
    first, second = slabs(tmp_path)
    out = tmp_path / "out"
    record = out / ATLAS / RECORD
    runs = [  # models, options, whether the atlas is written
        ([first, second], (), True),
        ([first, second], (), False),  # both up to date: so is the atlas
        ([first, second], ("--force",), False),  # rendered again, the same bytes
        ([first, second], ("--no-loop",), True),  # the atlas's own setting
        ("change", ("--no-loop",), True),  # the second model's file changed
        ([first], ("--no-loop",), True),  # a model fewer
    ]
    for models, options, written in runs:
        if models == "change":
            second.write_text(SLAB_OBJ)
            models = [first, second]
        before = record.stat().st_mtime_ns if record.exists() else None
        capsys.readouterr()
        assert render(*models, "-o", out, "--upt", "2", "--views", "2", "--atlas", "run",
                      "--export", "texturepacker", *options) == 0
        assert (record.stat().st_mtime_ns != before) == written, (models, options)
        assert (str(record) in capsys.readouterr().out.splitlines()) == written
        # Folders of earlier runs stay in the output folder; the atlas packs this run's.
        folders = {"a_slab", "b_slab"} if len(models) > 1 else {"slab"}
        sprites = run_sprites(out)
        wanted = {name for name in sprites if name.split("/")[0] in folders}
        frames, _ = read_texturepacker(out / ATLAS, "run_atlas_0.json")
        assert sorted(frames) == sorted(wanted)
        pages = read_pages(out / ATLAS, record_of(out))
        for name, frame in frames.items():
            check_frame(frame, *sprites[name], pages)
    # Only the last run's files: nothing of the earlier atlases is left.
    assert sorted(p.name for p in (out / ATLAS).iterdir()) == [
        RECORD, "run_atlas_0.json", "run_atlas_0.png"]


@pytest.mark.parametrize("arguments, message", [
    (["--atlas", "{model}"], "invalid choice: '{model}' (choose from model, run, or give the "
                             "MODEL files before --atlas)"),
    (["{model}", "--atlas", "rnu"], "invalid choice: 'rnu' (did you mean run?)"),
], ids=["a model after --atlas", "misspelt"])
def test_a_bad_atlas_kind_is_a_one_line_usage_error(tmp_path, capsys, arguments, message):
    (model,) = slabs(tmp_path)[:1]
    with pytest.raises(SystemExit) as stopped:
        render(*(a.format(model=model) for a in arguments), "-o", tmp_path / "out")
    err = capsys.readouterr().err.splitlines()
    assert stopped.value.code == 2 and len(err) == 1
    assert f"argument --atlas: {message.format(model=model)}" in err[0]


def test_a_model_that_failed_is_left_out(tmp_path, capsys):
    first, second = slabs(tmp_path)
    out = tmp_path / "out"
    options = ("--upt", "2", "--views", "2", "--atlas", "run", "--export", "texturepacker")
    second.write_text("f 1 2 3\n")  # a face of vertices it lacks
    assert render(first, second, "-o", out, *options) == 1
    frames, _ = read_texturepacker(out / ATLAS, "run_atlas_0.json")
    assert {name.split("/")[0] for name in frames} == {"a_slab"}
    first.write_text("f 1 2 3\n")
    assert render(first, second, "-o", out, *options) == 1
    err = capsys.readouterr().err
    assert "no model to pack: the run atlas was left as it was" in err


@pytest.mark.parametrize("in_the_way, message", [
    ("model", "would be written to {out}/atlas, the run atlas's place; rename it"),
    ("folder", "{out}/atlas: has no atlas.json of harbane-q5; move it away"),
    ("record", "{out}/atlas: has no atlas.json of harbane-q5; move it away"),
], ids=["model", "folder", "a broken record"])
def test_nothing_but_the_run_atlas_takes_its_place(tmp_path, capsys, in_the_way, message):
    (model,) = slabs(tmp_path)[:1]
    out = tmp_path / "out"
    if in_the_way == "model":
        model = model.rename(tmp_path / "atlas.obj")
    elif in_the_way == "folder":
        (out / ATLAS).mkdir(parents=True)
        (out / ATLAS / "mine.txt").write_text("mine")
    else:  # the tool's mark, and a page named by a number
        (out / ATLAS).mkdir(parents=True)
        (out / ATLAS / RECORD).write_text(json.dumps(dict(
            generator="harbane-q5 run atlas", atlas=dict(pages=[dict(file=5)], files=[]))))
    assert render(model, "-o", out, "--atlas", "run") == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and message.format(out=out) in err[0]
    assert not (out / "slab").exists()
    assert in_the_way != "folder" or (out / ATLAS / "mine.txt").read_text() == "mine"


def test_a_sprite_larger_than_a_page_fails_the_atlas_in_one_line(tmp_path, capsys):
    (model,) = slabs(tmp_path)[:1]
    out = tmp_path / "out"
    assert render(model, "-o", out, "--upt", "1", "--atlas", "run", "--atlas-size", "32") == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and "sprite slab/slab_0.png is" in err[0]
    assert "larger than an atlas page of 32 px; raise --atlas-size" in err[0]
    assert (out / "slab" / MANIFEST).is_file() and not (out / ATLAS).exists()


@pytest.mark.parametrize("edit", [
    lambda entry: entry.pop("view"),
    lambda entry: entry.update(width="12"),
    lambda entry: entry.update(zoom="near"),
], ids=["no view", "a width as text", "a zoom as text"])
def test_a_manifest_edited_by_hand_fails_the_atlas_in_one_line(tmp_path, capsys, edit):
    (model,) = slabs(tmp_path)[:1]
    out = tmp_path / "out"
    options = ("--upt", "2", "--views", "2", "--atlas", "run", "--export", "godot")
    assert render(model, "-o", out, *options) == 0
    manifest = json.loads((out / "slab" / MANIFEST).read_text())
    edit(manifest["sprites"][0])
    (out / "slab" / MANIFEST).write_text(json.dumps(manifest))
    written = record_of(out)
    capsys.readouterr()
    assert render(model, "-o", out, *options) == 1  # the model is up to date all the same
    errors = [line for line in capsys.readouterr().err.splitlines() if "error" in line]
    assert len(errors) == 1 and errors[0].startswith(
        "harbane-q5: error: the run atlas was not written: the models' manifests are not as "
        "harbane-q5 writes them")
    assert record_of(out) == written


def test_an_atlas_that_cannot_be_written_leaves_the_earlier_one_whole(tmp_path, capsys,
                                                                       monkeypatch):
    first, second = slabs(tmp_path)
    out = tmp_path / "out"
    options = ("--upt", "2", "--views", "2", "--atlas", "run")
    assert render(first, "-o", out, *options) == 0
    written = sorted((p.name, p.read_bytes()) for p in (out / ATLAS).iterdir())

    def full_disk(folder, images, record):
        (folder / "run_atlas_0.png").write_bytes(b"half")
        raise OSError(errno.ENOSPC, "No space left on device")

    from harbane_q5.front import atlas_folder  # here: the other tests run without it

    monkeypatch.setattr(atlas_folder, "write_run_atlas", full_disk)
    capsys.readouterr()
    assert render(first, second, "-o", out, *options) == 1
    errors = [line for line in capsys.readouterr().err.splitlines() if "error" in line]
    assert errors == [f"harbane-q5: error: the run atlas was not written: cannot write "
                      f"{out / ATLAS}: No space left on device"]
    assert sorted((p.name, p.read_bytes()) for p in (out / ATLAS).iterdir()) == written
    assert sorted(p.name for p in out.iterdir() if p.name.startswith(".atlas")) == []


# What a run killed while it wrote the atlas leaves: (leftover folder, its files, or None for
# the whole atlas moved aside, the note, whether the leftover stays).
LEFTOVERS = {
    "unfinished": (".atlas.abcdefgh.run-partial", ["run_atlas_0.png"],
                   "removed {path}, a run atlas a killed run left", False),
    "moved aside": (".atlas.abcdefgh.run-old", None, "put back the run atlas from {path}",
                    False),
    "not the tool's": (".atlas.abcdefgh.run-partial", ["notes.txt"],
                       "left {path} alone: it holds files harbane-q5 did not write", True),
}


@pytest.mark.parametrize("name, files, note, stays", LEFTOVERS.values(), ids=LEFTOVERS)
def test_what_a_killed_run_left_is_tidied(tmp_path, capsys, name, files, note, stays):
    (model,) = slabs(tmp_path)[:1]
    out = tmp_path / "out"
    options = ("--upt", "2", "--views", "2", "--atlas", "run")
    assert render(model, "-o", out, *options) == 0
    written = record_of(out)
    leftover = out / name
    if files is None:
        (out / ATLAS).rename(leftover)
    else:
        leftover.mkdir()
        for file in files:
            (leftover / file).write_bytes(b"x")
    capsys.readouterr()
    assert render(model, "-o", out, *options) == 0
    assert f"harbane-q5: note: {note.format(path=leftover)}" in capsys.readouterr().err
    assert leftover.exists() == stays
    # The atlas put back is up to date; beside an unfinished one, the atlas was never gone.
    assert record_of(out) == written


def rgba_copies_match(folder, names):
    """Each palette PNG's RGBA copy is the PNG converted through its palette."""
    for name in names:
        copy = rgba_page(folder, name.removesuffix(".png") + "_rgba.png")
        np.testing.assert_array_equal(copy, indexed_as_rgba(folder / name))


class TestRgba:
    def test_a_models_copies_are_its_pngs_and_the_metadata_names_them(self, tmp_path,
                                                                      capsys):
        (model,) = slabs(tmp_path)[:1]
        out, folder = tmp_path / "out", tmp_path / "out" / "slab"
        options = ("--upt", "1", "--zoom", "1,2", "--atlas-size", "200")
        assert render(model, "-o", out, *options, "--export", "rgba," + ",".join(FORMATS)) == 0
        manifest, by_file = loose_sprites(folder)
        pages = [page["file"] for page in manifest["atlas"]["pages"]]
        assert len(pages) > 1
        rgba_copies_match(folder, [*by_file, *pages])
        rgba_pages = {page.removesuffix(".png") + "_rgba.png": rgba_page(
            folder, page.removesuffix(".png") + "_rgba.png") for page in pages}
        loose_rgba = {name: indexed_as_rgba(folder / name) for name in by_file}
        frames = {}
        for page in pages:
            read, data = read_texturepacker(folder, page.removesuffix(".png") + ".json")
            assert data["meta"]["image"] in rgba_pages and data["meta"]["format"] != "I8"
            frames.update(read)
        read, data = read_phaser_multiatlas(folder, "slab_multiatlas.json")
        assert {texture["image"] for texture in data["textures"]} == set(rgba_pages)
        resource = read_sprite_frames(folder / "slab_frames.tres")
        godot = [godot_frame(t["texture"]) for a in resource["animations"] for t in a["frames"]]
        assert {frame.page for frame in godot} == set(rgba_pages)
        assert sorted(frames) == sorted(read) == sorted(by_file)
        for name, frame in [*frames.items(), *read.items()]:
            np.testing.assert_array_equal(cut(rgba_pages, frame), loose_rgba[name])

    def test_the_copies_enter_the_settings_only_when_asked_for(self, tmp_path):
        (model,) = slabs(tmp_path)[:1]
        out, folder = tmp_path / "out", tmp_path / "out" / "slab"
        runs = [("texturepacker", True), ("texturepacker,rgba", True),
                ("texturepacker,rgba", False), ("texturepacker", True)]
        for formats, renders in runs:
            before = (folder / MANIFEST).stat().st_mtime_ns if folder.exists() else None
            assert render(model, "-o", out, "--upt", "2", "--views", "2", "--export",
                          formats) == 0
            assert ((folder / MANIFEST).stat().st_mtime_ns != before) == renders, formats
            copies = sorted(p.name for p in folder.glob("*_rgba.png"))
            assert copies == ([] if formats == "texturepacker" else [
                "slab_0_rgba.png", "slab_1_rgba.png", "slab_atlas_0_rgba.png"])

    def test_a_run_atlas_copies_its_pages(self, tmp_path):
        out = tmp_path / "out"
        assert render(*slabs(tmp_path), "-o", out, *RUN_OPTIONS, "--export",
                      "rgba,texturepacker,godot") == 0
        record, sprites = record_of(out), run_sprites(out)
        pages = [page["file"] for page in record["atlas"]["pages"]]
        rgba_copies_match(out / ATLAS, pages)
        copies = {page.removesuffix(".png") + "_rgba.png": rgba_page(
            out / ATLAS, page.removesuffix(".png") + "_rgba.png") for page in pages}
        resource = read_sprite_frames(out / ATLAS / "run_frames.tres")
        places = by_place(record)
        for animation in resource["animations"]:
            for texture in animation["frames"]:
                frame = godot_frame(texture["texture"])
                rect = (frame.page.replace("_rgba", ""), frame.x, frame.y)
                name = places[rect]["file"]
                np.testing.assert_array_equal(cut(copies, frame),
                                              indexed_as_rgba(out / name))
        # A run atlas holds no loose sprites: their models' folders get no copies.
        assert sprites and not list(out.glob("*_slab/*_rgba.png"))
