"""Surfaces: mesh parts and their materials on the way to the renderer, textures decoded once,
textured faces cut along their texels, and the colours the surfaces show."""
