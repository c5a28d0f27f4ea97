"""The Blender extension's round trip, as a modder meets it: Render Sprites on a scene, from
the press (glTF export, render, sprites and preview page written) to the report; and how long
Blender's main thread waits for Python's lock at most while a render runs in its thread.
The first press of a session also imports the tool's library. Prints figures, asserts
nothing.

Usage: python scripts/blender_roundtrip.py EXTENSION.zip   (a Python with PyPI's bpy)
"""

import os
import resource
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("BLENDER_USER_RESOURCES", tempfile.mkdtemp(prefix="q5-blender-"))
import bpy  # noqa: E402 (after its user folders are chosen)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "blender"))
import blender_scenes  # noqa: E402

REPEATS = 3
# How often the main thread looks, as Blender's event loop would.
TICK_SECONDS = 0.005


def heavy_scene() -> None:
    """The game scene with a subdivided monkey (about 63,000 triangles) beside it."""
    blender_scenes.game_scene()
    bpy.ops.mesh.primitive_monkey_add(location=(-1.5, 0, 0.6))
    bpy.context.active_object.modifiers.new("subdivision", "SUBSURF").levels = 3


CASES = [
    ("3 objects, 4 views, upt 0.5", blender_scenes.game_scene, dict(views=4, upt=0.5)),
    ("3 objects, 2 actions x 8 frames x 8 views", blender_scenes.game_scene,
     dict(views=8, upt=0.5, animation="ALL", frames=8)),
    ("+ subdivided monkey (63k tris), 8 views, 256 px", heavy_scene,
     dict(views=8, scale_mode="SIZE", size=256)),
]


def round_trip(values: dict, output: Path) -> float:
    props = bpy.context.scene.harbane_q5
    for name, value in dict(output_folder=str(output), **values).items():
        setattr(props, name, value)
    started = time.perf_counter()
    assert bpy.ops.harbane_q5.render_sprites() == {"FINISHED"}
    return time.perf_counter() - started


def export_seconds(package, folder: Path, animations: bool) -> float:
    started = time.perf_counter()
    package.scene_export.export_glb(bpy.context, folder / "Scene.glb", False, animations)
    return time.perf_counter() - started


def longest_wait(package, folder: Path, values: dict) -> float:
    """The longest the main thread waited between two ticks while the run rendered."""
    runner = package.runner
    settings = runner.sprite_settings(bpy.context.scene.harbane_q5, None)
    glb = folder / "Scene.glb"
    package.scene_export.export_glb(bpy.context, glb, False, bool(settings.animations))
    run = runner.RenderRun(runner.model_job(glb, "Scene", settings), folder / "thread")
    run.start()
    longest, last = 0.0, time.perf_counter()
    while not run.finished:
        time.sleep(TICK_SECONDS)
        now = time.perf_counter()
        longest, last = max(longest, now - last - TICK_SECONDS), now
    return longest


def main() -> None:
    zip_path = Path(sys.argv[1]).resolve()
    bpy.ops.extensions.package_install_files(filepath=str(zip_path), repo="user_default",
                                             enable_on_install=True)
    import bl_ext.user_default.harbane_q5 as package

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"bpy {bpy.app.version_string}, Python {sys.version.split()[0]}, "
          f"{os.cpu_count()} cores; best of {REPEATS}; {peak:.0f} MiB resident before")
    for label, build, values in CASES:
        build()
        with tempfile.TemporaryDirectory() as folder:
            times = [round_trip(values, Path(folder) / f"run{i}") for i in range(REPEATS)]
            export = min(export_seconds(package, Path(folder), "animation" in values)
                         for _ in range(REPEATS))
            wait = longest_wait(package, Path(folder), values)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"{label}: round trip {min(times):.2f} s (first {times[0]:.2f} s; glTF export "
              f"{export:.3f} s); main thread waited at most {wait * 1000:.0f} ms; "
              f"Blender's peak resident memory so far {peak:.0f} MiB")


if __name__ == "__main__":
    main()
