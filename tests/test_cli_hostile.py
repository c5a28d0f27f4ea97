"""`harbane-q5` against hostile or careless input. Each case runs the command in a child
process, so that a crash or a hang fails the test instead of the test run, and checks the exit
status, the one-line message and that no file outside the tool's own output changed."""

import contextlib
import fcntl
import hashlib
import json
import os
import signal
import stat
import struct
import subprocess
import sys
import time
import zlib

import pytest
from model_files import address_space_limit, renders

from harbane_q5.front import cli

UPT = "3"
# A child still running after this long has hung.
HANG_SECONDS = 60
# A view of the unit cube at this many units per tile takes about a minute to render, which
# leaves plenty of time to interrupt it.
SLOW_UPT = "0.05"
# Ctrl-C must end the run well before that view could finish.
INTERRUPT_SECONDS = 5.0
# How often a Ctrl-C pressed over and over arrives.
REPEAT_SECONDS = 0.002

# Cube corner i is (i & 4, i & 2, i & 1) / 4 / 2 / 1: x from bit 2, y from bit 1, z from bit 0.
CUBE_FACES = ["1 2 4 3", "5 7 8 6", "1 5 6 2", "3 4 8 7", "1 3 7 5", "2 6 8 4"]


def cube_obj(offset=(0.0, 0.0, 0.0), size=1.0, header="", extra=""):
    """A textured cube as OBJ text; `header` goes first (mtllib, usemtl), `extra` last."""
    corners = [(offset[0] + size * (i >> 2 & 1), offset[1] + size * (i >> 1 & 1),
                offset[2] + size * (i & 1)) for i in range(8)]
    lines = [header] + [f"v {x!r} {y!r} {z!r}" for x, y, z in corners]
    lines += ["vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1"]
    lines += ["f " + " ".join(f"{v}/{t}" for t, v in enumerate(face.split(), 1))
              for face in CUBE_FACES]
    return "\n".join(lines) + "\n" + extra


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, bytes):
        path.write_bytes(data)
    else:
        path.write_text(data, encoding="latin-1")
    return path


def fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    return path


def png_header(width, height, rows=b""):
    """A PNG that says it is width x height; only `rows` of pixel data follow (none: the
    header alone, which is all that a reader sees before it decodes)."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def textured_cube(work, texture):
    """models/box.obj with an MTL whose texture models/tex.png holds `texture`."""
    write(work / "models" / "box.mtl", "newmtl skin\nKd 1 1 1\nmap_Kd tex.png\n")
    write(work / "models" / "box.obj", cube_obj(header="mtllib box.mtl\nusemtl skin"))
    write(work / "models" / "tex.png", texture)
    return ["render", "models/box.obj", "-o", "out", "--upt", UPT, "--views", "1"]


def render_args(model, *options):
    return ["render", model, "-o", "out", "--upt", UPT, "--views", "1", *options]


# Each builder lays out the files of one case in `work` and returns the command's arguments.

def stem_dot_with_the_models_folder_as_output(work):
    # '..obj' has the stem '.': its folder used to be the output folder itself, which the
    # commit then replaced, deleting the user's files and the models.
    write(work / "models" / "..obj", cube_obj())
    write(work / "models" / "notes.txt", "mine")
    return ["render", "models/..obj", "-o", "models", "--upt", UPT, "--views", "1"]


def stem_dotdot(work):
    write(work / "models" / "...obj", cube_obj())
    write(work / "out" / "notes.txt", "mine")
    return render_args("models/...obj")


def user_folder_at_the_target(work):
    write(work / "models" / "box.obj", cube_obj())
    write(work / "out" / "box" / "notes.txt", "mine")
    return render_args("models/box.obj")


def earlier_output_with_a_user_file(work):
    box = write(work / "models" / "box.obj", cube_obj())
    assert cli.main(["render", str(box), "-o", str(work / "out"), "--upt", UPT, "--views", "1",
                     "-q"]) == 0
    write(work / "out" / "box" / "notes.txt", "mine")
    return render_args("models/box.obj")


def another_models_output(work):
    write(work / "models" / "box.obj", cube_obj())
    manifest = dict(model="box.glb", contact_sheet="box_sheet.png", sprites=[])
    write(work / "out" / "box" / "sprites.json", json.dumps(manifest))
    write(work / "out" / "box" / "box_sheet.png", b"sheet")
    return render_args("models/box.obj")


def demo_over_a_user_folder(work):
    write(work / "out" / "none" / "notes.txt", "mine")
    return ["demo", "-o", "out", "--dither", "none", "--views", "1", "--upt", "2"]


def one_model_twice(work):
    write(work / "models" / "ship.obj", cube_obj())
    return ["render", "models/ship.obj", "models/../models/ship.obj", "-o", "out"]


def far_beyond_the_offsets(work):
    write(work / "models" / "far.obj", cube_obj(offset=(1e30, 0.0, 0.0)))
    return render_args("models/far.obj")


def offsets_that_would_wrap(work):
    # A degenerate face near x = 1020 reaches into range, but every pixel the cube covers
    # lies beyond x = 32767 px: only the rendered offsets show it.
    write(work / "models" / "wrap.obj",
          cube_obj(offset=(1030.0, 0.0, 0.0), extra="v 1020 0 0\nf 9/1 9/1 9/1\n"))
    return ["render", "models/wrap.obj", "-o", "out", "--upt", "1", "--views", "1"]


def far_beyond_the_size_limit(work):
    write(work / "models" / "box.obj", cube_obj())
    return ["render", "models/box.obj", "-o", "out", "--upt", "1e-8", "--views", "1"]


def bounds_not_finite_under_the_view(work):
    # Finite vertices whose projection overflows single precision.
    write(work / "models" / "huge.obj", cube_obj(size=3e38))
    return ["render", "models/huge.obj", "-o", "out", "--upt", "1", "--views", "1"]


def texture_too_large_to_decode(work):
    return textured_cube(work, png_header(30000, 30000))


def texture_pillow_warns_about(work):
    return textured_cube(work, png_header(10000, 10000))


def texture_with_bad_data(work):
    # Without --strict, a warning: the model is drawn with the fallback colour.
    return [*textured_cube(work, png_header(64, 64, b"\1" * 99)), "--strict"]


def pipe_as_model(work):
    fifo(work / "models" / "pipe.obj")
    return render_args("models/pipe.obj")


def device_as_model(work):
    (work / "models").mkdir(parents=True)
    (work / "models" / "zero.obj").symlink_to("/dev/zero")
    return render_args("models/zero.obj")


def pipe_as_mtl(work):
    write(work / "models" / "box.obj", cube_obj(header="mtllib pipe.mtl\nusemtl skin"))
    fifo(work / "models" / "pipe.mtl")
    return render_args("models/box.obj")


def pipe_as_texture(work):
    write(work / "models" / "box.mtl", "newmtl skin\nmap_Kd pipe.png\n")
    write(work / "models" / "box.obj", cube_obj(header="mtllib box.mtl\nusemtl skin"))
    fifo(work / "models" / "pipe.png")
    return render_args("models/box.obj")


def pipe_as_gltf_buffer(work):
    gltf = dict(asset=dict(version="2.0"), buffers=[dict(uri="pipe.bin", byteLength=36)],
                bufferViews=[dict(buffer=0, byteLength=36)],
                accessors=[dict(bufferView=0, componentType=5126, count=3, type="VEC3",
                                min=[0, 0, 0], max=[1, 1, 1])],
                meshes=[dict(primitives=[dict(attributes=dict(POSITION=0))])],
                nodes=[dict(mesh=0)], scenes=[dict(nodes=[0])])
    write(work / "models" / "ship.gltf", json.dumps(gltf))
    fifo(work / "models" / "pipe.bin")
    return render_args("models/ship.gltf")


def pipe_as_config(work):
    write(work / "models" / "box.obj", cube_obj())
    fifo(work / "pipe.toml")
    return render_args("models/box.obj", "--config", "pipe.toml")


HOSTILE = [
    (stem_dot_with_the_models_folder_as_output, 1,
     "models/..obj: '.' cannot name its output folder (it starts with '.')"),
    (stem_dotdot, 1, "models/...obj: '..' cannot name its output folder"),
    (user_folder_at_the_target, 1,
     "out/box: exists and has no sprites.json of harbane-q5; move it away"),
    (earlier_output_with_a_user_file, 1,
     "out/box: holds 'notes.txt', which harbane-q5 did not write"),
    (another_models_output, 1, "out/box: holds the sprites of 'box.glb', not of 'box.obj'"),
    (demo_over_a_user_folder, 1, "out/none: exists and has no sprites.json of harbane-q5"),
    (one_model_twice, 2, "models/ship.obj and models/../models/ship.obj are the same file"),
    (far_beyond_the_offsets, 1,
     "models/far.obj: the view at 0 degrees lies at (1.07e+31, 5.33e+30) px from the model's "
     "origin, beyond the -32768..32767 px that sprite offsets can hold"),
    (offsets_that_would_wrap, 1,
     "models/wrap.obj: the view at 0 degrees lies at (32928, 16441) px from the model's "
     "origin, beyond the -32768..32767 px"),
    (far_beyond_the_size_limit, 1,
     "models/box.obj: the sprite would be 6.4e+09x7.12e+09 px, over the 16384 px limit at "
     "--upt 1e-08; use a larger --upt (at least 0.036 for the 2048 px bound; 0.28 gives "
     "about 256 px) or --size 256"),
    (bounds_not_finite_under_the_view, 1, "over the 16384 px limit at --upt 1; use a larger"),
    (texture_too_large_to_decode, 1,
     "models/box.obj: a texture of 30000x30000 texels is larger than the tool decodes"),
    # Pillow warns about this one when it opens it; the warning must not reach the user.
    (texture_pillow_warns_about, 1,
     "models/box.obj: a texture of 10000x10000 texels is larger than the tool decodes"),
    (texture_with_bad_data, 1,
     "models/box.obj: texture 'tex.png' (64x64 texels) cannot be decoded"),
    (pipe_as_model, 1, "models/pipe.obj: is a named pipe, not a regular file"),
    (device_as_model, 1, "models/zero.obj: is a device, not a regular file"),
    (pipe_as_mtl, 1, "models/box.obj: refers to pipe.mtl (a named pipe), which is not a "
                     "regular file"),
    (pipe_as_texture, 1, "models/box.obj: refers to pipe.png (a named pipe)"),
    (pipe_as_gltf_buffer, 1, "models/ship.gltf: refers to pipe.bin (a named pipe)"),
    (pipe_as_config, 2, "pipe.toml: is a named pipe, not a regular file"),
]


# What a run may change in the output folder beside a model's output: its preview page.
PAGE_AND_GOOD = ("out/good", "out/index.html", "out/.preview")


def snapshot(folder):
    """Every entry under `folder` and what it holds; pipes and devices are never opened."""
    entries = {}
    for path in sorted(folder.rglob("*")):
        info = path.lstat()
        if stat.S_ISREG(info.st_mode):
            held = hashlib.sha256(path.read_bytes()).hexdigest()
        elif stat.S_ISLNK(info.st_mode):
            held = "-> " + os.readlink(path)
        else:
            held = stat.filemode(info.st_mode)
        entries[path.relative_to(folder).as_posix()] = held
    return entries


def run_tool(work, args, **kwargs):
    return subprocess.run([sys.executable, "-m", "harbane_q5", *args], cwd=work,
                          capture_output=True, text=True, timeout=HANG_SECONDS, **kwargs)


@pytest.mark.parametrize("build, status, message", HOSTILE,
                         ids=lambda case: getattr(case, "__name__", None))
def test_hostile_input_is_one_line_and_changes_nothing(tmp_path, build, status, message):
    work = tmp_path / "work"
    work.mkdir()
    args = build(work)
    before = snapshot(work)
    done = run_tool(work, args)
    assert (done.returncode, done.stdout) == (status, ""), done.stderr
    assert done.stderr.startswith("harbane-q5: error: ")
    assert message in done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    if status == 1:  # the preview page lists the model that failed; nothing else changes
        assert without_page(snapshot(work)) == without_page(before)
    else:
        assert snapshot(work) == before


def without_page(entries):
    return {name: held for name, held in entries.items() if name not in PAGE_FILES}


PAGE_FILES = ("out/index.html", "out/.preview/failures.json")


# A run of two small models stays well below this much address space; reading a file without
# a bound meets it within seconds instead of taking the machine's memory.
MEMORY_LIMIT = 4 * 2**30
# Few threads and malloc arenas, each of which reserves address space, so that the limit holds
# on a machine of any size.
LIMITED_ENVIRONMENT = dict(HARBANE_Q5_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1",
                           OMP_NUM_THREADS="1", MALLOC_ARENA_MAX="2")


limit_memory = address_space_limit(MEMORY_LIMIT)


def earlier_box_output(work):
    """out/box as an earlier run left it, for the cases that spoil it."""
    box = write(work / "models" / "box.obj", cube_obj())
    assert cli.main(["render", str(box), "-o", str(work / "out"), "--upt", UPT, "--views", "1",
                     "-q"]) == 0
    return work / "out" / "box"


def replaced_manifest(work, make):
    """out/box/sprites.json replaced by what `make(path)` puts there."""
    manifest = earlier_box_output(work) / "sprites.json"
    manifest.unlink()
    make(manifest)
    return render_args("models/box.obj")


def manifest_is_a_pipe(work):
    # Reading it used to wait for a writer forever.
    return replaced_manifest(work, fifo)


def manifest_links_to_dev_zero(work):
    # Reading it used to grow without end, until memory ran out.
    return replaced_manifest(work, lambda path: path.symlink_to("/dev/zero"))


def manifest_links_elsewhere(work):
    # A manifest of the tool's, but outside the output folder.
    elsewhere = write(work / "elsewhere.json", (earlier_box_output(work) / "sprites.json")
                      .read_text())
    return replaced_manifest(work, lambda path: path.symlink_to(elsewhere))


def manifest_too_large(work):
    def sparse(path):
        with path.open("wb") as file:
            file.truncate(17 * 2**20)
    return replaced_manifest(work, sparse)


def collapsed_model_under_strict(work):
    # Degenerate triangles only: nothing to see in any view.
    write(work / "models" / "flat.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nf 1 2 3\nf 1 1 2\n")
    return ["render", "models/flat.obj", "-o", "out", "--upt", UPT, "--views", "4", "--strict"]


# Each case beside a good model: the case's model fails in one line, the good one is written.
BESIDE_A_GOOD_MODEL = [
    (manifest_is_a_pipe, "out/box: has a sprites.json that is not a regular file; move it away"),
    (manifest_links_to_dev_zero, "out/box: has a sprites.json that is a symbolic link; move it"),
    (manifest_links_elsewhere, "out/box: has a sprites.json that is a symbolic link; move it"),
    (manifest_too_large, "out/box: has a sprites.json that is larger than 16 MiB"),
    (collapsed_model_under_strict, "models/flat.obj: no visible surface in views 0..3\n"),
]


@pytest.mark.parametrize("build, message", BESIDE_A_GOOD_MODEL,
                         ids=lambda case: getattr(case, "__name__", None))
def test_a_hostile_model_fails_alone_within_bounded_memory(tmp_path, build, message):
    work = tmp_path / "work"
    work.mkdir()
    args = build(work)
    good = write(work / "models" / "good.obj", cube_obj())
    args.insert(2, str(good.relative_to(work)))
    before = snapshot(work)
    done = run_tool(work, args, preexec_fn=limit_memory,
                    env=dict(os.environ, **LIMITED_ENVIRONMENT))
    assert done.returncode == 1, done.stderr
    error, summary = done.stderr.splitlines(keepends=True)
    assert error.startswith("harbane-q5: error: ") and message in error
    assert summary == "harbane-q5: 2 models: 1 rendered, 1 failed, 0 skipped (up to date)\n"
    assert done.stdout == "out/good/good_sheet.png\n"
    # Nothing changed but the good model's folder and the folder's preview page (and the
    # output folder, made when missing).
    after = snapshot(work)
    assert {k: v for k, v in after.items() if k != "out" and not k.startswith(PAGE_AND_GOOD)} \
        == {k: v for k, v in before.items() if k != "out" and not k.startswith(PAGE_AND_GOOD)}




@pytest.fixture
def slow_render(tmp_path):
    """A child rendering a view that takes about a minute into work/out, which holds an
    earlier output of the same model and a folder of the user's; returned once the render
    has started (its renderer's threads exist), with the snapshot taken before it began."""
    work = tmp_path / "work"
    box = write(work / "models" / "box.obj", cube_obj())
    assert cli.main(["render", str(box), "-o", str(work / "out"), "--upt", UPT, "--views", "1",
                     "-q"]) == 0
    write(work / "out" / "keep" / "mine.txt", "mine")
    before = snapshot(work)
    child = subprocess.Popen(
        [sys.executable, "-m", "harbane_q5", "render", "models/box.obj", "-o", "out", "--upt",
         SLOW_UPT, "--views", "1"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        deadline = time.monotonic() + HANG_SECONDS / 2
        while not renders(child.pid):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the render never started"
            time.sleep(0.02)
        yield work, child, before
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()


def test_ctrl_c_stops_the_render_at_once_and_leaves_no_output(slow_render):
    work, child, before = slow_render
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    try:
        stdout, stderr = child.communicate(timeout=INTERRUPT_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {INTERRUPT_SECONDS} s after Ctrl-C")
    assert time.monotonic() - sent < INTERRUPT_SECONDS
    assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")
    # The earlier output is whole, the user's folder untouched, no staging folder is left.
    assert snapshot(work) == before


def test_ctrl_c_pressed_again_while_the_first_is_handled_changes_nothing(slow_render):
    # Ctrl-C again and again, from the first until the process has exited: each one after
    # the first lands somewhere in the clean-up, the message or the interpreter's exit.
    work, child, before = slow_render
    deadline = time.monotonic() + INTERRUPT_SECONDS
    while child.poll() is None and time.monotonic() < deadline:
        with contextlib.suppress(ProcessLookupError):
            child.send_signal(signal.SIGINT)
        time.sleep(REPEAT_SECONDS)
    stdout, stderr = child.communicate(timeout=INTERRUPT_SECONDS)
    assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")
    assert snapshot(work) == before


def test_a_second_run_into_the_same_folder_stops_with_one_line(slow_render):
    work, child, before = slow_render
    write(work / "models" / "crate.obj", cube_obj())
    started = time.monotonic()
    done = run_tool(work, render_args("models/crate.obj"))
    assert time.monotonic() - started < HANG_SECONDS / 2
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("harbane-q5: error: out: another harbane-q5 run is writing to this "
                           "folder; wait for it to finish or choose another output folder\n")
    child.send_signal(signal.SIGINT)
    child.wait(timeout=HANG_SECONDS)
    (work / "models" / "crate.obj").unlink()
    assert snapshot(work) == before


def test_the_lock_is_the_folder_itself_and_is_released(tmp_path):
    # No lock file is left in the user's folder, and a finished run lets the next one in.
    out = tmp_path / "out"
    box = write(tmp_path / "box.obj", cube_obj())
    for _ in range(2):
        assert cli.main(["render", str(box), "-o", str(out), "--upt", UPT, "--views", "1",
                         "-q"]) == 0
    assert sorted(p.name for p in out.iterdir()) == [".preview", "box", "index.html"]
    descriptor = os.open(out, os.O_RDONLY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(descriptor)
