"""Batches: the library pipeline without the command line, resumed runs, and the same batch in
this process, in worker processes and on a Dask cluster, on tiny models written by the tests.
One LocalCluster of two workers serves the cluster tests of this module."""

import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import harbane_q5
from harbane_q5 import (InProcess, Job, ModelError, Renderer, Reporter, SpriteSettings, cli,
                        cluster, load_model, parse_config, read_model_files, render_batch,
                        render_sprite_set, write_sprite_set)
from harbane_q5.output import MANIFEST

# Quick renders: a unit cube is some 30 px wide.
FAST = ["--upt", "2", "--views", "3"]
# A cube's views take a tenth of a second or more each on one thread, which leaves time to
# kill a worker in the middle of a model.
SLOW = SpriteSettings(views=4, upt=1.0)
HANG_SECONDS = 120

# Cube corner i is (i & 4, i & 2, i & 1) / 4 / 2 / 1; faces wound outwards.
CUBE_QUADS = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]


def corners(size=1.0):
    return [(size * (i >> 2 & 1), size * (i >> 1 & 1), size * (i & 1)) for i in range(8)]


def png(rgb, size=4):
    buffer = io.BytesIO()
    Image.new("RGB", (size, size), rgb).save(buffer, "PNG")
    return buffer.getvalue()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    (path.write_bytes if isinstance(data, bytes) else path.write_text)(data)
    return path


def crate(folder, size=1.0, name="crate"):
    """An OBJ cube: 'wood' (textured by planks.png) on four sides, 'metal' on two."""
    write(folder / "crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd planks.png\n"
                                "newmtl metal\nKd 0.4 0.4 0.45\n")
    write(folder / "planks.png", png((150, 100, 50)))
    lines = ["mtllib crate.mtl"] + [f"v {x} {y} {z}" for x, y, z in corners(size)]
    lines += ["vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1"]
    for n, quad in enumerate(CUBE_QUADS):
        lines.append("usemtl wood" if n == 0 else "usemtl metal" if n == 4 else "")
        lines.append("f " + " ".join(f"{v + 1}/{t + 1}" for t, v in enumerate(quad)))
    return write(folder / f"{name}.obj", "\n".join(lines) + "\n")


def ship(folder):
    """A glTF cube whose buffer (ship.bin) and texture (hull.png) are files of their own."""
    positions = np.array(corners(), np.float32)
    uvs = np.array([(i >> 2 & 1, i & 1) for i in range(8)], np.float32)
    indices = np.array([[q[0], q[1], q[2], q[0], q[2], q[3]] for q in CUBE_QUADS],
                       np.uint16).reshape(-1)
    blob = positions.tobytes() + uvs.tobytes() + indices.tobytes()
    write(folder / "ship.bin", blob)
    write(folder / "hull.png", png((40, 90, 160)))
    views = [(0, 96), (96, 64), (160, len(indices) * 2)]
    document = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1},
                                    "indices": 2, "material": 0}]}],
        "materials": [{"name": "hull", "pbrMetallicRoughness": {"baseColorTexture":
                                                                {"index": 0}}}],
        "textures": [{"source": 0}], "images": [{"uri": "hull.png"}],
        "buffers": [{"byteLength": len(blob), "uri": "ship.bin"}],
        "bufferViews": [{"buffer": 0, "byteOffset": o, "byteLength": n} for o, n in views],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
             "min": [0, 0, 0], "max": [1, 1, 1]},
            {"bufferView": 1, "componentType": 5126, "count": 8, "type": "VEC2"},
            {"bufferView": 2, "componentType": 5123, "count": len(indices), "type": "SCALAR"},
        ],
    }
    return write(folder / "ship.gltf", json.dumps(document))


def rock(folder):
    """A PLY cube with a colour per corner."""
    header = ("ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
              "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
              "element face 6\nproperty list uchar int vertex_indices\nend_header\n")
    vertices = [f"{x} {y} {z} {60 + 100 * (i & 1)} {90 + 80 * (i >> 1 & 1)} 70"
                for i, (x, y, z) in enumerate(corners())]
    faces = ["4 " + " ".join(map(str, quad)) for quad in CUBE_QUADS]
    return write(folder / "rock.ply", header + "\n".join(vertices + faces) + "\n")


@pytest.fixture
def models(tmp_path):
    """Three models in tmp_path/models, each a file with or without files of its own."""
    folder = tmp_path / "models"
    return [crate(folder), ship(folder), rock(folder)]


def tree(folder):
    """Every file under `folder` and its bytes."""
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def run(*args):
    return cli.main([str(a) for a in args])


@pytest.fixture(scope="module")
def dask():
    """Two worker processes on this machine, for every cluster test of the module."""
    with cluster.local_cluster(2) as executor:
        yield executor


def address(dask):
    return dask.client.scheduler.address


class Events(Reporter):
    """What a batch reported, in order."""

    def __init__(self):
        self.events = []

    def views(self, index, done):
        self.events.append(("views", index, done))

    def rendered(self, index, sheet, warnings):
        self.events.append(("rendered", index))

    def skipped(self, index):
        self.events.append(("skipped", index))

    def failed(self, index, message):
        self.events.append(("failed", index, message))

    def outcomes(self):
        return sorted(e for e in self.events if e[0] != "views")


class TestLibrary:
    def test_a_sprite_set_in_memory_then_written_whole(self, models, tmp_path):
        model = load_model(models[0])
        settings = SpriteSettings(views=2, upt=2.0,
                                  config=parse_config({"materials": {"metal": {"region": 6}}}))
        sprites = render_sprite_set(model, settings, name="crate.obj", input_hash="abc")
        # The configuration applied to a copy: the loaded model keeps its materials.
        assert [m.region for m in model.materials] == [None, None]
        manifest = sprites.manifest
        assert (manifest["model"], manifest["input_hash"]) == ("crate.obj", "abc")
        assert manifest["materials"] == ["metal", "wood"]
        assert [s["file"] for s in manifest["sprites"]] == ["crate_0.png", "crate_1.png"]
        for entry, image in zip(manifest["sprites"], sprites.images, strict=True):
            assert image.dtype == np.uint8 and image.shape == (entry["height"], entry["width"])
            # Region 6 draws with index 1 only.
            assert 1 in image and (image == 0).any()

        target = tmp_path / "out" / "crate"
        sheet = write_sprite_set(sprites, target)
        assert sheet == target / "crate_sheet.png" and sheet.is_file()
        assert json.loads((target / MANIFEST).read_text()) == manifest
        for entry, image in zip(manifest["sprites"], sprites.images):
            with Image.open(target / entry["file"]) as written:
                assert np.array_equal(np.asarray(written), image)
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["crate"]

    def test_writing_never_replaces_what_is_not_the_same_models_output(self, models, tmp_path):
        sprites = render_sprite_set(load_model(models[2]), SpriteSettings(views=1, upt=2.0),
                                    name="rock.ply")
        mine = write(tmp_path / "out" / "rock" / "notes.txt", "mine")
        with pytest.raises(ModelError, match="has no sprites.json of harbane-q5"):
            write_sprite_set(sprites, tmp_path / "out" / "rock")
        assert [p.name for p in mine.parent.iterdir()] == ["notes.txt"]
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["rock"]

    def test_a_folder_in_the_way_fails_the_model_before_it_renders(self, models, tmp_path,
                                                                  monkeypatch):
        monkeypatch.setattr(Renderer, "render", lambda *a: pytest.fail("rendered"))
        write(tmp_path / "out" / "crate" / "notes.txt", "mine")
        events = Events()
        result = render_batch([Job.of_file(models[0], SpriteSettings())], tmp_path / "out",
                              reporter=events)
        assert result.failed == 1
        assert events.outcomes() == [("failed", 0, f"{tmp_path / 'out' / 'crate'}: exists and "
                                      "has no sprites.json of harbane-q5; move it away or "
                                      "choose another output folder")]

    def test_render_batch_reports_each_model_and_writes_the_good_ones(self, models, tmp_path):
        broken = write(tmp_path / "models" / "broken.glb", b"glTF")
        jobs = [Job.of_file(path, SpriteSettings(views=2, upt=2.0))
                for path in [*models, broken]]
        events = Events()
        result = render_batch(jobs, tmp_path / "out", InProcess(), reporter=events)
        assert (result.rendered, result.failed, result.skipped) == (3, 1, 0)
        assert result.material_names == {"hull", "metal", "wood", "colors"}
        assert events.outcomes() == [
            ("failed", 3, f"{broken}: not a valid glTF binary: the file is 4 bytes long, "
                          "shorter than its headers"),
            ("rendered", 0), ("rendered", 1), ("rendered", 2)]
        # Each model's views are counted as they finish.
        assert [e for e in events.events if e[:2] == ("views", 1)] == [("views", 1, 1),
                                                                      ("views", 1, 2)]
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["crate", "rock", "ship"]

    def test_a_model_loads_from_its_files_alone(self, models, tmp_path):
        files = read_model_files(models[1])
        assert sorted(files.references) == ["hull.png", "ship.bin"]
        # Gone from the disk, the model still loads from what was read.
        for name in ("ship.gltf", "ship.bin", "hull.png"):
            (models[1].parent / name).unlink()
        loaded = harbane_q5.load_model_files(files)
        assert loaded.warnings == [] and loaded.materials[0].texture is not None
        assert len(loaded.faces) == 12


def resumed(tmp_path, *models, options=(), output="out"):
    """Renders the models into tmp_path/output in this process; returns the names of those
    whose output was written again."""
    out = tmp_path / output
    stamps = {p.parent.name: p.stat().st_mtime_ns for p in out.glob(f"*/{MANIFEST}")}
    assert run("render", *models, "-o", out, *FAST, *options) == 0
    return sorted(p.parent.name for p in out.glob(f"*/{MANIFEST}")
                  if stamps.get(p.parent.name) != p.stat().st_mtime_ns)


class TestResume:
    def test_only_what_changed_is_rendered_again(self, models, tmp_path, capsys):
        assert resumed(tmp_path, *models) == ["crate", "rock", "ship"]
        capsys.readouterr()
        assert resumed(tmp_path, *models) == []
        assert capsys.readouterr().err == ("harbane-q5: 3 models: 0 rendered, 0 failed, "
                                           "3 skipped (up to date)\n")
        # A model file, a file a model refers to, a file that was missing and now appears.
        write(models[2], models[2].read_text().replace("end_header", "comment new\nend_header"))
        assert resumed(tmp_path, *models) == ["rock"]
        write(models[1].with_name("hull.png"), png((200, 30, 30)))
        assert resumed(tmp_path, *models) == ["ship"]
        write(models[0].with_name("crate.mtl"), "newmtl wood\nKd 1 1 1\nmap_Kd planks.png\n"
                                                "newmtl metal\nKd 0.6 0.4 0.45\n")
        assert resumed(tmp_path, *models) == ["crate"]
        # A setting, a configured material only one model has, and --force.
        assert resumed(tmp_path, *models, options=["--dither", "bayer"]) == \
            ["crate", "rock", "ship"]
        config = write(tmp_path / "c.toml", "[materials.hull]\nregion = 2\n")
        options = ["--dither", "bayer", "--config", config]
        assert resumed(tmp_path, *models, options=options) == ["ship"]
        assert resumed(tmp_path, *models, options=options) == []
        assert resumed(tmp_path, *models, options=[*options, "--force"]) == \
            ["crate", "rock", "ship"]

    def test_an_incomplete_or_foreign_output_is_rendered_again(self, models, tmp_path):
        assert resumed(tmp_path, models[0]) == ["crate"]
        (tmp_path / "out" / "crate" / "crate_1.png").unlink()
        assert resumed(tmp_path, models[0]) == ["crate"]
        manifest = tmp_path / "out" / "crate" / MANIFEST
        manifest.write_text(manifest.read_text().replace('"input_hash": "', '"input_hash": "0'))
        assert resumed(tmp_path, models[0]) == ["crate"]


def test_serial_workers_and_cluster_runs_write_the_same_bytes(models, tmp_path, dask):
    outputs = {}
    for name, options in [("serial", []), ("workers", ["--workers", 2]),
                          ("cluster", ["--scheduler", address(dask)])]:
        assert run("render", *models, "-o", tmp_path / name, *FAST, "-q", *options) == 0
        outputs[name] = tree(tmp_path / name)
    # Three models of two views, and the preview page with a data script for each model.
    assert len(outputs["serial"]) == 3 * (3 + 2) + 1 + 3
    assert outputs["workers"] == outputs["serial"]
    assert outputs["cluster"] == outputs["serial"]

    def render_threads():
        return sum(comm.read_text().strip() == "q5-render"
                   for comm in Path("/proc/self/task").glob("*/comm"))

    # Each worker's renderer has its share of the cores (a worker that got no model, none).
    share = max(1, len(os.sched_getaffinity(0)) // 2)
    counts = set(dask.client.run(render_threads).values())
    assert share in counts and counts <= {0, share}
    # A cluster run's output is up to date for a serial run.
    assert resumed(tmp_path, *models, output="cluster") == []


def test_a_failing_model_fails_alone_on_the_cluster(models, tmp_path, dask, capsys):
    # One model fails while it is read here (an invalid glTF binary), one on a worker (its
    # sprite would be too large); both as in a serial run, and the others are written.
    broken = write(tmp_path / "models" / "broken.glb", b"glTF")
    huge = crate(tmp_path / "big", size=500.0, name="tower")
    batch = [models[0], broken, huge, models[1]]
    errors = {}
    for name, options in [("serial", []), ("cluster", ["--scheduler", address(dask)])]:
        assert run("render", *batch, "-o", tmp_path / name, *FAST, *options) == 1
        captured = capsys.readouterr()
        errors[name] = sorted(line for line in captured.err.splitlines() if "error" in line)
        assert sorted(p.name for p in (tmp_path / name).iterdir()) == [".preview", "crate",
                                                                       "index.html", "ship"]
    assert errors["cluster"] == errors["serial"]
    assert [e.split(": ")[2] for e in errors["cluster"]] == [str(huge), str(broken)]
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")


def test_a_worker_killed_while_it_renders_loses_and_corrupts_nothing(models, tmp_path, dask):
    client = dask.client
    pids = client.run(os.getpid)

    class KillOnce(Events):
        """Kills the worker rendering the first model that reports a view."""

        killed = None

        def views(self, index, done):
            super().views(index, done)
            if self.killed is not None or done == SLOW.views:
                return
            for worker, keys in client.processing().items():
                if any(str(key).endswith(f"-{index}") for key in keys):
                    os.kill(pids[worker], signal.SIGKILL)
                    self.killed = index

    jobs = [Job.of_file(path, SLOW) for path in models]
    events = KillOnce()
    result = render_batch(jobs, tmp_path / "cluster", dask, reporter=events)
    assert (result.rendered, result.failed) == (3, 0)
    assert events.outcomes() == [("rendered", 0), ("rendered", 1), ("rendered", 2)]
    # The killed model was rendered again from its first view on: its count started anew.
    counts = [event[2] for event in events.events if event[:2] == ("views", events.killed)]
    assert any(later <= earlier for earlier, later in zip(counts, counts[1:]))
    assert counts[-1] == SLOW.views
    render_batch(jobs, tmp_path / "serial", InProcess())
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")
    client.wait_for_workers(2, timeout=HANG_SECONDS)


def test_workers_of_another_version_are_refused_before_any_work(models, tmp_path, dask,
                                                                capsys):
    client = dask.client
    worker = sorted(client.nthreads())[0]

    def set_version(version):
        cluster.__version__ = version

    client.run(set_version, "0.0.1", workers=[worker])
    try:
        assert run("render", *models, "-o", tmp_path / "out", *FAST,
                   "--scheduler", address(dask)) == 2
    finally:
        client.run(set_version, harbane_q5.__version__, workers=[worker])
    assert capsys.readouterr().err == (
        f"harbane-q5: error: the workers need harbane-q5 {harbane_q5.__version__}, as here: "
        f"{worker} has 0.0.1; nothing was rendered\n")
    assert not (tmp_path / "out").exists()


def test_ctrl_c_stops_a_batch_on_workers_and_leaves_no_model_folder(tmp_path):
    # Ctrl-C at a terminal reaches the whole process group: the tool and its workers.
    models = [crate(tmp_path / "models", name=name) for name in ("a", "b")]
    child = subprocess.Popen(
        [sys.executable, "-m", "harbane_q5", "render", *map(str, models), "-o",
         str(tmp_path / "out"), "--upt", "0.05", "--views", "1", "--workers", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + HANG_SECONDS / 2
        while not rendering_workers(child.pid):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the workers never started rendering"
            time.sleep(0.05)
        sent = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        stdout, stderr = child.communicate(timeout=HANG_SECONDS)
    finally:
        if child.poll() is None:
            child.kill()
    assert (child.returncode, stdout, stderr) == (130, "", "harbane-q5: interrupted\n")
    assert time.monotonic() - sent < 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["models"]


def rendering_workers(pid):
    """The child processes of `pid` whose renderer threads exist."""
    children = [c for task in Path(f"/proc/{pid}/task").glob("*/children")
                for c in task.read_text().split()]
    return [c for c in children if any(
        comm.read_text().strip() == "q5-render"
        for comm in Path(f"/proc/{c}/task").glob("*/comm") if comm.exists())]


def certificates(folder):
    """A certificate authority and one certificate it signed, for every member of a TLS
    cluster on this machine; returns the TLS options of the dask commands and of harbane-q5."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test ca",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            "node.key", "-out", "node.csr")
    (folder / "san.cnf").write_text("subjectAltName = IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "san.cnf", "-out", "node.pem")
    dask = ["--tls-ca-file", folder / "ca.pem", "--tls-cert", folder / "node.pem",
            "--tls-key", folder / "node.key"]
    return dask, dask


@pytest.mark.parametrize(("address", "unprotected"), [
    ("tcp://127.0.0.1:8786", False), ("tcp://localhost:8786", False), ("tcp://[::1]:8786", False),
    ("tls://render1:8786", False), ("tcp://render1:8786", True), ("render1:8786", True),
    ("tcp://10.0.0.5:8786", True),
])
def test_plain_connections_beyond_this_machine_are_called_unprotected(address, unprotected):
    assert cluster.is_unprotected(address) is unprotected


@pytest.mark.parametrize("options", [
    ["--tls-cert", "node.pem", "--scheduler", "tls://127.0.0.1:1"],
    ["--tls-ca-file", "ca.pem", "--tls-cert", "node.pem", "--tls-key", "node.key"],
    ["--tls-ca-file", "ca.pem", "--tls-cert", "node.pem", "--tls-key", "node.key",
     "--scheduler", "tcp://127.0.0.1:1"],
])
def test_certificates_only_with_a_tls_scheduler(models, tmp_path, capsys, options):
    assert run("render", models[0], "-o", tmp_path / "out", *options) == 2
    assert "tls" in capsys.readouterr().err.splitlines()[-1]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("protocol", ["tcp", "tls"])
def test_a_cluster_that_cannot_see_the_files(models, tmp_path, monkeypatch, capsys, protocol):
    # A scheduler and a worker started as the user would, the worker in a folder of its own;
    # the models are named relative to the client's folder, which the worker never sees.
    (tmp_path / "worker").mkdir()
    dask_tls, client_tls = ([], []) if protocol == "tcp" else certificates(tmp_path / "worker")
    dask_command = Path(sys.executable).with_name("dask")
    scheduler_file = tmp_path / "scheduler.json"
    environment = dict(os.environ, HARBANE_Q5_NUM_THREADS="1")
    processes = [subprocess.Popen(
        [dask_command, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
         "--protocol", protocol, "--scheduler-file", scheduler_file, *dask_tls],
        cwd=tmp_path / "worker", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + HANG_SECONDS / 2
        while not scheduler_file.exists() or not scheduler_file.read_text().endswith("}"):
            assert time.monotonic() < deadline, "the scheduler never started"
            time.sleep(0.05)
        processes.append(subprocess.Popen(
            [dask_command, "worker", "--scheduler-file", scheduler_file, "--nthreads", "1",
             "--no-dashboard", *dask_tls], cwd=tmp_path / "worker", env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        scheduler_address = json.loads(scheduler_file.read_text())["address"]
        assert scheduler_address.startswith(f"{protocol}://")
        names = [p.relative_to(tmp_path) for p in models]
        monkeypatch.chdir(tmp_path)
        if protocol == "tls":
            # Without a certificate the authority signed, the cluster takes no work.
            assert run("render", *names, "-o", "refused", *FAST, "-q",
                       "--scheduler", scheduler_address) == 2
            assert "cannot reach the Dask scheduler" in capsys.readouterr().err
            assert not (tmp_path / "refused").exists()
        assert run("render", *names, "-o", "cluster", *FAST, "-q",
                   "--scheduler", scheduler_address, *client_tls) == 0
        assert run("render", *names, "-o", "serial", *FAST, "-q") == 0
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=HANG_SECONDS)
    assert tree(tmp_path / "cluster") == tree(tmp_path / "serial")
