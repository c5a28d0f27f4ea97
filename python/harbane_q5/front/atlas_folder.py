"""OUT/atlas/, the run's atlas (`sprites/run_atlas.py`): made once a batch is done from the
outputs of its models, read as the output folder's own files are read, written through a
staging folder beside it so that it appears whole, and left as it is when nothing it is made
of changed. An `atlas` that the tool did not write is never touched."""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import tempfile
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

from ..batch.output_folder import (
    NotOwnOutput,
    complete_output,
    interrupts_deferred,
    output_lock,
    read_own_file,
    read_regular,
)
from ..errors import PROG, UserError
from ..files import natural_key
from ..sprites.names import MANIFEST, MANIFEST_LIMIT
from ..sprites.run_atlas import (
    GENERATOR,
    RECORD,
    RUN_FOLDER,
    RUN_NAME,
    ModelOutput,
    RunAtlasSettings,
    inputs_digest,
    run_manifest,
    write_run_atlas,
    written_files,
)

# Larger sprite files are not the tool's: the module's largest sprite is 16384 px a side.
SPRITE_FILE_LIMIT = 256 << 20
# The staging folders: .atlas.<8 random characters>.<kind>, kinds that a model's leftovers
# (output_folder.LEFTOVER_NAME) never have, so that neither side takes the other's.
PARTIAL, OLD = "run-partial", "run-old"
LEFTOVER_NAME = re.compile(rf"\.{RUN_FOLDER}\.[a-z0-9_]{{8}}\.(?P<kind>{PARTIAL}|{OLD})")


@dataclass(frozen=True)
class RunModel:
    """A model of the run: its folder in the output folder, what its manifest calls it and
    where its file is as seen from the output folder (see Job.model_path)."""

    folder: str
    name: str
    model_path: str | None = None


@dataclass
class RunAtlasOutcome:
    """What updating the run atlas did: its folder, whether it was written (or was up to
    date), its record, and notes on what it tidied."""

    folder: Path
    written: bool
    record: dict[str, Any] | None
    notes: list[str] = field(default_factory=list)


def earlier_atlas(folder: Path) -> dict[str, Any]:
    """The record of a run atlas the tool wrote in `folder`: a real folder holding the
    record and nothing but the files it lists. Raises NotOwnOutput otherwise."""
    if folder.is_symlink() or not folder.is_dir():
        raise NotOwnOutput("exists and is not a folder")
    try:
        record = json.loads(read_own_file(folder / RECORD, MANIFEST_LIMIT).decode("utf-8"))
        if not isinstance(record, dict) or record.get("generator") != GENERATOR:
            raise TypeError
        written = written_files(record)
        if not all(isinstance(name, str) for name in written):
            raise TypeError("a file name is not a string")
    except (OSError, ValueError, TypeError, KeyError, RecursionError):
        raise NotOwnOutput(f"has no {RECORD} of {PROG}") from None
    for entry in folder.iterdir():
        if entry.name not in written or entry.is_symlink() or not entry.is_file():
            raise NotOwnOutput(f"holds {entry.name!r}, which {PROG} did not write")
    return record


def place_problem(output: Path) -> str | None:
    """Why the run atlas cannot be written into `output`, or None: something other than an
    earlier run atlas is at its place."""
    target = output / RUN_FOLDER
    if not (target.exists() or target.is_symlink()):
        return None
    try:
        earlier_atlas(target)
    except NotOwnOutput as problem:
        return f"{target}: {problem}; move it away or choose another output folder"
    return None


def update_run_atlas(output: Path, models: Sequence[RunModel],
                     settings: RunAtlasSettings) -> RunAtlasOutcome:
    """Packs the outputs of `models` (in natural order of their folders) into the run atlas
    of `output`, unless it was made from the same outputs with the same settings. Holds the
    output folder's lock meanwhile. Raises UserError (one line) when an output cannot be
    read, a sprite is larger than a page, something else is in the atlas's place or writing
    fails; an atlas that cannot be written leaves the earlier one in place."""
    target = output / RUN_FOLDER
    with output_lock(output):
        notes = tidy_leftovers(output)
        problem = place_problem(output)
        if problem is not None:
            raise UserError(f"the run atlas was not written: {problem}")
        outputs = [read_output(output, model)
                   for model in sorted(models, key=lambda m: natural_key(m.folder))]
        if not outputs:
            notes.append("no model to pack: the run atlas was left as it was")
            return RunAtlasOutcome(target, False, None, notes)
        earlier = _complete_record(target)
        if earlier is not None and earlier.get("inputs_hash") == inputs_digest(outputs, settings):
            return RunAtlasOutcome(target, False, earlier, notes)
        try:
            record = run_manifest(outputs, settings)
        except (ValueError, TypeError, KeyError) as error:  # a manifest edited by hand
            raise UserError(f"the run atlas was not written: the models' manifests are not "
                            f"as {PROG} writes them ({error})") from None
        images = [image for model in outputs for image in sprite_images(model)]
        try:
            _write_whole(target, images, record)
        except OSError as error:
            raise UserError(f"the run atlas was not written: cannot write {target}: "
                            f"{error.strerror or error}") from None
    return RunAtlasOutcome(target, True, record, notes)


def read_output(output: Path, model: RunModel) -> ModelOutput:
    """A model's complete output: its manifest and the bytes of the manifest and sprites."""
    folder = output / model.folder
    if complete_output(folder, model.name, model.model_path) is None:
        raise UserError(f"the run atlas was not written: {folder} is not a complete output "
                        f"of {model.name}")
    try:
        raw = read_own_file(folder / MANIFEST, MANIFEST_LIMIT)
        manifest = json.loads(raw.decode("utf-8"))
        files = [read_regular(folder / entry["file"], SPRITE_FILE_LIMIT)
                 for entry in manifest["sprites"]]
    except (OSError, NotOwnOutput, ValueError, TypeError, KeyError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else error
        raise UserError(f"the run atlas was not written: cannot read {folder}: {reason}") \
            from None
    return ModelOutput(model.folder, manifest, (raw, *files))


def sprite_images(model: ModelOutput) -> list[npt.NDArray[np.uint8]]:
    """The palette indices of the model's sprites, each checked against its entry."""
    images = []
    for entry, raw in zip(model.manifest["sprites"], model.files[1:], strict=True):
        size = (entry["width"], entry["height"])
        try:
            with Image.open(io.BytesIO(raw), formats=["PNG"]) as image:
                if image.mode == "P" and image.size == size:
                    images.append(np.asarray(image, dtype=np.uint8))
                    continue
        except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
            pass
        raise UserError(f"the run atlas was not written: {model.folder}/{entry['file']} is "
                        f"not the {size[0]} x {size[1]} palette PNG its {MANIFEST} describes")
    return images


def _complete_record(target: Path) -> dict[str, Any] | None:
    """The record of an earlier run atlas with every file it lists, or None."""
    try:
        record = earlier_atlas(target)
    except NotOwnOutput:
        return None
    return record if all((target / name).is_file() for name in written_files(record)) else None


def _beside(target: Path, kind: str) -> Path:
    return Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=f".{kind}",
                                 dir=target.parent))


def _write_whole(target: Path, images: Sequence[npt.NDArray[np.uint8]],
                 record: dict[str, Any]) -> None:
    """Writes the run atlas into a staging folder beside `target` and renames it into place,
    the earlier atlas moved aside and removed after: it appears whole or not at all."""
    staging = _beside(target, PARTIAL)
    try:
        # mkdtemp makes the folder private; the result should get the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        staging.chmod(0o777 & ~umask)
        write_run_atlas(staging, images, record)
        old = None
        if target.exists():
            old = _beside(target, OLD)
            old.rmdir()
        with interrupts_deferred():
            if old is not None:
                target.rename(old)
            staging.rename(target)
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
    finally:
        with interrupts_deferred():
            shutil.rmtree(staging, ignore_errors=True)


def tidy_leftovers(output: Path) -> list[str]:
    """Tidies what a run killed while it wrote the run atlas left: an earlier atlas moved
    aside is put back when there is none in its place, else removed; an unfinished one is
    removed. A leftover that is not recognisably the run atlas's is left alone."""
    notes = []
    target = output / RUN_FOLDER
    for entry in sorted(output.iterdir()):
        match = LEFTOVER_NAME.fullmatch(entry.name)
        if match is None:
            continue
        if not _is_leftover(entry, match["kind"]):
            notes.append(f"left {entry} alone: it holds files {PROG} did not write")
        elif match["kind"] == OLD and not (target.exists() or target.is_symlink()):
            with interrupts_deferred():
                entry.rename(target)
            notes.append(f"put back the run atlas from {entry}, where a killed run left it")
        else:
            with interrupts_deferred():
                shutil.rmtree(entry)
            notes.append(f"removed {entry}, a run atlas a killed run left")
    return notes


def _is_leftover(folder: Path, kind: str) -> bool:
    """Whether `folder` is what a killed run left of a run atlas: an earlier one whole, or
    one being written (nothing but files named as the run atlas's)."""
    if kind == OLD:
        try:
            earlier_atlas(folder)
        except NotOwnOutput:
            return False
        return True
    if folder.is_symlink() or not folder.is_dir():
        return False
    return all(entry.is_file() and not entry.is_symlink()
               and (entry.name == RECORD or entry.name.startswith(f"{RUN_NAME}_"))
               for entry in folder.iterdir())
