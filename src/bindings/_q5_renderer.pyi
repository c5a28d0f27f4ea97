"""Native renderer (Embree) for Harbane-Q5-Renderer."""

from typing import Any, Final, Protocol, SupportsFloat, SupportsIndex, SupportsInt, TypedDict

import numpy as np
import numpy.typing as npt

class _Light(Protocol):
    """Any object with these attributes (read by attribute, so a dict will not do)."""

    @property
    def type(self) -> SupportsInt: ...  # LIGHT_HEMI, LIGHT_DIFFUSE or LIGHT_SPECULAR
    @property
    def shadow(self) -> object: ...  # truth value: whether the light casts shadows
    @property
    def intensity(self) -> SupportsFloat: ...
    @property
    def direction(self) -> npt.ArrayLike: ...  # (3,), from the surface towards the light

class _RenderResult(TypedDict):
    width: int
    height: int
    x_offset: int
    y_offset: int
    pixels: npt.NDArray[np.uint8]  # (height, width) palette indices, 0 is transparent

# Material dictionaries take the keys flags, region, specular_exponent, specular_color,
# ambient_color, and either color (linear RGB) or, with MATERIAL_HAS_TEXTURE in flags,
# texture: an (H, W, 3) float32 linear RGB array whose row 0 is sampled at v = 0.
_Material = dict[str, Any]

def palette_rgb() -> npt.NDArray[np.uint8]:
    """Return the native Velmar palette as a (256, 3) uint8 array."""

MATERIAL_HAS_TEXTURE: Final[int]
MATERIAL_IS_REMAPPABLE: Final[int]
MATERIAL_IS_MASK: Final[int]
MATERIAL_NO_AO: Final[int]
MATERIAL_BACKGROUND_AA: Final[int]
MATERIAL_BACKGROUND_AA_DARK: Final[int]
MATERIAL_IS_VISIBLE_MASK: Final[int]
MATERIAL_NO_BLEED: Final[int]
MATERIAL_IS_FLAT_SHADED: Final[int]
MESH_MASK: Final[int]
MESH_GHOST: Final[int]
LIGHT_HEMI: Final[int]
LIGHT_DIFFUSE: Final[int]
LIGHT_SPECULAR: Final[int]
DITHER_NONE: Final[int]
DITHER_FLOYD_STEINBERG: Final[int]
DITHER_BAYER: Final[int]
DITHER_BLUE_NOISE: Final[int]

class Context:
    """Lights, dither mode, stability and scale of a run.

    Per sprite: begin_render(), add_mesh(...) for each mesh, finalize_render(), any number of
    render_view / render_silhouette calls, end_render(). A call made while another call on the
    same Context is running (from another thread, or from code that add_mesh runs) raises
    RuntimeError and changes nothing. A Context made before os.fork() works in the child.
    Ctrl-C (a signal whose handler raises) abandons a view rendering on the main thread within
    a fraction of a second; the Context stays usable.
    """

    def __init__(
        self,
        lights: list[_Light],
        dither_mode: SupportsInt | SupportsIndex,
        stability: SupportsFloat | SupportsIndex,
        upt: SupportsFloat | SupportsIndex,
    ) -> None: ...
    def begin_render(self) -> None: ...
    def add_mesh(
        self,
        vertices: npt.ArrayLike,  # (N, 3) float32
        normals: npt.ArrayLike,  # (N, 3) float32
        uvs: npt.ArrayLike,  # (N, 2) float32
        faces: npt.ArrayLike,  # (F, 3) uint32
        face_materials: npt.ArrayLike,  # (F,) uint32 indices into materials
        materials: list[_Material],
        matrix: npt.ArrayLike,  # (3, 3) float32
        translation: npt.ArrayLike,  # (3,) float32
        mask: SupportsInt | SupportsIndex = 0,  # MESH_MASK | MESH_GHOST
    ) -> None: ...
    def finalize_render(self) -> None: ...
    def render_view(self, view: npt.ArrayLike) -> _RenderResult: ...
    def render_silhouette(self, view: npt.ArrayLike) -> _RenderResult: ...
    def end_render(self) -> None: ...
