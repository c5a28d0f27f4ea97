"""Rendering: the camera, the sizes foreseen from bounds, and the renderer driver, the only
wing that drives the native module."""
