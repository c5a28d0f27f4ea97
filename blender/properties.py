"""The settings a modder changes, kept in `Scene.harbane_q5` and saved with the .blend file.
Their bounds are the tool's own; the tool checks them again when the render starts."""

import bpy
from bpy.props import BoolProperty, EnumProperty, FloatProperty, IntProperty, StringProperty

DITHER_MODES = [
    ("none", "None", "Nearest palette colour, no dithering"),
    ("floyd-steinberg", "Floyd-Steinberg", "Error diffusion (30% of each pixel's error)"),
    ("bayer", "Bayer", "Ordered dithering with the Bayer matrix"),
    ("blue-noise", "Blue Noise", "Ordered dithering with blue noise"),
]
ANIMATION_MODES = [
    ("NONE", "None", "The scene at rest"),
    ("ACTIVE", "Active Action", "Frames of the active object's action"),
    ("ALL", "All Actions", "Frames of every action"),
]
SCALE_MODES = [
    ("UPT", "Units", "Blender units per 64 px wide tile"),
    ("SIZE", "Pixels", "Pixels on the longer side of the largest sprite"),
]
EXPORT_FORMATS = [
    ("texturepacker", "TexturePacker", "TexturePacker JSON hash"),
    ("aseprite", "Aseprite", "Aseprite JSON array with frame tags"),
    ("godot", "Godot", "Godot 4 SpriteFrames resources"),
    ("phaser", "Phaser", "Phaser 3 multi-atlas JSON"),
    ("palette", "Palette", "The palette as swatch, .gpl, .pal and colour regions"),
    ("rgba", "RGBA", "RGBA copies of the pages and sprites, for engines without palette PNGs"),
]


# Newer Blenders want a path property that takes "//" to say so; older ones have no such
# option and take it anyway.
BLEND_RELATIVE = ({"PATH_SUPPORTS_BLEND_RELATIVE"}
                  if "is_path_supports_blend_relative" in bpy.types.Property.bl_rna.properties
                  else set())


class HarbaneQ5Settings(bpy.types.PropertyGroup):
    output_folder: StringProperty(
        name="Output Folder", subtype="DIR_PATH", default="//sprites", options=BLEND_RELATIVE,
        description="One sub-folder per model; // is the .blend file's folder")
    views: IntProperty(
        name="Views", default=4, min=1, max=360,
        description="Rotations about the vertical axis, evenly spaced from 0 degrees")
    scale_mode: EnumProperty(
        name="Scale", items=SCALE_MODES, default="UPT")
    upt: FloatProperty(
        name="Units per Tile", default=1.0, min=0.001, soft_max=100.0, precision=3,
        description="Blender units per tile; smaller gives larger sprites")
    size: IntProperty(
        name="Size", default=128, min=1, max=16384, subtype="PIXEL",
        description="Pixels on the longer side of the model's largest sprite")
    dither: EnumProperty(
        name="Dither", items=DITHER_MODES, default="none")
    silhouette: BoolProperty(
        name="Silhouette", default=False, description="Unshaded silhouettes")
    animation: EnumProperty(
        name="Animation", items=ANIMATION_MODES, default="NONE")
    frames: IntProperty(
        name="Frames", default=8, min=1, max=1000,
        description="Frames sampled over each animation's length")
    atlas: BoolProperty(
        name="Atlas", default=False, description="Also pack the sprites into atlas pages")
    exports: EnumProperty(
        name="Exports", items=EXPORT_FORMATS, options={"ENUM_FLAG"}, default=set(),
        description="Engine metadata written beside the atlas pages")
    zooms: StringProperty(
        name="Zoom Levels", default="",
        description="Comma-separated zoom levels, such as 1,2; empty for zoom 1 alone")
    use_footprint: BoolProperty(
        name="Footprint", default=False, description="One sprite per tile of a footprint")
    footprint_x: IntProperty(
        name="Tiles along X", default=1, min=1, max=64)
    footprint_y: IntProperty(
        name="Tiles along Y", default=1, min=1, max=64)
    selected_only: BoolProperty(
        name="Selected Only", default=False, description="Render the selected objects alone")
    # The preview page of the last finished render, for the panel's button.
    preview_page: StringProperty(
        name="Preview Page", default="", subtype="FILE_PATH")
