"""Sprites for the isometric game from 3D models, rendered by the native `_q5_renderer`."""

import importlib.metadata

# pyproject.toml holds the version; the installed package's metadata brings it here.
__version__ = importlib.metadata.version("harbane-q5-renderer")

from .batch import BatchResult, InProcess, Job, Reporter, render_batch  # noqa: E402
from .config import Config, load_config, parse_config  # noqa: E402
from .errors import ConfigError, ModelError, UsageError, UserError  # noqa: E402
from .loader import ModelFiles, load_model, load_model_files, read_model_files  # noqa: E402
from .model import Material, Model  # noqa: E402
from .pipeline import (SpriteSet, SpriteSettings, render_sprite_set, up_to_date,  # noqa: E402
                       write_sprite_set)
from .render import (DEFAULT_LIGHTS, Light, Renderer, RenderSettings, view_angles,  # noqa: E402
                     view_matrix)

__all__ = [
    "BatchResult", "Config", "ConfigError", "DEFAULT_LIGHTS", "InProcess", "Job", "Light",
    "Material", "Model", "ModelError", "ModelFiles", "RenderSettings", "Renderer", "Reporter",
    "SpriteSet", "SpriteSettings", "UsageError", "UserError", "load_config", "load_model",
    "load_model_files", "parse_config", "read_model_files", "render_batch", "render_sprite_set",
    "up_to_date", "view_angles", "view_matrix", "write_sprite_set",
]
