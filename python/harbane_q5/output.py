"""Writing sprites: palette PNGs, the manifest, the contact sheet, and the staging folder
that makes a model's output appear whole or not at all."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from collections.abc import Sequence
from pathlib import Path
from types import TracebackType
from typing import Any

import numpy as np
from PIL import Image

import _q5_renderer as q5

MANIFEST = "sprites.json"
SHEET_BACKGROUND = (136, 136, 136)
SHEET_GAP = (112, 112, 112)
SHEET_PADDING = 4


def palette_bytes() -> bytes:
    """All 768 palette values: with fewer, Pillow would lower the PNG's bit depth."""
    return np.asarray(q5.palette_rgb(), dtype=np.uint8).tobytes()


def sprite_image(result: dict[str, Any], palette: bytes | None = None) -> Image.Image:
    """The module's result as a palette image ('P'); index 0 is the transparent one."""
    pixels = np.ascontiguousarray(result["pixels"], dtype=np.uint8)
    image = Image.frombytes("P", (int(result["width"]), int(result["height"])), pixels.tobytes())
    image.putpalette(palette if palette is not None else palette_bytes())
    return image


def contact_sheet(results: Sequence[dict[str, Any]], palette: bytes | None = None,
                  scale: int | None = None) -> Image.Image:
    """All views side by side on a neutral background, each placed by its offsets so that the
    model's origin sits at the same spot in every cell, enlarged by nearest neighbour."""
    raw = np.frombuffer(palette if palette is not None else palette_bytes(), np.uint8)
    rgb = raw.reshape(256, 3)
    x0 = min(r["x_offset"] for r in results)
    y0 = min(r["y_offset"] for r in results)
    x1 = max(r["x_offset"] + r["width"] for r in results)
    y1 = max(r["y_offset"] + r["height"] for r in results)
    cell_w, cell_h = x1 - x0 + 2 * SHEET_PADDING, y1 - y0 + 2 * SHEET_PADDING
    if scale is None:
        scale = max(1, min(8, 384 // max(cell_w, cell_h)))
    gap = 2
    sheet = np.empty((cell_h + 2 * gap, len(results) * (cell_w + gap) + gap, 3), np.uint8)
    sheet[...] = SHEET_GAP
    for i, result in enumerate(results):
        left = gap + i * (cell_w + gap)
        sheet[gap:gap + cell_h, left:left + cell_w] = SHEET_BACKGROUND
        pixels = np.asarray(result["pixels"])
        x = left + SHEET_PADDING + result["x_offset"] - x0
        y = gap + SHEET_PADDING + result["y_offset"] - y0
        region = sheet[y:y + pixels.shape[0], x:x + pixels.shape[1]]
        covered = pixels != 0
        region[covered] = rgb[pixels[covered]]
    image = Image.fromarray(sheet, "RGB")
    return image.resize((image.width * scale, image.height * scale), Image.Resampling.NEAREST)


def write_sprites(folder: Path, stem: str, results: Sequence[dict[str, Any]],
                  angles: Sequence[float], info: dict[str, Any]) -> dict[str, Any]:
    """PNGs, manifest and contact sheet of one model into `folder`; returns the manifest."""
    palette = palette_bytes()
    digits = len(str(len(results) - 1))
    sprites = []
    for view, (result, angle) in enumerate(zip(results, angles)):
        name = f"{stem}_{view:0{digits}d}.png"
        sprite_image(result, palette).save(folder / name, transparency=0)
        sprites.append(dict(
            file=name, view=view, angle=angle, width=int(result["width"]),
            height=int(result["height"]), x_offset=int(result["x_offset"]),
            y_offset=int(result["y_offset"]),
        ))
    sheet = f"{stem}_sheet.png"
    contact_sheet(results, palette).save(folder / sheet)
    manifest = dict(info, contact_sheet=sheet, sprites=sprites)
    (folder / MANIFEST).write_text(json.dumps(manifest, indent=2) + "\n", encoding="utf-8")
    return manifest


class Staging:
    """A temporary folder beside `target` that replaces it on commit and vanishes otherwise,
    so a failed model never leaves half its files behind."""

    def __init__(self, target: Path) -> None:
        self.target = target
        target.parent.mkdir(parents=True, exist_ok=True)
        self.path = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".partial",
                                          dir=target.parent))
        # mkdtemp makes the folder private; the result should get the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        self.path.chmod(0o777 & ~umask)
        self._committed = False

    def commit(self) -> None:
        old = None
        if self.target.is_dir() and not self.target.is_symlink():
            old = Path(tempfile.mkdtemp(prefix=f".{self.target.name}.", suffix=".old",
                                        dir=self.target.parent))
            old.rmdir()
            self.target.rename(old)
        elif self.target.exists() or self.target.is_symlink():
            raise FileExistsError(f"{self.target} exists and is not a folder")
        self.path.rename(self.target)
        self._committed = True
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)

    def discard(self) -> None:
        if not self._committed:
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self) -> Staging:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.discard()
