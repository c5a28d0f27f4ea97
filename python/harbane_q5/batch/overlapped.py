"""Batches in this process a few models at a time. The module lets go of the interpreter while
a view renders, so while one model's views render, other threads load, cut, size and render
the next models with renderers of their own, and this thread reads the files and writes the
sprites. The small views of small models keep only a few cores busy each; several at once
fill the machine. Outcomes come back in the batch's order and every report is made from this
thread in the batch's order, so the output and what the user sees are those of a batch run
one model after another."""

from __future__ import annotations

import functools
import queue
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any

from ..errors import ModelError
from ..render.renderer import RendererCache
from ..sprites.making import Rendered
from .jobs import (
    Executor,
    InProcess,
    Reporter,
    Task,
    ViewCounter,
    render_task,
    task_outcome,
    usable_cores,
)

# Models rendering at once, and models read ahead of them: enough that no thread waits for its
# next model, few enough that only these models' files and sprites are held at a time
# (docs/measurements.md, "Batches on threads").
THREADS = 3
AHEAD = 2
# A batch renders on threads by default from this many models on this many cores up: a single
# model, or a single core, gains nothing from them.
MIN_MODELS = 2
MIN_CORES = 2

Outcome = Rendered | ModelError


class Overlapped:
    """Renders up to `threads` tasks at once on threads of this process, each thread with
    renderers of its own, and yields the outcomes in the tasks' order. At most `threads` +
    `ahead` tasks are taken from `tasks` before their outcomes are yielded. A task starts once
    the one before it has rendered a view (or is done): models are loaded one at a time, which
    bounds the memory, and in the order of a batch run one model after another. A
    KeyboardInterrupt or SystemExit of any task stops the batch at once; the other threads
    leave their models after the view they are rendering."""

    def __init__(self, threads: int = THREADS, ahead: int = AHEAD) -> None:
        if threads < 1 or ahead < 0:
            raise ValueError(f"Overlapped needs 1 thread or more and 0 tasks ahead or more, "
                             f"not {threads} and {ahead}")
        self.threads = threads
        self.ahead = ahead

    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, Outcome]]:
        run = _Run()
        window: deque[tuple[Task, Future[Outcome]]] = deque()
        pending = iter(tasks)
        pool = ThreadPoolExecutor(self.threads, thread_name_prefix="harbane-q5-model")
        try:
            while True:
                while len(window) < self.threads + self.ahead:
                    task = next(pending, None)
                    if task is None:
                        break
                    window.append((task, run.submit(pool, task)))
                if not window:
                    return
                task, future = window[0]
                while not future.done():
                    run.tell(run.news.get(), on_views)
                    _raise_stopping(window)
                run.tell_all(on_views)
                window.popleft()
                yield task, future.result()
        finally:
            run.halt()
            pool.shutdown(wait=True, cancel_futures=True)


class _Stopped(BaseException):
    """The batch stopped: a thread leaves its model. Not an Exception, so that task_outcome
    lets it through rather than failing the model."""


class _Run:
    """What one batch's threads share with this one: the news they send (views rendered, a
    task done) and the signal to stop."""

    def __init__(self) -> None:
        self.news: queue.SimpleQueue[tuple[int, int] | None] = queue.SimpleQueue()
        self.stop = threading.Event()
        self.local = threading.local()
        # Set when the task last submitted has rendered a view or is done; the gates of the
        # tasks not started yet.
        self.started = threading.Event()
        self.started.set()
        self.gates: list[threading.Event] = []

    def submit(self, pool: ThreadPoolExecutor, task: Task) -> Future[Outcome]:
        after, self.started = self.started, threading.Event()
        self.gates = [*(gate for gate in self.gates if not gate.is_set()), self.started]
        future = pool.submit(self._render, task, after, self.started)
        future.add_done_callback(lambda _: self.news.put(None))
        return future

    def halt(self) -> None:
        """Stops the threads: those waiting to start go at once, the others after a view."""
        self.stop.set()
        for gate in self.gates:
            gate.set()

    def _render(self, task: Task, after: threading.Event, started: threading.Event) -> Outcome:
        try:
            after.wait()
            if self.stop.is_set():
                raise _Stopped
            # A Context serves one thread: each thread keeps its own.
            renderers = self.local.__dict__.setdefault("renderers", RendererCache())
            counter = ViewCounter(functools.partial(self._viewed, task.index, started))
            return task_outcome(task, functools.partial(render_task, task, renderers, counter))
        finally:
            started.set()

    def _viewed(self, index: int, started: threading.Event, done: int) -> None:
        started.set()
        if self.stop.is_set():
            raise _Stopped
        self.news.put((index, done))

    def tell(self, news: tuple[int, int] | None, on_views: Callable[[int, int], None]) -> None:
        if news is not None:
            on_views(*news)

    def tell_all(self, on_views: Callable[[int, int], None]) -> None:
        """Passes on the news that has come, the views of every task done among it."""
        while True:
            try:
                news = self.news.get_nowait()
            except queue.Empty:
                return
            self.tell(news, on_views)


def _raise_stopping(window: Sequence[tuple[Task, Future[Outcome]]]) -> None:
    """Raises what stops the batch (KeyboardInterrupt, SystemExit: what task_outcome lets
    through) as soon as any task raised it, not when that task's turn comes."""
    for _, future in window:
        if future.done() and future.exception() is not None:
            future.result()


class JobOrder(Reporter):
    """Passes a batch's reports on to `reporter` as a batch run one model after another makes
    them: each job's notes, warnings, errors and outcome only once every job before it is done.
    A batch that reads ahead reads later jobs' files, and so fails or skips them, early. The
    progress (planned, views) goes on at once."""

    def __init__(self, reporter: Reporter) -> None:
        self.reporter = reporter
        self.next = 0  # the first job not done
        self.held: dict[int, list[tuple[bool, Callable[[], None]]]] = {}

    def planned(self, index: int, views: int) -> None:
        self.reporter.planned(index, views)

    def views(self, index: int, done: int) -> None:
        self.reporter.views(index, done)

    def rendered(self, index: int, sheet: Path, warnings: Sequence[str]) -> None:
        self._tell(index, True, self.reporter.rendered, sheet, warnings)

    def skipped(self, index: int, warnings: Sequence[str]) -> None:
        self._tell(index, True, self.reporter.skipped, warnings)

    def noted(self, index: int, note: str) -> None:
        self._tell(index, False, self.reporter.noted, note)

    def failed(self, index: int, message: str) -> None:
        self._tell(index, True, self.reporter.failed, message)

    def traceback(self, index: int, text: str) -> None:
        self._tell(index, False, self.reporter.traceback, text)

    def _tell(self, index: int, last: bool, report: Callable[..., None], *args: Any) -> None:
        self.held.setdefault(index, []).append((last, functools.partial(report, index, *args)))
        while self.next in self.held:
            for done, held in self.held.pop(self.next):
                held()
                self.next += done


def in_job_order(executor: Executor, reporter: Reporter) -> Reporter:
    """The reporter a batch tells: one that keeps the jobs' order for an executor that reads
    ahead (see JobOrder)."""
    return JobOrder(reporter) if isinstance(executor, Overlapped) else reporter


def default_executor(models: int) -> Executor:
    """Where a batch of `models` renders unless told: on threads where they were measured to
    win, else one model after another."""
    if models >= MIN_MODELS and usable_cores() >= MIN_CORES:
        return Overlapped()
    return InProcess()
