"""Small Blender scenes built in code for the extension's tests."""

import bpy

CHECKER = 4  # texels a side of the cube's texture


def clear_scene() -> None:
    """An empty scene with the extension's settings at their defaults (the preferences, and so
    the installed extension, stay as they are)."""
    for collection in (bpy.data.objects, bpy.data.meshes, bpy.data.materials, bpy.data.images,
                       bpy.data.actions):
        for item in list(collection):
            collection.remove(item)
    props = bpy.context.scene.harbane_q5
    for name in props.bl_rna.properties.keys():
        if name != "rna_type":
            props.property_unset(name)


def block(name: str, location: tuple[float, float, float], scale: tuple[float, float, float],
          colour: tuple[float, float, float]) -> bpy.types.Object:
    """A box of the given half sizes with a plain coloured material."""
    bpy.ops.mesh.primitive_cube_add(size=2, location=location, scale=scale)
    obj = bpy.context.active_object
    obj.name = name
    material = bpy.data.materials.new(name)
    if bpy.app.version < (5, 0, 0):  # node materials only since 5.0
        material.use_nodes = True
    material.node_tree.nodes["Principled BSDF"].inputs["Base Color"].default_value = (*colour, 1)
    obj.data.materials.append(material)
    return obj


def textured_cube(name: str, location: tuple[float, float, float]) -> bpy.types.Object:
    """A unit cube with a packed checker texture."""
    obj = block(name, location, (0.5, 0.5, 0.5), (1, 1, 1))
    image = bpy.data.images.new(f"{name}_checker", CHECKER, CHECKER)
    image.pixels = [value for y in range(CHECKER) for x in range(CHECKER)
                    for value in ((0.9, 0.6, 0.1, 1) if (x + y) % 2 else (0.1, 0.3, 0.8, 1))]
    image.pack()
    tree = obj.data.materials[0].node_tree
    texture = tree.nodes.new("ShaderNodeTexImage")
    texture.image = image
    texture.interpolation = "Closest"
    tree.links.new(texture.outputs["Color"], tree.nodes["Principled BSDF"].inputs["Base Color"])
    return obj


def animate(obj: bpy.types.Object, action: str, moves: dict[int, tuple[float, float, float]]
            ) -> None:
    """Keys the object's location at each frame; the action gets the name given."""
    for frame, location in moves.items():
        obj.location = location
        obj.keyframe_insert("location", frame=frame)
    obj.animation_data.action.name = action


def game_scene() -> bpy.types.Object:
    """A textured cube and two animated blocks; the first of those is active."""
    clear_scene()
    textured_cube("Crate", (0, 0, 0.5))
    spinner = block("Spinner", (1.5, 0, 0.25), (0.25, 0.25, 0.25), (0.8, 0.1, 0.1))
    animate(spinner, "Bob", {1: (1.5, 0, 0.25), 12: (1.5, 0, 1.0), 24: (1.5, 0, 0.25)})
    slider = block("Slider", (0, 1.5, 0.25), (0.25, 0.25, 0.25), (0.1, 0.7, 0.2))
    animate(slider, "Slide", {1: (0, 1.5, 0.25), 24: (-1, 1.5, 0.25)})
    bpy.context.view_layer.objects.active = spinner
    return spinner


def corner_scene() -> None:
    """An asymmetric model in Blender's own axes: a grey base on the origin, a tall red block
    on its +X side and a small blue one on its +Y side."""
    clear_scene()
    block("Base", (0, 0, 0.1), (0.5, 0.5, 0.1), (0.5, 0.5, 0.5))
    block("Tall", TALL_CENTRE, (0.15, 0.15, 0.4), (0.9, 0.05, 0.05))
    block("Small", SMALL_CENTRE, (0.15, 0.15, 0.15), (0.05, 0.05, 0.9))


# Apart enough that neither hides the other in any quarter turn.
TALL_CENTRE = (1.2, 0.0, 0.4)
SMALL_CENTRE = (0.0, 1.6, 0.15)
