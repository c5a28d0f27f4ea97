""".blend and .fbx files on the command line without Blender here: a fake `blender` binary that
writes a known GLB stands in for Blender's conversion (the real one runs in tests/blender), so
that what the tool does around it is checked: the one-line message without Blender, the
sprites the GLB gives, resuming, workers and every way the conversion can fail."""

import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from model_files import run, write

from harbane_q5 import ModelError, load_model
from harbane_q5.formats import blender
from harbane_q5.formats.gltf_writer import GltfWriter

pytestmark = pytest.mark.skipif(importlib.util.find_spec("bpy") is not None,
                                reason="this Python has bpy, which converts instead")

FAKE = """\
#!{python}
# Blender's command line as the tool runs it; writes the GLB and the report it is told to.
import json, shutil, sys, time
separator = sys.argv.index("--")
options, script = sys.argv[1:separator - 1], sys.argv[separator - 1]
importer, source, target, report = sys.argv[separator + 1:]
assert options == {background!r} and "export_scene.gltf" in script
behaviour = json.load(open({behaviour!r}))
with open({calls!r}, "a") as calls:
    calls.write(json.dumps([importer, source]) + "\\n")
if behaviour.get("hang"):
    time.sleep(60)
if behaviour.get("crash"):
    print("Writing: /tmp/blender.crash.txt", file=sys.stderr)
    sys.exit(139)
if "error" in behaviour:
    result = dict(error=behaviour["error"])
else:
    shutil.copyfile(behaviour["glb"], target)
    result = dict(version=behaviour["version"])
json.dump(result, open(report, "w"))
"""


def box_glb(colour=0xC08040):
    """A GLB of a box of an sRGB colour that slides in an animation called "Slide"."""
    writer = GltfWriter()
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
    quads = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
    triangles = [[q[0], q[1], q[2]] for q in quads] + [[q[0], q[2], q[3]] for q in quads]
    mesh = writer.mesh(corners, triangles, material=writer.material("Paint", colour))
    node = writer.add("nodes", dict(mesh=mesh))
    writer.animation("Slide", [(node, "translation", [0, 1],
                                np.array([[0, 0, 0], [1, 0, 0]], np.float32), "LINEAR")])
    return writer.glb([node])


class Fake:
    """The fake Blender, its behaviour (changed by `set`) and the calls it had."""

    def __init__(self, folder):
        self.folder = folder
        self.binary = folder / "bin" / "blender"
        self.behaviour, self.calls = folder / "behaviour.json", folder / "calls.jsonl"
        self.glb = write(folder / "export.glb", box_glb())
        write(self.binary, FAKE.format(python=sys.executable, behaviour=str(self.behaviour),
                                       calls=str(self.calls), background=blender.BACKGROUND))
        self.binary.chmod(0o755)
        self.set(version="4.2.3")

    def set(self, **behaviour):
        self.behaviour.write_text(json.dumps(dict(glb=str(self.glb), **behaviour)))

    def called(self):
        lines = self.calls.read_text().splitlines() if self.calls.exists() else []
        return [json.loads(line) for line in lines]


@pytest.fixture
def no_blender(tmp_path, monkeypatch):
    monkeypatch.delenv(blender.BLENDER_VARIABLE, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """A fake Blender on PATH."""
    fake = Fake(tmp_path / "fake")
    monkeypatch.delenv(blender.BLENDER_VARIABLE, raising=False)
    monkeypatch.setenv("PATH", f"{fake.binary.parent}{os.pathsep}{os.environ['PATH']}")
    return fake


def files_of(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())
            if path.suffix == ".png"}


OPTIONS = ["--views", "2", "--upt", "0.5", "-q"]


@pytest.mark.parametrize("name", ["hut.blend", "walk.FBX"])
def test_without_blender_a_file_fails_in_one_line_naming_what_to_install(
        tmp_path, no_blender, capsys, name):
    model = write(tmp_path / name, b"BLENDER-v300")
    with pytest.raises(ModelError) as caught:
        load_model(model)
    message = str(caught.value)
    assert message == (f"{model}: reading {model.suffix} files needs Blender: pip install "
                       "'harbane-q5-renderer[blender]' (Python 3.13), or put blender on PATH, "
                       "or give --blender PATH")
    assert run("render", model, "-o", tmp_path / "out", *OPTIONS) == 1
    assert capsys.readouterr().err == f"harbane-q5: error: {message}\n"


def test_a_converted_file_renders_as_the_glb_blender_wrote(tmp_path, fake):
    model = write(tmp_path / "models" / "hut.fbx", b"Kaydara FBX Binary")
    direct = write(tmp_path / "direct" / "hut.glb", fake.glb.read_bytes())
    animated = ["--animation", "Slide", "--frames", "2"]
    assert run("render", model, "-o", tmp_path / "out", *OPTIONS, *animated) == 0
    assert run("render", direct, "-o", tmp_path / "glb", *OPTIONS, *animated) == 0
    sprites = files_of(tmp_path / "out" / "hut")
    assert len(sprites) == 2 * 2 + 1  # two frames of two views, and the sheet
    assert sprites == files_of(tmp_path / "glb" / "hut")
    manifest = json.loads((tmp_path / "out" / "hut" / "sprites.json").read_text())
    assert manifest["model"] == "hut.fbx"
    assert fake.called() == [["fbx", str(model)]]


def output_stamp(folder):
    manifest = folder / "sprites.json"
    return manifest.stat().st_ino, manifest.stat().st_mtime_ns


@pytest.mark.parametrize("change, rendered_again", [
    ("nothing", False),
    ("the source file", True),  # even when Blender writes the same GLB of it
    ("Blender's version", True),
    ("the GLB Blender writes", True),  # as when a texture beside the source changed
])
def test_a_converted_files_output_is_up_to_date_until_its_input_or_blender_changes(
        tmp_path, fake, change, rendered_again):
    model = write(tmp_path / "hut.blend", b"BLENDER-v402 one")
    out = tmp_path / "out"
    assert run("render", model, "-o", out, *OPTIONS) == 0
    before = output_stamp(out / "hut")
    if change == "the source file":
        model.write_bytes(b"BLENDER-v402 two")
    elif change == "Blender's version":
        fake.set(version="4.2.4")
    elif change == "the GLB Blender writes":
        fake.glb.write_bytes(box_glb(0x4080C0))
    assert run("render", model, "-o", out, *OPTIONS) == 0
    assert (output_stamp(out / "hut") != before) == rendered_again


def test_workers_render_what_blender_converted_here(tmp_path, fake):
    """The client converts once; the workers load the GLB it sends."""
    model = write(tmp_path / "hut.blend", b"BLENDER-v402")
    assert run("render", model, "-o", tmp_path / "here", *OPTIONS) == 0
    assert run("render", model, "-o", tmp_path / "workers", *OPTIONS, "--workers", "2") == 0
    assert files_of(tmp_path / "workers" / "hut") == files_of(tmp_path / "here" / "hut")
    assert fake.called() == [["blend", str(model)]] * 2


@pytest.mark.parametrize("behaviour, message", [
    (dict(error="Error: File format is not supported in file '/x/hut.blend'"),
     "Blender cannot convert it: Error: File format is not supported in file '/x/hut.blend'"),
    (dict(crash=True), "Blender cannot convert it: Writing: /tmp/blender.crash.txt"),
    (dict(hang=True), "Blender did not convert it within 1 s"),
])
def test_a_failed_conversion_is_the_models_one_line_error(tmp_path, fake, monkeypatch,
                                                          behaviour, message):
    monkeypatch.setattr(blender, "CONVERSION_SECONDS", 1)
    fake.set(**behaviour)
    model = write(tmp_path / "hut.blend", b"BLENDER-v402")
    with pytest.raises(ModelError) as caught:
        load_model(model)
    assert str(caught.value) == f"{model}: {message}"


def test_the_blender_option_names_the_binary_that_converts(tmp_path, fake, capsys):
    model = write(tmp_path / "hut.blend", b"BLENDER-v402")
    given = Fake(tmp_path / "given")
    fake.set(error="the Blender on PATH was run")
    try:
        assert run("render", model, "-o", tmp_path / "out", *OPTIONS,
                   "--blender", given.binary) == 0
    finally:
        os.environ.pop(blender.BLENDER_VARIABLE, None)
    assert given.called() == [["blend", str(model)]] and fake.called() == []
    missing = tmp_path / "no-blender"
    assert run("render", model, "-o", tmp_path / "out", *OPTIONS, "--blender", missing) == 2
    assert capsys.readouterr().err.endswith(f"--blender {missing}: no such file\n")


def test_the_conversion_script_reads_its_arguments_after_the_separator(tmp_path):
    """Both ways of running it (python -c and blender --python-expr) end in "--" and the
    arguments; a Python without bpy reports its import error as one line."""
    report = tmp_path / "report.json"
    subprocess.run([sys.executable, "-c", blender.CONVERSION, "--", "fbx", "in.fbx", "out.glb",
                    str(report)], check=True, timeout=60)
    assert json.loads(report.read_text()) == dict(error="No module named 'bpy'")
