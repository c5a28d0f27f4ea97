"""Batches of models: rendered by an executor (in this process here, on Dask in `cluster`) and
written into the output folder by this process as they arrive. A model whose output is
complete and was made from the same input bytes with the same settings is skipped."""

from __future__ import annotations

import contextlib
import functools
import math
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from .errors import ModelError, UsageError
from .loader import ModelFiles, load_model_files, read_model_files
from .model import Model
from .output import check_replaceable, check_writable, output_lock, output_name_problem
from .pipeline import (
    Placement,
    SpriteSet,
    SpriteSettings,
    render_sprite_set,
    sprite_manifest,
    up_to_date,
    write_sprite_set,
)
from .render import RendererCache
from .sizing import MODULE_LIMIT

# What a result may hold, well beyond anything a real model gives; a result beyond these is
# refused rather than written or printed.
SPRITE_SIDES = range(1, MODULE_LIMIT + 1)
OFFSETS = range(-(1 << 15), 1 << 15)  # the module's offsets are signed 16-bit numbers
MAX_WARNINGS = 1000
MAX_MATERIALS = 1 << 16
MAX_TEXT = 4096  # characters of a warning or a material name
# Characters of a worker's value that a message shows.
SHOWN = 60


@dataclass(frozen=True)
class Job:
    """One model of a batch: a model file (read by this process, rendered wherever the batch
    runs) or a model made in code, and the sub-folder of the output folder it goes to."""

    label: str  # how messages name the model
    name: str  # what the manifest calls it; its stem names the sprite files
    folder: str
    settings: SpriteSettings
    path: Path | None = None
    model: Model | None = None

    @classmethod
    def of_file(cls, path: Path, settings: SpriteSettings) -> Job:
        return cls(str(path), path.name, path.stem, settings, path=path)

    def target(self, output: Path) -> Path:
        problem = output_name_problem(self.folder)
        if problem is not None:
            raise ModelError(f"{self.label}: {self.folder!r} cannot name its output folder "
                             f"({problem}); rename the file")
        return output / self.folder


@dataclass(frozen=True)
class Task:
    """All that rendering one job needs, wherever it runs: the job's place in the batch, its
    names and settings, and the model's files (or the model)."""

    index: int
    label: str
    name: str
    settings: SpriteSettings
    source: ModelFiles | Model


def render_task(task: Task, renderers: RendererCache | None = None,
                on_view: Callable[[], Any] | None = None) -> SpriteSet:
    """The sprite set of one task: the model loaded from its files and rendered."""
    if isinstance(task.source, ModelFiles):
        model = load_model_files(task.source, task.settings.up)
        input_hash: str | None = task.source.digest
    else:
        model, input_hash = task.source, None
    return render_sprite_set(model, task.settings, name=task.name, label=task.label,
                             input_hash=input_hash, renderers=renderers, on_view=on_view)


class Reporter:
    """What a batch tells as it goes, by the index of the job in the batch. Does nothing
    itself; the command shows it."""

    def views(self, index: int, done: int) -> None:
        """`done` views of the job are rendered (counted anew when a worker died)."""

    def rendered(self, index: int, sheet: Path, warnings: Sequence[str]) -> None:
        pass

    def skipped(self, index: int) -> None:
        pass

    def failed(self, index: int, message: str) -> None:
        """The job failed; `message` is its one-line error."""


@dataclass
class BatchResult:
    rendered: int = 0
    skipped: int = 0
    failed: int = 0
    # The material names of the models rendered or skipped (for configurations that name
    # a material no model has).
    material_names: set[str] = field(default_factory=set)


class Executor(Protocol):
    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, SpriteSet | ModelError]]:
        """Each task with its sprite set, or the ModelError that stopped it, as they finish."""
        ...


def render_batch(jobs: Sequence[Job], output: Path, executor: Executor | None = None, *,
                 force: bool = False, reporter: Reporter | None = None) -> BatchResult:
    """Renders the jobs with `executor` (by default one after another in this process) and
    writes each model's sprites into its sub-folder of `output`, holding the folder's lock
    throughout. Unless `force` is set, a model file whose earlier output is up to date is
    skipped. A model that fails is reported and the others go on; a problem with the output
    folder itself raises UsageError before anything is rendered."""
    reporter = reporter or Reporter()
    executor = executor or InProcess()
    result = BatchResult()
    with _output_folder(output):
        tasks = _tasks(jobs, output, force, reporter, result)
        for task, outcome in executor.run(tasks, reporter.views):
            job = jobs[task.index]
            try:
                if isinstance(outcome, ModelError):
                    raise outcome
                sprites = checked_sprite_set(outcome, task)
                sheet = write_sprite_set(sprites, output / job.folder)
            except ModelError as error:
                _failed(task.index, str(error), reporter, result)
            except OSError as error:
                _failed(task.index, f"{job.label}: cannot write {output / job.folder}: "
                                    f"{error.strerror or error}", reporter, result)
            else:
                result.rendered += 1
                result.material_names.update(sprites.materials)
                reporter.rendered(task.index, sheet, sprites.warnings)
    return result


def checked_sprite_set(sprites: object, task: Task) -> SpriteSet:
    """The sprite set an executor returned for `task`, rebuilt here from plain values that
    match what the task asked for. The model's name, the file names and all else the task
    decides come from the task, never from the result, so a worker (broken, of another
    version, or hostile) cannot choose where files are written. Raises the model's one-line
    ModelError when the result does not match."""
    try:
        return _rebuilt(sprites, task)
    except _Invalid as problem:
        raise ModelError(f"{task.label}: the worker's result is not valid: {problem}") from None


class _Invalid(Exception):
    """What is wrong with a result."""


def _rebuilt(sprites: object, task: Task) -> SpriteSet:
    # The exact class only: a subclass could run code of its own on every attribute read.
    parts = vars(_exact(sprites, SpriteSet, "the result"))
    manifest = _exact(parts.get("manifest"), dict, "manifest")
    if not all(type(key) is str for key in manifest):
        raise _Invalid("manifest has a field whose name is not a string")
    settings = task.settings
    placements = _placements(manifest.get("sprites"), settings.views)
    materials = _materials(manifest.get("materials"))
    upt = settings.upt if settings.size is None else _upt(manifest.get("upt"))
    input_hash = task.source.digest if isinstance(task.source, ModelFiles) else None
    expected = sprite_manifest(task.name, settings, upt, materials, input_hash, placements)
    difference = _difference(manifest, expected, "manifest")
    if difference is not None:
        raise _Invalid(difference)
    return SpriteSet(_images(parts.get("images"), placements), expected,
                     _warnings(parts.get("warnings")))


def _exact(value: Any, kind: type, where: str) -> Any:
    if type(value) is not kind:
        raise _Invalid(f"{where} is of type {type(value).__name__}, not {kind.__name__}")
    return value


def _whole(value: Any, bounds: range, where: str) -> int:
    if type(value) is not int or value not in bounds:
        shown = _shown(value) if type(value) is int else f"of type {type(value).__name__}"
        raise _Invalid(f"{where} is {shown}, not a whole number from {bounds.start} to "
                       f"{bounds.stop - 1}")
    return value


def _text(value: Any, where: str) -> str:
    if type(value) is not str or len(value) > MAX_TEXT:
        raise _Invalid(f"{where} is not a string of at most {MAX_TEXT} characters")
    return value


def _placements(entries: Any, views: int) -> list[Placement]:
    """Each view's size and offsets from the manifest's entries, one per view asked for."""
    where = "manifest['sprites']"
    entries = _exact(entries, list, where)
    if len(entries) != views:
        raise _Invalid(f"{where} has a length of {len(entries)}, not {views}")
    placements = []
    for view, entry in enumerate(entries):
        entry = _exact(entry, dict, f"{where}[{view}]")
        width, height = (_whole(entry.get(key), SPRITE_SIDES, f"{where}[{view}][{key!r}]")
                         for key in ("width", "height"))
        x_offset, y_offset = (_whole(entry.get(key), OFFSETS, f"{where}[{view}][{key!r}]")
                              for key in ("x_offset", "y_offset"))
        placements.append(Placement(width, height, x_offset, y_offset))
    return placements


def _materials(names: Any) -> list[str]:
    names = _exact(names, list, "manifest['materials']")
    if len(names) > MAX_MATERIALS:
        raise _Invalid(f"manifest['materials'] has more than {MAX_MATERIALS} names")
    for index, name in enumerate(names):
        _text(name, f"manifest['materials'][{index}]")
    if names != sorted(set(names)):
        raise _Invalid("manifest['materials'] is not a sorted list of distinct names")
    return list(names)


def _upt(value: Any) -> float:
    upt: float = _exact(value, float, "manifest['upt']")
    if not (math.isfinite(upt) and upt > 0):
        raise _Invalid(f"manifest['upt'] is {upt!r}, not a number greater than 0")
    return upt


def _images(images: Any, placements: list[Placement]) -> list[npt.NDArray[np.uint8]]:
    """New arrays of the images, each checked against its view's size."""
    images = _exact(images, list, "images")
    if len(images) != len(placements):
        raise _Invalid(f"there are {len(images)} images for {len(placements)} views")
    copies = []
    for view, (image, placement) in enumerate(zip(images, placements, strict=True)):
        image = _exact(image, np.ndarray, f"image {view}")
        shape = (placement.height, placement.width)
        if image.dtype != np.uint8 or image.shape != shape:
            raise _Invalid(f"image {view} holds {image.dtype} of shape {image.shape}, not "
                           f"uint8 of shape {shape}")
        copies.append(np.array(image, dtype=np.uint8, order="C"))
    return copies


def _warnings(warnings: Any) -> list[str]:
    warnings = _exact(warnings, list, "warnings")
    if len(warnings) > MAX_WARNINGS:
        raise _Invalid(f"there are more than {MAX_WARNINGS} warnings")
    return [_text(warning, f"warning {index}") for index, warning in enumerate(warnings)]


def _difference(got: Any, want: Any, where: str) -> str | None:
    """Where a value from a result first differs from the one expected, or None when they
    are the same; the types are compared first, so only plain values are ever compared."""
    if type(got) is not type(want):
        return f"{where} is of type {type(got).__name__}, not {type(want).__name__}"
    if isinstance(want, dict):
        unexpected = [key for key in got if type(key) is not str or key not in want]
        if unexpected:
            return f"{where} has the unexpected field {_shown(unexpected[0])}"
        missing = [key for key in want if key not in got]
        if missing:
            return f"{where} has no field {missing[0]!r}"
        pairs = [(got[key], want[key], f"{where}[{key!r}]") for key in want]
    elif isinstance(want, list):
        if len(got) != len(want):
            return f"{where} has a length of {len(got)}, not {len(want)}"
        pairs = [(g, w, f"{where}[{index}]")
                 for index, (g, w) in enumerate(zip(got, want, strict=True))]
    else:
        return None if got == want else f"{where} is {_shown(got)}, not {_shown(want)}"
    for pair in pairs:
        difference = _difference(*pair)
        if difference is not None:
            return difference
    return None


def _shown(value: Any) -> str:
    """A plain value as a message shows it: long strings and numbers cut short."""
    if type(value) is str and len(value) > SHOWN:
        return f"{value[:SHOWN]!r}..."
    if type(value) is int and abs(value) >= 10 ** SHOWN:
        return f"a number of more than {SHOWN} digits"
    if type(value) in (str, int, float, bool):
        return repr(value)
    return f"something of type {type(value).__name__}"


def _failed(index: int, message: str, reporter: Reporter, result: BatchResult) -> None:
    result.failed += 1
    reporter.failed(index, message)


@contextlib.contextmanager
def _output_folder(output: Path) -> Iterator[None]:
    """The output folder, made when missing and locked; one this run made and left empty is
    removed again."""
    if output.exists() and not output.is_dir():
        raise UsageError(f"{output}: exists and is not a folder")
    existed = output.exists()
    try:
        output.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"{output}: cannot create the folder: {error.strerror or error}") from None
    with output_lock(output):
        try:
            try:
                check_writable(output)
            except OSError as error:
                raise UsageError(f"{output}: cannot write into the folder: "
                                 f"{error.strerror or error}") from None
            yield
        finally:
            if not existed and not any(output.iterdir()):
                output.rmdir()


def _tasks(jobs: Sequence[Job], output: Path, force: bool, reporter: Reporter,
           result: BatchResult) -> Iterator[Task]:
    """The jobs' tasks, each model file read only when its task is wanted; jobs that fail
    before rendering and models that are up to date are reported here instead."""
    for index, job in enumerate(jobs):
        try:
            target = job.target(output)
            # What is in the way is found out before rendering as well as when writing.
            check_replaceable(target, job.name)
            source = read_model_files(job.path) if job.path is not None else job.model
        except ModelError as error:
            _failed(index, str(error), reporter, result)
            continue
        if source is None:
            raise ValueError(f"{job.label}: a job needs a model file or a model")
        if isinstance(source, ModelFiles) and not force:
            manifest = up_to_date(target, job.name, source.digest, job.settings)
            if manifest is not None:
                result.skipped += 1
                result.material_names.update(manifest["materials"])
                reporter.skipped(index)
                continue
        yield Task(index, job.label, job.name, job.settings, source)


class InProcess:
    """Renders the tasks one after another in this process (each view on all its cores)."""

    def __init__(self) -> None:
        self.renderers = RendererCache()

    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, SpriteSet | ModelError]]:
        for task in tasks:
            counter = ViewCounter(functools.partial(on_views, task.index))
            outcome: SpriteSet | ModelError
            try:
                outcome = render_task(task, self.renderers, counter)
            except ModelError as error:
                outcome = error
            yield task, outcome


def usable_cores() -> int:
    """How many cores this process may run on."""
    return len(os.sched_getaffinity(0))


class ViewCounter:
    """An `on_view` callback that reports the running count of views."""

    def __init__(self, report: Callable[[int], Any]) -> None:
        self.report = report
        self.done = 0

    def __call__(self) -> None:
        self.done += 1
        self.report(self.done)
