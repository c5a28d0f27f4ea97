"""Batches: the library pipeline without the command line, resumed runs, and the same batch in
this process, in worker processes and on a Dask cluster, on tiny models written by the tests.
One LocalCluster of two workers serves the cluster tests of this module."""

import contextlib
import dataclasses
import gc
import http.server
import io
import itertools
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from distributed import Client
from distributed.security import Security
from model_files import UNDER_ASAN
from PIL import Image

import harbane_q5
from harbane_q5 import (
    InProcess,
    Job,
    ModelError,
    Renderer,
    Reporter,
    SpriteSettings,
    UsageError,
    load_model,
    parse_config,
    read_model_files,
    render_batch,
    render_sprite_set,
    write_sprite_set,
)
from harbane_q5.batch import cluster
from harbane_q5.front import cli
from harbane_q5.sprites.making import Rendered
from harbane_q5.sprites.names import MANIFEST

# Quick renders: a unit cube is some 30 px wide.
FAST = ["--upt", "2", "--views", "3"]
# A cube's views take a tenth of a second or more each on one thread, which leaves time to
# kill a worker in the middle of a model.
SLOW = SpriteSettings(views=4, upt=1.0)
HANG_SECONDS = 120
# The cores the cluster tests' two worker processes share.
CLUSTER_CORES = 2

# Cube corner i is (i & 4, i & 2, i & 1) / 4 / 2 / 1; faces wound outwards.
CUBE_QUADS = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]


def corners(size=1.0):
    return [(size * (i >> 2 & 1), size * (i >> 1 & 1), size * (i & 1)) for i in range(8)]


def png(rgb, size=4):
    buffer = io.BytesIO()
    Image.new("RGB", (size, size), rgb).save(buffer, "PNG")
    return buffer.getvalue()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return path


def crate(folder, size=1.0, name="crate"):
    """An OBJ cube: 'wood' (textured by planks.png) on four sides, 'metal' on two."""
    write(folder / "crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd planks.png\n"
                                "newmtl metal\nKd 0.4 0.4 0.45\n")
    write(folder / "planks.png", png((150, 100, 50)))
    lines = ["mtllib crate.mtl"] + [f"v {x} {y} {z}" for x, y, z in corners(size)]
    lines += ["vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1"]
    for n, quad in enumerate(CUBE_QUADS):
        lines.append("usemtl wood" if n == 0 else "usemtl metal" if n == 4 else "")
        lines.append("f " + " ".join(f"{v + 1}/{t + 1}" for t, v in enumerate(quad)))
    return write(folder / f"{name}.obj", "\n".join(lines) + "\n")


def ship(folder):
    """A glTF cube whose buffer (ship.bin) and texture (hull.png) are files of their own."""
    positions = np.array(corners(), np.float32)
    uvs = np.array([(i >> 2 & 1, i & 1) for i in range(8)], np.float32)
    indices = np.array([[q[0], q[1], q[2], q[0], q[2], q[3]] for q in CUBE_QUADS],
                       np.uint16).reshape(-1)
    blob = positions.tobytes() + uvs.tobytes() + indices.tobytes()
    write(folder / "ship.bin", blob)
    write(folder / "hull.png", png((40, 90, 160)))
    views = [(0, 96), (96, 64), (160, len(indices) * 2)]
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1},
                                    "indices": 2, "material": 0}]}],
        "materials": [{"name": "hull", "pbrMetallicRoughness": {"baseColorTexture":
                                                                {"index": 0}}}],
        "textures": [{"source": 0}], "images": [{"uri": "hull.png"}],
        "buffers": [{"byteLength": len(blob), "uri": "ship.bin"}],
        "bufferViews": [{"buffer": 0, "byteOffset": o, "byteLength": n} for o, n in views],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
             "min": [0, 0, 0], "max": [1, 1, 1]},
            {"bufferView": 1, "componentType": 5126, "count": 8, "type": "VEC2"},
            {"bufferView": 2, "componentType": 5123, "count": len(indices), "type": "SCALAR"},
        ],
    }
    return write(folder / "ship.gltf", json.dumps(document))


def rock(folder):
    """A PLY cube with a colour per corner."""
    header = ("ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
              "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
              "element face 6\nproperty list uchar int vertex_indices\nend_header\n")
    vertices = [f"{x} {y} {z} {60 + 100 * (i & 1)} {90 + 80 * (i >> 1 & 1)} 70"
                for i, (x, y, z) in enumerate(corners())]
    faces = ["4 " + " ".join(map(str, quad)) for quad in CUBE_QUADS]
    return write(folder / "rock.ply", header + "\n".join(vertices + faces) + "\n")


@pytest.fixture
def models(tmp_path):
    """Three models in tmp_path/models, each a file with or without files of its own."""
    folder = tmp_path / "models"
    return [crate(folder), ship(folder), rock(folder)]


def tree(folder):
    """Every file under `folder` and its bytes."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def tree_but_page(folder):
    """`tree` without the preview page and its record, which list the models a run failed."""
    return {name: data for name, data in tree(folder).items()
            if name not in ("index.html", ".preview/failures.json")}


def run(*args):
    return cli.main([str(a) for a in args])


@pytest.fixture(scope="module")
def dask():
    """Two worker processes on CLUSTER_CORES of this machine's cores, as on the smallest
    machine: on more cores a model's views end before a test can kill its worker."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(cores)[:CLUSTER_CORES])
    try:
        with cluster.local_cluster(2) as executor:
            os.sched_setaffinity(0, cores)
            yield executor
    finally:
        os.sched_setaffinity(0, cores)


@pytest.fixture(scope="module")
def dask_options(dask, tmp_path_factory):
    """The options that send a batch to the cluster of `dask`: its address, and its
    certificate and key (made for it when it started, and kept in memory) in files."""
    folder = tmp_path_factory.mktemp("dask-tls")
    security = dask.client.security
    files = {"--tls-ca-file": security.tls_ca_file, "--tls-cert": security.tls_client_cert,
             "--tls-key": security.tls_client_key}
    options = ["--scheduler", dask.client.scheduler.address]
    for option, contents in files.items():
        options += [option, write(folder / option.removeprefix("--tls-"), contents)]
    return options


class Events(Reporter):
    """What a batch reported, in order."""

    def __init__(self):
        self.events = []

    def views(self, index, done):
        self.events.append(("views", index, done))

    def rendered(self, index, sheet, warnings):
        self.events.append(("rendered", index))

    def skipped(self, index, warnings):
        self.events.append(("skipped", index))

    def failed(self, index, message):
        self.events.append(("failed", index, message))

    def outcomes(self):
        return sorted(e for e in self.events if e[0] != "views")


class TestLibrary:
    def test_a_sprite_set_in_memory_then_written_whole(self, models, tmp_path):
        model = load_model(models[0])
        settings = SpriteSettings(views=2, upt=2.0,
                                  config=parse_config({"materials": {"metal": {"region": 6}}}))
        sprites = render_sprite_set(model, settings, name="crate.obj", input_hash="abc")
        # The configuration applied to a copy: the loaded model keeps its materials.
        assert [m.region for m in model.materials] == [None, None]
        manifest = sprites.manifest
        assert (manifest["model"], manifest["input_hash"]) == ("crate.obj", "abc")
        assert manifest["materials"] == ["metal", "wood"]
        assert [s["file"] for s in manifest["sprites"]] == ["crate_0.png", "crate_1.png"]
        for entry, image in zip(manifest["sprites"], sprites.images, strict=True):
            assert image.dtype == np.uint8 and image.shape == (entry["height"], entry["width"])
            # Region 6 draws with index 1 only.
            assert 1 in image and (image == 0).any()

        target = tmp_path / "out" / "crate"
        sheet = write_sprite_set(sprites, target)
        assert sheet == target / "crate_sheet.png" and sheet.is_file()
        assert json.loads((target / MANIFEST).read_text()) == manifest
        for entry, image in zip(manifest["sprites"], sprites.images, strict=True):
            with Image.open(target / entry["file"]) as written:
                assert np.array_equal(np.asarray(written), image)
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["crate"]

    def test_writing_never_replaces_what_is_not_the_same_models_output(self, models, tmp_path):
        sprites = render_sprite_set(load_model(models[2]), SpriteSettings(views=1, upt=2.0),
                                    name="rock.ply")
        mine = write(tmp_path / "out" / "rock" / "notes.txt", "mine")
        with pytest.raises(ModelError, match="has no sprites.json of harbane-q5"):
            write_sprite_set(sprites, tmp_path / "out" / "rock")
        assert [p.name for p in mine.parent.iterdir()] == ["notes.txt"]
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["rock"]

    @pytest.mark.parametrize("key, name", [("file", "../escape.png"), ("file", "{tmp}/x.png"),
                                           ("contact_sheet", ".hidden.png")])
    def test_writing_refuses_file_names_that_are_not_one_plain_segment(self, models, tmp_path,
                                                                       key, name):
        sprites = render_sprite_set(load_model(models[2]), SpriteSettings(views=1, upt=2.0),
                                    name="rock.ply")
        entry = sprites.manifest if key == "contact_sheet" else sprites.manifest["sprites"][0]
        entry[key] = name.format(tmp=tmp_path)
        with pytest.raises(ValueError, match="cannot name a sprite file"):
            write_sprite_set(sprites, tmp_path / "out" / "rock")
        assert list((tmp_path / "out").iterdir()) == []
        assert sorted(p.name for p in tmp_path.iterdir()) == ["models", "out"]

    def test_a_folder_in_the_way_fails_the_model_before_it_renders(self, models, tmp_path,
                                                                  monkeypatch):
        monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
        write(tmp_path / "out" / "crate" / "notes.txt", "mine")
        events = Events()
        result = render_batch([Job.of_file(models[0], SpriteSettings())], tmp_path / "out",
                              reporter=events)
        assert result.failed == 1
        assert events.outcomes() == [("failed", 0, f"{tmp_path / 'out' / 'crate'}: exists and "
                                      "has no sprites.json of harbane-q5; move it away or "
                                      "choose another output folder")]

    def test_render_batch_reports_each_model_and_writes_the_good_ones(self, models, tmp_path):
        broken = write(tmp_path / "models" / "broken.glb", b"glTF")
        jobs = [Job.of_file(path, SpriteSettings(views=2, upt=2.0))
                for path in [*models, broken]]
        events = Events()
        result = render_batch(jobs, tmp_path / "out", InProcess(), reporter=events)
        assert (result.rendered, result.failed, result.skipped) == (3, 1, 0)
        assert result.material_names == {"hull", "metal", "wood", "colors"}
        assert events.outcomes() == [
            ("failed", 3, f"{broken}: not a valid glTF binary: the file is 4 bytes long, "
                          "shorter than its headers"),
            ("rendered", 0), ("rendered", 1), ("rendered", 2)]
        # Each model's views are counted as they finish.
        assert [e for e in events.events if e[:2] == ("views", 1)] == [("views", 1, 1),
                                                                      ("views", 1, 2)]
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["crate", "rock", "ship"]

    def test_two_models_of_one_name_are_refused_before_anything_renders(self, models, tmp_path,
                                                                         monkeypatch):
        monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
        twin = crate(tmp_path / "other")
        jobs = [Job.of_file(path, SpriteSettings()) for path in [*models, twin]]
        with pytest.raises(UsageError, match=f"^{models[0]} and {twin} would both be written "
                                             f"to {tmp_path / 'out' / 'crate'}; rename one"):
            render_batch(jobs, tmp_path / "out")
        assert not (tmp_path / "out").exists()

    def test_a_model_loads_from_its_files_alone(self, models, tmp_path):
        files = read_model_files(models[1])
        assert sorted(files.references) == ["hull.png", "ship.bin"]
        # Gone from the disk, the model still loads from what was read.
        for name in ("ship.gltf", "ship.bin", "hull.png"):
            (models[1].parent / name).unlink()
        loaded = harbane_q5.load_model_files(files)
        assert loaded.warnings == [] and loaded.materials[0].texture is not None
        assert len(loaded.faces) == 12


def resumed(tmp_path, *models, options=(), output="out"):
    """Renders the models into tmp_path/output in this process; returns the names of those
    whose output was written again."""
    out = tmp_path / output
    stamps = {p.parent.name: p.stat().st_mtime_ns for p in out.glob(f"*/{MANIFEST}")}
    assert run("render", *models, "-o", out, *FAST, *options) == 0
    return sorted(p.parent.name for p in out.glob(f"*/{MANIFEST}")
                  if stamps.get(p.parent.name) != p.stat().st_mtime_ns)


class TestResume:
    def test_only_what_changed_is_rendered_again(self, models, tmp_path, capsys):
        assert resumed(tmp_path, *models) == ["crate", "rock", "ship"]
        capsys.readouterr()
        assert resumed(tmp_path, *models) == []
        assert capsys.readouterr().err == ("harbane-q5: 3 models: 0 rendered, 0 failed, "
                                           "3 skipped (up to date)\n")
        # A model file, a file a model refers to, a file that was missing and now appears.
        write(models[2], models[2].read_text().replace("end_header", "comment new\nend_header"))
        assert resumed(tmp_path, *models) == ["rock"]
        write(models[1].with_name("hull.png"), png((200, 30, 30)))
        assert resumed(tmp_path, *models) == ["ship"]
        write(models[0].with_name("crate.mtl"), "newmtl wood\nKd 1 1 1\nmap_Kd planks.png\n"
                                                "newmtl metal\nKd 0.6 0.4 0.45\n")
        assert resumed(tmp_path, *models) == ["crate"]
        # A setting, a configured material only one model has, and --force.
        assert resumed(tmp_path, *models, options=["--dither", "bayer"]) == \
            ["crate", "rock", "ship"]
        config = write(tmp_path / "c.toml", "[materials.hull]\nregion = 2\n")
        options = ["--dither", "bayer", "--config", config]
        assert resumed(tmp_path, *models, options=options) == ["ship"]
        assert resumed(tmp_path, *models, options=options) == []
        assert resumed(tmp_path, *models, options=[*options, "--force"]) == \
            ["crate", "rock", "ship"]

    def test_an_incomplete_or_foreign_output_is_rendered_again(self, models, tmp_path):
        assert resumed(tmp_path, models[0]) == ["crate"]
        (tmp_path / "out" / "crate" / "crate_1.png").unlink()
        assert resumed(tmp_path, models[0]) == ["crate"]
        manifest = tmp_path / "out" / "crate" / MANIFEST
        manifest.write_text(manifest.read_text().replace('"input_hash": "', '"input_hash": "0'))
        assert resumed(tmp_path, models[0]) == ["crate"]


    def test_strict_fails_an_up_to_date_output_made_with_warnings(self, models, tmp_path,
                                                                  capsys):
        models[1].with_name("hull.png").unlink()
        assert resumed(tmp_path, *models) == ["crate", "rock", "ship"]
        warning = capsys.readouterr().err.splitlines()[0]
        assert warning.startswith(f"harbane-q5: warning: {models[1]}: texture 'hull.png'")
        # Skipped, the output still has its problem: said again, and under --strict as the
        # error a fresh folder gets.
        assert resumed(tmp_path, *models) == []
        assert capsys.readouterr().err == f"{warning}\n" + (
            "harbane-q5: 3 models: 0 rendered, 0 failed, 3 skipped (up to date)\n")
        out = tmp_path / "out"
        assert run("render", models[1], "-o", tmp_path / "fresh", *FAST, "--strict") == 1
        error = capsys.readouterr().err
        assert error == warning.replace("warning", "error", 1) + "\n"
        before = tree_but_page(out)
        assert run("render", *models, "-o", out, *FAST, "--strict") == 1
        assert capsys.readouterr().err == error + (
            "harbane-q5: 3 models: 0 rendered, 1 failed, 2 skipped (up to date)\n")
        assert tree_but_page(out) == before

    def test_a_model_of_the_same_name_elsewhere_neither_skips_nor_replaces(self, models,
                                                                          tmp_path, capsys):
        assert resumed(tmp_path, models[0]) == ["crate"]
        before = tree_but_page(tmp_path / "out")
        # The same bytes under the same name, in another folder.
        twin = crate(tmp_path / "elsewhere")
        assert run("render", twin, "-o", tmp_path / "out", *FAST) == 1
        assert capsys.readouterr().err == (
            f"harbane-q5: error: {tmp_path / 'out' / 'crate'}: holds the sprites of another "
            "crate.obj: '../models/crate.obj' as seen from the output folder; move it away or "
            "choose another output folder\n")
        assert tree_but_page(tmp_path / "out") == before
        assert resumed(tmp_path, models[0]) == []
        # The models and the output moved together: still the same model, still up to date.
        (tmp_path / "moved").mkdir()
        for name in ("models", "out"):
            (tmp_path / name).rename(tmp_path / "moved" / name)
        assert resumed(tmp_path / "moved", tmp_path / "moved" / "models" / "crate.obj") == []

    def test_an_output_that_records_no_model_path_is_rendered_again(self, models, tmp_path):
        # As versions before the model's path was recorded wrote it: replaced, not skipped.
        assert resumed(tmp_path, models[0]) == ["crate"]
        manifest = tmp_path / "out" / "crate" / MANIFEST
        recorded = json.loads(manifest.read_text())
        assert recorded.pop("model_path") == "../models/crate.obj"
        manifest.write_text(json.dumps(recorded))
        assert resumed(tmp_path, models[0]) == ["crate"]
        assert json.loads(manifest.read_text())["model_path"] == "../models/crate.obj"


# What a killed run leaves beside out/crate: the earlier output moved aside by a commit and
# the new output while it is written (the middle of each name is random).
OLD, PARTIAL = ".crate.k3x_9q2a.old", ".crate.p0w8z7yb.partial"


def copied(source, target, names=None):
    target.mkdir()
    for path in sorted(source.iterdir()):
        if names is None or path.name in names:
            (target / path.name).write_bytes(path.read_bytes())


def killed_between_the_renames(out):
    # The commit moved the earlier output aside and was killed before the new one took its
    # place: crate/ is gone.
    copied(out / "crate", out / PARTIAL)
    (out / "crate").rename(out / OLD)


def killed_after_the_renames(out):
    copied(out / "crate", out / OLD)


def killed_while_removing_the_earlier_output(out):
    copied(out / "crate", out / OLD, names={"crate_1.png"})


def killed_while_writing(out):
    copied(out / "crate", out / PARTIAL, names={"crate_0.png", "crate_1.png"})


def killed_before_writing(out):
    (out / PARTIAL).mkdir()


def foreign_file_in_a_leftover(out):
    copied(out / "crate", out / OLD)
    (out / OLD / "notes.txt").write_text("mine")


def another_models_leftover(out):
    copied(out / "crate", out / OLD)
    manifest = out / OLD / MANIFEST
    manifest.write_text(manifest.read_text().replace('"crate.obj"', '"crate.glb"'))


def another_crates_leftover(out):
    # The output of a crate.obj in another folder, moved aside while crate/ is gone.
    (out / "crate").rename(out / OLD)
    manifest = out / OLD / MANIFEST
    manifest.write_text(manifest.read_text().replace("../models/", "../other/"))


def names_of_other_folders(out):
    for name in (".crate.k3x9.old", ".crates.k3x_9q2a.old", ".crate.k3x_9q2a.old.bak",
                 "crate.k3x_9q2a.partial"):
        copied(out / "crate", out / name)


PUT_BACK = "put back its earlier output from {out}/{old}, where a killed run left it"
REMOVED_OLD = "removed {out}/{old}, an earlier output a killed run left"
REMOVED_PARTIAL = "removed {out}/{partial}, an output a killed run left before putting it in place"
LEFTOVERS = [
    (killed_between_the_renames, [PUT_BACK, REMOVED_PARTIAL], ["crate"]),
    (killed_after_the_renames, [REMOVED_OLD], ["crate"]),
    (killed_while_removing_the_earlier_output,
     ["removed {out}/{old}, the rest of an earlier output a killed run was removing"], ["crate"]),
    (killed_while_writing, [REMOVED_PARTIAL], ["crate"]),
    (killed_before_writing, [REMOVED_PARTIAL], ["crate"]),
    (foreign_file_in_a_leftover,
     ["left {out}/{old} alone: it holds 'notes.txt', which harbane-q5 did not write"],
     [OLD, "crate"]),
    (another_models_leftover,
     ["left {out}/{old} alone: it holds the sprites of 'crate.glb', not of 'crate.obj'"],
     [OLD, "crate"]),
    (another_crates_leftover,
     ["left {out}/{old} alone: it holds the sprites of another crate.obj: '../other/crate.obj' "
      "as seen from the output folder"], [OLD, "crate"]),
    (names_of_other_folders, [],
     [".crate.k3x9.old", ".crate.k3x_9q2a.old.bak", ".crates.k3x_9q2a.old", "crate",
      "crate.k3x_9q2a.partial"]),
]


@pytest.mark.parametrize("leave, notes, left", LEFTOVERS, ids=lambda case: getattr(
    case, "__name__", None))
def test_what_a_killed_run_left_is_recognised_and_tidied(models, tmp_path, capsys, leave, notes,
                                                         left):
    out = tmp_path / "out"
    assert resumed(tmp_path, models[0]) == ["crate"]
    output = tree(out / "crate")
    leave(out)
    others = {name: tree(out / name) for name in left if name != "crate"}
    capsys.readouterr()
    assert run("render", models[0], "-o", out, *FAST) == 0
    said = capsys.readouterr().err.splitlines()
    assert [line for line in said if "skipped (up to date)" not in line] == [
        f"harbane-q5: note: {models[0]}: {note.format(out=out, old=OLD, partial=PARTIAL)}"
        for note in notes]
    # The preview page of the folder (see tests/test_preview.py) comes beside the models.
    assert sorted(p.name for p in out.iterdir()) == sorted([".preview", "index.html", *left])
    # Nothing is lost: the model's output is whole (put back, or rendered again), and what
    # was not recognisably the model's is as it was.
    assert tree(out / "crate") == output
    assert {name: tree(out / name) for name in others} == others


def test_serial_workers_and_cluster_runs_write_the_same_bytes(models, tmp_path, dask,
                                                             dask_options):
    outputs = {}
    for name, options in [("serial", []), ("workers", ["--workers", 2]),
                          ("cluster", dask_options)]:
        assert run("render", *models, "-o", tmp_path / name, *FAST, "-q", *options) == 0
        outputs[name] = tree(tmp_path / name)
    # Three models of two views, and the preview page with a data script for each model.
    assert len(outputs["serial"]) == 3 * (3 + 2) + 1 + 3
    assert outputs["workers"] == outputs["serial"]
    assert outputs["cluster"] == outputs["serial"]

    def render_threads():
        return sum(comm.read_text().strip() == "q5-render"
                   for comm in Path("/proc/self/task").glob("*/comm"))

    # Each worker's renderer has its share of the cores (a worker that got no model, none).
    share = max(1, min(CLUSTER_CORES, len(os.sched_getaffinity(0))) // 2)
    counts = set(dask.client.run(render_threads).values())
    assert share in counts and counts <= {0, share}
    # A cluster run's output is up to date for a serial run.
    assert resumed(tmp_path, *models, output="cluster") == []


def test_frames_spread_over_the_cluster_in_parts_write_the_same_bytes(tmp_path, dask_options,
                                                                    monkeypatch):
    from test_frames import animated

    door = animated(tmp_path / "door.glb")
    options = [door, *FAST, "-q", "--animation", "all", "--frames", "3"]
    assert run("render", "-o", tmp_path / "serial", *options) == 0
    shares = []
    submit = cluster.Dask._submit
    monkeypatch.setattr(cluster.Dask, "_submit",
                        lambda self, task, run: shares.append(task.share) or submit(self, task,
                                                                                    run))
    assert run("render", "-o", tmp_path / "cluster", *options, *dask_options) == 0
    assert sorted(shares) == [(0, 2), (1, 2)]  # 6 frames in as many parts as threads
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")


def test_a_failing_model_fails_alone_on_the_cluster(models, tmp_path, dask_options, capsys):
    # One model fails while it is read here (an invalid glTF binary), one on a worker (its
    # sprite would be too large); both as in a serial run, and the others are written.
    broken = write(tmp_path / "models" / "broken.glb", b"glTF")
    huge = crate(tmp_path / "big", size=500.0, name="tower")
    batch = [models[0], broken, huge, models[1]]
    errors = {}
    for name, options in [("serial", []), ("cluster", dask_options)]:
        assert run("render", *batch, "-o", tmp_path / name, *FAST, *options) == 1
        captured = capsys.readouterr()
        errors[name] = sorted(line for line in captured.err.splitlines() if "error" in line)
        assert sorted(p.name for p in (tmp_path / name).iterdir()) == [".preview", "crate",
                                                                       "index.html", "ship"]
    assert errors["cluster"] == errors["serial"]
    assert [e.split(": ")[2] for e in errors["cluster"]] == [str(huge), str(broken)]
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")


def test_a_bug_on_a_worker_fails_that_model_alone(models, tmp_path, dask, dask_options,
                                                  capsys):
    # The exception reaches this process through the task's future.
    def break_loading(name):
        from harbane_q5.batch import jobs as batch

        original = batch.load_model_files

        def failing(files, *options):
            if files.name == name:
                raise IndexError("index 7 is out of bounds for axis 0 with size 3")
            return original(files, *options)

        failing.original = original
        batch.load_model_files = failing

    def mend():
        from harbane_q5.batch import jobs as batch

        batch.load_model_files = getattr(batch.load_model_files, "original",
                                         batch.load_model_files)

    dask.client.run(break_loading, "rock.ply")
    try:
        assert run("render", *models, "-o", tmp_path / "out", *FAST, "-q",
                   *dask_options) == 1
    finally:
        dask.client.run(mend)
    assert capsys.readouterr().err == (
        f"harbane-q5: error: {models[2]}: internal error: IndexError: index 7 is out of bounds "
        "for axis 0 with size 3; run with --debug or HARBANE_Q5_DEBUG=1 for the traceback\n")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [".preview", "crate",
                                                                    "index.html", "ship"]


def test_a_worker_killed_while_it_renders_loses_and_corrupts_nothing(models, tmp_path, dask):
    client = dask.client
    pids = client.run(os.getpid)

    class KillOnce(Events):
        """Kills the worker rendering the first model that reports a view."""

        killed = None

        def views(self, index, done):
            super().views(index, done)
            if self.killed is not None or done == SLOW.views:
                return
            for worker, keys in client.processing().items():
                # A task's key ends in its model's index and its part's number.
                if any(str(key).rsplit("-", 2)[1] == str(index) for key in keys):
                    os.kill(pids[worker], signal.SIGKILL)
                    self.killed = index

    jobs = [Job.of_file(path, SLOW) for path in models]
    events = KillOnce()
    result = render_batch(jobs, tmp_path / "cluster", dask, reporter=events)
    assert (result.rendered, result.failed) == (3, 0)
    assert events.outcomes() == [("rendered", 0), ("rendered", 1), ("rendered", 2)]
    assert events.killed is not None, "no worker was caught rendering a model"
    # The killed model was rendered again from its first view on: its count started anew.
    counts = [event[2] for event in events.events if event[:2] == ("views", events.killed)]
    assert any(later <= earlier for earlier, later in itertools.pairwise(counts))
    assert counts[-1] == SLOW.views
    render_batch(jobs, tmp_path / "serial", InProcess())
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")
    client.wait_for_workers(2, timeout=HANG_SECONDS)


def test_workers_of_another_version_are_refused_before_any_work(models, tmp_path, dask,
                                                                dask_options, capsys):
    client = dask.client
    worker = sorted(client.nthreads())[0]

    def set_version(version):
        cluster.__version__ = version

    client.run(set_version, "0.0.1", workers=[worker])
    try:
        assert run("render", *models, "-o", tmp_path / "out", *FAST, *dask_options) == 2
    finally:
        client.run(set_version, harbane_q5.__version__, workers=[worker])
    assert capsys.readouterr().err == (
        f"harbane-q5: error: the workers need harbane-q5 {harbane_q5.__version__}, as here: "
        f"{worker} has 0.0.1; nothing was rendered\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("again", [False, True], ids=["once", "again and again"])
def test_ctrl_c_stops_a_batch_on_workers_and_leaves_no_model_folder(tmp_path, again):
    # Ctrl-C at a terminal reaches the whole process group: the tool and its workers. Pressed
    # again and again, it lands in every part of the clean-up and the exit as well.
    models = [crate(tmp_path / "models", name=name) for name in ("a", "b")]
    child = subprocess.Popen(
        [sys.executable, "-m", "harbane_q5", "render", *map(str, models), "-o",
         str(tmp_path / "out"), "--upt", "0.05", "--views", "1", "--workers", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + HANG_SECONDS / 2
        while not rendering_workers(child.pid):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the workers never started rendering"
            time.sleep(0.05)
        sent = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        while again and child.poll() is None and time.monotonic() < sent + 5:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGINT)
            time.sleep(0.002)
        stdout, stderr = child.communicate(timeout=HANG_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
    assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")
    assert time.monotonic() - sent < 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models"]


def rendering_workers(pid):
    """The child processes of `pid` whose renderer threads exist."""
    children = [c for task in Path(f"/proc/{pid}/task").glob("*/children")
                for c in task.read_text().split()]
    return [c for c in children if any(
        comm.read_text().strip() == "q5-render"
        for comm in Path(f"/proc/{c}/task").glob("*/comm") if comm.exists())]


def certificates(folder):
    """A certificate authority and one certificate it signed, for every member of a TLS
    cluster on this machine; returns the TLS options of the dask commands and of harbane-q5."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test ca",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            "node.key", "-out", "node.csr")
    (folder / "san.cnf").write_text("subjectAltName = IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "san.cnf", "-out", "node.pem")
    dask = ["--tls-ca-file", folder / "ca.pem", "--tls-cert", folder / "node.pem",
            "--tls-key", folder / "node.key"]
    return dask, dask


@pytest.mark.parametrize(("address", "unprotected"), [
    ("tcp://127.0.0.1:8786", True), ("tcp://localhost:8786", True), ("tcp://[::1]:8786", True),
    ("127.0.0.1:8786", True), ("tls://render1:8786", False), ("tls://127.0.0.1:8786", False),
    ("tcp://render1:8786", True), ("render1:8786", True), ("tcp://10.0.0.5:8786", True),
])
def test_every_plain_connection_is_called_unprotected(address, unprotected):
    # On this machine too: every other user of it can reach a port on the loopback.
    assert cluster.is_unprotected(address) is unprotected


@pytest.mark.parametrize("options", [
    ["--tls-cert", "node.pem", "--scheduler", "tls://127.0.0.1:1"],
    ["--tls-ca-file", "ca.pem", "--tls-cert", "node.pem", "--tls-key", "node.key"],
    ["--tls-ca-file", "ca.pem", "--tls-cert", "node.pem", "--tls-key", "node.key",
     "--scheduler", "tcp://127.0.0.1:1"],
])
def test_certificates_only_with_a_tls_scheduler(models, tmp_path, capsys, options):
    assert run("render", models[0], "-o", tmp_path / "out", *options) == 2
    assert "tls" in capsys.readouterr().err.splitlines()[-1]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("protocol", ["tcp", "tls"])
def test_a_cluster_that_cannot_see_the_files(models, tmp_path, monkeypatch, capsys, protocol):
    # A scheduler and a worker started as the user would, the worker in a folder of its own;
    # the models are named relative to the client's folder, which the worker never sees.
    (tmp_path / "worker").mkdir()
    dask_tls, client_tls = ([], []) if protocol == "tcp" else certificates(tmp_path / "worker")
    dask_command = Path(sys.executable).with_name("dask")
    scheduler_file = tmp_path / "scheduler.json"
    environment = dict(os.environ, HARBANE_Q5_NUM_THREADS="1")
    processes = [subprocess.Popen(
        [dask_command, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
         "--protocol", protocol, "--scheduler-file", scheduler_file, *dask_tls],
        cwd=tmp_path / "worker", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + HANG_SECONDS / 2
        while not scheduler_file.exists() or not scheduler_file.read_text().endswith("}"):
            assert time.monotonic() < deadline, "the scheduler never started"
            time.sleep(0.05)
        processes.append(subprocess.Popen(
            [dask_command, "worker", "--scheduler-file", scheduler_file, "--nthreads", "1",
             "--no-dashboard", *dask_tls], cwd=tmp_path / "worker", env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        scheduler_address = json.loads(scheduler_file.read_text())["address"]
        assert scheduler_address.startswith(f"{protocol}://")
        names = [p.relative_to(tmp_path) for p in models]
        monkeypatch.chdir(tmp_path)
        if protocol == "tls":
            # Without a certificate the authority signed, the cluster takes no work.
            assert run("render", *names, "-o", "refused", *FAST, "-q",
                       "--scheduler", scheduler_address) == 2
            assert "cannot reach the Dask scheduler" in capsys.readouterr().err
            assert not (tmp_path / "refused").exists()
            # The Client that failed is closed now: closed when collected, during the next
            # Client's start, it would deadlock that start.
            assert all(client.status in ("running", "closed")
                       for client in gc.get_objects() if isinstance(client, Client))
        assert run("render", *names, "-o", "cluster", *FAST, "-q",
                   "--scheduler", scheduler_address, *client_tls) == 0
        assert run("render", *names, "-o", "serial", *FAST, "-q") == 0
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=HANG_SECONDS)
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")


def test_the_local_cluster_admits_only_its_own_members(dask):
    address = dask.client.scheduler.address
    assert address.startswith("tls://")
    # Another user of the machine has no copy of the cluster's own certificate.
    with pytest.raises(OSError):
        Client(address, security=Security.temporary(), timeout="2s")


class Corrupting(InProcess):
    """Renders in this process and hands back what `corrupt` makes of the result for the
    model 'hostile.obj', as a broken or hostile worker would."""

    def __init__(self, corrupt):
        super().__init__()
        self.corrupt = corrupt

    def run(self, tasks, on_views):
        for task, outcome in super().run(tasks, on_views):
            yield task, self.corrupt(outcome) if task.name == "hostile.obj" else outcome


def changed(change):
    """A corruption that changes the result in place and hands it back."""
    def corrupt(sprites):
        change(sprites)
        return sprites
    return corrupt


# Reads of a hostile result's own code, which the client must never make.
sneaky_reads = []


class SneakyRendered(Rendered):
    """Runs code of its own when its images are read (and keeps them where vars() finds
    them)."""

    @property
    def images(self):
        sneaky_reads.append("images")
        return self.__dict__["images"]

    @images.setter
    def images(self, value):
        self.__dict__["images"] = value


def placement(index, **fields):
    """A corruption of the placement of one view."""
    return changed(lambda s: s.placements.__setitem__(
        index, dataclasses.replace(s.placements[index], **fields)))


# Results no worker of this version sends, each with what the client says of it.
HOSTILE_RESULTS = {
    "not rendered sprites": (lambda s: s.images, "the result is of type list, not Rendered"),
    "a subclass with code of its own": (
        lambda s: SneakyRendered(s.images, s.placements, 2.0, s.materials),
        "the result is of type SneakyRendered, not Rendered"),
    "placements of another class": (changed(lambda s: setattr(s, "placements",
                                                              tuple(s.placements))),
                                    "placements is of type tuple, not list"),
    "an unexpected field": (changed(lambda s: setattr(s, "extra", 1)),
                            "the result has the unexpected field 'extra'"),
    "a view missing": (changed(lambda s: s.placements.pop()),
                       "placements has a length of 1, not 2"),
    "a huge sprite": (placement(0, width=10 ** 9),
                      "placements[0].width is 1000000000, not a whole number from 1 to 16384"),
    "an offset beyond 16 bits": (placement(1, x_offset=1 << 15),
                                 "placements[1].x_offset is 32768, not a whole number from "
                                 "-32768 to 32767"),
    "a bool for a size": (placement(0, height=True),
                          "placements[0].height is of type bool, not a whole number"),
    "a placement of another class": (
        changed(lambda s: s.placements.__setitem__(1, tuple(vars(s.placements[1]).values()))),
        "placements[1] is of type tuple, not Placement"),
    "materials out of order": (changed(lambda s: setattr(s, "materials", ["wood", "metal"])),
                               "materials is not a sorted list of distinct names"),
    "an object array": (changed(lambda s: s.images.__setitem__(0, s.images[0].astype(object))),
                        "image 0 holds object of shape"),
    "an array subclass": (changed(lambda s: s.images.__setitem__(0, s.images[0].view(np.matrix))),
                          "image 0 is of type matrix, not ndarray"),
    "too many images": (changed(lambda s: s.images.append(s.images[0])),
                        "there are 3 images for 2 views"),
    "warnings that are no list": (changed(lambda s: setattr(s, "warnings", "text")),
                                  "warnings is of type str, not list"),
    "endless warnings": (changed(lambda s: setattr(s, "warnings", ["w"] * 1001)),
                         "there are more than 1000 warnings"),
    "a warning too long": (changed(lambda s: setattr(s, "warnings", ["w" * 5000])),
                           "warning 0 is not a string of at most 4096 characters"),
}


def outside(folder, output):
    """Every file under `folder` but those of the output folder `output`, with its bytes."""
    return {path: path.read_bytes() for path in folder.rglob("*")
            if path.is_file() and output not in path.parents}


@pytest.fixture
def good_and_hostile(tmp_path):
    """Two crates, 'good' and 'hostile', and a file beside them that is not theirs."""
    write(tmp_path / "victim.png", "mine")
    return [crate(tmp_path / "models", name=name) for name in ("good", "hostile")]


@pytest.mark.parametrize("corrupt, problem", HOSTILE_RESULTS.values(), ids=HOSTILE_RESULTS)
def test_a_result_that_is_not_what_was_asked_for_is_refused(good_and_hostile, tmp_path,
                                                           corrupt, problem):
    sneaky_reads.clear()
    before = outside(tmp_path, tmp_path / "out")
    events = Events()
    jobs = [Job.of_file(path, SpriteSettings(views=2, upt=2.0)) for path in good_and_hostile]
    result = render_batch(jobs, tmp_path / "out", Corrupting(corrupt), reporter=events)
    assert (result.rendered, result.failed) == (1, 1)
    [(_, index, message)] = [e for e in events.outcomes() if e[0] == "failed"]
    assert index == 1
    assert message.startswith(f"{good_and_hostile[1]}: the worker's result is not valid: "
                              f"{problem}")
    assert "\n" not in message and sneaky_reads == []
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["good"]
    assert outside(tmp_path, tmp_path / "out") == before


@contextlib.contextmanager
def hostile_workers(client, corrupt, *args):
    """The cluster's workers change their result for the model 'hostile.obj' by
    `corrupt(sprites, *args)` until the block ends."""
    def patch():
        from harbane_q5.batch import cluster
        from harbane_q5.batch import jobs as batch

        def render(task, *more):
            sprites = batch.render_task(task, *more)
            if task.name == "hostile.obj":
                corrupt(sprites, *args)
            return sprites
        cluster.render_task = render

    def restore():
        from harbane_q5.batch import cluster
        from harbane_q5.batch import jobs as batch
        cluster.render_task = batch.render_task

    client.run(patch)
    try:
        yield
    finally:
        client.run(restore)


# What a worker could send back to make the client write where it should not, or write
# garbage; each with what the client says of it. A worker's result names no file: one that
# tries to is refused for the field it adds.
HOSTILE_WORKERS = {
    "file names of its own": (
        lambda s, victim: setattr(s, "files", [victim, "../escape.png"]),
        "the result has the unexpected field 'files'"),
    "a manifest of its own": (
        lambda s, victim: setattr(s, "manifest", dict(model="good.obj", contact_sheet=victim)),
        "the result has the unexpected field 'manifest'"),
    "16-bit images": (
        lambda s, victim: s.images.__setitem__(0, s.images[0].astype(np.uint16)),
        "image 0 holds uint16 of shape"),
    "an image of another shape": (
        lambda s, victim: s.images.__setitem__(1, s.images[1][1:]),
        "image 1 holds uint8 of shape"),
}


@pytest.mark.parametrize("corrupt, problem", HOSTILE_WORKERS.values(), ids=HOSTILE_WORKERS)
def test_a_worker_cannot_make_the_client_write_outside_the_models_folder(
        good_and_hostile, tmp_path, dask, dask_options, capsys, corrupt, problem):
    out = tmp_path / "out"
    before = outside(tmp_path, out)
    with hostile_workers(dask.client, corrupt, str(tmp_path / "victim.png")):
        assert run("render", *good_and_hostile, "-o", out, "--upt", "2", "--views", "2",
                   *dask_options) == 1
    errors = [line for line in capsys.readouterr().err.splitlines() if "error" in line]
    assert len(errors) == 1
    assert errors[0].startswith(f"harbane-q5: error: {good_and_hostile[1]}: the worker's "
                                f"result is not valid: {problem}")
    assert sorted(p.name for p in out.iterdir()) == [".preview", "good", "index.html"]
    assert outside(tmp_path, out) == before


def test_workers_are_capped_at_the_usable_cores(models, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    started = []

    def local_cluster(workers):
        started.append(workers)
        return contextlib.nullcontext(InProcess())

    monkeypatch.setattr(cluster, "local_cluster", local_cluster)
    assert run("render", models[0], "-o", tmp_path / "out", *FAST, "--workers", 5) == 0
    assert started == [2]
    assert capsys.readouterr().err == ("harbane-q5: note: --workers 5 is more than the 2 cores "
                                       "this process may use: 2 instead\n")
    # With one core, worker processes gain nothing: the batch renders in this process.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0})
    assert run("render", models[0], "-o", tmp_path / "one", *FAST, "-q", "--workers", 3) == 0
    assert started == [2] and capsys.readouterr().err == ""


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:1", "tcp://localhost:1", "127.0.0.1:1"])
def test_a_plain_scheduler_on_this_machine_is_warned_of(models, tmp_path, capsys, address):
    assert run("render", models[0], "-o", tmp_path / "out", "--scheduler", address) == 2
    warning, error = capsys.readouterr().err.splitlines()
    assert warning == (f"harbane-q5: warning: {address} is neither encrypted nor authenticated: "
                       "whoever can reach it, other users of this machine included, can run "
                       "code as you on its workers and here (see docs/cluster.md for TLS)")
    assert error.startswith(f"harbane-q5: error: cannot reach the Dask scheduler at {address}")
    # --quiet leaves errors alone on stderr, this warning as any other.
    assert run("render", models[0], "-o", tmp_path / "out", "-q", "--scheduler", address) == 2
    assert capsys.readouterr().err.splitlines() == [error]


@contextlib.contextmanager
def http_server():
    """An HTTP server on this machine: it says nothing until it gets a request."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             http.server.SimpleHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@contextlib.contextmanager
def greeting_server(greeting, hang_up=False):
    """A server on this machine that greets every connection with `greeting` and then hangs
    up, or keeps it open until the block ends."""
    listener = socket.create_server(("127.0.0.1", 0))
    connections = []

    def serve():
        with contextlib.suppress(OSError):
            while True:
                connection, _ = listener.accept()
                connections.append(connection)
                connection.sendall(greeting)
                if hang_up:
                    connection.close()

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join()
        for connection in connections:
            connection.close()


# The command in a child process with at most this much address space, and the connect
# timeout shortened: a peer that is no Dask scheduler must cost neither memory nor a hang.
PEER_MEMORY = 1 << 30
PEER_CONNECT_SECONDS = 2
PEER_CHILD = f"""
import resource, sys
if {not UNDER_ASAN}:
    resource.setrlimit(resource.RLIMIT_AS, ({PEER_MEMORY}, {PEER_MEMORY}))
from harbane_q5.batch import cluster
from harbane_q5.front import cli
cluster.CONNECT_SECONDS = {PEER_CONNECT_SECONDS}
sys.exit(cli.main(sys.argv[1:]))
"""

NOT_SCHEDULERS = {
    "an HTTP server": (http_server, (), f"it said nothing in {PEER_CONNECT_SECONDS} s (a Dask "
                                        "scheduler greets at once)"),
    "16 stray bytes": (greeting_server, (random.Random(16).randbytes(16),), "it answered b'"),
    "an SSH server": (greeting_server, (b"SSH-2.0-OpenSSH_9.2p1\r\n",),
                      "it answered b'SSH-2.0-'..., not a Dask handshake"),
    "a length of 1 GiB": (greeting_server, (struct.pack("Q", 1 << 30) + bytes(8),),
                          "it answered b'\\x00\\x00\\x00@\\x00\\x00\\x00\\x00'..., not a Dask "
                          "handshake"),
    "a server that hangs up": (greeting_server, (b"", True),
                               "it closed the connection without a word"),
}


@pytest.mark.parametrize("server, arguments, problem", NOT_SCHEDULERS.values(),
                         ids=NOT_SCHEDULERS)
def test_a_scheduler_address_where_no_dask_scheduler_is(models, tmp_path, server, arguments,
                                                        problem):
    with server(*arguments) as port:
        address = f"tcp://127.0.0.1:{port}"
        child = subprocess.run(
            [sys.executable, "-c", PEER_CHILD, "render", models[0], "-o", tmp_path / "out",
             "-q", "--scheduler", address],
            capture_output=True, text=True, timeout=HANG_SECONDS)
    assert child.returncode == 2, child.stderr
    [line] = child.stderr.splitlines()
    assert line.startswith(f"harbane-q5: error: {address} is not a Dask scheduler: {problem}")
    assert not (tmp_path / "out").exists()
