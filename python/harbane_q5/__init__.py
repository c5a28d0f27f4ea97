"""Sprites for the isometric game from 3D models, rendered by the native `_q5_renderer`.

The public names are those of `__all__`, each listed in the user guide's "The package"."""

# ruff: noqa: E402 (the environment is set before any import that may bring in NumPy)
import os


def _one_blas_thread() -> None:
    """The tool's NumPy work is small and the renderer has threads of its own: a BLAS pool
    of a thread per core would only spin, a CPU-second at import alone. Worker processes
    inherit the variables. A BLAS library without a value of its own follows OMP_NUM_THREADS,
    as it would anyway; values the user set are kept."""
    threads = os.environ.setdefault("OMP_NUM_THREADS", "1")
    for variable in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, threads)


_one_blas_thread()

from ._version import __version__
from .batch.jobs import BatchResult, InProcess, Job, Reporter, render_batch
from .batch.output_folder import up_to_date, write_sprite_set
from .config import Config, load_config, parse_config
from .errors import ConfigError, ModelError, UsageError, UserError
from .files import ModelFiles
from .formats.readers import load_model, load_model_files, read_model_files
from .lights import DEFAULT_LIGHTS, Light
from .model import Material, Model
from .render.camera import view_matrix
from .render.renderer import Renderer, RenderSettings, view_angles
from .sprites.footprint import Footprint
from .sprites.making import SpriteSet, render_sprite_set
from .sprites.settings import SpriteSettings

__all__ = [
    "BatchResult", "Config", "ConfigError", "DEFAULT_LIGHTS", "Footprint", "InProcess", "Job",
    "Light",
    "Material", "Model", "ModelError", "ModelFiles", "RenderSettings", "Renderer", "Reporter",
    "SpriteSet", "SpriteSettings", "UsageError", "UserError", "__version__", "load_config",
    "load_model", "load_model_files", "parse_config", "read_model_files", "render_batch",
    "render_sprite_set", "up_to_date", "view_angles", "view_matrix", "write_sprite_set",
]
