"""The front: the command line, the demo scene and the preview page."""
