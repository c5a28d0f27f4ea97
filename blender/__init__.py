"""Harbane-Q5 Sprites, the Blender extension: a sidebar panel and an operator that export the
scene with Blender's glTF exporter and render its sprites with the harbane_q5 library."""

import bpy

from . import operators, panel, properties

CLASSES = (properties.HarbaneQ5Settings, *operators.CLASSES, *panel.CLASSES)


def register() -> None:
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Scene.harbane_q5 = bpy.props.PointerProperty(type=properties.HarbaneQ5Settings)


def unregister() -> None:
    del bpy.types.Scene.harbane_q5
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
