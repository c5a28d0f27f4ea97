"""A batch of several models rendered a few at a time on threads of one process: the same bytes
and the same reports, in the same order, as one model after another."""

import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from model_files import cube, gltf, obj, png, renders, run, textured, write

from harbane_q5 import InProcess, Job, Renderer, Reporter, SpriteSettings, render_batch
from harbane_q5.batch import jobs, overlapped
from harbane_q5.batch.overlapped import Overlapped

# How long two models' renders wait for each other when they should meet, and when they
# should not (the wait is then the test's cost).
MEET_SECONDS = 30.0
ALONE_SECONDS = 1.0
# Views of a unit cube at this scale take a good part of a second each.
SLOW_UPT = "0.1"
INTERRUPT_SECONDS = 15.0
LOAD_SECONDS = 0.05


def boxes(folder, count):
    """`count` OBJ boxes of different shapes and a textured glTF quad."""
    models = []
    for n in range(count):
        vertices, quads = cube((0, 0, 0), (1 + 0.3 * n, 0.5 + 0.2 * (n % 3), 1))
        models.append(write(folder / f"box{n}.obj", obj(vertices, quads)))
    quad = dict(positions=[[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]],
                uvs=[[0, 0], [1, 0], [1, 1], [0, 1]], indices=[0, 2, 1, 0, 3, 2], material=0)
    texture = png([[(200, 40, 40), (40, 200, 40)], [(40, 40, 200), (220, 220, 60)]])
    models.append(write(folder / "tile.gltf", gltf(
        [quad], materials=[dict(pbrMetallicRoughness=textured())], images=[texture])))
    return models


def tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("settings", [SpriteSettings(views=3, upt=1.0),
                                      SpriteSettings(views=2, size=40, dither="bayer")],
                         ids=["upt", "size"])
def test_threads_write_the_bytes_of_one_model_after_another(tmp_path, settings):
    batch = [Job.of_file(path, settings) for path in boxes(tmp_path / "models", 4)]
    render_batch(batch, tmp_path / "serial", InProcess())
    for name, executor in [("threads", Overlapped()), ("one_thread", Overlapped(1, 0))]:
        render_batch(batch, tmp_path / name, executor)
        assert tree(tmp_path / name) == tree(tmp_path / "serial"), name


class Events(Reporter):
    """The reports of a batch but its progress, in order."""

    def __init__(self):
        self.events = []

    def rendered(self, index, sheet, warnings):
        self.events.append(("rendered", index, sheet.name, tuple(warnings)))

    def skipped(self, index, warnings):
        self.events.append(("skipped", index))

    def noted(self, index, note):
        self.events.append(("noted", index, note))

    def failed(self, index, message):
        self.events.append(("failed", index, message))


def test_reports_come_in_the_jobs_order_though_later_files_are_read_early(tmp_path):
    # Jobs 1 to 3 fail or are skipped when their files are read, which the threads do while
    # job 0 still renders: their reports wait for job 0's.
    models = boxes(tmp_path / "models", 4)
    settings = SpriteSettings(views=2, upt=1.0)
    batch = [Job.of_file(models[0], settings), Job.of_file(tmp_path / "gone.obj", settings),
             *(Job.of_file(path, settings) for path in models[1:])]

    def reports(executor):
        out = tmp_path / "out"
        shutil.rmtree(out, ignore_errors=True)
        render_batch(batch[2:3], out, InProcess())  # box1 is up to date
        write(out / "box2" / "notes.txt", "mine")  # box2's folder is not the tool's
        events = Events()
        render_batch(batch, out, executor, reporter=events)
        return events.events

    serial = reports(InProcess())
    assert [event[:2] for event in serial] == [
        ("rendered", 0), ("failed", 1), ("skipped", 2), ("failed", 3), ("rendered", 4),
        ("noted", 5), ("rendered", 5)]
    assert reports(Overlapped(threads=2, ahead=4)) == serial


def meeting(monkeypatch, seconds):
    """Renderer.render waits after its first view until another render reaches that point, at
    most `seconds`; returns the list of renders that met one."""
    barrier = threading.Barrier(2)
    met = []
    original = Renderer.render

    def render(self, model, angles, on_view=None, made=None):
        waited = False

        def viewed():
            nonlocal waited
            if on_view is not None:
                on_view()
            if not waited:
                waited = True
                try:
                    barrier.wait(seconds)
                    met.append(model.name)
                except threading.BrokenBarrierError:
                    pass

        return original(self, model, angles, viewed, made)

    monkeypatch.setattr(Renderer, "render", render)
    return met


@pytest.mark.parametrize("models, options, cores, together", [
    (2, [], None, True),
    (2, ["--workers", "1"], None, False),  # as before threads
    (1, [], None, False),
    (3, [], 1, False),  # one core: nothing to share
])
def test_the_command_renders_several_models_at_once_by_default(tmp_path, monkeypatch, models,
                                                               options, cores, together):
    if cores is not None:
        monkeypatch.setattr(overlapped, "usable_cores", lambda: cores)
    met = meeting(monkeypatch, MEET_SECONDS if together else ALONE_SECONDS)
    paths = boxes(tmp_path / "models", models)[:models]
    assert run("render", *paths, "-o", tmp_path / "out", "--upt", "0.5", "--views", "2", "-q",
               *options) == 0
    assert bool(met) == together
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(
        [".preview", "index.html", *(path.stem for path in paths)])


def test_models_load_one_at_a_time_in_the_batchs_order(tmp_path, monkeypatch):
    original = jobs.load_model_files
    loading, loads = [], []  # the loads under way; each load's model and how many were

    def load(files, *args, **kwargs):
        loading.append(files.name)
        loads.append((files.name, len(loading)))
        time.sleep(LOAD_SECONDS)  # long enough for every thread to start loading meanwhile
        try:
            return original(files, *args, **kwargs)
        finally:
            loading.remove(files.name)

    monkeypatch.setattr(jobs, "load_model_files", load)
    paths = boxes(tmp_path / "models", 5)[:5]
    render_batch([Job.of_file(path, SpriteSettings(views=2)) for path in paths],
                 tmp_path / "out", Overlapped())
    assert loads == [(path.name, 1) for path in paths]


@pytest.mark.parametrize("stop", [KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_a_task_that_stops_the_batch_stops_it_and_its_threads(tmp_path, monkeypatch, stop):
    original = jobs.load_model_files
    calls = []

    def load(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise stop
        return original(*args, **kwargs)

    monkeypatch.setattr(jobs, "load_model_files", load)
    batch = [Job.of_file(path, SpriteSettings(views=8, upt=0.25))
             for path in boxes(tmp_path / "models", 4)]
    with pytest.raises(type(stop)):
        render_batch(batch, tmp_path / "out", Overlapped())
    assert [t.name for t in threading.enumerate() if t.name.startswith("harbane-q5")] == []
    # Only whole sprite sets were written, nothing half.
    for folder in (tmp_path / "out").glob("*") if (tmp_path / "out").exists() else []:
        assert (folder / "sprites.json").is_file(), sorted(p.name for p in folder.iterdir())


def test_ctrl_c_stops_a_batch_on_threads_within_a_view(tmp_path):
    models = boxes(tmp_path / "models", 3)[:3]
    child = subprocess.Popen(
        [sys.executable, "-m", "harbane_q5", "render", *map(str, models), "-o",
         str(tmp_path / "out"), "--upt", SLOW_UPT, "--views", "8", "--allow-large"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + INTERRUPT_SECONDS
        while not renders(child.pid):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the render never started"
            time.sleep(0.02)
        time.sleep(0.3)  # the next models have started on other threads
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=INTERRUPT_SECONDS)
    finally:
        child.kill()
    assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")
    assert not (tmp_path / "out").exists()
