"""Batches on Dask: worker processes on this machine (a LocalCluster) or the workers of a
cluster started elsewhere (`dask scheduler`, `dask worker`).

Work goes out as tasks that carry a model's files (see `ModelFiles`), so workers need no
access to this machine's files, only the same version of this package; they send back sprite
sets, which this process writes. A worker process that dies takes no model with it: the
scheduler gives its task to another worker, and only whole sprite sets reach the output
folder."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import socket
import struct
import threading
import time
import uuid
import warnings
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

# Dask imports it late, when a --workers cluster makes its certificate; imported here, its
# absence shows as Dask's does, before any work starts (both come with the [cluster] extra).
import cryptography  # noqa: F401
from distributed import Client, KilledWorker, LocalCluster, WorkerPlugin, get_worker, wait
from distributed.comm.addressing import parse_address, parse_host_port
from distributed.security import Security

from .._version import __version__
from ..errors import PROG, ModelError, UsageError, first_line, unexpected
from ..render.renderer import RendererCache
from ..sprites.making import Rendered, joined_sprites
from .jobs import Task, ViewCounter, render_task, usable_cores, with_sequence_sizes
from .results import checked_rendered

# The module reads its thread count from this variable when a Context is made.
THREADS_VARIABLE = "HARBANE_Q5_NUM_THREADS"
# Workers report each view they finish under this topic.
PROGRESS_TOPIC = "harbane-q5-views"
# How long the client waits for results before it looks at the workers' progress, in seconds.
POLL_SECONDS = 0.1
# Tasks handed out per worker thread: enough that no worker waits for its next model, few
# enough that this process holds the files of only a few models at a time.
TASKS_PER_THREAD = 2
# How long to wait for a scheduler to answer and for a worker to join it.
CONNECT_SECONDS = 10
# A Dask scheduler greets each connection with a handshake: a length of 8 bytes, then a
# message of a few hundred bytes in frames (their count and lengths, 8 bytes each, then
# their bytes). What claims more is no handshake.
LENGTH = struct.Struct("Q")
HANDSHAKE_LIMIT = 1 << 16
# How many bytes of an answer that is no handshake a message shows.
ANSWER_SHOWN = 16


class Dask:
    """Renders the tasks on the workers of a Dask cluster, a few tasks per worker thread in
    flight at a time. Each task carries its model's files; the results come back here. The
    frames of an animated model go out in as many parts as the cluster has threads, each part
    a task of its own, and come back together."""

    def __init__(self, client: Any) -> None:
        self.client = client

    def run(self, tasks: Iterable[Task], on_views: Callable[[int, int], None]
            ) -> Iterator[tuple[Task, Rendered | ModelError]]:
        client = self.client
        run = uuid.uuid4().hex
        events: deque[Any] = deque()
        client.subscribe_topic(PROGRESS_TOPIC, events.append)
        threads = max(1, sum(client.nthreads().values()))
        window = TASKS_PER_THREAD * threads
        pending = iter(tasks)
        flying: dict[Any, Task] = {}
        # Each task's parts as they come back, and the views each part has rendered.
        parts: dict[int, dict[int, Rendered | ModelError]] = {}
        counts: dict[int, dict[int, int]] = {}
        try:
            while True:
                while len(flying) < window:
                    task = next(pending, None)
                    if task is None:
                        break
                    flying.update(self._submit_parts(task, threads, run))
                    parts[task.index], counts[task.index] = {}, {}
                if not flying:
                    return
                try:
                    done, _ = wait(list(flying), timeout=POLL_SECONDS,
                                   return_when="FIRST_COMPLETED")
                except TimeoutError:
                    done = set()
                while events:
                    _, (event_run, index, part, count) = events.popleft()
                    if event_run == run and index in counts:
                        counts[index][part] = count
                        on_views(index, sum(counts[index].values()))
                for future in done:
                    task = flying.pop(future)
                    got = parts[task.index]
                    got[task.share[0]] = _outcome(future, task)
                    future.release()
                    if len(got) == task.share[1]:
                        del parts[task.index], counts[task.index]
                        whole = replace(task, share=(0, 1))
                        yield whole, _joined(got, whole)
        finally:
            if flying:
                client.cancel(list(flying))
            client.unsubscribe_topic(PROGRESS_TOPIC)

    def _submit_parts(self, task: Task, threads: int, run: str) -> dict[Any, Task]:
        """The task's parts submitted, by their futures. Only what is sent holds the files'
        bytes; the parts kept here to check the results do not. A sequence in parts has the
        sizes of all its frames found here first, so that each part carries its own frames'
        files alone; if that fails, the parts find the same error themselves."""
        parts = task.parts(threads)
        if len(parts) > 1:
            with contextlib.suppress(ModelError):
                sized = with_sequence_sizes(task)
                parts = [replace(part, sizes=sized.sizes) for part in parts]
        return {self._submit(part.carried(), run): part for part in parts}

    def _submit(self, task: Task, run: str) -> Any:
        # A task carries its model's files on purpose: the scheduler keeps them with the task
        # and can send them again when a worker dies, while data scattered to a worker would
        # die with it. So Dask's warning about large tasks does not apply.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            return self.client.submit(
                _render_on_worker, task, __version__, run,
                key=f"{PROG}-{run}-{task.index}-{task.share[0]}", pure=False)


def _joined(parts: dict[int, Rendered | ModelError], task: Task) -> Rendered | ModelError:
    """A task's outcome from its parts': the first error, or the parts, each checked against
    what it was asked for (see `results`), joined."""
    if len(parts) == 1:
        return parts[0]
    checked = []
    for number in sorted(parts):
        outcome = parts[number]
        if isinstance(outcome, ModelError):
            return outcome
        try:
            checked.append(checked_rendered(outcome, replace(task, share=(number, len(parts)))))
        except ModelError as error:
            return error
    assert task.plan is not None  # a task comes in parts only for its frames
    try:
        return joined_sprites(checked, task.settings, task.plan, task.label)
    except ModelError as error:
        return error


def _outcome(future: Any, task: Task) -> Rendered | ModelError:
    try:
        sprites: Rendered = future.result()
    except ModelError as error:
        return error
    except KilledWorker as error:
        return ModelError(f"{task.label}: the worker processes rendering it died "
                          f"{error.allowed_failures + 1} times (out of memory?)")
    except Exception as error:  # the tool's own bug, raised on the worker: still one model's
        return unexpected(task.label, error)
    return sprites


# Each worker thread keeps its own Renderers: a Context is for one thread.
_worker_state = threading.local()


def _render_on_worker(task: Task, version: str, run: str) -> Rendered:
    """A task's rendered sprites, on a worker; each finished view is reported to the
    client."""
    worker = get_worker()
    if version != __version__:
        raise ModelError(f"{task.label}: the worker {worker.address} has {PROG} {__version__}, "
                         f"the client {version}")
    if not hasattr(_worker_state, "renderers"):
        _worker_state.renderers = RendererCache()
    counter = ViewCounter(lambda done: worker.log_event(
        PROGRESS_TOPIC, (run, task.index, task.share[0], done)))
    return render_task(task, _worker_state.renderers, counter)


def worker_version() -> str:
    """This package's version, as a worker reports it."""
    return __version__


def check_worker_versions(client: Any) -> None:
    """Refuses, in one line and before any work is sent, workers whose version of this
    package differs from this one's (or that do not have it)."""
    found = client.run(worker_version, on_error="return")
    wrong = sorted(f"{address} has {version}" if isinstance(version, str) else
                   f"{address} cannot run it ({first_line(version)})"
                   for address, version in found.items() if version != __version__)
    if wrong:
        raise UsageError(f"the workers need {PROG} {__version__}, as here: {'; '.join(wrong)}; "
                         "nothing was rendered")


@contextlib.contextmanager
def local_cluster(workers: int) -> Iterator[Dask]:
    """`workers` worker processes on this machine, each rendering one model at a time with its
    share of the cores; at most one per usable core, as more would only share the cores and
    each costs the memory of a Python with its renderer. Its members speak TLS with a
    certificate made for it and held in memory, so that no other user of the machine can
    connect to it (and run code as this user)."""
    workers = min(workers, usable_cores())
    threads = max(1, usable_cores() // workers)
    # Worker processes inherit an ignored Ctrl-C: it is this process that stops them.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # No dashboard, and the scheduler's web routes on a free port rather than on 8787,
        # which another cluster may hold; no memory limit beyond the machine's, as in a run
        # in this process.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               security=True, memory_limit=0, dashboard_address=None,
                               scheduler_kwargs=dict(dashboard=False, dashboard_address=":0"),
                               silence_logs=logging.CRITICAL, env={THREADS_VARIABLE: str(threads)})
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
        with Client(cluster) as client:
            # Worker processes restarted after a death ignore Ctrl-C as well.
            client.register_plugin(_InterruptsIgnored())
            yield Dask(client)
    except BaseException:
        # Closing waits for the views in progress, which may take minutes; an interrupted
        # batch wants none of them.
        _kill_workers(cluster)
        raise
    finally:
        cluster.close()


def _kill_workers(cluster: LocalCluster) -> None:
    for nanny in cluster.workers.values():
        nanny.auto_restart = False
        pid = getattr(getattr(getattr(nanny, "process", None), "process", None), "pid", None)
        if pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@dataclass(frozen=True)
class TlsFiles:
    """What this process shows a Dask cluster that speaks TLS: the authority that signed the
    certificates of every member of the cluster, and this process's own certificate and key.
    Members accept only peers whose certificates that authority signed."""

    ca_file: Path
    cert: Path
    key: Path

    def security(self) -> Security:
        return Security(tls_ca_file=str(self.ca_file), tls_client_cert=str(self.cert),
                        tls_client_key=str(self.key), require_encryption=True)


def is_unprotected(address: str) -> bool:
    """Whether a scheduler address leaves the connection unencrypted and unauthenticated:
    anything but TLS, on this machine too, where every other user can reach a port."""
    try:
        scheme, _ = parse_address(address)
    except ValueError:
        return True
    return scheme not in ("tls", "inproc")


@contextlib.contextmanager
def scheduler(address: str, tls: TlsFiles | None = None) -> Iterator[Dask]:
    """The workers of the Dask cluster whose scheduler is at `address`, once their version of
    this package is checked. With `tls`, the connection is encrypted and both ends show
    certificates signed by the same authority."""
    if tls is not None and not address.startswith("tls://"):
        raise UsageError(f"{address}: certificates need a tls:// scheduler address")
    try:
        security = tls.security() if tls is not None else None
        check_greeting(address, security)
        client = Client(address, timeout=f"{CONNECT_SECONDS}s", security=security)
    except (OSError, ValueError, TypeError) as error:
        _close_unstarted_client(error)
        raise UsageError(f"cannot reach the Dask scheduler at {address}: "
                         f"{first_line(error)}") from None
    with client:
        try:
            client.wait_for_workers(1, timeout=CONNECT_SECONDS)
        except TimeoutError:
            raise UsageError(f"the Dask scheduler at {address} has no workers") from None
        check_worker_versions(client)
        yield Dask(client)


def _close_unstarted_client(error: BaseException) -> None:
    """Closes the Client whose start raised `error`, found in the traceback. Left alone, it
    stays reachable from its event loop and closes itself only when collected, taking a lock
    that every Client's start holds: collected during the next Client's start (another
    attempt in this process), it deadlocks that start or fails it with an AssertionError."""
    frames = error.__traceback__
    while frames is not None:
        candidate = frames.tb_frame.f_locals.get("self")
        if isinstance(candidate, Client):
            candidate.close()
            return
        frames = frames.tb_next


def check_greeting(address: str, security: Security | None) -> None:
    """Raises UsageError unless what is at the tcp:// or tls:// `address` greets a connection as
    a Dask scheduler does: with its handshake, at once. Read here with a bounded wait and size,
    as Dask itself would take the first 8 bytes of any answer for a length to allocate (3 EiB
    for an HTTP error) and would wait for ever on a peer that says nothing. Raises OSError when
    nothing can be reached there."""
    try:
        scheme, location = parse_address(address)
        host, port = parse_host_port(location)
    except ValueError:
        return  # Dask says what is wrong with the address
    context = security.get_connection_args("client")["ssl_context"] if security else None
    if scheme not in ("tcp", "tls") or (scheme == "tls" and context is None):
        return
    deadline = time.monotonic() + CONNECT_SECONDS
    with contextlib.ExitStack() as stack:
        peer = stack.enter_context(socket.create_connection((host, port), CONNECT_SECONDS))
        if context is not None:
            peer = stack.enter_context(context.wrap_socket(
                peer, server_hostname=host if context.check_hostname else None))
        head = _received(peer, LENGTH.size, deadline)
        size = LENGTH.unpack(head)[0] if len(head) == LENGTH.size else 0
        greeting = head + (_received(peer, size, deadline)
                           if 2 * LENGTH.size <= size <= HANDSHAKE_LIMIT else b"")
    problem = _handshake_problem(greeting, time.monotonic() >= deadline)
    if problem is not None:
        raise UsageError(f"{address} is not a Dask scheduler: {problem}")


def _received(peer: socket.socket, count: int, deadline: float) -> bytes:
    """Up to `count` bytes from `peer`: fewer when it closes the connection or the deadline
    passes."""
    data = bytearray()
    while len(data) < count and time.monotonic() < deadline:
        peer.settimeout(deadline - time.monotonic())
        try:
            chunk = peer.recv(count - len(data))
        except TimeoutError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _handshake_problem(greeting: bytes, waited: bool) -> str | None:
    """Why the first bytes a peer sent (until it stopped, or until the time to wait for them
    passed) are not a Dask handshake, or None when they are: a length, then as many bytes in
    frames, whose count and lengths add up to it."""
    if not greeting and waited:
        return f"it said nothing in {CONNECT_SECONDS} s (a Dask scheduler greets at once)"
    if not greeting:
        return "it closed the connection without a word"
    answer = f"it answered {greeting[:ANSWER_SHOWN]!r}"
    if len(greeting) < LENGTH.size:
        return f"{answer} and no more"
    size = LENGTH.unpack_from(greeting)[0]
    frames = LENGTH.unpack_from(greeting, LENGTH.size)[0] if len(greeting) > LENGTH.size else 0
    prelude = LENGTH.size * (1 + frames)
    if len(greeting) != LENGTH.size + size or not (frames and prelude <= size):
        return f"{answer}..., not a Dask handshake"
    lengths = struct.unpack_from(f"{frames}Q", greeting, 2 * LENGTH.size)
    if sum(lengths) != size - prelude:
        return f"{answer}..., not a Dask handshake"
    return None


class _InterruptsIgnored(WorkerPlugin):  # type: ignore[misc]
    """A worker plugin: Ctrl-C at the terminal reaches every process of the foreground group,
    and the client alone should act on it."""

    name = f"{PROG}-interrupts-ignored"

    def setup(self, worker: Any) -> None:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
