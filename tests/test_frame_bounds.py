"""Frame counts and times bounded before anything is made of them (hostile --fps values and
key times fail in one line, in a child with bounded memory), and file sequences held one
frame at a time, in this process and on a worker's path."""

import os
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest
from model_files import address_space_limit, cube, obj, same_sprites, write

from harbane_q5 import Job, SpriteSettings
from harbane_q5.batch.jobs import Task, render_task, with_sequence_sizes
from harbane_q5.batch.results import checked_sprite_set
from harbane_q5.errors import ModelError
from harbane_q5.formats import readers as loader
from harbane_q5.formats.frames import FileSequence, frame_times, sequence_plan
from harbane_q5.formats.gltf_writer import GltfWriter
from harbane_q5.front import cli
from harbane_q5.sprites.making import joined_sprites

# A run that makes no frame stays far below this much address space; one that makes a list
# of a billion times meets it within seconds instead of taking the machine's memory.
MEMORY_LIMIT = 3 * 2**30
LIMITED_ENVIRONMENT = dict(HARBANE_Q5_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1",
                           OMP_NUM_THREADS="1", MALLOC_ARENA_MAX="2")
# A child still running after this long has hung.
HANG_SECONDS = 60
FAST = ["--upt", "2", "--views", "1"]


def door(work, key_times):
    """door.glb: a box that grows over the two key times (animation "grow")."""
    writer = GltfWriter()
    vertices, quads = cube((0, 0, 0), (1, 1, 1), first=0)
    triangles = [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]
    writer.mesh(np.array(vertices), np.array(triangles))
    node = writer.add("nodes", dict(mesh=0))
    writer.animation("grow", [(node, "scale", key_times, [[1, 1, 1], [1, 2, 1]], "LINEAR")])
    path = work / "door.glb"
    path.write_bytes(writer.glb([node]))
    return ["render", path.name, "-o", "out", *FAST, "--animation", "grow"]


def boxes(work, count, name="walk"):
    """`count` OBJ boxes of growing height: the frames of a sequence."""
    paths = []
    for number in range(count):
        vertices, quads = cube((0, 0, 0), (1, 1 + number / 2, 1))
        paths.append(write(work / f"{name}_{number}.obj", obj(vertices, quads)))
    return paths


def sequence(work, *options):
    return ["render", *(p.name for p in boxes(work, 2)), "-o", "out", *FAST,
            "--sequence", "walk", *options]


HOSTILE = [
    # Key times [0, 1e30] at 1 fps made 1e30 frames' times: 3.2 GB, then out of memory.
    (lambda work: [*door(work, [0, 1e30]), "--fps", "1"], 1,
     "animation 'grow': 1e+30 s at --fps 1 are 1e+30 frames, more than the 1000"),
    (lambda work: [*door(work, [0, 1]), "--fps", "1e9"], 1, "more than the 1000"),
    # A sequence's times were infinite: 'Infinity' in sprites.json, an OverflowError in the
    # Aseprite export.
    (lambda work: sequence(work, "--fps", "1e-310"), 2, "--fps: must be a number from 1e-06"),
    (lambda work: sequence(work, "--fps", "1e-310", "--export", "aseprite"), 2,
     "--fps: must be a number from 1e-06"),
    (lambda work: [*door(work, [0, 1]), "--fps", "1e13"], 2, "to 1e+12, got 1e+13"),
]


@pytest.mark.parametrize("build, status, message", HOSTILE)
def test_hostile_frame_rates_and_key_times_fail_in_one_line(tmp_path, build, status,
                                                            message):
    args = build(tmp_path)
    done = subprocess.run([sys.executable, "-m", "harbane_q5", *args], cwd=tmp_path,
                          capture_output=True, text=True, timeout=HANG_SECONDS,
                          env=dict(os.environ, **LIMITED_ENVIRONMENT),
                          preexec_fn=address_space_limit(MEMORY_LIMIT))
    assert (done.returncode, done.stdout) == (status, ""), done.stderr
    error = done.stderr.splitlines()[-1]
    assert message in error and done.stderr.count("error:") == 1, done.stderr
    if status == 1:  # the tool's own one line (argparse shows its usage first)
        assert done.stderr == error + "\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("plan, message", [
    # Its times were infinite, written as 'Infinity' (no JSON) into sprites.json.
    (lambda: sequence_plan("walk", 2, 1e-310),
     "--fps must be a number from 1e-06 to 1e+12, got 1e-310"),
    (lambda: sequence_plan("walk", 1001, None),
     "its 1001 files are more than the 1000 frames an animation may have; give fewer files"),
    (lambda: frame_times(0.0, 1.0, 10**6, None), "--frames must be from 1 to 1000, got 1000000"),
])
def test_plans_made_in_code_are_bounded_alike(plan, message):
    with pytest.raises(ModelError, match=f"^{re.escape(message)}$"):
        plan()


@pytest.fixture
def alive_models(monkeypatch):
    """The most models loaded from files that were alive at once, counted as each is
    loaded (the one being loaded included)."""
    loaded: list[weakref.ref] = []
    most = [0]
    load = loader.load_model_parts

    def counted(*args, **kwargs):
        model = load(*args, **kwargs)
        loaded.append(weakref.ref(model.model))
        most[0] = max(most[0], sum(ref() is not None for ref in loaded))
        return model

    monkeypatch.setattr(loader, "load_model_parts", counted)
    return most


FRAMES = 4


def sequence_task(paths, settings):
    """The task of a sequence as a batch plans it, with its files' bytes for a worker."""
    job = Job.of_sequence("walk", paths, settings)
    return Task(0, job.label, job.name, job.settings, FileSequence.read(paths),
                plan=sequence_plan(job.name, len(paths), None))


@pytest.mark.parametrize("where", ["in process", "on a worker"])
@pytest.mark.parametrize("size", [None, 64], ids=["upt", "size"])
def test_a_sequence_holds_one_frame_at_a_time(tmp_path, alive_models, where, size):
    paths = boxes(tmp_path, FRAMES)
    if where == "in process":
        options = ["--size", str(size)] if size else ["--upt", "2"]
        assert cli.main(["render", *map(str, paths), "-o", str(tmp_path / "out"), "-q",
                         "--views", "1", "--sequence", "walk", *options]) == 0
    else:
        task = sequence_task(paths, SpriteSettings(views=1, size=size))
        sprites = [render_task(part) for part in task.carried().parts(2)]
        assert [len(part.images) for part in sprites] == [FRAMES // 2] * 2
    # The frame being loaded, and the one before it that the caller still holds.
    assert alive_models[0] <= 2


@pytest.mark.parametrize("size", [None, 64], ids=["upt", "size"])
def test_a_sequence_in_parts_sends_each_part_its_own_frames_only(tmp_path, size):
    # The client finds the sizes of all frames, so that no part needs another part's files:
    # with the files gone, each part still renders from what it carries, as the whole does.
    paths = boxes(tmp_path, FRAMES)
    task = sequence_task(paths, SpriteSettings(views=1, size=size))
    whole = render_task(task)
    parts = [part.carried() for part in with_sequence_sizes(task).parts(2)]
    shares = [{frame.index for frame in task.plan.share(number, 2)} for number in range(2)]
    assert [{i for i, file in enumerate(part.source.files) if file.files is not None}
            for part in parts] == shares
    for path in paths:
        path.unlink()
    joined = joined_sprites([render_task(part) for part in parts], task.settings, task.plan,
                            task.label)
    assert same_sprites(checked_sprite_set(joined, task), checked_sprite_set(whole, task))


def test_a_frame_file_changed_after_planning_fails_in_one_line(tmp_path):
    paths = boxes(tmp_path, 2)
    task = sequence_task(paths, SpriteSettings(views=1, upt=2.0))
    paths[1].write_text(paths[1].read_text() + "\n")
    message = f"walk: {paths[1]}: changed while the sequence was rendered; run again"
    with pytest.raises(ModelError, match=f"^{re.escape(message)}$"):
        render_task(task)


def sphere_stl(path):
    """A binary STL of 100,000 triangles (5 MB)."""
    rows, columns = 50, 1000  # two triangles a cell
    u, v = np.meshgrid(np.linspace(0, np.pi, rows + 1), np.linspace(0, 2 * np.pi, columns + 1),
                       indexing="ij")
    points = np.stack([np.sin(u) * np.cos(v), np.cos(u), np.sin(u) * np.sin(v)], -1)
    grid = np.arange(points.size // 3).reshape(rows + 1, columns + 1)
    a, b, c, d = grid[:-1, :-1], grid[1:, :-1], grid[1:, 1:], grid[:-1, 1:]
    faces = np.concatenate([np.stack([a, b, c], -1), np.stack([a, c, d], -1)]).reshape(-1, 3)
    records = np.zeros(len(faces), [("normal", "<f4", 3), ("corners", "<f4", (3, 3)),
                                    ("attributes", "<u2")])
    records["corners"] = points.reshape(-1, 3)[faces]
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(bytes(80) + np.uint32(len(faces)).tobytes() + records.tobytes())
    return path


# The child's peak memory from its own address space (ru_maxrss would count its parent's,
# which exec keeps).
PEAK_SCRIPT = """import sys
from harbane_q5.front import cli
assert cli.main(sys.argv[1:]) == 0
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def peak_memory(models, *options):
    """The peak memory, in bytes, of a child that renders the models in one view."""
    done = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, "render", *map(str, models), "-o",
                           str(models[0].parent / "out"), "-q", "--views", "1", *options],
                          capture_output=True, text=True, timeout=HANG_SECONDS,
                          env=dict(os.environ, **LIMITED_ENVIRONMENT), check=True)
    return int(done.stdout) * 1024


def test_more_frames_of_a_sequence_take_little_more_memory(tmp_path):
    box = write(tmp_path / "box" / "box.obj", obj(*cube((0, 0, 0), (1, 1, 1))))
    frames = [sphere_stl(tmp_path / "frames" / f"frame_{number}.stl") for number in range(5)]
    still = peak_memory([box], "--upt", "8")
    one = peak_memory(frames[:1], "--upt", "8", "--sequence", "s")
    five = peak_memory(frames, "--upt", "8", "--sequence", "s")
    # Each frame held to the end took its memory, and the cycles of each frame's mesh left to
    # the collector took as much again: four frames more took 1.8 times what one takes.
    assert five - one < one - still, (still, one, five)
