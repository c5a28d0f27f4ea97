"""The sidebar panel of the 3D viewport (N, tab Harbane-Q5): the settings of
`Scene.harbane_q5`, the render button and the preview page's."""

import bpy


class HARBANE_Q5_PT_sprites(bpy.types.Panel):
    bl_idname = "HARBANE_Q5_PT_sprites"
    bl_label = "Harbane-Q5 Sprites"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "Harbane-Q5"

    def draw(self, context: bpy.types.Context) -> None:
        props = context.scene.harbane_q5
        layout = self.layout
        layout.use_property_split = True
        layout.use_property_decorate = False
        layout.prop(props, "output_folder")
        layout.column(heading="Export").prop(props, "selected_only")

        sprites = layout.column()
        sprites.prop(props, "views")
        sprites.row().prop(props, "scale_mode", expand=True)
        sprites.prop(props, "upt" if props.scale_mode == "UPT" else "size")
        sprites.prop(props, "dither")
        sprites.column(heading="Shading").prop(props, "silhouette")
        sprites.prop(props, "zooms")

        animation = layout.column()
        animation.prop(props, "animation")
        frames = animation.row()
        frames.enabled = props.animation != "NONE"
        frames.prop(props, "frames")

        atlas = layout.column(heading="Atlas")
        atlas.prop(props, "atlas", text="Pack Pages")
        exports = atlas.column()
        exports.enabled = props.atlas
        exports.prop(props, "exports")

        footprint = layout.column(heading="Footprint")
        footprint.prop(props, "use_footprint", text="Tiles")
        tiles = footprint.column(align=True)
        tiles.enabled = props.use_footprint
        tiles.prop(props, "footprint_x")
        tiles.prop(props, "footprint_y")

        buttons = layout.column()
        buttons.scale_y = 1.5
        buttons.operator("harbane_q5.render_sprites", icon="RENDER_STILL")
        layout.operator("harbane_q5.open_preview", icon="URL")


CLASSES = (HARBANE_Q5_PT_sprites,)
