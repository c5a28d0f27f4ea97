"""The scene, or its selected objects, as one GLB file written by Blender's own glTF exporter,
which turns Blender's Z-up into glTF's Y-up (Blender's -Y becomes glTF's +z)."""

from pathlib import Path

import bpy

# Object types the exporter turns into meshes.
RENDERABLE = {"MESH", "CURVE", "SURFACE", "META", "FONT"}


class ExportError(Exception):
    """A one-line reason why the scene cannot be exported."""


def model_name(context: bpy.types.Context) -> str:
    """What the sprites are called: the .blend file's name, or the scene's before it is
    saved."""
    if bpy.data.filepath:
        return Path(bpy.data.filepath).stem
    return str(context.scene.name)


def active_action(context: bpy.types.Context) -> str | None:
    """The name of the active object's action, which the exporter gives its animation."""
    obj = context.active_object
    data = obj.animation_data if obj is not None else None
    return data.action.name if data is not None and data.action is not None else None


def output_folder(path: str) -> Path:
    """The panel's output folder, `//` standing for the .blend file's folder."""
    if path.startswith("//") and not bpy.data.filepath:
        raise ExportError("save the .blend file first, or choose an output folder that does "
                          "not start with //")
    if not path.strip():
        raise ExportError("choose an output folder")
    return Path(bpy.path.abspath(path))


def export_glb(context: bpy.types.Context, path: Path, selected_only: bool,
               animations: bool) -> None:
    """Writes the visible objects of the active scene (the selected ones alone when asked)
    to `path`, modifiers applied, as the viewport shows them."""
    objects = context.selected_objects if selected_only else context.scene.objects
    if not any(obj.type in RENDERABLE and obj.visible_get() for obj in objects):
        chosen = "selected" if selected_only else "visible"
        raise ExportError(f"no {chosen} object has a surface to render")
    try:
        bpy.ops.export_scene.gltf(
            filepath=str(path), export_format="GLB", use_selection=selected_only,
            use_visible=True, use_active_scene=True, export_apply=True,
            export_animations=animations)
    except RuntimeError as error:
        lines = str(error).strip().splitlines() or ["unknown error"]
        raise ExportError(f"the glTF export failed: {lines[-1]}") from None
