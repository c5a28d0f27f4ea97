"""A render of the exported scene with the tool's library, in a thread of its own so that
Blender's interface stays responsive (the renderer lets go of Python's lock while a view
renders). Nothing here touches Blender's data: the operator exports the scene first and hands
over the file's bytes, so the run can neither see nor change a scene being edited."""

import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy

from harbane_q5 import (
    Footprint,
    Job,
    Reporter,
    SpriteSettings,
    UsageError,
    read_model_files,
    render_batch,
)

from .properties import EXPORT_FORMATS

# What the tool calls every animation of a model (the panel's All Actions); Active Action
# passes the action's own name, which Blender's glTF exporter gives its animation.
ALL_ANIMATIONS = "all"


class Cancelled(KeyboardInterrupt):
    """Raised from the reporter between two views: the library lets a KeyboardInterrupt
    through and leaves the model it was rendering unwritten, as it does for Ctrl-C."""


def parse_zooms(text: str) -> tuple[float, ...]:
    """Zoom levels as the command's --zoom gives them to the library: numbers separated by
    commas, in increasing order without repeats, whole ones as ints (so that the manifest,
    and the settings hash, say 2 rather than 2.0)."""
    try:
        levels = sorted({float(part) for part in text.split(",") if part.strip()})
    except ValueError:
        raise UsageError(f"zoom levels: {text!r} is not a list of numbers such as 1,2") from None
    return tuple(int(z) if z.is_integer() else z for z in levels)


def typed_number(value: float) -> float:
    """A Blender float property (single precision) as the number typed: 0.1, not
    0.10000000149011612, as the command would take it."""
    return float(str(numpy.float32(value)))


def sprite_settings(props: Any, active_action: str | None) -> SpriteSettings:
    """The panel's settings (`Scene.harbane_q5`) as the tool's, as the command line would
    make them from the same choices; UsageError names a setting that cannot be."""
    fields: dict[str, Any] = dict(views=props.views, dither=props.dither,
                                  silhouette=props.silhouette, zooms=parse_zooms(props.zooms))
    if props.scale_mode == "SIZE":
        fields["size"] = props.size
    else:
        fields["upt"] = typed_number(props.upt)
    if props.atlas:
        fields["atlas"] = True
        fields["exports"] = tuple(name for name, *_ in EXPORT_FORMATS if name in props.exports)
    if props.use_footprint:
        fields["footprint"] = Footprint(props.footprint_x, props.footprint_y)
    if props.animation == "ALL":
        fields.update(animations=(ALL_ANIMATIONS,), frames=props.frames)
    elif props.animation == "ACTIVE":
        if active_action is None:
            raise UsageError("animation: the active object has no action; choose None or All")
        fields.update(animations=(active_action,), frames=props.frames)
    return SpriteSettings(**fields)


@dataclass
class Outcome:
    """What a run did, for the operator's reports."""

    rendered: int = 0
    skipped: int = 0
    failed: int = 0
    sprites: int = 0
    warnings: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)  # a model's one-line failure
    error: str | None = None  # what stopped the run before anything was rendered
    cancelled: bool = False
    page: Path | None = None
    page_warnings: list[str] = field(default_factory=list)


class Progress(Reporter):
    """Hears the batch in the render thread; the operator reads the counts from its own."""

    def __init__(self, outcome: Outcome, cancel: threading.Event, exported: Path | None) -> None:
        self.outcome = outcome
        self.cancel = cancel
        self.exported = exported
        self.planned_views = 0
        self.done_views = 0

    def planned(self, index: int, views: int) -> None:
        self.planned_views = views

    def views(self, index: int, done: int) -> None:
        self.done_views = done
        if self.cancel.is_set():
            raise Cancelled

    def shown(self, message: str) -> str:
        """The message with the temporary export, which is gone by now, named by its name."""
        if self.exported is None:
            return message
        return message.replace(str(self.exported), self.exported.name)

    def rendered(self, index: int, sheet: Path, warnings: Sequence[str]) -> None:
        self.outcome.warnings += map(self.shown, warnings)

    def skipped(self, index: int, warnings: Sequence[str]) -> None:
        self.outcome.warnings += map(self.shown, warnings)

    def noted(self, index: int, note: str) -> None:
        self.outcome.notes.append(self.shown(note))

    def failed(self, index: int, message: str) -> None:
        self.outcome.errors.append(self.shown(message))

    def traceback(self, index: int, text: str) -> None:
        """Blender shows the one-line error; no traceback in its console."""


def model_job(glb: Path, name: str, settings: SpriteSettings) -> Job:
    """The exported file's job, read into memory now so that its folder can go. A job from
    memory records no model path: the next run's temporary file is another file, and the
    .blend file is the model's true source."""
    return Job(name, glb.name, name, settings, files=read_model_files(glb))


class RenderRun:
    """One job rendered into `output` in a thread; `cancel()` stops it before the next
    view. Messages name the job's temporary file `exported` by its name alone."""

    def __init__(self, job: Job, output: Path, exported: Path | None = None) -> None:
        self.job = job
        self.output = output
        self.outcome = Outcome()
        self._cancel = threading.Event()
        self.progress = Progress(self.outcome, self._cancel, exported)
        self._thread = threading.Thread(target=self._run, name="harbane-q5 render", daemon=True)
        self.started = time.monotonic()
        self.seconds = 0.0

    def start(self) -> None:
        self._thread.start()

    def join(self) -> None:
        self._thread.join()

    def cancel(self) -> None:
        self._cancel.set()

    @property
    def cancelling(self) -> bool:
        return self._cancel.is_set()

    @property
    def finished(self) -> bool:
        return not self._thread.is_alive()

    def _run(self) -> None:
        outcome = self.outcome
        try:
            result = render_batch([self.job], self.output, reporter=self.progress, debug=False)
            outcome.rendered, outcome.skipped, outcome.failed = (
                result.rendered, result.skipped, result.failed)
            outcome.sprites = self.progress.planned_views if result.rendered else 0
            if result.rendered or result.skipped:
                self._write_page()
        except Cancelled:
            outcome.cancelled = True
        except UsageError as error:
            outcome.error = str(error)
        except Exception as error:  # the thread's end: anything else is one line too
            outcome.error = f"internal error: {type(error).__name__}: {error}"
        finally:
            self.seconds = time.monotonic() - self.started

    def _write_page(self) -> None:
        # The page's writer is loaded only when a render ends, as the command does.
        from harbane_q5.front.preview import update_page

        self.outcome.page_warnings += update_page(self.output)
        self.outcome.page = self.output / "index.html"
