"""Batches of models: rendered by an executor (in this process here, on Dask in `cluster`) and
written into the output folder by this process as they arrive. A model whose output is
complete and was made from the same input bytes with the same settings is skipped. Whatever
stops one model, a bug of the tool included, is that model's one-line error: the batch goes
on."""

from __future__ import annotations

import contextlib
import functools
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Protocol

from ..errors import InternalError, ModelError, UsageError, debugging, unexpected
from ..files import ModelFiles, output_name_problem
from ..formats.frames import (
    FileSequence,
    FramePlan,
    Frames,
    animation_names_of,
    file_plan,
    load_animated_model,
    sequence_plan,
    stand_in,
)
from ..formats.readers import load_model_files, read_model_files
from ..model import Model
from ..render.renderer import RendererCache
from ..sprites.making import FrameSizes, Rendered, frame_sizes, render_sprites, size_guard
from ..sprites.manifest import recorded_warnings
from ..sprites.settings import SpriteSettings
from .output_folder import (
    Leftovers,
    check_replaceable,
    check_writable,
    output_lock,
    recover_leftovers,
    up_to_date,
    write_sprite_set,
)
from .results import checked_sprite_set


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
    sequence: tuple[Path, ...] = ()  # model files that are the frames of one model, in order
    files: ModelFiles | None = None  # a model file made in memory

    @classmethod
    def of_file(cls, path: Path, settings: SpriteSettings) -> Job:
        return cls(str(path), path.name, path.stem, settings, path=path)

    @classmethod
    def of_sequence(cls, name: str, paths: Sequence[Path], settings: SpriteSettings) -> Job:
        """The files as the frames, in the order given, of one model called `name`."""
        return cls(name, name, name, replace(settings, animations=(name,), sequence=True),
                   sequence=tuple(paths))

    def target(self, output: Path) -> Path:
        problem = output_name_problem(self.folder)
        if problem is not None:
            raise ModelError(f"{self.label}: {self.folder!r} cannot name its output folder "
                             f"({problem}); rename the file")
        return output / self.folder

    def model_path(self, output: Path) -> str | None:
        """The model file's path as seen from the output folder (both resolved), which tells
        this job's earlier output from that of a file of the same name elsewhere, and stays
        the same when both folders move together; None for a model made in code."""
        if self.path is None:
            return None
        return Path(os.path.relpath(self.path.resolve(), output.resolve())).as_posix()


def file_jobs(paths: Sequence[Path], settings: SpriteSettings) -> list[Job]:
    """A job for each model file, each into a folder of its own (see `distinct_folders`)."""
    return [replace(Job.of_file(path, settings), folder=folder)
            for path, folder in zip(paths, distinct_folders(paths), strict=True)]


def distinct_folders(paths: Sequence[Path]) -> list[str]:
    """The output folder of each model file: its stem when no other file has that stem (so
    earlier outputs keep their place). Files that share a stem are told apart by their
    suffix when they lie in one folder (Wuson_ply, Wuson_stl), else by the names of as few
    of their nearest folders as it takes (trees_scene, rocks_scene), with the suffix when
    the folders alone do not. A name that is taken or cannot name a folder takes one more
    folder; files left without distinct names keep their stem, which check_jobs refuses.
    One file given twice is a UsageError."""
    by_stem: dict[str, list[int]] = {}
    for index, path in enumerate(paths):
        by_stem.setdefault(path.stem, []).append(index)
    folders = [path.stem for path in paths]
    taken = {stem for stem, indices in by_stem.items() if len(indices) == 1}
    for indices in by_stem.values():
        names = _told_apart([paths[i] for i in indices], taken) if len(indices) > 1 else None
        if names is not None:
            taken.update(names)
            for index, name in zip(indices, names, strict=True):
                folders[index] = name
    return folders


def _told_apart(paths: Sequence[Path], taken: set[str]) -> list[str] | None:
    """Distinct folder names for files of one stem, none of them `taken`, or None."""
    seen: dict[Path, Path] = {}
    for path in paths:
        real = path.resolve()
        if real in seen:
            raise UsageError(f"{seen[real]} and {path} are the same file; give it once")
        seen[real] = path
    # Named as the user sees them: by the folders as written, not where links lead.
    places = [Path(os.path.abspath(path)) for path in paths]
    depth = max(len(place.parent.parts) for place in places)  # parts[0] is the root
    tries = [(0, True)] if len({place.parent for place in places}) == 1 else []
    tries += [(folders, suffix) for folders in range(1, depth) for suffix in (False, True)]
    for folders, suffix in tries:
        names = [_folder_name(place, folders, suffix) for place in places]
        # Joined by '_', a name is never the preview page's (check_jobs would refuse it).
        if len(set(names)) == len(names) and not taken.intersection(names) and all(
                output_name_problem(name) is None for name in names):
            return names
    return None


def _folder_name(place: Path, folders: int, suffix: bool) -> str:
    """The file's stem after the names of its nearest `folders` folders, and before its
    suffix when asked, joined by '_'."""
    parents = place.parent.parts[1:]
    parts = [*parents[max(0, len(parents) - folders):], place.stem]
    if suffix and place.suffix:
        parts.append(place.suffix[1:])
    return "_".join(parts)


@dataclass(frozen=True)
class Task:
    """All that rendering one job needs, wherever it runs: the job's place in the batch, its
    names and settings, and the model's files (or the model)."""

    index: int
    label: str
    name: str
    settings: SpriteSettings
    source: ModelFiles | FileSequence | Model
    model_path: str | None = None  # see Job.model_path
    plan: FramePlan | None = None  # the model's frames; None for still sprites
    share: tuple[int, int] = (0, 1)  # which part of the frames to render, of how many
    sizes: FrameSizes | None = None  # of all frames, when found before the parts went out

    @property
    def sprites(self) -> int:
        """How many sprites the task renders: those of a model times the frames of its
        share."""
        frames = len(self.plan.share(*self.share)) if self.plan is not None else 1
        return self.settings.sprite_count * frames

    def carried(self) -> Task:
        """The task with the bytes of every file it reads, for a machine without this one's
        files (a sequence's are read here one at a time otherwise): of a sequence whose sizes
        are found already, the files of its share's frames only."""
        if not isinstance(self.source, FileSequence):
            return self
        wanted = None
        if self.sizes is not None and self.plan is not None:
            wanted = {frame.index for frame in self.plan.share(*self.share)}
        return replace(self, source=self.source.carried(wanted))

    def parts(self, count: int) -> list[Task]:
        """The task split into `count` shares of its frames (at most one per frame)."""
        count = max(1, min(count, len(self.plan.frames) if self.plan is not None else 1))
        return [replace(self, share=(part, count)) for part in range(count)]


def render_task(task: Task, renderers: RendererCache | None = None,
                on_view: Callable[[], Any] | None = None) -> Rendered:
    """The sprites of one task as plain values: the model loaded from its files and rendered,
    still or the planned frames (of the task's share) of its animations or sequence."""
    settings = task.settings
    frames: Frames | None = None
    notes: list[str] = []
    if isinstance(task.source, ModelFiles) and task.plan is not None:
        animated = load_animated_model(task.source, settings.up, settings.max_triangles)
        model = animated.model
        try:
            frames = animated.frames(task.plan)
        except ModelError as error:
            raise ModelError(f"{task.label}: {error}") from None
    elif isinstance(task.source, ModelFiles):
        model = load_model_files(task.source, settings.up, settings.max_triangles,
                                 size_guard(settings))
        names = animation_names_of(task.source)
        if names:
            notes.append(_animations_note(names))
    elif isinstance(task.source, FileSequence):
        model = stand_in(task.name)
        frames = task.source.frames(
            task.plan or sequence_plan(task.name, len(task.source.files), None),
            settings.up, settings.max_triangles)
    else:
        model = task.source
    rendered = render_sprites(model, settings, label=task.label, renderers=renderers,
                              on_view=on_view, frames=frames, share=task.share,
                              frame_sizes=task.sizes)
    rendered.notes += notes
    return rendered


def with_sequence_sizes(task: Task) -> Task:
    """A sequence's task with the sizes of all its frames, found here one frame at a time,
    so that its parts need carry and load only their own frames; other tasks as they are."""
    if not isinstance(task.source, FileSequence) or task.plan is None:
        return task
    settings = task.settings
    frames = task.source.frames(task.plan, settings.up, settings.max_triangles)
    return replace(task, sizes=frame_sizes(frames, settings, task.label))


def _animations_note(names: Sequence[str]) -> str:
    shown = ", ".join(names)
    return (f"it has {len(names)} animation{'s' if len(names) > 1 else ''} ({shown}), "
            "rendered at rest; --animation NAME (or all) renders frames of them")


def task_outcome(task: Task, render: Callable[[], Rendered]) -> Rendered | ModelError:
    """What `render` gives for the task, or the one-line error of whatever it raised (an
    unexpected exception as an InternalError). KeyboardInterrupt and SystemExit go on."""
    try:
        return render()
    except ModelError as error:
        return error
    except Exception as error:
        return unexpected(task.label, error)


class Reporter:
    """What a batch tells as it goes, by the index of the job in the batch. Does nothing
    itself but write tracebacks when asked to; the command shows the rest."""

    def planned(self, index: int, views: int) -> None:
        """The job has `views` sprites to render (views times frames), known once its files
        are read."""

    def views(self, index: int, done: int) -> None:
        """`done` views of the job are rendered (counted anew when a worker died)."""

    def rendered(self, index: int, sheet: Path, warnings: Sequence[str]) -> None:
        pass

    def skipped(self, index: int, warnings: Sequence[str]) -> None:
        """The job's output is up to date; `warnings` are those it was made with."""

    def noted(self, index: int, note: str) -> None:
        """Something the user should know of the job that is no problem: how a model is
        drawn, a leftover of a killed run tidied."""

    def failed(self, index: int, message: str) -> None:
        """The job failed; `message` is its one-line error."""

    def traceback(self, index: int, text: str) -> None:
        """The traceback of the unexpected exception that failed the job, given before
        `failed` when the batch runs with `debug`."""
        sys.stderr.write(text)


@dataclass
class BatchResult:
    """What became of a batch's models: how many were rendered, skipped as up to date, and
    failed."""

    rendered: int = 0
    skipped: int = 0
    failed: int = 0
    # The material names of the models rendered or skipped (for configurations that name
    # a material no model has).
    material_names: set[str] = field(default_factory=set)


class Executor(Protocol):
    """Renders a batch's tasks, here or elsewhere."""

    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, Rendered | ModelError]]:
        """Each task with its rendered sprites, or the ModelError that stopped it (see
        `task_outcome`), as they finish."""
        ...


# What the preview page writes into an output folder besides the models' folders (its data
# folder starts with '.', which no model's folder may: see output_name_problem).
PAGE_NAMES = ("index.html",)


def check_jobs(jobs: Sequence[Job], output: Path) -> None:
    """Raises UsageError when two jobs would write into the same folder of `output` (the
    second would replace the first), or one into the preview page's place."""
    folders: dict[str, Job] = {}
    for job in jobs:
        if job.path is None and job.model is None and job.files is None and not job.sequence:
            raise ValueError(f"{job.label}: a job needs a model file, a sequence or a model")
        if job.folder in PAGE_NAMES:
            raise UsageError(f"{job.label} would be written to {output / job.folder}, the "
                             "preview page's place; rename it")
        if job.folder in folders:
            raise UsageError(f"{folders[job.folder].label} and {job.label} would both be written "
                             f"to {output / job.folder}; rename one of them")
        folders[job.folder] = job


def render_batch(jobs: Sequence[Job], output: Path, executor: Executor | None = None, *,
                 force: bool = False, reporter: Reporter | None = None,
                 debug: bool | None = None) -> BatchResult:
    """Renders the jobs with `executor` (by default in this process, see `overlapped`) and
    writes each model's sprites into its sub-folder of `output`, holding the folder's lock
    throughout. Unless `force` is set, a model file whose earlier output is up to date is
    skipped (or fails under `strict` when that output was made with warnings). A model that
    fails is reported and the others go on, whatever it raised; with `debug` (by default: the
    environment variable HARBANE_Q5_DEBUG) the reporter gets the traceback of an unexpected
    exception. Jobs that share a folder, or a problem with the output folder itself, raise
    UsageError before anything is rendered."""
    from .overlapped import default_executor, in_job_order

    check_jobs(jobs, output)
    executor = executor or default_executor(len(jobs))
    batch = _Batch(in_job_order(executor, reporter or Reporter()),
                   debugging() if debug is None else debug)
    with _output_folder(output):
        tasks = _tasks(jobs, output, force, batch, Leftovers.of(output))
        for task, outcome in executor.run(tasks, batch.reporter.views):
            job = jobs[task.index]
            if isinstance(outcome, ModelError):
                batch.failed(task.index, outcome)
                continue
            try:
                sprites = checked_sprite_set(outcome, task)
                sheet = write_sprite_set(sprites, output / job.folder)
            except ModelError as error:
                batch.failed(task.index, error)
            except OSError as error:
                batch.failed(task.index, ModelError(
                    f"{job.label}: cannot write {output / job.folder}: {error.strerror or error}"))
            except Exception as error:
                batch.failed(task.index, unexpected(job.label, error))
            else:
                batch.result.rendered += 1
                batch.result.material_names.update(sprites.materials)
                for note in sprites.notes:
                    batch.reporter.noted(task.index, note)
                batch.reporter.rendered(task.index, sheet, sprites.warnings)
    return batch.result


@dataclass
class _Batch:
    """A batch's reporter and tally."""

    reporter: Reporter
    debug: bool
    result: BatchResult = field(default_factory=BatchResult)

    def failed(self, index: int, error: ModelError) -> None:
        self.result.failed += 1
        if self.debug and isinstance(error, InternalError):
            self.reporter.traceback(index, error.details)
        self.reporter.failed(index, str(error))

    def skipped(self, index: int, manifest: dict[str, Any]) -> None:
        self.result.skipped += 1
        self.result.material_names.update(manifest["materials"])
        self.reporter.skipped(index, recorded_warnings(manifest))


def check_output_folder(output: Path) -> None:
    """Raises UsageError when `output` cannot be an output folder: it is something else."""
    if output.exists() and not output.is_dir():
        raise UsageError(f"{output}: exists and is not a folder")


@contextlib.contextmanager
def _output_folder(output: Path) -> Iterator[None]:
    """The output folder, made when missing and locked; one this run made and left empty is
    removed again."""
    check_output_folder(output)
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


def _tasks(jobs: Sequence[Job], output: Path, force: bool, batch: _Batch,
           leftovers: Leftovers) -> Iterator[Task]:
    """The jobs' tasks, each model file read only when its task is wanted; jobs that fail
    before rendering and models that are up to date are reported here instead. What killed
    runs left in the output folder (`leftovers`) is tidied job by job."""
    for index, job in enumerate(jobs):
        try:
            task = _task(index, job, output, force, batch, leftovers)
        except ModelError as error:
            batch.failed(index, error)
        except Exception as error:
            batch.failed(index, unexpected(job.label, error))
        else:
            if task is not None:
                yield task


def _task(index: int, job: Job, output: Path, force: bool, batch: _Batch,
          leftovers: Leftovers) -> Task | None:
    """The job's task, or None when its output is up to date. What is in the way of its
    output is found out before rendering as well as when writing; what a killed run left of
    it is tidied first."""
    target = job.target(output)
    model_path = job.model_path(output)
    for note in recover_leftovers(target, job.name, model_path, leftovers):
        batch.reporter.noted(index, note)
    check_replaceable(target, job.name, model_path)
    if job.model is not None:
        return _planned(Task(index, job.label, job.name, job.settings, job.model), batch)
    source = _source(job)
    plan = _plan(job, source)
    manifest = None if force else up_to_date(target, job.name, source.digest, job.settings,
                                             model_path)
    if manifest is None:
        return _planned(Task(index, job.label, job.name, job.settings, source, model_path,
                             plan), batch)
    warnings = recorded_warnings(manifest)
    if job.settings.strict and warnings:
        raise ModelError(f"{job.label}: {warnings[0]}")
    batch.skipped(index, manifest)
    return None


def _planned(task: Task, batch: _Batch) -> Task:
    batch.reporter.planned(task.index, task.sprites)
    return task


def _source(job: Job) -> ModelFiles | FileSequence:
    if job.path is not None:
        return read_model_files(job.path)
    if job.files is not None:
        return job.files
    return FileSequence.read(job.sequence)


def _plan(job: Job, source: ModelFiles | FileSequence) -> FramePlan | None:
    """The frames of the job's model, planned before it is rendered: a named animation the
    model lacks, or more frames than a model may have, fails it here."""
    settings = job.settings
    if not settings.animations:
        return None
    try:
        if isinstance(source, FileSequence):
            return sequence_plan(job.name, len(source.files), settings.fps)
        return file_plan(source, settings.animations, settings.frames, settings.fps,
                         settings.max_triangles)
    except ModelError as error:
        raise ModelError(f"{job.label}: {error}") from None


class InProcess:
    """Renders the tasks one after another in this process (each view on all its cores)."""

    def __init__(self) -> None:
        self.renderers = RendererCache()

    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, Rendered | ModelError]]:
        for task in tasks:
            counter = ViewCounter(functools.partial(on_views, task.index))
            yield task, task_outcome(
                task, functools.partial(render_task, task, self.renderers, counter))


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
