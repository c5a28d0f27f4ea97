"""Sprites for the isometric game from 3D models, rendered by the native `_q5_renderer`."""

import importlib.metadata

# pyproject.toml holds the version; the installed package's metadata brings it here.
__version__ = importlib.metadata.version("harbane-q5-renderer")

from .config import Config, load_config, parse_config  # noqa: E402
from .errors import ConfigError, ModelError, UserError  # noqa: E402
from .loader import load_model  # noqa: E402
from .model import Material, Model  # noqa: E402
from .render import (DEFAULT_LIGHTS, Light, Renderer, RenderSettings, view_angles,  # noqa: E402
                     view_matrix)

__all__ = [
    "Config", "ConfigError", "DEFAULT_LIGHTS", "Light", "Material", "Model", "ModelError",
    "RenderSettings", "Renderer", "UserError", "load_config", "load_model", "parse_config",
    "view_angles", "view_matrix",
]
