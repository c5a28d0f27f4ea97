"""`harbane-q5 render` of .blend and .fbx files, converted by PyPI's bpy in the command's own
Python: a .blend saved here renders as the GLB Blender exports of it here, Debian's
assimp-testmodels (an FBX with an animated skeleton, a .blend of Blender 2.79) render, and a
file Blender cannot read fails in one line."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

bpy = pytest.importorskip("bpy")

import blender_scenes  # noqa: E402 (needs bpy)

ASSIMP = Path("/usr/share/assimp/models")
ANIMATED_FBX = ASSIMP / "FBX" / "animation_with_skeleton.fbx"
OLD_BLEND = ASSIMP / "BLEND" / "test_279.blend"
OPTIONS = ["--views", "2", "--upt", "0.5"]


def run_command(model: Path, output: Path, args: list[str]) -> subprocess.CompletedProcess:
    """`harbane-q5 render` of the extension's own copy of the tool, in this Python (bpy's)."""
    import harbane_q5

    env = dict(os.environ, PYTHONPATH=str(Path(harbane_q5.__file__).parents[1]))
    env.pop("HARBANE_Q5_BLENDER", None)
    return subprocess.run([sys.executable, "-m", "harbane_q5", "render", str(model), "-o",
                           str(output), "--quiet", *args], env=env, capture_output=True,
                          text=True, timeout=300)


def sprites_of(folder: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(folder.glob("*.png"))}


def assimp_model(path: Path) -> Path:
    if not path.is_file():
        pytest.skip(f"{path} missing: Debian's assimp-testmodels is not installed")
    return path


def test_a_blend_file_renders_as_the_glb_blender_exports_of_it(extension, tmp_path):
    blender_scenes.game_scene()
    blend = tmp_path / "blend" / "game.blend"
    blend.parent.mkdir()
    bpy.ops.wm.save_as_mainfile(filepath=str(blend), copy=True)
    glb = tmp_path / "glb" / "game.glb"
    glb.parent.mkdir()
    bpy.ops.export_scene.gltf(filepath=str(glb), export_format="GLB")
    args = [*OPTIONS, "--animation", "all", "--frames", "2"]
    for model in (blend, glb):
        done = run_command(model, tmp_path / "out" / model.suffix[1:], args)
        assert done.returncode == 0, done.stderr
    converted = sprites_of(tmp_path / "out" / "blend" / "game")
    assert len(converted) > 2
    assert converted == sprites_of(tmp_path / "out" / "glb" / "game")


def test_a_blend_files_scripts_are_not_run(extension, tmp_path):
    blender_scenes.game_scene()
    marker = tmp_path / "the script ran"
    script = bpy.data.texts.new("on_load.py")
    script.write(f"open({str(marker)!r}, 'w').close()\n")
    script.use_module = True  # run when the file is loaded, where scripts are trusted
    blend = tmp_path / "scripted.blend"
    bpy.ops.wm.save_as_mainfile(filepath=str(blend), copy=True)
    bpy.data.texts.remove(script)
    done = run_command(blend, tmp_path / "out", OPTIONS)
    assert done.returncode == 0, done.stderr
    assert not marker.exists()


def test_an_fbx_with_an_animated_skeleton_renders_its_animation(extension, tmp_path):
    done = run_command(assimp_model(ANIMATED_FBX), tmp_path, [
        *OPTIONS, "--size", "64", "--animation", "all", "--frames", "3"])
    assert done.returncode == 0, done.stderr
    folder = tmp_path / ANIMATED_FBX.stem
    manifest = json.loads((folder / "sprites.json").read_text())
    assert [animation["frames"] for animation in manifest["animations"]] == [3]
    frames = [(folder / entry["file"]).read_bytes() for entry in manifest["sprites"]
              if entry["view"] == 0]
    assert len(frames) == 3 and len(set(frames)) > 1  # the skeleton moves the mesh


def test_a_blend_file_of_blender_2_79_renders(extension, tmp_path):
    done = run_command(assimp_model(OLD_BLEND), tmp_path, [*OPTIONS, "--size", "64"])
    assert done.returncode == 0, done.stderr
    assert len(sprites_of(tmp_path / OLD_BLEND.stem)) == 2 + 1  # two views and the sheet


@pytest.mark.parametrize("name, data", [("broken.blend", b"BLENDER-v402 but cut short"),
                                        ("broken.fbx", b"Kaydara FBX Binary  \0 cut short")])
def test_a_file_blender_cannot_read_fails_in_one_line(extension, tmp_path, name, data):
    model = tmp_path / name
    model.write_bytes(data)
    done = run_command(model, tmp_path / "out", OPTIONS)
    assert done.returncode == 1
    assert done.stderr.startswith(f"harbane-q5: error: {model}: Blender cannot convert it: ")
    assert done.stderr.count("\n") == 1, done.stderr
