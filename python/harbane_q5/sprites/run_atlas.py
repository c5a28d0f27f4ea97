"""One atlas for a whole run: the sprites of every model of a run packed into shared pages,
with the metadata of the formats asked for, whose groups (tags, animations) are named
model/animation/view... and whose frames are named <model folder>/<sprite file>, so that
models of one file name stay apart.

It is made from what the models' outputs hold (each manifest's entries and its sprites'
indices), not from a render, so that models a resumed run skipped count too;
`front/atlas_folder.py` reads those outputs and writes the result into OUT/atlas/. The
record, `atlas.json`, is the run's manifest: every sprite with its model, offsets and place,
the pages, the files, the packing's density and a digest of the inputs, by which an
unchanged run is left as it is."""

from __future__ import annotations

import hashlib
import json
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .._version import __version__
from ..checks import Each, Flag, Instance, Rule, SettingError, check_fields
from ..errors import PROG
from .atlas import DEFAULT_PAGE_SIZE, AtlasLayout, density, pack
from .export import RUN_MODEL, Entry, with_atlas, write_atlas
from .settings import SIDE, formats_problem

# The run atlas's folder in the output folder, its record, and the name its files take
# (run_atlas_0.png, run_frames.tres, ...).
RUN_FOLDER = "atlas"
RECORD = "atlas.json"
RUN_NAME = "run"
GENERATOR = f"{PROG} run atlas"
# Changes whenever the record or the files change form, so that older ones are packed anew.
RECORD_FORMAT = 1
# What a run entry keeps of a model's entry, in its order, besides its file; an entry without
# whole numbers in the placed fields is not the tool's.
PLACED_FIELDS = ("view", "width", "height", "x_offset", "y_offset")
KEPT_FIELDS = ("animation", "frame", "time", "angle", "zoom", "tile", *PLACED_FIELDS,
               "tile_offset")
DENSITY_DIGITS = 4
# The page sides tried, in sixteenths of the limit: a page a little smaller than the limit
# often leaves less of its last shelf empty (docs/measurements.md has the figures).
SIDE_STEPS = 16
SMALLEST_SIDE_STEP = 8
RULES: dict[str, Rule] = dict(atlas_size=SIDE, exports=Each(Instance(str)), loop=Flag())


@dataclass(frozen=True)
class RunAtlasSettings:
    """What decides a run's atlas besides its models: the page size, the formats and
    whether the animations loop. Checked when made, as SpriteSettings are."""

    atlas_size: int = DEFAULT_PAGE_SIZE
    exports: tuple[str, ...] = ()
    loop: bool = True

    def __post_init__(self) -> None:
        check_fields(self, RULES)
        problem = formats_problem(self.exports)
        if problem is not None:
            raise SettingError("exports", problem)


@dataclass(frozen=True)
class ModelOutput:
    """One model's output as the run atlas takes it: its folder in the output folder, its
    manifest, and the bytes of the manifest and of each sprite file (for the digest)."""

    folder: str
    manifest: dict[str, Any]
    files: tuple[bytes, ...]


def inputs_digest(models: Sequence[ModelOutput], settings: RunAtlasSettings) -> str:
    """A hash of everything the run atlas is made of: the tool's version, the settings, and
    each model's folder name and files, in order."""
    digest = hashlib.sha256()

    def add(part: bytes) -> None:
        digest.update(len(part).to_bytes(8, "little") + part)

    add(json.dumps(dict(format=RECORD_FORMAT, version=__version__, size=settings.atlas_size,
                        exports=list(settings.exports), loop=settings.loop)).encode())
    for model in models:
        add(model.folder.encode())
        add(str(len(model.files)).encode())
        for data in model.files:
            add(data)
    return digest.hexdigest()


def run_entries(models: Sequence[ModelOutput]) -> list[Entry]:
    """Every sprite of the models, model after model in manifest order, named by its model's
    folder and file. Raises ValueError for an entry without a whole-number view, size and
    offsets."""
    entries = []
    for model in models:
        for entry in model.manifest["sprites"]:
            numbers = [entry.get(key) for key in PLACED_FIELDS]
            if not all(type(value) is int for value in numbers):
                raise ValueError(f"{model.folder}: a sprite has no whole-number view, size "
                                 "and offsets")
            run_entry: Entry = {RUN_MODEL: model.folder, "file": f"{model.folder}/{entry['file']}"}
            run_entry.update({key: value for key, value in entry.items() if key in KEPT_FIELDS})
            entries.append(run_entry)
    return entries


def densest_layout(sizes: Sequence[tuple[int, int]], limit: int,
                   names: Sequence[str]) -> AtlasLayout:
    """The sprites packed on pages of a few sides up to `limit`: the layout of the fewest
    pages and, of those, the densest (the larger side of equals). Raises ModelError naming a
    sprite larger than `limit`."""
    best = pack(sizes, limit, names=names)
    largest = max((max(size) for size in sizes), default=1)
    for step in range(SIDE_STEPS - 1, SMALLEST_SIDE_STEP - 1, -1):
        side = limit * step // SIDE_STEPS
        if side < largest:
            break
        layout = pack(sizes, side, names=names)
        if (len(layout.page_sizes), -density(sizes, layout)) < (len(best.page_sizes),
                                                                 -density(sizes, best)):
            best = layout
    return best


def run_manifest(models: Sequence[ModelOutput], settings: RunAtlasSettings) -> dict[str, Any]:
    """The run atlas's record: its models and every sprite placed on the shared pages. Raises
    ModelError naming a sprite larger than a page."""
    entries = run_entries(models)
    sizes = [(entry["width"], entry["height"]) for entry in entries]
    layout = densest_layout(sizes, settings.atlas_size, [entry["file"] for entry in entries])
    record: dict[str, Any] = dict(
        generator=GENERATOR, format=RECORD_FORMAT, version=__version__, model=RUN_NAME,
        inputs_hash=inputs_digest(models, settings),
        models=[dict(folder=model.folder, model=model.manifest["model"]) for model in models],
        sprites=entries)
    record = with_atlas(record, layout, settings.atlas_size, settings.exports, settings.loop,
                        sprite_copies=False)
    record["atlas"]["density"] = round(density(sizes, layout), DENSITY_DIGITS)
    return record


def written_files(record: dict[str, Any]) -> set[str]:
    """Every file of the run atlas's folder."""
    atlas = record["atlas"]
    return {RECORD, *(page["file"] for page in atlas["pages"]), *atlas["files"]}


def write_run_atlas(folder: Path, images: Sequence[npt.NDArray[np.uint8]],
                    record: dict[str, Any]) -> None:
    """Writes the pages, their metadata and the record into `folder`; `images` are the
    sprites' indices in the record's order."""
    write_atlas(folder, images, record, sprite_copies=False)
    (folder / RECORD).write_text(json.dumps(record, indent=2, allow_nan=False) + "\n",
                                 encoding="utf-8")
