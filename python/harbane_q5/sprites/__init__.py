"""A model's sprites: their settings and names, the sprite set made in memory, its images, its
manifest, the atlas and the engine exports, and footprints."""
