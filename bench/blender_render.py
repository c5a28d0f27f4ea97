"""What a modder would do in Blender instead: the same model rendered to orthographic views with
Cycles, as the whole-job benchmark times it (bench_wholejob.py runs this under PyPI's `bpy`).

The camera stands above the model's +x/+z corner looking down at 30 degrees, as the tool's
does; each view turns the model about its vertical axis. Cycles renders on the CPU at 16
samples a pixel, one bounce of light (the ambient-occlusion budget of a sprite), no denoising,
on a transparent film the size of the tool's sprites.

Usage: python blender_render.py MODEL OUT_FOLDER SIZE_PX VIEWS [FRAMES]
"""

import math
import sys
from pathlib import Path

import bpy
from mathutils import Euler, Vector

SAMPLES = 16
ELEVATION_DEGREES = 30.0
# The camera's distance from the model's centre, in the model's diagonals: outside it.
CAMERA_DISTANCE = 2.0
# The model's diagonal over the frame's side: about the share of a sprite the tool fills.
ORTHO_MARGIN = 0.85


def import_model(path: Path) -> None:
    suffix = path.suffix.lower()
    if suffix == ".obj":
        bpy.ops.wm.obj_import(filepath=str(path), forward_axis="NEGATIVE_Z", up_axis="Y")
    elif suffix in (".gltf", ".glb"):
        bpy.ops.import_scene.gltf(filepath=str(path))
    elif suffix == ".ply":
        bpy.ops.wm.ply_import(filepath=str(path), forward_axis="NEGATIVE_Z", up_axis="Y")
    elif suffix == ".stl":
        bpy.ops.wm.stl_import(filepath=str(path))
    else:
        raise SystemExit(f"unknown model file: {path}")


def model_root() -> bpy.types.Object:
    """An empty that parents every top-level object, to turn the model as a whole."""
    root = bpy.data.objects.new("turntable", None)
    bpy.context.scene.collection.objects.link(root)
    for obj in list(bpy.context.scene.objects):
        if obj is not root and obj.parent is None and obj.type != "CAMERA":
            obj.parent = root
    return root


def bounds(objects: list[bpy.types.Object]) -> tuple[Vector, float]:
    corners = [obj.matrix_world @ Vector(corner) for obj in objects if obj.type == "MESH"
               for corner in obj.bound_box]
    lo = Vector([min(c[i] for c in corners) for i in range(3)])
    hi = Vector([max(c[i] for c in corners) for i in range(3)])
    return (lo + hi) / 2, (hi - lo).length


def set_up_render(size: int) -> None:
    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = SAMPLES
    scene.cycles.use_adaptive_sampling = False
    scene.cycles.use_denoising = False
    scene.cycles.max_bounces = 1
    scene.cycles.transparent_max_bounces = 8
    scene.render.film_transparent = True
    scene.render.resolution_x = size
    scene.render.resolution_y = size
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    world = scene.world or bpy.data.worlds.new("World")
    scene.world = world
    sun = bpy.data.objects.new("sun", bpy.data.lights.new("sun", "SUN"))
    sun.rotation_euler = Euler((math.radians(50), 0, math.radians(30)))
    scene.collection.objects.link(sun)


def add_camera(centre: Vector, diagonal: float) -> None:
    # Blender is z-up: the model's +x/+z corner (y up) is Blender's +x/-y corner.
    camera = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
    camera.data.type = "ORTHO"
    camera.data.ortho_scale = diagonal * ORTHO_MARGIN
    elevation = math.radians(ELEVATION_DEGREES)
    direction = Vector((math.cos(elevation) / math.sqrt(2), -math.cos(elevation) / math.sqrt(2),
                        math.sin(elevation)))
    camera.location = centre + direction * CAMERA_DISTANCE * diagonal
    camera.rotation_euler = (-direction).to_track_quat("-Z", "Y").to_euler()
    camera.data.clip_end = CAMERA_DISTANCE * diagonal * 2
    bpy.context.scene.collection.objects.link(camera)
    bpy.context.scene.camera = camera


def main() -> None:
    model, out, size, views = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3]), \
        int(sys.argv[4])
    frames = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    bpy.ops.wm.read_factory_settings(use_empty=True)
    import_model(model)
    root = model_root()
    centre, diagonal = bounds(list(bpy.context.scene.objects))
    set_up_render(size)
    add_camera(centre, diagonal)
    scene = bpy.context.scene
    first, last = scene.frame_start, scene.frame_end
    out.mkdir(parents=True, exist_ok=True)
    for frame in range(frames):
        scene.frame_set(first + (last - first) * frame // max(frames, 1))
        for view in range(views):
            root.rotation_euler = (0.0, 0.0, 2 * math.pi * view / views)
            scene.render.filepath = str(out / f"frame{frame}_view{view}.png")
            bpy.ops.render.render(write_still=True)


if __name__ == "__main__":
    main()
